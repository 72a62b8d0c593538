// Loop mounts of host-view files with the host's losetup, blkid and mount.
//
//   <view>/X ──losetup──► /dev/loopN ──mount -t <fs>──► <mounts>/X
//
// The loop device holds the view file open, and that open is a handle on the
// drive's volume: while the drive is mounted on the host, a volume lock
// fails unless the mount is taken down first (Unmount, called from the
// volume-lock hook before the lock is decided).
#include "host_mounts.h"

#include <algorithm>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "host_command.h"

namespace tarn::hostview {
namespace {

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  size_t start = text.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : text.substr(start);
}

std::string Describe(const CommandResult& result) {
  if (!result.started) return "could not be run";
  std::string text = "exit " + std::to_string(result.exitCode);
  std::string errors = Trim(result.errors);
  if (!errors.empty()) text += ": " + errors;
  return text;
}

// File systems that a loop mount of a drive may carry; anything else that
// blkid recognises (swap, RAID members, LUKS, ...) is not mounted.
bool MountableType(const std::string& type) {
  static const char* const kTypes[] = {"vfat", "msdos", "exfat", "ext2", "ext3", "ext4", "ntfs",
                                       "ntfs3", "xfs", "btrfs", "iso9660", "udf", "hfsplus", "f2fs"};
  for (const char* known : kTypes) {
    if (type == known) return true;
  }
  return false;
}

// Whether the loop device's file system is still mounted at the target.
bool StillMounted(const std::string& loopDevice, const std::filesystem::path& target) {
  struct stat device {}, folder {};
  if (stat(loopDevice.c_str(), &device) != 0 || !S_ISBLK(device.st_mode)) return false;
  return stat(target.c_str(), &folder) != 0 || folder.st_dev == device.st_rdev;  // an error: still there, dead
}

}  // namespace

bool HostMounts::StillMounted(const Mounted& mounted) {
  return tarn::hostview::StillMounted(mounted.loopDevice, mounted.target);
}

void ClearStaleHostMounts(const std::filesystem::path& viewFolder, const std::filesystem::path& mountsFolder) {
  if (geteuid() != 0) return;
  // The loop devices over files of the view first: only a mount of one of
  // them is ours. The mounts folder may be shared with the user's own
  // files and mounts, which stay as they are.
  std::vector<std::string> loops;
  std::vector<dev_t> loopDevices;
  const std::string prefix = viewFolder.string() + "/";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    std::ifstream backing(entry.path() / "loop" / "backing_file");
    std::string file;
    if (!std::getline(backing, file) || file.rfind(prefix, 0) != 0) continue;
    loops.push_back("/dev/" + name);
    unsigned major = 0, minor = 0;
    char colon = 0;
    std::ifstream number(entry.path() / "dev");
    if (number >> major >> colon >> minor && colon == ':') loopDevices.push_back(makedev(major, minor));
  }
  for (const auto& entry : std::filesystem::directory_iterator(mountsFolder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() != 1 || name[0] < 'C' || name[0] > 'Z') continue;  // only a drive's folder is ours
    struct stat self {};
    bool ours = lstat(entry.path().c_str(), &self) != 0 ||  // a dead mount answers with an error
                std::find(loopDevices.begin(), loopDevices.end(), self.st_dev) != loopDevices.end();
    if (!ours) continue;
    (void)umount2(entry.path().c_str(), MNT_DETACH);
    (void)rmdir(entry.path().c_str());  // only an empty folder goes
  }
  for (const std::string& loop : loops) (void)RunCommand({"losetup", "--detach", loop});
}

bool HostKnowsFileSystem(const std::string& type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("nodev", 0) == 0) continue;
    if (Trim(line) == type) return true;
  }
  return false;
}

