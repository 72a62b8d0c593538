// Watching the drive letters and the machine for the main window.
#include "drive_watch.h"

#include "globals.h"
#include "text.h"

std::string DriveWatch::Letters()
{
    std::string all;
    for (char l = 'A'; l <= 'Z'; ++l) {
        char name[3] = {l, ':', '\0'};
        char definitions[kDefinitionSize] = {};
        DWORD n = QueryDosDeviceA(name, definitions, sizeof definitions);
        all += name;
        all.append(definitions, n);
        all += '\n';
    }
    return all;
}

void DriveWatch::Start()
{
    char name[64];
    FormatText(name, sizeof name, "Tarnvale window %lu", static_cast<unsigned long>(GetCurrentProcessId()));
    marker_ = name;
    gone_ = false;
    // The handle is kept for the life of the window: the object lives as
    // long as this machine does.
    (void)CreateMutexA(nullptr, FALSE, marker_.c_str());
    shown_ = Letters();
    pending_.clear();
}

void DriveWatch::Seen()
{
    if (marker_.empty())
        return;  // not started yet
    if (gone_)
        return;  // the list shows no letters until a machine is back
    shown_ = Letters();
    pending_.clear();
}

DriveChange DriveWatch::Poll()
{
    // Asking for the marker again finds the one this window made, unless
    // the machine is a new one: then the ask made a new marker, which stays.
    SetLastError(ERROR_SUCCESS);
    HANDLE marker = CreateMutexA(nullptr, FALSE, marker_.c_str());
    if (marker == nullptr) {
        // The first call after the connection was lost fails even when a
        // new machine already answers; the second one connects to it.
        SetLastError(ERROR_SUCCESS);
        marker = CreateMutexA(nullptr, FALSE, marker_.c_str());
    }
    if (marker == nullptr) {
        // No machine answers (the look starts none).
        if (gone_)
            return DriveChange::None;
        gone_ = true;
        pending_.clear();
        return DriveChange::Stopped;
    }
    gone_ = false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(marker);
    } else {
        // The old marker's handle died with the old machine and is not
        // closed: its number may name something of the new one.
        shown_ = Letters();
        pending_.clear();
        return DriveChange::Restarted;
    }
    std::string now = Letters();
    if (now == shown_) {
        pending_.clear();
        return DriveChange::None;
    }
    if (now != pending_) {
        pending_ = now;
        return DriveChange::None;
    }
    shown_ = now;
    pending_.clear();
    return DriveChange::Drives;
}
