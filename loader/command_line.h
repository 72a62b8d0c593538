// Choosing the form of a run from the command line. Leading option words
// come first (--help, -h, /?, --version, --read-only); the rest is
// positional and decided by the byte lengths of the arguments:
//
//   (none) | debug ...          -> window
//   any 2-byte argument after the first (or a lone one) sets the eject flag
//   from the length of A2: eject unless A2 is 3 bytes long (a volume root)
//   A2 of 3 bytes               -> takeover (volume A2 at letter A1)
//   otherwise                   -> mount (image A2 from letter A1 on)
#pragma once

#include <cstddef>

#include "globals.h"

enum class CommandForm { Window, Eject, Mount, TakeOver, Help, Version, Refused };

// Each collected argument takes 3 bytes ("X:;") of the 260-byte list.
inline constexpr std::size_t kEjectListSize = kPathSize;
inline constexpr int kEjectListEntries = 86;

struct CommandPlan {
    CommandForm form = CommandForm::Window;
    bool debugSwitch = false;      // window mode with WriteDriverFile cleared
    bool readOnly = false;         // mount: --read-only was given
    const char* refusal = "";      // Refused: why the command line cannot be used
    const char* refusedWord = "";  // Refused: the argument concerned ("" when none)
    char ejectList[kEjectListSize] = {};
    int ejectEntriesDropped = 0;   // two-byte arguments beyond the list's room
    const char* letterText = "";   // mount: A1 upper-cased; takeover: A1 upper-cased
    const char* imagePath = "";    // mount: A2 unchanged
    const char* volumeText = "";   // takeover: A2 upper-cased
};

// Decides the form from argv[1..argc-1]. Leading option words are taken
// first: --help, -h and /? give Help, --version gives Version (the first of
// them decides), --read-only marks a mount read-only. Any other leading
// word that begins with "--" and a letter, or --read-only before anything
// but the mount form, gives Refused. The remaining arguments are scanned
// as A1 … AN. The texts that the plan points to
// (upper-cased copies) are kept in storage owned by the plan's caller:
// upperLetter and upperVolume, each of any length.
struct CommandArgs {
    int count = 0;            // N
    const char* const* args;  // A1 … AN
    [[nodiscard]] const char* At(int k) const { return k >= 1 && k <= count ? args[k - 1] : ""; }
};

[[nodiscard]] CommandPlan ChooseCommandForm(const CommandArgs& args, char* upperLetter,
                                            std::size_t upperLetterSize, char* upperVolume,
                                            std::size_t upperVolumeSize);

// The ANSI lower-/upper-case conversions of the front-end's locale. The
// code page is UTF-8, so only ASCII letters change.
void AnsiLower(char* text);
void AnsiUpper(char* text);
