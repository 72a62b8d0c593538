// TRegistry over RegCreateKeyExA / RegOpenKeyExA / RegSetValueExA.
#include "vcl/registry.h"

void TRegistry::RootKey(HKEY key)
{
    // The open key was opened under the old root, so it is closed with the change. Setting the
    // same root again keeps it open.
    if (key != rootKey_) {
        CloseKey();
        rootKey_ = key;
    }
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate)
{
    HKEY opened = nullptr;
    LSTATUS status;
    if (canCreate) {
        DWORD disposition = 0;
        // Opens the key if it exists and creates it otherwise; disposition, which tells the two
        // apart, is not passed on.
        status = RegCreateKeyExA(rootKey_, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access_, nullptr,
                                 &opened, &disposition);
    } else {
        status = RegOpenKeyExA(rootKey_, key.c_str(), 0, access_, &opened);
    }
    if (status != ERROR_SUCCESS)
        return false;
    // The previous key is closed only now that the new one is open: after a failed call it is
    // still the current key.
    CloseKey();
    currentKey_ = opened;
    return true;
}

void TRegistry::CloseKey()
{
    if (currentKey_ != nullptr) {
        RegCloseKey(currentKey_);
        currentKey_ = nullptr;
    }
}

void TRegistry::PutData(const std::string& name, const void* data, DWORD size, DWORD type)
{
    // Without an open key the write goes nowhere: that is a failed write too.
    if (currentKey_ == nullptr ||
        RegSetValueExA(currentKey_, name.c_str(), 0, type, static_cast<const BYTE*>(data), size) != ERROR_SUCCESS)
        throw ERegistryException("Failed to set data for '" + name + "'");
}

void TRegistry::WriteInteger(const std::string& name, int value)
{
    // A negative value keeps its bit pattern: -1 is stored as 0xFFFFFFFF.
    DWORD v = static_cast<DWORD>(value);
    PutData(name, &v, sizeof v, REG_DWORD);
}

void TRegistry::WriteString(const std::string& name, const std::string& value)
{
    // The size of a REG_SZ value includes its closing NUL, so "abc" is written as 4 bytes.
    PutData(name, value.c_str(), static_cast<DWORD>(value.size() + 1), REG_SZ);
}
