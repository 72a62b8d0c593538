// wine_probe: the Win32 test program of the Wine suite. Each command does one
// thing to the TarnDisk driver or its drives the way a Windows program does
// (service control, DefineDosDevice, DeviceIoControl, ReadFile/WriteFile on
// "\\.\X:") and exits 0 on success, 1 with a line on standard error otherwise.
//
//   install IMAGEPATH COUNT            create, configure and start the service
//   stop                               stop the service, wait, delete it
//   attach X DEVICE FILE OFFSET LENGTH bind X: to the device and attach FILE
//   query X                            print the name the driver reports
//   write X SECTOR COUNT SEED          write a seeded pattern through X:
//   compare X FILE OFFSET SECTOR COUNT X:'s sectors against FILE at OFFSET
//   dump X LENGTH FILE                 the first LENGTH bytes of X: into FILE
//   eject X                            lock, detach, dismount, unlock, unbind
//   window                             the front-end's main window: caption,
//                                      client size and the rows of its list
//   load FILE                          click its "加载", choose FILE in the
//                                      file dialog, wait for the click's end
//   overlapped FILE                    events, waits and overlapped I/O on
//                                      FILE (overlapped_checks.h)
//
// Window texts are printed in UTF-8; the window and its list are read from
// outside, as a test tool on Windows does (the list through memory of the
// window's process).
// Transfers use explicit offsets (OVERLAPPED) on the device handle:
// SetFilePointerEx on a device handle fails under Wine 8, while Windows
// accepts both; explicit offsets are correct on both.
#include <windows.h>
#include <winioctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <commctrl.h>

#include "overlapped_checks.h"
#include "tarnproto.h"

namespace {

constexpr DWORD kSector = 512;

int Fail(const char* what)
{
    std::fprintf(stderr, "wine_probe: %s failed (error %lu)\n", what, GetLastError());
    return 1;
}

std::string VolumePath(const char* letter) { return std::string("\\\\.\\") + letter[0] + ":"; }
std::string DriveName(const char* letter) { return std::string(1, letter[0]) + ":"; }

HANDLE OpenVolume(const char* letter, DWORD access)
{
    return CreateFileA(VolumePath(letter).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
}

bool TransferAt(HANDLE handle, bool write, ULONGLONG offset, void* buffer, DWORD bytes)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    const BOOL ok = write ? WriteFile(handle, buffer, bytes, &done, &at) : ReadFile(handle, buffer, bytes, &done, &at);
    return ok && done == bytes;
}

// One 512-byte sector of the pattern: its sector number and the seed, so a
// sector that lands at the wrong place never compares equal.
void Pattern(unsigned char* sector, ULONGLONG number, unsigned seed)
{
    unsigned state = seed * 2654435761u + static_cast<unsigned>(number) * 40503u + 1u;
    for (DWORD i = 0; i < kSector; ++i) {
        state = state * 1103515245u + 12345u;
        sector[i] = static_cast<unsigned char>(state >> 16);
    }
    std::memcpy(sector, &number, sizeof number);
}

void* SectorBuffer(DWORD sectors)
{
    // Unbuffered transfers want buffers aligned to the sector size.
    return VirtualAlloc(nullptr, sectors * kSector, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

int Install(const char* imagePath, const char* count)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return Fail("OpenSCManagerA");
    SC_HANDLE service = CreateServiceA(manager, TARN_DISK_SERVICE_NAME, TARN_DISK_SERVICE_NAME, SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, imagePath,
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
        service = OpenServiceA(manager, TARN_DISK_SERVICE_NAME, SERVICE_ALL_ACCESS);
    }
    if (!service) return Fail("CreateServiceA");
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, TARN_DISK_PARAMETERS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return Fail("RegCreateKeyExA");
    }
    const DWORD devices = static_cast<DWORD>(std::strtoul(count, nullptr, 10));
    RegSetValueExA(key, TARN_DISK_DEVICE_COUNT_VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&devices),
                   sizeof devices);
    RegCloseKey(key);
    if (!StartServiceA(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        return Fail("StartServiceA");
    }
    SERVICE_STATUS status{};
    QueryServiceStatus(service, &status);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (status.dwCurrentState != SERVICE_RUNNING) {
        std::fprintf(stderr, "wine_probe: service state %lu after the start\n", status.dwCurrentState);
        return 1;
    }
    std::printf("running\n");
    return 0;
}

int Stop()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return Fail("OpenSCManagerA");
    SC_HANDLE service = OpenServiceA(manager, TARN_DISK_SERVICE_NAME, SERVICE_ALL_ACCESS);
    if (!service) return Fail("OpenServiceA");
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return Fail("ControlService");
    // The stop is asynchronous; the unload has run once the state says so.
    for (int tries = 0; tries < 100 && status.dwCurrentState != SERVICE_STOPPED; ++tries) {
        Sleep(50);
        if (!QueryServiceStatus(service, &status)) return Fail("QueryServiceStatus");
    }
    if (status.dwCurrentState != SERVICE_STOPPED) {
        std::fprintf(stderr, "wine_probe: service state %lu after the stop\n", status.dwCurrentState);
        return 1;
    }
    if (!DeleteService(service)) return Fail("DeleteService");
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    std::printf("stopped\n");
    return 0;
}

