// Watching the drive letters for the main window: drives mounted or ejected
// elsewhere (the command line, another program) and a restart of the
// machine under the window, noticed by a cheap look at every tick.
#pragma once

#include <string>

#include <windows.h>

enum class DriveChange { None, Drives, Restarted };

class DriveWatch {
public:
    // Remembers the letters as they are now and leaves a marker object in
    // the machine, which a restart takes away.
    void Start();
    // Drives when the letters changed and have stayed so since the last
    // look (a mount or eject in progress is let finish first); Restarted
    // when the marker is gone, that is, the machine started anew.
    [[nodiscard]] DriveChange Poll();
    // The list was filled anew by the window itself: the letters as they
    // are now are the ones it shows.
    void Seen();

private:
    // Every letter's definitions as one text. No volume is opened: a handle
    // of ours could make a concurrent eject's lock fail.
    static std::string Letters();
    std::string shown_;    // the letters the list shows
    std::string pending_;  // a change seen at the last look
    std::string marker_;   // the marker's name
};
