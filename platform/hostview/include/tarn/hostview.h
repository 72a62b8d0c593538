// The host view: the machine's driver drives as files that Linux programs
// can use. While it runs, each driver drive X: with an image attached is the
// file "X" in the view's folder (by default "drives" in the machine root);
// its size is the drive's length and its bytes are the drive's bytes. Every
// read and write on it is a read or write request on the drive's volume
// through the kernel's I/O manager, made by a kernel-side process of the
// view, so it goes through the driver like any client's request.
//
// A host program holding the file open holds a handle on the volume: a
// volume lock (and so an eject) fails while it does.
//
// The machine process starts the view after booting the kernel and stops
// it before shutting the kernel down. Without FUSE the view does not start;
// it says so once through the log and the machine runs on without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarn::hostview {

struct Config {
  // Where the drive files appear (created when missing).
  std::filesystem::path folder;
  // Which devices are drives: a letter whose definition in force begins
  // with one of these device names is a drive (once its volume reports a
  // length). The machine says which; none: no drives are shown.
  std::vector<std::u16string> driveDevicePrefixes;
  // Where OpenDrive mounts a drive's file system, one folder per letter;
  // empty: "mounts" beside `folder`.
  std::filesystem::path mountsFolder;
  // The host's opener for a folder; empty: $TARNVALE_HOST_OPENER, else
  // "xdg-open". Run with the folder as its only argument, no shell.
  std::string opener;
  // One line per call, no line feed. May be empty.
  std::function<void(const std::string&)> log;
};

// Mounts the view. True when it runs (or already ran); false when FUSE is
// not available or the mount failed, after one line in the log.
[[nodiscard]] bool Start(const Config& config);

// Takes down host mounts made by OpenDrive, closes every volume handle of the
// view and unmounts it. Does nothing when the view does not run.
void Stop();

[[nodiscard]] bool IsRunning();

// The folder of the running view; empty when it does not run.
[[nodiscard]] std::filesystem::path Folder();

// Called by the kernel before it decides a volume lock of drive `letter`:
// takes down the host mount of the drive (when OpenDrive made one and no
// host program uses it) and waits a moment for host closes that are on
// their way, so that a lock right after a host tool ended does not fail on
// its late close. Safe to call when the view does not run.
void PrepareVolumeLock(char letter);

enum class OpenResult {
  Mounted,       // the drive's file system is mounted on the host (and shown)
  FolderOpened,  // the view's folder was handed to the host's opener
  NotADrive,     // the letter is no driver drive with an image, or no view runs
  Failed,        // neither a mount nor the opener worked
};

// Makes drive `letter` ready to be shown on the host, for the shell's open
// of "X:": as root, when the host kernel knows the drive's file system,
// mounts it read-write through a loop device over the drive's file and
// gives the mounted folder; otherwise gives the view's folder. Opens
// nothing: for a caller that runs its own opener. Mounted, FolderOpened
// (the folder is the view's) or NotADrive. With mayMount false (a caller
// who may not change the host's mounts) the view's folder is given.
[[nodiscard]] OpenResult PrepareDrive(char letter, std::filesystem::path* folder, bool mayMount = true);

// PrepareDrive, then the folder goes to the configured opener. Failed when
// nothing was mounted and the opener could not be run.
[[nodiscard]] OpenResult OpenDrive(char letter, std::filesystem::path* shown = nullptr);

// Where OpenDrive mounted the drive; empty when it is not mounted.
[[nodiscard]] std::filesystem::path HostMountOf(char letter);

// The view's requests on a drive (reads, writes and flushes sent to its
// volume), for benchmarks and traces: whether they reach the driver's queue
// several at once.
struct DepthFigures {
  uint64_t requests = 0;  // sent to the drive
  uint64_t joined = 0;    // of them, sent while another of the drive's was in flight
  unsigned deepest = 0;   // most in flight at once
};

// The figures of drive `letter` since the last call (or the view's start),
// counting afresh from now. Zeros when the view does not run.
[[nodiscard]] DepthFigures TakeRequestDepth(char letter);

}  // namespace tarn::hostview
