// What a command run did, for its exit status and for scripts: one line per
// attached partition on standard output and one reason line on standard
// error beside every failure, both only in command mode (the window and the
// saved mounts it redoes print nothing).
#pragma once

// Set by the start-up for the eject, mount and takeover forms.
extern bool CommandMode;

// Exit statuses of a command run.
inline constexpr int kExitDone = 0;     // everything done (or the image already mounted)
inline constexpr int kExitNothing = 1;  // nothing attached or ejected
inline constexpr int kExitPartly = 2;   // some partitions or letters failed
inline constexpr int kExitRefused = 3;  // refused before starting

// A partition attached at letter: counted, and in command mode the line
// "L:<TAB>partition<TAB>image" on standard output.
void NoteAttached(char letter, int partition, const char* image);
// A letter ejected, or a volume taken over.
void NoteDone();
// One partition, letter or volume that failed.
void NoteFailed();
// The status for what was noted: 0 when something was done and nothing
// failed, 1 when nothing was done, 2 when some of it failed.
[[nodiscard]] int RunExitStatus();
// Whether anything was noted, done or failed.
[[nodiscard]] bool RunNotedAnything();
// Forgets what was noted (tests).
void ResetRunReport();

// In command mode, "tarnvale: " and the formatted reason on standard error.
// It goes with the next message box.
void ReasonLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The next message box follows one whose reason line was printed, for the
// same failure: it gets no line of its own.
void ReasonAlreadyGiven();
// Called with every message box: in command mode a box that no reason line
// went with gets "tarnvale: " and its own text as its line.
void BoxReasonLine(const char* boxText);
