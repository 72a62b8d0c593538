// Host mounts of driver drives: a loop device over the drive's host-view
// file and the host kernel's own file system driver on top, read-write.
// Only root can do this, and only for a file system the host knows.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "open_files.h"

namespace tarn::hostview {

enum class MountOutcome {
  Mounted,       // the file system is mounted at the target folder
  NotRoot,       // only root may set up loop devices and mount
  UnknownFs,     // no file system the host kernel can mount was found
  Failed,        // a step failed (see the log)
};

class HostMounts {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit HostMounts(Log log) : log_(std::move(log)) {}

  // Mounts the file system of `viewFile` (the drive's host-view file) at
  // `target`. A letter already mounted stays as it is.
  [[nodiscard]] MountOutcome Mount(char letter, const std::filesystem::path& viewFile,
                                   const std::filesystem::path& target, OpenFileTable& files);
  // Unmounts the letter's file system and detaches its loop device, so the
  // view's handle of the loop device goes. False when it is still mounted
  // (in use on the host); true when it is gone or was never mounted.
  bool Unmount(char letter, OpenFileTable& files);
  void UnmountAll(OpenFileTable& files);
  [[nodiscard]] std::filesystem::path MountedAt(char letter);

 private:
  struct Mounted {
    std::string loopDevice;
    std::filesystem::path target;
    pid_t loopOpener = -1;  // the losetup that opened the view file
  };
  bool UnmountLocked(char letter, OpenFileTable& files);
  static bool StillMounted(const Mounted& mounted);
  void Detach(char letter, const Mounted& mounted, OpenFileTable& files);

  Log log_;
  std::mutex mutex_;
  std::map<char, Mounted> mounts_;
};

// What a machine that died left behind of its host mounts: loop devices
// over files of `viewFolder` and their file systems still mounted at a
// drive's folder in `mountsFolder` (root only; others cannot have made
// them). Other files and mounts in `mountsFolder` stay.
void ClearStaleHostMounts(const std::filesystem::path& viewFolder, const std::filesystem::path& mountsFolder);

// Whether /proc/filesystems lists a block-device file system of this name.
[[nodiscard]] bool HostKnowsFileSystem(const std::string& type);

}  // namespace tarn::hostview