int Attach(const char* letter, const char* device, const char* file, const char* offset, const char* length)
{
    char target[64];
    std::snprintf(target, sizeof target, TARN_DISK_DEVICE_NAME_FORMAT, static_cast<unsigned>(std::atoi(device)));
    if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, DriveName(letter).c_str(), target)) return Fail("DefineDosDeviceA");
    HANDLE volume = OpenVolume(letter, GENERIC_READ | GENERIC_WRITE);
    if (volume == INVALID_HANDLE_VALUE) return Fail("CreateFileA of the volume");
    const std::string name = std::string("\\??\\") + file;
    std::vector<char> record(TARN_DISK_OPEN_RECORD_SIZE(name.size()) + 8, 0);
    auto* open = reinterpret_cast<PTARN_DISK_OPEN_RECORD>(record.data());
    open->DeviceLength = std::strtoll(length, nullptr, 10);
    open->ImageOffset = std::strtoll(offset, nullptr, 10);
    open->FileNameLength = static_cast<uint16_t>(name.size());
    std::memcpy(open->FileName, name.data(), name.size());
    DWORD returned = 0;
    DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    const BOOL ok = DeviceIoControl(volume, IOCTL_TARN_DISK_OPEN_FILE, open,
                                    TARN_DISK_OPEN_RECORD_SIZE(name.size()), nullptr, 0, &returned, nullptr);
    CloseHandle(volume);
    if (!ok) return Fail("IOCTL_TARN_DISK_OPEN_FILE");
    std::printf("attached %s\n", DriveName(letter).c_str());
    return 0;
}

int Query(const char* letter)
{
    HANDLE volume = OpenVolume(letter, GENERIC_READ);
    if (volume == INVALID_HANDLE_VALUE) return Fail("CreateFileA of the volume");
    char reply[TARN_DISK_QUERY_BUFFER_SIZE] = {};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(volume, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply, sizeof reply, &returned,
                                    nullptr);
    CloseHandle(volume);
    if (!ok) return Fail("IOCTL_TARN_DISK_QUERY_FILE");
    auto* record = reinterpret_cast<PTARN_DISK_OPEN_RECORD>(reply);
    std::printf("%.*s\n", static_cast<int>(record->FileNameLength), record->FileName);
    return 0;
}

int Write(const char* letter, const char* first, const char* count, const char* seed)
{
    HANDLE volume = OpenVolume(letter, GENERIC_READ | GENERIC_WRITE);
    if (volume == INVALID_HANDLE_VALUE) return Fail("CreateFileA of the volume");
    const ULONGLONG sector = std::strtoull(first, nullptr, 10);
    const DWORD sectors = static_cast<DWORD>(std::strtoul(count, nullptr, 10));
    auto* buffer = static_cast<unsigned char*>(SectorBuffer(sectors));
    for (DWORD i = 0; i < sectors; ++i) Pattern(buffer + i * kSector, sector + i, std::atoi(seed));
    const bool ok = TransferAt(volume, true, sector * kSector, buffer, sectors * kSector);
    CloseHandle(volume);
    if (!ok) return Fail("WriteFile on the volume");
    std::printf("wrote %lu sectors\n", sectors);
    return 0;
}

