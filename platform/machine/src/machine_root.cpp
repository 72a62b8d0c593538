// machine_root.cpp - the machine root and its directories.
#include "machine_root.h"

#include <cerrno>
#include <cstdlib>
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

}  // namespace tarn::machine
