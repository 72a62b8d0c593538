// settings.cpp - reading and writing the machine settings file.
#include "settings.h"

#include "machine_root.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tarn::machine {
namespace {

// Empty fields are kept: "a\t\tb" gives three fields and an empty string gives one. LoadSettings
// leans on this, as f[0] always exists and the field count tells a complete line from a short one.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

// "4096", "64K", "1M", "1G": bytes; nullopt when malformed or out of 4K..1G.
// 4K is the least the kernel's log takes (a few whole lines); the log is
// held in the machine's memory twice (plain and timestamped), so 1G keeps
// it from taking more than a couple of GiB.
std::optional<std::size_t> ParseLogSize(const std::string& text) {
  std::size_t value = 0, i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before each multiplication, so a long run of digits stops here instead of wrapping
    // round to a small number that would pass.
    if (value > (std::size_t{1} << 30)) return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  if (i == 0) return std::nullopt;
  std::size_t shift = 0;
  // One character left after the digits is the unit. "4096" leaves none and keeps shift at 0;
  // "64KB" leaves two and is refused.
  if (i + 1 == text.size()) {
    switch (text[i]) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: return std::nullopt;
    }
  } else if (i != text.size()) {
    return std::nullopt;
  }
  // The limit is shifted down rather than the value up, so nothing overflows: "2G" compares 2 with
  // 1 and is refused, "1024M" compares 1024 with 1024 and passes.
  if (value > (std::size_t{1} << 30) >> shift) return std::nullopt;
  value <<= shift;
  if (value < 4096) return std::nullopt;
  return value;
}

// Takes the largest unit that divides evenly, so ParseLogSize reads back the same number: 1572864
// becomes "1536K", while 5000 stays "5000".
std::string LogSizeText(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 30) == 0) return std::to_string(bytes >> 30) + "G";
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + "M";
  if (bytes % (std::size_t{1} << 10) == 0) return std::to_string(bytes >> 10) + "K";
  return std::to_string(bytes);
}

}  // namespace

// These words are the file format and must match ParseTypeWord, or a saved file no longer loads.
const char* TypeWord(VolumeType t) {
  switch (t) {
    case VolumeType::kFixed: return "fixed";
    case VolumeType::kRemovable: return "removable";
    case VolumeType::kCdrom: return "cdrom";
    case VolumeType::kRemote: return "remote";
  }
  return "fixed";
}

std::optional<VolumeType> ParseTypeWord(const std::string& w) {
  if (w == "fixed") return VolumeType::kFixed;
  if (w == "removable") return VolumeType::kRemovable;
  if (w == "cdrom") return VolumeType::kCdrom;
  if (w == "remote") return VolumeType::kRemote;
  return std::nullopt;
}

Settings DefaultSettings() {
  Settings s;
  s.volumes.push_back({'C', VolumeType::kFixed, VolumeKind::kDirectory, "drive_c"});
  s.volumes.push_back({'Z', VolumeType::kFixed, VolumeKind::kDirectory, "/"});
  return s;
}

