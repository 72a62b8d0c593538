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
//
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
    std::fprintf(stderr, "wine_probe: unknown command or wrong argument count\n");
    return 2;
}
