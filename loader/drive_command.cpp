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
#include "text.h"

bool RunDriveCommand(const char* text, const char* path, bool eject)
{
    InstallDriver(NeededDeviceCount());
    if (eject) {
        int fields = FieldCount(text, ';');
        for (int i = 1; i <= fields; ++i) {
            char field[kPathSize] = {};
            GetField(text, field, i, ';', sizeof field);
            int r = EjectDrive(field[0]);
            if (r != 0) {
                char message[kMessageSize];
                FormatText(message, sizeof message, kMsgUnmountErrorFormat, r);
                ShowMessage(message);
            }
        }
    } else if (!IsImageLoaded(path)) {
        MountImage(text, path);
    }
    return true;
}
