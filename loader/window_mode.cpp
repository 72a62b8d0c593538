// The window mode until the main window exists: the start-up steps of the
// window that need no screen (settings path, the saved mounts of [Auto],
// the drive list), then the list printed one row per line.
#include <cstdio>

#include <vcl/sysutils.h>

#include "drive_list.h"
#include "drive_scan.h"
#include "globals.h"
#include "settings.h"
#include "startup.h"

int RunWindowMode()
{
    try {
        if (SetSettingsPath())
            LoadAutoMounts(SettingsPath);
        FillDriveList();
        for (int i = 0; i < DriveList.Count(); ++i)
            std::printf("%s\t%s\n", DriveList.Row(i).caption.c_str(), DriveList.Row(i).imageName.c_str());
    } catch (const Exception& e) {
        std::fprintf(stderr, "tarnvale: %s\n", e.Message().c_str());
    }
    return 0;
}
