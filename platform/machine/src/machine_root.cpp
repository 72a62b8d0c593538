// machine_root.cpp - the machine root and its directories.
#include "machine_root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn::machine {

std::string MachineRoot() {
  const char* env = std::getenv("TARNVALE_MACHINE");
  if (env != nullptr && *env != '\0') return env;
  std::string data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      const passwd* pw = getpwuid(getuid());
      if (pw == nullptr || pw->pw_dir == nullptr) return {};
      home = pw->pw_dir;
    }
    data = std::string(home) + "/.local/share";
  }
  return data + "/tarnvale/machine";
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string part;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (part.empty()) continue;
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

bool OwnedByUs(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

std::string OwnerProblem(const struct stat& st) {
  std::string us = geteuid() == 0 ? "root" : "uid " + std::to_string(geteuid()) + " or root";
  return "owned by uid " + std::to_string(st.st_uid) + ", not by " + us;
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// One entry of the root; a missing one is fine (the machine makes it).
bool EntrySafe(const std::string& path, bool directory, std::string& error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    // The host view of a machine that died answers nothing; the next start
    // takes it off.
    if (directory && (errno == ENOTCONN || errno == ECONNABORTED)) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  auto bad = [&](const std::string& why, const std::string& mend) {
    error = "bad ownership or modes for " + path + ": " + why + "; " + mend;
    return false;
  };
  if (S_ISLNK(st.st_mode)) return bad("a symbolic link", "remove it");
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return bad(directory ? "not a directory" : "not a regular file", "remove it");
  if (!OwnedByUs(st))
    return bad(OwnerProblem(st), "use a machine root of your own");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return bad("writable by group or others (mode " + Octal(st.st_mode) + ")",
               "take the write bits away (chmod go-w)");
  return true;
}

// The folders above the root, up to "/": one that someone else owns, or may
// write to (a sticky one such as /tmp excepted, where only an entry's owner
// moves it), would let that user swap the root for a folder of its own
// while the machine runs.
bool FoldersAboveSafe(const std::string& root, std::string& error) {
  for (std::size_t end = root.rfind('/'); end != std::string::npos; end = end ? root.rfind('/', end - 1) : std::string::npos) {
    const std::string above = end == 0 ? "/" : root.substr(0, end);
    struct stat st {};
    if (stat(above.c_str(), &st) != 0) {
      error = above + ": " + std::strerror(errno);
      return false;
    }
    auto bad = [&](const std::string& why) {
      error = "bad ownership or modes for " + above + ", a folder above the machine root: " + why +
              "; use a machine root in folders of your own";
      return false;
    };
    if (!OwnedByUs(st)) return bad(OwnerProblem(st));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
      return bad("writable by group or others (mode " + Octal(st.st_mode) + ")");
    if (end == 0) break;
  }
  return true;
}

}  // namespace

bool CheckRootSafe(const std::string& root, std::string& error) {
  struct stat st {};
  // The root itself may be reached through a link its owner made; what it
  // leads to is judged.
  if (stat(root.c_str(), &st) != 0) {
    error = root + ": " + std::strerror(errno);
    return false;
  }
  auto bad = [&](const std::string& why, const std::string& mend) {
    error = "bad ownership or modes for the machine root " + root + ": " + why + "; " + mend;
    return false;
  };
  if (!S_ISDIR(st.st_mode)) return bad("not a directory", "name a directory");
  if (!OwnedByUs(st))
    return bad(OwnerProblem(st), "use a machine root of your own");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return bad("writable by group or others (mode " + Octal(st.st_mode) + ")",
               "take the write bits away (chmod go-w; 0700, or 0755 to let others connect)");
  if (!FoldersAboveSafe(root, error)) return false;
  // Through a link: the folders above where it leads, too.
  if (char* real = realpath(root.c_str(), nullptr)) {
    std::string resolved = real;
    std::free(real);
    if (resolved != root && !FoldersAboveSafe(resolved, error)) return false;
  }
  for (const char* file : {"machine.lock", "start.lock", "registry.txt", "settings.txt",
                           "settings.txt.tmp", "debug.log", "debug.log.1", "stderr.log"})
    if (!EntrySafe(root + "/" + file, false, error)) return false;
  for (const char* folder : {"drive_c", "drives", "mounts"})
    if (!EntrySafe(root + "/" + folder, true, error)) return false;
  return true;
}

int OpenRootFile(const char* path, int flags, mode_t mode) {
  const bool create = (flags & O_CREAT) != 0;
  flags &= ~(O_CREAT | O_EXCL);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      fd = ::open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno == EEXIST) continue;  // made by someone else meanwhile: look at it
    }
    if (fd < 0) return -1;
    struct stat st {};
    int problem = 0;
    if (::fstat(fd, &st) != 0) problem = errno;
    else if (!S_ISREG(st.st_mode)) problem = EINVAL;
    else if (!OwnedByUs(st)) problem = EPERM;
    if (problem != 0) {
      ::close(fd);
      errno = problem;
      return -1;
    }
    int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace tarn::machine