std::optional<Settings> LoadSettings(const std::string& file, std::string& error) {
  int fd = OpenRootFile(file.c_str(), O_RDONLY);
  if (fd < 0) {
    // Only a missing file means a fresh machine. Another failure, such as denied permission, is
    // reported rather than hidden behind defaults.
    if (errno == ENOENT) return DefaultSettings();
    error = file + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string all;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
    if (all.size() > (std::size_t{1} << 20)) break;  // no settings file is that long
  }
  ::close(fd);
  std::istringstream in(all);
  Settings s;
  // A file that exists names all its volumes: C: and Z: are not added when it leaves them out.
  // Other settings it omits keep the initial values of the struct.
  s.volumes.clear();
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the number in an error matches what an editor shows.
    ++number;
    // getline removes only the newline; with CRLF endings the '\r' would stick to the last field
    // and "x64" would not match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto f = SplitTabs(line);
    auto bad = [&](const char* why) {
      error = file + ":" + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    // The field count is part of each match, so a known word with a missing or extra field ends up
    // as an unknown setting.
    if (f[0] == "architecture" && f.size() == 2) {
      if (f[1] == "x64") s.x64 = true;
      else if (f[1] == "x86") s.x64 = false;
      else return bad("architecture is x64 or x86");
    } else if (f[0] == "volume" && f.size() == 5) {
      VolumeSetting v;
      if (f[1].size() != 2 || f[1][1] != ':' || std::toupper(static_cast<unsigned char>(f[1][0])) < 'A' ||
          std::toupper(static_cast<unsigned char>(f[1][0])) > 'Z')
        return bad("a volume letter is written X:");
      // Stored in upper case so that "c:" and "C:" meet as duplicates in the check below.
      v.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(f[1][0])));
      auto t = ParseTypeWord(f[2]);
      if (!t) return bad("volume type is fixed, removable, cdrom or remote");
      v.type = *t;
      if (f[3] == "dir") v.kind = VolumeKind::kDirectory;
      else if (f[3] == "file") v.kind = VolumeKind::kFile;
      else return bad("volume kind is dir or file");
      if (f[4].empty()) return bad("volume path is empty");
      v.path = f[4];
      for (const auto& other : s.volumes)
        if (other.letter == v.letter) return bad("letter given twice");
      s.volumes.push_back(v);
    } else if (f[0] == "log" && f.size() == 2) {
      auto size = ParseLogSize(f[1]);
      if (!size) return bad("log is a size from 4K to 1G (a number of bytes, or with K, M or G)");
      s.logLimit = *size;
    } else if (f[0] == "hostview" && f.size() == 2) {
      if (f[1].empty()) return bad("hostview is a folder or off");
      // "off" is held as an empty string, which SaveSettings turns back into "off".
      s.hostViewFolder = f[1] == "off" ? std::string() : f[1];
    } else {
      return bad("unknown setting");
    }
  }
  return s;
}

bool SaveSettings(const std::string& file, const Settings& s, std::string& error) {
  std::ostringstream out;
  out << "# tarnvale machine settings\n";
  out << "architecture\t" << (s.x64 ? "x64" : "x86") << "\n";
  for (const auto& v : s.volumes)
    out << "volume\t" << v.letter << ":\t" << TypeWord(v.type) << "\t"
        << (v.kind == VolumeKind::kDirectory ? "dir" : "file") << "\t" << v.path << "\n";
  // This line and the next are written only when they differ from the defaults, which loading
  // fills in again.
  if (s.logLimit != kDefaultLogLimit) out << "log\t" << LogSizeText(s.logLimit) << "\n";
  if (s.hostViewFolder != "drives") out << "hostview\t" << (s.hostViewFolder.empty() ? "off" : s.hostViewFolder) << "\n";
  std::string tmp = file + ".tmp";
  std::string text = out.str();
  // A new file of its own: a link or file left under the temporary name
  // is removed, never written through.
  (void)::unlink(tmp.c_str());
  // O_EXCL makes the open fail if something takes the name again after the unlink.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "w");
  if (f == nullptr) {
    if (fd >= 0) ::close(fd);
    error = tmp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // `ok` stands on the right so each step runs even after a failure, and the stream is always
  // closed. The flush comes before fsync, which only covers data already handed to the kernel, and
  // the rename waits for both, so the old file stays until the new one is complete.
  ok = (std::fflush(f) == 0) && ok;
  ok = (fsync(fileno(f)) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
    error = file + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// With root "/m", "drive_c" gives "/m/drive_c", while "/" is returned unchanged.
std::string HostPath(const std::string& root, const VolumeSetting& v) {
  if (!v.path.empty() && v.path[0] == '/') return v.path;
  return root + "/" + v.path;
}

}  // namespace tarn::machine
