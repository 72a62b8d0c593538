// MountAtLetter: binds a drive letter to a driver device and asks the driver
// to serve the record's file region through it.
//
//   letter must not open -> define L: as \Device\TarnDisk\TarnDisk<n>
//   -> open \\.\L: (reaches device n) -> lock -> IOCTL_TARN_DISK_OPEN_FILE
//   -> close (releases the lock). A failed open or attach undefines L: again.
#include <windows.h>
#include <winioctl.h>

#include "globals.h"
#include "messages.h"
#include "mount_io.h"
#include "text.h"

int MountAtLetter(std::uint32_t device, TARN_DISK_OPEN_RECORD* record, char letter)
{
    char volume[8];
    FormatText(volume, sizeof volume, "\\\\.\\%c:", letter);
    char name[3] = {letter, ':', '\0'};
    char text[kMessageSize];

    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE h = CreateFileA(volume, access, share, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        FormatText(text, sizeof text, kMsgLetterInUseFormat, volume);
        ShowMessage(text);
        return -1;
    }

    char target[64];
    FormatText(target, sizeof target, TARN_DISK_DEVICE_NAME_FORMAT, static_cast<unsigned>(device));
    if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, target)) {
        FormatText(text, sizeof text, kMsgDefineFailedFormat, letter, target);
        ShowMessage(text);
        return -2;
    }

    h = CreateFileA(volume, access, share, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        FormatText(text, sizeof text, kMsgDefinedLetterMissingFormat, volume);
        ShowMessage(text);
        DefineDosDeviceA(DDD_REMOVE_DEFINITION, name, nullptr);
        return -3;
    }

    DWORD returned = 0;
    (void)DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);

    if (!DeviceIoControl(h, IOCTL_TARN_DISK_OPEN_FILE, record, TARN_DISK_OPEN_RECORD_SIZE(record->FileNameLength),
                         nullptr, 0, &returned, nullptr)) {
        ShowMessage(kMsgAttachRefused);
        CloseHandle(h);
        DefineDosDeviceA(DDD_REMOVE_DEFINITION, name, nullptr);
        return -4;
    }
    CloseHandle(h);
    return 0;
}