MountOutcome HostMounts::Mount(char letter, const std::filesystem::path& viewFile,
                               const std::filesystem::path& target, OpenFileTable& files) {
  std::lock_guard lock(mutex_);
  if (auto it = mounts_.find(letter); it != mounts_.end()) {
    if (StillMounted(it->second)) return MountOutcome::Mounted;
    // Unmounted on the host by hand: its loop device still holds the drive.
    Detach(letter, it->second, files);
    (void)rmdir(it->second.target.c_str());
    mounts_.erase(it);
  }
  if (geteuid() != 0) return MountOutcome::NotRoot;
  std::string name(1, letter);

  CommandResult setup = RunCommand({"losetup", "--find", "--show", viewFile.string()});
  std::string device = Trim(setup.output);
  if (!setup.ok() || device.empty()) {
    log_("host view: losetup for " + name + ": failed, " + Describe(setup));
    return MountOutcome::Failed;
  }
  Mounted mounted{device, target, setup.pid};
  // losetup's own close flushed the file; the loop device still holds it.
  files.MarkHeldByOpener(letter, setup.pid);

  CommandResult probe = RunCommand({"blkid", "-p", "-o", "value", "-s", "TYPE", device});
  std::string type = Trim(probe.output);
  // vfat and friends may be modules the kernel loads on the first mount, so
  // a type missing from /proc/filesystems is still tried; the mount decides.
  if (!probe.ok() || type.empty() || !MountableType(type)) {
    Detach(letter, mounted, files);
    log_("host view: " + name + ": no file system the host can mount" +
         (type.empty() ? std::string() : " (" + type + ")"));
    return MountOutcome::UnknownFs;
  }

  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  // The drive's folder is made here, or an empty one of ours is taken; a
  // link in its place (or anything else) is left alone, as mount would
  // put the drive where a link leads.
  struct stat folder {};
  if ((mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) || lstat(target.c_str(), &folder) != 0 ||
      !S_ISDIR(folder.st_mode) || folder.st_uid != geteuid()) {
    Detach(letter, mounted, files);
    log_("host view: " + name + ": " + target.string() + " is no folder of the machine's own; not mounted");
    return MountOutcome::Failed;
  }
  CommandResult mount = RunCommand({"mount", "-t", type, "-o", "rw", device, target.string()});
  if (!mount.ok()) {
    Detach(letter, mounted, files);
    (void)rmdir(target.c_str());  // only an empty folder goes
    log_("host view: mount of " + name + " (" + type + "): failed, " + Describe(mount));
    return HostKnowsFileSystem(type) ? MountOutcome::Failed : MountOutcome::UnknownFs;
  }
  mounts_[letter] = mounted;
  log_("host view: " + name + " (" + type + ") mounted at " + target.string());
  return MountOutcome::Mounted;
}

void HostMounts::Detach(char letter, const Mounted& mounted, OpenFileTable& files) {
  CommandResult detach = RunCommand({"losetup", "--detach", mounted.loopDevice});
  if (!detach.ok()) {
    log_("host view: losetup --detach " + mounted.loopDevice + ": failed, " + Describe(detach));
    return;
  }
  files.MarkClosingByOpener(letter, mounted.loopOpener);
}

bool HostMounts::UnmountLocked(char letter, OpenFileTable& files) {
  auto it = mounts_.find(letter);
  if (it == mounts_.end()) return true;
  CommandResult umount = RunCommand({"umount", it->second.target.string()});
  // One unmounted on the host by hand fails here but is gone all the same;
  // its loop device is still to be detached.
  if (!umount.ok() && StillMounted(it->second)) {
    // Busy: a host program is using the file system. The drive stays in use.
    log_("host view: umount of " + std::string(1, letter) + ": failed, " + Describe(umount));
    return false;
  }
  Detach(letter, it->second, files);
  (void)rmdir(it->second.target.c_str());
  log_("host view: " + std::string(1, letter) + " unmounted from " + it->second.target.string());
  mounts_.erase(it);
  return true;
}

bool HostMounts::Unmount(char letter, OpenFileTable& files) {
  std::lock_guard lock(mutex_);
  return UnmountLocked(letter, files);
}

void HostMounts::UnmountAll(OpenFileTable& files) {
  std::lock_guard lock(mutex_);
  std::vector<char> letters;
  for (const auto& [letter, mounted] : mounts_) letters.push_back(letter);
  for (char letter : letters) (void)UnmountLocked(letter, files);
}

std::filesystem::path HostMounts::MountedAt(char letter) {
  std::lock_guard lock(mutex_);
  auto it = mounts_.find(letter);
  return it == mounts_.end() ? std::filesystem::path() : it->second.target;
}

}  // namespace tarn::hostview
