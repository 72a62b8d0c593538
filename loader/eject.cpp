// EjectDrive: lock, detach, dismount, unlock, undefine.
#include "eject.h"

#include <tarnproto.h>
#include <windows.h>
#include <winioctl.h>

#include "globals.h"
#include "text.h"

// Sends a run of controls over one volume handle. The lock comes first, so a drive with open files
// is refused before the driver is told to let the image go. Once the detach has succeeded, the
// results of the dismount and the unlock are ignored and the letter is removed regardless.
int EjectDrive(char letter)
{
    char volume[8];
    FormatText(volume, sizeof volume, kVolumePathFormat, letter);
    char name[3] = {letter, ':', '\0'};

    HANDLE h = CreateFileA(volume, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;

    DWORD returned = 0;
    if (!DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) {
        CloseHandle(h);
        return -2;
    }
    if (!DeviceIoControl(h, IOCTL_TARN_DISK_CLOSE_FILE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
        // The caller tells an empty drive from a failed write-back by it.
        DWORD error = GetLastError();
        // CloseHandle may change the thread's last error, so the saved code is put back after it.
        CloseHandle(h);
        SetLastError(error);
        return -3;
    }
    (void)DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    (void)DeviceIoControl(h, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);

    int result = DefineDosDeviceA(DDD_REMOVE_DEFINITION, name, nullptr) ? 0 : -6;
    CloseHandle(h);
    return result;
}
