// Driver installation and service control.
#include "install.h"

#include <tarnproto.h>
#include <vcl/registry.h>
#include <windows.h>
#include <winsvc.h>

#include "drive_list.h"
#include "eject.h"
#include "globals.h"
#include "messages.h"
#include "mount_io.h"
#include "run_report.h"
#include "text.h"

namespace {

using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
using Wow64EnableWow64FsRedirectionFn = BOOLEAN(WINAPI*)(BOOLEAN);

// Looks a routine up at run time, so the program still loads on a Windows whose kernel32 lacks it;
// the caller then gets nullptr.
FARPROC Kernel32Routine(const char* name)
{
    HMODULE kernel32 = GetModuleHandleA("kernel32");
    return kernel32 == nullptr ? nullptr : GetProcAddress(kernel32, name);
}

// Owns one service manager or service handle and closes it on every return path; nullptr stands
// for a failed open. Copying is deleted because two owners would close the same handle twice.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
    ~ServiceHandle()
    {
        if (h_ != nullptr)
            CloseServiceHandle(h_);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    [[nodiscard]] SC_HANDLE Get() const { return h_; }

private:
    SC_HANDLE h_;
};

} // namespace

void DriverFilePath(char* out, unsigned size)
{
    char windows[kPathSize] = {};
    GetWindowsDirectoryA(windows, sizeof windows);
    FormatText(out, size, "%s\\System32\\drivers\\TarnDisk.Sys", windows);
}

// True for a 32-bit process on 64-bit Windows. A missing routine or a failed call gives false, and
// InstallDriver then picks the resource "TarnDisk".
bool IsWow64()
{
    auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(Kernel32Routine("IsWow64Process"));
    if (isWow64Process == nullptr)
        return false;
    BOOL wow64 = FALSE;
    if (!isWow64Process(GetCurrentProcess(), &wow64))
        return false;
    return wow64 != FALSE;
}

// Redirection is a setting of the calling thread, so switching it off must be paired with
// switching it on in the same thread. The result tells whether the call succeeded, not which state
// is now in force.
bool SetFsRedirection(bool on)
{
    auto enable = reinterpret_cast<Wow64EnableWow64FsRedirectionFn>(Kernel32Routine("Wow64EnableWow64FsRedirection"));
    if (enable == nullptr) {
        ReasonLine("the system has no Wow64EnableWow64FsRedirection: the driver file may land in the wrong folder");
        ShowMessage(kMsgIsNull);
        return false;
    }
    return enable(on ? TRUE : FALSE) != FALSE;
}

// For a 32-bit process on 64-bit Windows, System32 is redirected to SysWOW64, so redirection is
// off while the file is created and is switched on again before the return. If it cannot be
// switched off, the write goes on after a message.
bool WriteDriverImage(const char* resourceName, const char* filePath)
{
    const bool wow64 = IsWow64();
    if (wow64 && !SetFsRedirection(false)) {
        ReasonLine("the file system redirection of WOW64 cannot be switched off: the driver file may land in "
                   "the wrong folder");
        ShowMessage(kMsgSetPath64False);
    }

    bool written = false;
    HRSRC info = FindResourceA(nullptr, resourceName, "SRCEFILE");
    HGLOBAL loaded = info != nullptr ? LoadResource(nullptr, info) : nullptr;
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    // A null from the lookup or the load is passed down to bytes, so this one test covers all
    // three steps.
    if (bytes == nullptr) {
        ReasonLine("the program carries no driver image %s: the driver file is not written", resourceName);
        ShowMessage(kMsgNoFindResource);
    } else {
        DWORD size = SizeofResource(nullptr, info);
        HANDLE file = CreateFileA(filePath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD done = 0;
            // A short write counts as a failure too.
            written = WriteFile(file, bytes, size, &done, nullptr) && done == size;
            CloseHandle(file);
        }
        FreeResource(loaded);
    }

    if (wow64)
        SetFsRedirection(true);
    return written;
}

bool CreateDriverService(const char* serviceName, const char* displayName, const char* path, const char* group)
{
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager.Get() == nullptr)
        return false;
    // Declared after manager, so it is closed before it.
    ServiceHandle service(CreateServiceA(manager.Get(), serviceName, displayName, SERVICE_ALL_ACCESS,
                                         SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path,
                                         group, nullptr, nullptr, nullptr, nullptr));
    if (service.Get() == nullptr) {
        DWORD error = GetLastError();
        // A service that exists already counts as success; its stored settings, the path included,
        // stay as they were.
        if (error != ERROR_SERVICE_EXISTS && error != ERROR_IO_PENDING)
            return false;
    }
    return true;
}

// Best effort: a failure at any step, such as a service that already runs, is not reported to the
// caller.
void StartDriverService(const char* serviceName)
{
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager.Get() == nullptr)
        return;
    ServiceHandle service(OpenServiceA(manager.Get(), serviceName, SERVICE_ALL_ACCESS));
    if (service.Get() == nullptr)
        return;
    (void)StartServiceA(service.Get(), 0, nullptr);
}

// Sends the stop only to a service that reports itself running; one in another state is left
// alone.
void StopDriverService(const char* serviceName)
{
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.Get() == nullptr)
        return;
    ServiceHandle service(OpenServiceA(manager.Get(), serviceName, SERVICE_ALL_ACCESS));
    if (service.Get() == nullptr)
        return;
    SERVICE_STATUS status = {};
    if (QueryServiceStatus(service.Get(), &status) && status.dwCurrentState == SERVICE_RUNNING)
        (void)ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
}

// The driver file, the service and the device count are put in place before the start, so the
// count is in the registry when the driver loads.
bool InstallDriver(int deviceCount)
{
    char driverPath[kPathSize];
    DriverFilePath(driverPath, sizeof driverPath);

    if (WriteDriverFile) {
        (void)WriteDriverImage(IsWow64() ? "TarnDisk64" : "TarnDisk", driverPath);
    } else {
        // Drives are ejected before the service is stopped, so that the driver is not asked to
        // stop with their images attached. An eject that fails does not end the loop.
        for (int i = 0; i < DriveList.Count(); ++i) {
            const std::string& caption = DriveList.Row(i).caption;
            // The first two characters are used as the device name, such as E:, so a shorter
            // caption cannot name a drive.
            if (caption.size() < 2)
                continue;
            char name[3] = {caption[0], caption[1], '\0'};
            char definition[kDefinitionSize] = {};
            // The list may hold other drives as well; only a letter whose definition carries the
            // driver's prefix is ejected.
            if (QueryDosDeviceA(name, definition, sizeof definition) != 0 && IsDriverDefinition(definition))
                (void)EjectDrive(caption[0]);
        }
        StopDriverService(TARN_DISK_SERVICE_NAME);
    }

    (void)CreateDriverService(TARN_DISK_SERVICE_NAME, TARN_DISK_SERVICE_NAME, driverPath, "");

    TRegistry registry;
    registry.RootKey(HKEY_LOCAL_MACHINE);
    // The second argument lets the key be created when it is missing, as on a first installation.
    registry.OpenKey(TARN_DISK_PARAMETERS_KEY, true);
    registry.WriteInteger(TARN_DISK_DEVICE_COUNT_VALUE, deviceCount);
    registry.CloseKey();

    StartDriverService(TARN_DISK_SERVICE_NAME);
    return true;
}
