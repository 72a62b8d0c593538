// MountAtLetter: binds a drive letter to a driver device and asks the driver
// to serve the record's file region through it.
//
//   letter must be free -> define L: as \Device\TarnDisk\TarnDisk<n>
//   -> open \\.\L: (reaches device n) -> lock -> IOCTL_TARN_DISK_OPEN_FILE
//   -> close (releases the lock). A failed open or attach undefines L: again.
#include <string_view>

#include <windows.h>
#include <winioctl.h>

#include "globals.h"
#include "messages.h"
#include "mount_io.h"
#include "reasons.h"
#include "run_report.h"
#include "text.h"

int MountAtLetter(std::uint32_t device, TARN_DISK_OPEN_RECORD* record, char letter)
{
    char volume[8];
    FormatText(volume, sizeof volume, kVolumePathFormat, letter);
    char name[3] = {letter, ':', '\0'};
    char text[kMessageSize];

    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // A volume that is held open without sharing fails to open too, and is
    // still in use: only a letter with nothing usable defined is taken.
    if (!LetterIsFree(letter)) {
        FormatText(text, sizeof text, kMsgLetterInUseFormat, volume);
        ReasonLine("%c: the drive letter is in use", letter);
        ShowMessage(text);
        return -1;
    }

    char target[64];
    FormatText(target, sizeof target, TARN_DISK_DEVICE_NAME_FORMAT, static_cast<unsigned>(device));
    char buffer[32];
    if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, target)) {
        ReasonLine("%c: the drive letter cannot be defined: %s", letter, ErrorReason(GetLastError(), buffer, sizeof buffer));
        FormatText(text, sizeof text, kMsgDefineFailedFormat, letter, target);
        ShowMessage(text);
        return -2;
    }

    HANDLE h = CreateFileA(volume, access, share, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ReasonLine("%c: the driver has no device %u (%s)", letter, static_cast<unsigned>(device),
                   ErrorReason(GetLastError(), buffer, sizeof buffer));
        FormatText(text, sizeof text, kMsgDefinedLetterMissingFormat, volume);
        ShowMessage(text);
        DefineDosDeviceA(DDD_REMOVE_DEFINITION, name, nullptr);
        return -3;
    }

    DWORD returned = 0;
    (void)DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);

    if (!DeviceIoControl(h, IOCTL_TARN_DISK_OPEN_FILE, record, TARN_DISK_OPEN_RECORD_SIZE(record->FileNameLength),
                         nullptr, 0, &returned, nullptr)) {
        const DWORD error = GetLastError();
        // The record's name is "\??\" and the path for an image, a device path for a takeover.
        std::string_view image(reinterpret_cast<const char*>(record->FileName), record->FileNameLength);
        if (image.substr(0, 4) == "\\??\\")
            image.remove_prefix(4);
        // An empty name is a takeover of a letter without a volume, which
        // said so itself.
        if (!image.empty())
            ReasonLine("%c: %.*s: %s", letter, static_cast<int>(image.size()), image.data(),
                       ErrorReason(error, buffer, sizeof buffer));
        ShowMessage(kMsgAttachRefused);
        CloseHandle(h);
        DefineDosDeviceA(DDD_REMOVE_DEFINITION, name, nullptr);
        return -4;
    }
    CloseHandle(h);
    return 0;
}