int Compare(const char* letter, const char* file, const char* offset, const char* first, const char* count)
{
    HANDLE volume = OpenVolume(letter, GENERIC_READ);
    if (volume == INVALID_HANDLE_VALUE) return Fail("CreateFileA of the volume");
    // The driver holds the image open for writing and shares it for reading.
    HANDLE image = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
    if (image == INVALID_HANDLE_VALUE) return Fail("CreateFileA of the image");
    const ULONGLONG sector = std::strtoull(first, nullptr, 10);
    const DWORD sectors = static_cast<DWORD>(std::strtoul(count, nullptr, 10));
    auto* device = static_cast<unsigned char*>(SectorBuffer(sectors));
    auto* host = static_cast<unsigned char*>(SectorBuffer(sectors));
    if (!TransferAt(volume, false, sector * kSector, device, sectors * kSector)) return Fail("ReadFile on the volume");
    if (!TransferAt(image, false, std::strtoull(offset, nullptr, 10) + sector * kSector, host, sectors * kSector)) {
        return Fail("ReadFile on the image");
    }
    CloseHandle(image);
    CloseHandle(volume);
    if (std::memcmp(device, host, sectors * kSector) != 0) {
        std::fprintf(stderr, "wine_probe: the drive and the image differ\n");
        return 1;
    }
    std::printf("same\n");
    return 0;
}

int Dump(const char* letter, const char* length, const char* file)
{
    HANDLE volume = OpenVolume(letter, GENERIC_READ);
    if (volume == INVALID_HANDLE_VALUE) return Fail("CreateFileA of the volume");
    const DWORD bytes = static_cast<DWORD>(std::strtoul(length, nullptr, 10));
    void* buffer = SectorBuffer(bytes / kSector + 1);
    if (!TransferAt(volume, false, 0, buffer, bytes)) return Fail("ReadFile on the volume");
    CloseHandle(volume);
    HANDLE out = CreateFileA(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD done = 0;
    if (out == INVALID_HANDLE_VALUE || !WriteFile(out, buffer, bytes, &done, nullptr) || done != bytes) {
        return Fail("writing the dump");
    }
    CloseHandle(out);
    std::printf("dumped %lu bytes\n", bytes);
    return 0;
}

int Eject(const char* letter)
{
    HANDLE volume = OpenVolume(letter, GENERIC_READ | GENERIC_WRITE);
    if (volume == INVALID_HANDLE_VALUE) return Fail("CreateFileA of the volume");
    DWORD returned = 0;
    // Under Wine the lock and the unlock complete without reaching the
    // driver (no file system is mounted on the disk); on Windows the file
    // system answers them. Neither outcome decides the eject.
    DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    const BOOL ok = DeviceIoControl(volume, IOCTL_TARN_DISK_CLOSE_FILE, nullptr, 0, nullptr, 0, &returned, nullptr);
    DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    CloseHandle(volume);
    if (!ok) return Fail("IOCTL_TARN_DISK_CLOSE_FILE");
    if (!DefineDosDeviceA(DDD_REMOVE_DEFINITION, DriveName(letter).c_str(), nullptr)) {
        return Fail("DefineDosDeviceA (remove)");
    }
    std::printf("ejected %s\n", DriveName(letter).c_str());
    return 0;
}

// The program's texts in the system's ANSI code page, printed as UTF-8.
std::string Utf8(const char* ansi)
{
    wchar_t wide[1024];
    int n = MultiByteToWideChar(CP_ACP, 0, ansi, -1, wide, 1024);
    if (n <= 0) return "";
    char out[4096];
    n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, sizeof out, nullptr, nullptr);
    return n > 0 ? std::string(out) : std::string();
}

// Waits, a bounded number of rounds, for a window to turn up.
template <class Find>
HWND WaitForWindow(Find find)
{
    for (int round = 0; round < 200; ++round) {
        if (HWND found = find()) return found;
        Sleep(50);
    }
    return nullptr;
}

// The main form once it shows, that is, once its OnCreate has run; a
// message sent to it then returns when its thread is in its loop.
HWND MainWindow()
{
    HWND form = WaitForWindow([] {
        HWND found = FindWindowA("TarnVclForm", nullptr);
        return found && IsWindowVisible(found) ? found : static_cast<HWND>(nullptr);
    });
    if (form) SendMessageA(form, WM_NULL, 0, 0);
    return form;
}

HWND ChildOfClass(HWND parent, const char* className)
{
    return FindWindowExA(parent, nullptr, className, nullptr);
}

