// RunDriveCommand: the eject and mount forms of the command line.
#include "drive_command.h"

#include "drive_scan.h"
#include "eject.h"
#include "fields.h"
#include "globals.h"
#include "install.h"
#include "messages.h"
#include "mount.h"
#include "mount_io.h"
#include "run_report.h"
#include "text.h"

#include <windows.h>

namespace {

// The error matters only for -3, where it tells a failed write-back from a letter that has no
// image to detach.
const char* EjectReason(int r, DWORD error)
{
    // A detach whose write-back failed keeps the drive attached.
    if (r == -3 && (error == ERROR_IO_DEVICE || error == ERROR_DISK_CORRUPT))
        return "the image could not be written back (a full or failing disk): the drive stays attached; free space and eject again";
    switch (r) {
    case -1:
        return "no drive at this letter";
    case -2:
        return "the drive is in use: close the files open on it";
    case -3:
        return "no image to detach (not a drive of the driver, or already empty)";
    case -6:
        return "the image was detached, but the drive letter could not be removed";
    default:
        return "the eject failed";
    }
}

} // namespace

bool RunDriveCommand(const char* text, const char* path, bool eject)
{
    // Both forms need the driver in place first. The count covers the letters that do not open
    // plus those the driver already serves.
    InstallDriver(NeededDeviceCount());
    if (eject) {
        int fields = FieldCount(text, ';');
        for (int i = 1; i <= fields; ++i) {
            char field[kPathSize] = {};
            GetField(text, field, i, ';', sizeof field);
            int r = EjectDrive(field[0]);
            // Read straight after EjectDrive, before the reporting calls below can replace it;
            // EjectReason needs it.
            DWORD error = GetLastError();
            if (r == 0) {
                NoteDone();
            } else {
                // A failed letter is noted and reported, and the loop goes on with the next one.
                NoteFailed();
                ReasonLine("%c: %s", field[0], EjectReason(r, error));
                char message[kMessageSize];
                FormatText(message, sizeof message, kMsgUnmountErrorFormat, r);
                ShowMessage(message);
            }
        }
    } else if (IsImageLoaded(path)) {
        NoteDone();  // already mounted: nothing left to do
    } else if (!MountImage(text, path)) {
        NoteFailed();
    } else if (!RunNotedAnything()) {
        // MountImage succeeded but the run has noted neither a success nor a failure, so without
        // this line it would end with no explanation.
        ReasonLine("%s: no partition to mount in the partition table", path);
    }
    // Failures show only in the run report's notes, not in this result.
    return true;
}
