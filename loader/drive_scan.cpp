// Scans of the drive letters C to Z and the driver's image-name query.
#include "drive_scan.h"

#include <cstdlib>
#include <cstring>

#include <tarnproto.h>
#include <windows.h>

#include "drive_list.h"
#include "globals.h"
#include "mount_io.h"
#include "text.h"

namespace {

HANDLE OpenVolume(char letter, DWORD access, DWORD flags)
{
    char volume[8];
    FormatText(volume, sizeof volume, kVolumePathFormat, letter);
    return CreateFileA(volume, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
}

} // namespace

bool IsLocalDriveType(char letter)
{
    char root[4] = {letter, ':', '\\', '\0'};
    UINT type = GetDriveTypeA(root);
    return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_CDROM;
}

bool ReadLetterDefinition(char letter, char* buffer, std::size_t size)
{
    char name[3] = {letter, ':', '\0'};
    std::memset(buffer, 0, size);
    if (QueryDosDeviceA(name, buffer, static_cast<DWORD>(size)) == 0)
        return false;
    buffer[size - 1] = '\0';
    return true;
}

bool IsDriverDrive(char letter)
{
    if (!IsLocalDriveType(letter))
        return false;
    char definition[kDefinitionSize];
    return ReadLetterDefinition(letter, definition, sizeof definition) && IsDriverDefinition(definition);
}

bool VolumeOpens(char letter)
{
    HANDLE h = OpenVolume(letter, GENERIC_READ, 0);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

bool LetterIsFree(char letter)
{
    HANDLE h = OpenVolume(letter, GENERIC_READ, 0);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

int CountDriverDrives()
{
    int count = 0;
    for (char l = kFirstScannedLetter; l <= kLastScannedLetter; ++l)
        if (IsDriverDrive(l))
            ++count;
    return count;
}

int NeededDeviceCount()
{
    int count = 0;
    for (char l = kFirstScannedLetter; l <= kLastScannedLetter; ++l)
        if (!VolumeOpens(l))
            ++count;
    return count + CountDriverDrives();
}

std::uint32_t FirstFreeDevice()
{
    // No driver makes more devices than a DWORD of the registry holds; the
    // bound only keeps a broken namespace from looping for ever.
    for (std::uint32_t n = 0; n < 0x10000; ++n) {
        char link[32];
        FormatText(link, sizeof link, "\\\\.\\TarnDisk%u", static_cast<unsigned>(n));
        HANDLE h = CreateFileA(link, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // Past the driver's last device; a device held open without
            // sharing (or refused) is there and in use.
            DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                return n;
            continue;
        }
        std::uint8_t reply[TARN_DISK_QUERY_BUFFER_SIZE] = {};
        DWORD returned = 0;
        BOOL holds = DeviceIoControl(h, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply, sizeof reply, &returned, nullptr);
        DWORD error = holds ? ERROR_SUCCESS : GetLastError();
        CloseHandle(h);
        // Any other answer (a name too long for the reply, access denied)
        // comes from a device that may hold an image: it is not taken.
        if (!holds && error == ERROR_NOT_READY)
            return n;
    }
    return 0x10000;
}

int QueryImageName(char letter, char* out)
{
    HANDLE h = OpenVolume(letter, GENERIC_READ, FILE_FLAG_NO_BUFFERING);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    auto* reply = static_cast<std::uint8_t*>(std::calloc(TARN_DISK_QUERY_BUFFER_SIZE, 1));
    if (reply == nullptr) {
        CloseHandle(h);
        return -1;
    }
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply, TARN_DISK_QUERY_BUFFER_SIZE,
                              &returned, nullptr);
    int result = -1;
    if (ok && returned >= TARN_DISK_OPEN_RECORD_MIN_INPUT) {
        const auto* record = reinterpret_cast<const TARN_DISK_OPEN_RECORD*>(reply);
        std::size_t n = record->FileNameLength;
        // A name must fit the caller's 260 bytes with its terminator, and
        // lie within what came back.
        if (n < kPathSize && n + TARN_DISK_OPEN_RECORD_HEAD <= returned) {
            std::memcpy(out, record->FileName, n);
            result = 0;
        }
    }
    CloseHandle(h);
    std::free(reply);
    return result;
}

bool IsImageLoaded(const char* path)
{
    for (char l = kFirstScannedLetter; l <= kLastScannedLetter; ++l) {
        if (!IsDriverDrive(l))
            continue;
        char name[kPathSize] = {};
        QueryImageName(l, name);
        char expected[kDefinitionSize];
        if (!FormatText(expected, sizeof expected, "\\??\\%s", path))
            continue;  // longer than any name the driver can report
        if (lstrcmpiA(name, expected) == 0)
            return true;
    }
    return false;
}

void FillDriveList()
{
    for (char l = kFirstScannedLetter; l <= kLastScannedLetter; ++l) {
        char caption[32];
        FormatText(caption, sizeof caption, kDriveCaptionFormat, l);
        if (IsLocalDriveType(l)) {
            char definition[kDefinitionSize];
            if (ReadLetterDefinition(l, definition, sizeof definition) && IsDriverDefinition(definition)) {
                char name[kPathSize] = {};
                QueryImageName(l, name);
                DriveList.BeginUpdate();
                DriveList.Add(caption, name);
                DriveList.EndUpdate();
            }
        } else {
            DriveList.BeginUpdate();
            DriveList.Add(caption, "");
            DriveList.EndUpdate();
        }
    }
}
