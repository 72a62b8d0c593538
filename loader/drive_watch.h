// Watching the drive letters for the main window: drives mounted or ejected
// elsewhere (the command line, another program), the machine stopping and
// a restart of the machine under the window, noticed by a cheap look at
// every tick. A look never starts a machine.
#pragma once

#include <string>

#include <windows.h>

#include <tarnclient.h>

enum class DriveChange { None, Drives, Stopped, Restarted };

// While it lives, the calls of this thread find the machine or fail; they
// never start one (a stopped machine stays stopped under the window).
class LookOnly {
public:
    LookOnly() : before_(TarnSetThreadAutoStart(FALSE)) {}
    ~LookOnly() { (void)TarnSetThreadAutoStart(before_); }
    LookOnly(const LookOnly&) = delete;
    LookOnly& operator=(const LookOnly&) = delete;

private:
    BOOLEAN before_;
};

class DriveWatch {
public:
    // Remembers the letters as they are now and leaves a marker object in
    // the machine, which a restart takes away. Called again when the
    // window itself started a machine after a stop.
    void Start();
    // Drives when the letters changed and have stayed so since the last
    // look (a mount or eject in progress is let finish first); Stopped once
    // when no machine answers; Restarted when the marker is gone, that is,
    // the machine started anew. Call it under LookOnly.
    [[nodiscard]] DriveChange Poll();
    // The list was filled anew by the window itself: the letters as they
    // are now are the ones it shows.
    void Seen();
    // No machine answered at the last look, and none is known since.
    [[nodiscard]] bool MachineGone() const { return gone_; }

private:
    // Every letter's definitions as one text. No volume is opened: a handle
    // of ours could make a concurrent eject's lock fail.
    static std::string Letters();
    std::string shown_;    // the letters the list shows
    std::string pending_;  // a change seen at the last look
    std::string marker_;   // the marker's name
    bool gone_ = false;    // no machine at the last look
};
