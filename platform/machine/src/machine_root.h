// machine_root.h - where a machine keeps its state, the same computation in
// the machine and in every client.
//
//   <root>/machine.sock     the socket clients connect to
//   <root>/machine.lock     held (flock) by the running machine
//   <root>/start.lock       serialises clients that start a machine
//   <root>/registry.txt     the registry, readable text
//   <root>/settings.txt     architecture and volumes
//   <root>/debug.log        the kernel debug log
//   <root>/stderr.log       standard error of a machine started by a client
//   <root>/drive_c/         the C: volume
#pragma once

#include <string>
#include <sys/types.h>

namespace tarn::machine {

// $TARNVALE_MACHINE when set and not empty, else
// ($XDG_DATA_HOME or $HOME/.local/share)/tarnvale/machine. Empty when none
// of these can be found.
[[nodiscard]] std::string MachineRoot();

inline std::string SocketPath(const std::string& root) { return root + "/machine.sock"; }
inline std::string MachineLockPath(const std::string& root) { return root + "/machine.lock"; }
inline std::string StartLockPath(const std::string& root) { return root + "/start.lock"; }
inline std::string RegistryPath(const std::string& root) { return root + "/registry.txt"; }
inline std::string SettingsPath(const std::string& root) { return root + "/settings.txt"; }
inline std::string LogPath(const std::string& root) { return root + "/debug.log"; }
inline std::string StderrPath(const std::string& root) { return root + "/stderr.log"; }
inline std::string SystemDrivePath(const std::string& root) { return root + "/drive_c"; }

// Creates the directory and its parents (mode 0700 for new ones).
[[nodiscard]] bool MakeDirectories(const std::string& path);

// Whether a machine may keep its state in root, as OpenSSH's StrictModes
// judges a home folder: the folder, and each of the machine's files and
// folders in it that exist, must be owned by this user or by root and be
// writable by no one else, and none of them may be a symbolic link.
// Otherwise false with `error` saying what is wrong and how to mend it.
[[nodiscard]] bool CheckRootSafe(const std::string& root, std::string& error);

// Opens a file of the machine root without following a symbolic link:
// an existing file must be a regular one owned by this user or by root;
// with O_CREAT a missing file is created exclusively (never through a name
// that someone made meanwhile). Close-on-exec; -1 with errno set (ELOOP
// for a link, EPERM for a file of another owner, EINVAL for no regular
// file). Usable between fork and exec.
[[nodiscard]] int OpenRootFile(const char* path, int flags, mode_t mode = 0600);

}  // namespace tarn::machine
