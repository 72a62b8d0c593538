// settings.h - the machine settings, kept in the machine root as text:
//
//   # tarnvale machine settings
//   architecture<TAB>x64
//   volume<TAB>C:<TAB>fixed<TAB>dir<TAB>drive_c
//   volume<TAB>Z:<TAB>fixed<TAB>dir<TAB>/
//   volume<TAB>X:<TAB>removable<TAB>file<TAB>/srv/images/stick.img
//   hostview<TAB>drives
//   log<TAB>1M
//
// A relative host path is relative to the machine root.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarn::machine {

enum class VolumeType { kFixed, kRemovable, kCdrom, kRemote };
enum class VolumeKind { kDirectory, kFile };

struct VolumeSetting {
  char letter = 'C';
  VolumeType type = VolumeType::kFixed;
  VolumeKind kind = VolumeKind::kDirectory;
  std::string path;  // as stored
};

// 1 MiB of log: thousands of the kernel's one-line messages, small beside
// the machine's memory (the log is held twice).
inline constexpr std::size_t kDefaultLogLimit = std::size_t{1} << 20;

struct Settings {
  bool x64 = true;
  std::vector<VolumeSetting> volumes;
  // Folder of the host view of driver drives ("hostview<TAB>folder",
  // relative to the machine root; "hostview<TAB>off" leaves it out).
  std::string hostViewFolder = "drives";
  // Bytes of the debug log kept in memory, and the size at which debug.log
  // is rotated to debug.log.1 ("log<TAB>SIZE", with K, M or G; 4K to 1G).
  std::size_t logLimit = kDefaultLogLimit;
};

[[nodiscard]] const char* TypeWord(VolumeType t);
[[nodiscard]] std::optional<VolumeType> ParseTypeWord(const std::string& w);

// The settings of a fresh machine: x64, C: the system folder, Z: the host's "/".
[[nodiscard]] Settings DefaultSettings();

// Reads the file; a missing file gives the defaults. On a malformed line
// returns empty with `error` naming the line.
[[nodiscard]] std::optional<Settings> LoadSettings(const std::string& file, std::string& error);

// Writes through a temporary file renamed over the old one.
[[nodiscard]] bool SaveSettings(const std::string& file, const Settings& s, std::string& error);

// The host path of a volume setting, relative paths taken from `root`.
[[nodiscard]] std::string HostPath(const std::string& root, const VolumeSetting& v);

}  // namespace tarn::machine
