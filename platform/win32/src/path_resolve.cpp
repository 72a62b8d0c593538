// path_resolve.cpp: Win32 name -> full path -> kernel name.
#include "path_resolve.h"

#include <vector>

#include "text.h"

namespace tarn::win32 {

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Runs of separators give no empty components, so "a//b\" yields "a" and "b". A trailing separator
// is lost here, which is why ResolvePath notes it beforehand.
std::vector<std::string> Components(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSep(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsSep(text[j])) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Works on the stack in place, so a relative name is resolved on top of the base directory's
// components: {a, b} with "..\c" becomes {a, c}.
void Apply(std::vector<std::string>& stack, std::string_view rest) {
  for (auto& c : Components(rest)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!stack.empty()) stack.pop_back();  // ".." at the root stays at the root
      continue;
    }
    stack.push_back(std::move(c));
  }
}

// The root must bring its own separator, since one is only put between parts. With no parts the
// trailing one is left out too, or "C:\" would become "C:\\".
std::string Join(std::string_view root, const std::vector<std::string>& parts, char sep, bool trailing) {
  std::string out(root);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(sep);
    out += parts[i];
  }
  if (trailing && !parts.empty()) out.push_back(sep);
  return out;
}

// Splits a full directory ("X:\a\b" or "/a/b") into root and components.
bool SplitBase(std::string_view base, std::string& root, std::vector<std::string>& parts, PathKind& kind) {
  // "C:" and "C:\" both give the root with no components, because Apply skips the separator after
  // the colon.
  if (base.size() >= 2 && IsLetter(base[0]) && base[1] == ':') {
    root = std::string(1, FoldUpper(base[0])) + ":\\";
    kind = PathKind::kDrive;
    Apply(parts, base.substr(2));
    return true;
  }
  if (!base.empty() && base[0] == '/') {
    root = "/";
    kind = PathKind::kHost;
    Apply(parts, base.substr(1));
    return true;
  }
  // A base of neither form, such as an empty one, has no root to build on; ResolvePath reports it
  // as ERROR_PATH_NOT_FOUND.
  return false;
}

// The drive must be upper case: it is compared with DriveOf's folded letter and used as the map
// key. A drive without a remembered directory falls back to its root.
std::string DriveDirectory(char drive, const CurrentDirectories& dirs) {
  if (DriveOf(dirs.current) == drive) return dirs.current;
  auto it = dirs.per_drive.find(drive);
  if (it != dirs.per_drive.end()) return it->second;
  return std::string(1, drive) + ":\\";
}

}  // namespace

char DriveOf(std::string_view full) {
  if (full.size() >= 2 && IsLetter(full[0]) && full[1] == ':') return FoldUpper(full[0]);
  return 0;
}

// Works on text alone, without asking whether the file exists. The order of the tests matters, as
// the prefixes overlap. Check error first: full may already be set when a later step fails.
ResolvedPath ResolvePath(std::string_view name, const CurrentDirectories& dirs) {
  ResolvedPath r;
  if (name.empty()) {
    r.error = ERROR_PATH_NOT_FOUND;
    return r;
  }
  if (name.size() >= MAX_PATH) {
    r.error = ERROR_FILENAME_EXCED_RANGE;
    return r;
  }
  const bool trailing = IsSep(name.back());

  // Device and kernel names go through with their separators made uniform.
  if (name.size() >= 4 && IsSep(name[0]) && IsSep(name[1]) && (name[2] == '.' || name[2] == '?') && IsSep(name[3])) {
    r.kind = PathKind::kDevice;
    r.full = std::string(name);
    std::string rest(name.substr(4));
    for (auto& c : rest)
      if (c == '/') c = '\\';
    if (rest.empty()) {
      r.error = ERROR_PATH_NOT_FOUND;
      return r;
    }
    r.nt = "\\??\\" + rest;
    return r;
  }
  // Must come before the single-backslash case below, which would take this prefix for a path from
  // the current root.
  if (name.size() >= 4 && name.substr(0, 4) == "\\??\\") {
    r.kind = PathKind::kNt;
    r.full = std::string(name);
    r.nt = r.full;
    return r;
  }
  // The first character must be a backslash: "//server/share" is left to the host path case and
  // becomes "/server/share".
  if (name.size() >= 2 && IsSep(name[0]) && IsSep(name[1]) && name[0] == '\\') {
    r.kind = PathKind::kUnc;
    std::vector<std::string> parts;
    Apply(parts, name.substr(2));
    if (parts.size() < 2) {
      r.error = ERROR_BAD_PATHNAME;
      return r;
    }
    r.full = Join("\\\\", parts, '\\', trailing);
    r.nt = "\\??\\UNC\\" + r.full.substr(2);
    return r;
  }

  std::string root;
  std::vector<std::string> parts;
  std::string_view rest;
  if (name[0] == '/') {
    root = "/";
    r.kind = PathKind::kHost;
    rest = name.substr(1);
  } else if (name.size() >= 2 && IsLetter(name[0]) && name[1] == ':') {
    const char drive = FoldUpper(name[0]);
    if (name.size() >= 3 && IsSep(name[2])) {
      root = std::string(1, drive) + ":\\";
      r.kind = PathKind::kDrive;
      rest = name.substr(3);
    } else {
      // Fills parts with the drive's own directory: with "D:\w" remembered, "D:x" ends as
      // "D:\w\x".
      if (!SplitBase(DriveDirectory(drive, dirs), root, parts, r.kind)) {
        r.error = ERROR_PATH_NOT_FOUND;
        return r;
      }
      rest = name.substr(2);
    }
  } else if (name[0] == '\\') {
    // Only the root and kind of the current directory count here, so its components are thrown
    // away. From "/home/u", "\f" becomes "/f".
    std::vector<std::string> ignored;
    if (!SplitBase(dirs.current, root, ignored, r.kind)) {
      r.error = ERROR_PATH_NOT_FOUND;
      return r;
    }
    rest = name.substr(1);
  } else {
    if (!SplitBase(dirs.current, root, parts, r.kind)) {
      r.error = ERROR_PATH_NOT_FOUND;
      return r;
    }
    rest = name;
  }
  Apply(parts, rest);
  const char sep = r.kind == PathKind::kHost ? '/' : '\\';
  r.full = Join(root, parts, sep, trailing);
  // A short name can still grow too long once joined to the current directory, so the length is
  // checked again.
  if (r.full.size() >= MAX_PATH) {
    r.error = ERROR_FILENAME_EXCED_RANGE;
    return r;
  }
  r.nt = "\\??\\" + r.full;
  return r;
}

std::string RedirectForWow64(const std::string& full, std::string_view windows_directory) {
  const std::string system32 = std::string(windows_directory) + "\\System32";
  if (!StartsWithNoCase(full, system32)) return full;
  const std::string_view tail = std::string_view(full).substr(system32.size());
  if (!tail.empty() && tail[0] != '\\') return full;  // "System32x" is another folder
  static constexpr std::string_view kShared[] = {"\\catroot", "\\catroot2", "\\driverstore", "\\drivers\\etc",
                                                 "\\logfiles", "\\spool"};
  for (auto shared : kShared) {
    // The match must end at a component boundary: "\spool\x" stays shared but "\spool2" is
    // redirected. This is also why "\catroot2" needs its own entry beside "\catroot".
    if (StartsWithNoCase(tail, shared) && (tail.size() == shared.size() || tail[shared.size()] == '\\'))
      return full;
  }
  return std::string(windows_directory) + "\\SysWOW64" + std::string(tail);
}

}  // namespace tarn::win32