// The list's rows, each as "caption<TAB>image name", read through memory of
// the window's process.
std::vector<std::string> ListRows(HWND list)
{
    std::vector<std::string> rows;
    DWORD pid = 0;
    GetWindowThreadProcessId(list, &pid);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!process) return rows;
    const SIZE_T kText = 512;
    auto* remote = static_cast<char*>(
        VirtualAllocEx(process, nullptr, sizeof(LVITEMA) + kText, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    const int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < count && remote; ++row) {
        std::string line;
        for (int column = 0; column < 2; ++column) {
            LVITEMA item{};
            item.mask = LVIF_TEXT;
            item.iItem = row;
            item.iSubItem = column;
            item.pszText = remote + sizeof(LVITEMA);
            item.cchTextMax = static_cast<int>(kText);
            WriteProcessMemory(process, remote, &item, sizeof item, nullptr);
            SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(remote));
            char text[kText] = {};
            ReadProcessMemory(process, remote + sizeof(LVITEMA), text, kText - 1, nullptr);
            line += (column ? "\t" : "") + Utf8(text);
        }
        rows.push_back(line);
    }
    if (remote) VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    CloseHandle(process);
    return rows;
}

int Window()
{
    HWND form = MainWindow();
    if (!form) return Fail("finding the main window");
    char caption[512] = {};
    GetWindowTextA(form, caption, sizeof caption);
    RECT client{};
    GetClientRect(form, &client);
    std::printf("caption %s\nclient %ldx%ld\n", Utf8(caption).c_str(), client.right, client.bottom);
    HWND list = ChildOfClass(form, WC_LISTVIEWA);
    if (!list) return Fail("finding the list");
    for (const std::string& row : ListRows(list)) std::printf("row %s\n", row.c_str());
    return 0;
}

int Load(const char* file)
{
    HWND form = MainWindow();
    if (!form) return Fail("finding the main window");
    // The Windows build compiles texts into the ANSI code page (GBK), as
    // the window's own.
    HWND button = FindWindowExA(form, nullptr, "BUTTON", "加载");
    if (!button) return Fail("finding the button 加载");
    // Posted: the click opens a modal dialog, which this program then fills.
    PostMessageA(button, BM_CLICK, 0, 0);
    DWORD pid = 0;
    GetWindowThreadProcessId(form, &pid);
    HWND dialog = WaitForWindow([pid] {
        HWND candidate = nullptr;
        while ((candidate = FindWindowExA(nullptr, candidate, "#32770", nullptr)) != nullptr) {
            DWORD owner = 0;
            GetWindowThreadProcessId(candidate, &owner);
            if (owner == pid) return candidate;
        }
        return static_cast<HWND>(nullptr);
    });
    if (!dialog) return Fail("finding the file dialog");
    // The file name box of the open dialog (cmb13, an edit in Wine's and in
    // the older dialogs; edt1 in the oldest).
    HWND name = GetDlgItem(dialog, 0x47C);
    if (!name) name = GetDlgItem(dialog, 0x480);
    if (!name) return Fail("finding the file name box");
    SetWindowTextA(name, file);
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    if (!WaitForWindow([dialog] { return IsWindow(dialog) ? static_cast<HWND>(nullptr) : dialog; })) {
        return Fail("closing the file dialog");
    }
    // The click's handler runs on the window's thread; a message sent there
    // returns once the handler is done and the loop is back.
    SendMessageA(form, WM_NULL, 0, 0);
    std::printf("loaded\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "install" && argc == 4) return Install(argv[2], argv[3]);
    if (command == "stop" && argc == 2) return Stop();
    if (command == "attach" && argc == 7) return Attach(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (command == "query" && argc == 3) return Query(argv[2]);
    if (command == "write" && argc == 6) return Write(argv[2], argv[3], argv[4], argv[5]);
    if (command == "compare" && argc == 7) return Compare(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (command == "dump" && argc == 5) return Dump(argv[2], argv[3], argv[4]);
    if (command == "eject" && argc == 3) return Eject(argv[2]);
    if (command == "window" && argc == 2) return Window();
    if (command == "load" && argc == 3) return Load(argv[2]);
    if (command == "overlapped" && argc == 3) return overlapped_checks::RunOverlappedChecks(argv[2]) == 0 ? 0 : 1;
    std::fprintf(stderr, "wine_probe: unknown command or wrong argument count\n");
    return 2;
}
