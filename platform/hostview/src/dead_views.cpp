// Dead views of a folder: the mount table says what is mounted there, a
// statfs (never cached) whether the top one still has its machine.
#include "dead_views.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/statfs.h>

#include "host_command.h"

namespace tarn::hostview {
namespace {

// A mount point as the mount table writes it: space, tab, line feed and
// backslash as three octal digits after a backslash.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    auto octal = [&](size_t k) { return field[i + k] >= '0' && field[i + k] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(1) && octal(2) && octal(3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// The folder as the mount table names it: its parent resolved (the folder
// itself may be a dead mount that answers nothing).
std::string TableName(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::weakly_canonical(folder.parent_path(), ec);
  if (ec) parent = folder.parent_path();
  return (parent / folder.filename()).string();
}

bool Dead(const std::filesystem::path& folder) {
  struct statfs st {};
  return statfs(folder.c_str(), &st) != 0 && (errno == ENOTCONN || errno == ECONNABORTED);
}

}  // namespace

int ViewMountsAt(const std::filesystem::path& folder) {
  const std::string want = TableName(folder);
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  int count = 0;
  while (std::getline(table, line)) {
    // id parent dev root mount-point options [optional...] - type source super
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, word;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    while (fields >> word && word != "-") {
    }
    std::string type;
    if (word != "-" || !(fields >> type)) continue;
    if (type == "fuse.tarnvale" && Unescape(point) == want) ++count;
  }
  return count;
}

void ClearDeadViews(const std::filesystem::path& folder, const std::function<void(const std::string&)>& log) {
  // Bounded: each round takes one view off or stops.
  for (int round = 0; round < 64; ++round) {
    const int before = ViewMountsAt(folder);
    if (before == 0 || !Dead(folder)) return;
    if (umount2(folder.c_str(), MNT_DETACH) != 0) (void)RunCommand({"fusermount3", "-u", "-z", folder.string()});
    if (ViewMountsAt(folder) >= before) {
      if (log) log("host view: a dead view at " + folder.string() + " cannot be unmounted");
      return;
    }
    if (log) log("host view: a dead view at " + folder.string() + " was unmounted");
  }
}

}  // namespace tarn::hostview
