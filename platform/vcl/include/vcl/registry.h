// TRegistry: a key of the registry opened under a root key, with the value
// writes the front-end needs. A refused write raises ERegistryException.
#pragma once

#include <string>

#include <windows.h>

#include "vcl/sysutils.h"

class TRegistry {
public:
    TRegistry() = default;  // root HKEY_CURRENT_USER, all access
    ~TRegistry() { CloseKey(); }
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    [[nodiscard]] HKEY RootKey() const { return rootKey_; }
    void RootKey(HKEY key);  // closes the current key
    [[nodiscard]] HKEY CurrentKey() const { return currentKey_; }

    // Opens key (relative to the root) as the current key, creating it
    // when canCreate is set. False when it cannot be opened.
    bool OpenKey(const std::string& key, bool canCreate);
    void CloseKey();

    void WriteInteger(const std::string& name, int value);
    void WriteString(const std::string& name, const std::string& value);

private:
    void PutData(const std::string& name, const void* data, DWORD size, DWORD type);

    HKEY rootKey_ = HKEY_CURRENT_USER;
    HKEY currentKey_ = nullptr;
    REGSAM access_ = KEY_ALL_ACCESS;
};
