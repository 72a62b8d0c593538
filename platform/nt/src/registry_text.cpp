// The registry's readable text form, as the machine keeps it on disk:
//
//   ; Tarnvale registry
//   [\Registry\Machine\SYSTEM\CurrentControlSet\Services\TarnDisk]
//   "Type"=dword:00000001
//   "ImagePath"=sz:"System32\\drivers\\TarnDisk.sys"
//   "Group"=multi_sz:"a","b"
//   @=hex(3):01,02,ff
//
// One key per "[...]" line (with %XX for '%', ']' and control characters),
// its values below it. Strings escape \\ \" and control characters (\xHH).
// Anything that would not read back exactly (odd lengths, missing
// terminators, lone surrogates) is written as hex(type). Volatile keys are
// not written. A line that cannot be read is skipped and counted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kernel_identity.h"
#include "kernel_log.h"
#include "kernel_names.h"
#include "kernel_registry.h"
#include "ntddk.h"
#include "tarn/kernel.h"
#include "tarn/status_codes.h"

namespace tarn::kernel {

namespace {

// Takes UTF-8 and leaves bytes from 0x80 up as they are. The loop variable is unsigned for that
// reason: as signed chars those bytes would be negative and pass the test for control characters.
// Escaping a newline as \x0A keeps each value on one line, which ParseKeys depends on.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c < 0x20 || c == 0x7F) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else out.push_back(static_cast<char>(c));
  }
  return out + "\"";
}

// Tells whether text survives the way to UTF-8 and back. A high surrogate must be followed by a
// low one: D83D DE00 passes, D83D 0041 does not. A zero is refused too, because inside a string it
// would be a second terminator.
bool CleanUtf16(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c == 0) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// A ']' in a name is written as %5D and '%' as %25, so ReadKeyLine can reverse it without doubt.
// Backslashes stay plain here, unlike in quoted strings.
std::string KeyLine(const std::u16string& path) {
  std::string p = Utf16ToUtf8(path), out = "[";
  for (unsigned char c : p) {
    if (c == '%' || c == ']' || c < 0x20 || c == 0x7F) {
      char b[8];
      snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    } else out.push_back(static_cast<char>(c));
  }
  return out + "]\n";
}

// The fallback that can carry any type and any bytes. Type 3 with 01 02 FF gives
// "hex(3):01,02,ff"; empty data gives "hex(3):", which reads back as empty.
std::string Hex(ULONG type, const std::vector<uint8_t>& d) {
  std::string out = "hex(" + std::to_string(type) + "):";
  char b[4];
  for (size_t i = 0; i < d.size(); ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    if (i) out += ',';
    out += b;
  }
  return out;
}

// Picks the readable form only when ParseValue would rebuild the same bytes, and otherwise falls
// through to Hex. A REG_DWORD with 3 bytes, for example, fails the size test and is written as
// hex. A new form added here needs its counterpart in ParseValue.
std::string ValueData(const RegValue& v) {
  const auto& d = v.data;
  char b[32];
  if (v.type == REG_DWORD && d.size() == 4) {
    uint32_t x;
    memcpy(&x, d.data(), 4);
    snprintf(b, sizeof b, "dword:%08x", x);
    return b;
  }
  if (v.type == REG_QWORD && d.size() == 8) {
    uint64_t x;
    memcpy(&x, d.data(), 8);
    snprintf(b, sizeof b, "qword:%016llx", static_cast<unsigned long long>(x));
    return b;
  }
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && d.size() >= 2 && d.size() % 2 == 0 &&
      d[d.size() - 1] == 0 && d[d.size() - 2] == 0) {
    // The final terminator is left out of the text and AppendWide puts it back on reading. The
    // bytes 61 00 62 00 00 00 become sz:"ab". With two terminators the first would remain in s,
    // CleanUtf16 would refuse it, and the value goes out as hex.
    std::u16string s(reinterpret_cast<const char16_t*>(d.data()), d.size() / 2 - 1);
    if (CleanUtf16(s)) return std::string(v.type == REG_SZ ? "sz:" : "expand_sz:") + Quote(Utf16ToUtf8(s));
  }
  if (v.type == REG_MULTI_SZ && d.size() >= 4 && d.size() % 2 == 0) {
    std::u16string all(reinterpret_cast<const char16_t*>(d.data()), d.size() / 2);
    if (all.size() >= 2 && all[all.size() - 1] == 0 && all[all.size() - 2] == 0) {
      std::vector<std::u16string> parts;
      size_t pos = 0;
      bool ok = true;
      // Each pass takes one string up to its zero. For a, 0, b, 0, 0 pos goes 0, 2, 4 and stops on
      // the closing zero, so pos + 1 equals the size of 5. An empty string in the list, or an
      // empty list, has no exact text form and goes to Hex.
      while (pos + 1 < all.size()) {
        size_t z = all.find(u'\0', pos);
        std::u16string part = all.substr(pos, z - pos);
        if (part.empty() || !CleanUtf16(part)) {
          ok = false;
          break;
        }
        parts.push_back(part);
        pos = z + 1;
      }
      if (ok && pos + 1 == all.size() && !parts.empty()) {
        std::string out = "multi_sz:";
        for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + Quote(Utf16ToUtf8(parts[i]));
        return out;
      }
    }
  }
  return Hex(v.type, d);
}

// ---- reading ----------------------------------------------------------------

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool Done() const { return i >= s.size(); }
};

// Reads one quoted string and leaves the cursor just after its closing quote, so the caller can
// look at what follows. A missing closing quote, an unknown escape or a cut-off \x makes it fail,
// and out may then hold part of the text.
bool ReadQuoted(Cursor& c, std::string& out) {
  if (!c.Eat('"')) return false;
  out.clear();
  while (!c.Done()) {
    char ch = c.s[c.i++];
    if (ch == '"') return true;
    if (ch != '\\') {
      out.push_back(ch);
      continue;
    }
    if (c.Done()) return false;
    char e = c.s[c.i++];
    if (e == '\\' || e == '"') out.push_back(e);
    else if (e == 'x') {
      if (c.i + 2 > c.s.size()) return false;
      unsigned v;
      if (sscanf(std::string(c.s.substr(c.i, 2)).c_str(), "%2x", &v) != 1) return false;
      out.push_back(static_cast<char>(v));
      c.i += 2;
    } else return false;
  }
  return false;
}

// Adds the string and one terminator. For a multi_sz the caller adds one more zero after the last
// string to close the list.
void AppendWide(std::vector<uint8_t>& d, const std::u16string& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  d.insert(d.end(), p, p + s.size() * 2);
  d.push_back(0);
  d.push_back(0);
}

// maxDigits keeps the result in range: at most 16 digits fit the 64-bit sum without overflow, 8 a
// ULONG and 2 a byte. Fewer digits are accepted, so "dword:1" reads as 1.
bool ParseHexNumber(std::string_view t, uint64_t& out, size_t maxDigits) {
  if (t.empty() || t.size() > maxDigits) return false;
  out = 0;
  for (char ch : t) {
    int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (v < 0) return false;
    out = out * 16 + static_cast<uint64_t>(v);
  }
  return true;
}

// Reverses one line written by SerializeKeys. The name is consumed first, so a '=' or ':' inside
// its quotes cannot be mistaken for a separator. On failure v may be partly filled and has to be
// thrown away, as ParseKeys does.
bool ParseValue(std::string_view line, RegValue& v) {
  Cursor c{line};
  std::string name;
  if (c.Eat('@')) name.clear();
  else if (!ReadQuoted(c, name)) return false;
  if (!c.Eat('=')) return false;
  std::string_view rest = line.substr(c.i);
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view kind = rest.substr(0, colon), data = rest.substr(colon + 1);
  v.name = Utf8ToUtf16(name);
  v.data.clear();
  uint64_t n;
  if (kind == "dword") {
    if (!ParseHexNumber(data, n, 8)) return false;
    v.type = REG_DWORD;
    uint32_t x = static_cast<uint32_t>(n);
    v.data.assign(reinterpret_cast<uint8_t*>(&x), reinterpret_cast<uint8_t*>(&x) + 4);
    return true;
  }
  if (kind == "qword") {
    if (!ParseHexNumber(data, n, 16)) return false;
    v.type = REG_QWORD;
    v.data.assign(reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 8);
    return true;
  }
  if (kind == "sz" || kind == "expand_sz" || kind == "multi_sz") {
    v.type = kind == "sz" ? REG_SZ : kind == "expand_sz" ? REG_EXPAND_SZ : REG_MULTI_SZ;
    Cursor d{data};
    std::string s;
    // Only a multi_sz may go on after a comma; for the other kinds a second string remains unread
    // and the Done test rejects the line. The list "a","b" becomes a, 0, b, 0 and then the closing
    // 0.
    do {
      if (!ReadQuoted(d, s)) return false;
      AppendWide(v.data, Utf8ToUtf16(s));
    } while (v.type == REG_MULTI_SZ && d.Eat(','));
    if (!d.Done()) return false;
    if (v.type == REG_MULTI_SZ) {
      v.data.push_back(0);
      v.data.push_back(0);
    }
    return true;
  }
  if (kind.substr(0, 4) == "hex(" && kind.back() == ')') {
    uint64_t t;
    // The five characters taken off are "hex(" and ")": in "hex(3)" one character is left, the
    // type number.
    std::string_view num = kind.substr(4, kind.size() - 5);
    // A type is a ULONG in decimal: at most 10 digits (4294967295).
    if (num.empty() || num.size() > 10) return false;
    t = 0;
    for (char ch : num) {
      if (ch < '0' || ch > '9') return false;
      t = t * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (t > 0xFFFFFFFFu) return false;
    v.type = static_cast<ULONG>(t);
    size_t pos = 0;
    while (pos < data.size()) {
      size_t comma = data.find(',', pos);
      if (comma == std::string_view::npos) comma = data.size();
      if (!ParseHexNumber(data.substr(pos, comma - pos), n, 2)) return false;
      v.data.push_back(static_cast<uint8_t>(n));
      pos = comma + 1;
      if (comma == data.size()) break;
    }
    return true;
  }
  return false;
}

// Undoes KeyLine. The escapes stand for UTF-8 bytes, so the whole string is decoded to bytes first
// and converted to UTF-16 only at the end. A '%' without two hex digits after it sets ok to false.
std::u16string ReadKeyLine(std::string_view inner, bool& ok) {
  std::string out;
  ok = true;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '%') {
      uint64_t n;
      if (i + 2 >= inner.size() + 0 || !ParseHexNumber(inner.substr(i + 1, 2), n, 2)) {
        ok = false;
        return {};
      }
      out.push_back(static_cast<char>(n));
      i += 2;
    } else {
      out.push_back(inner[i]);
    }
  }
  return Utf8ToUtf16(out);
}

}  // namespace

// Needs a Registry the caller already holds, which lets Registry::Changed use it under the lock.
// Every visited key gets its line even without values, so empty keys are kept too.
std::string SerializeKeys(Registry& registry) {
  std::string out = "; Tarnvale registry\n";
  registry.Walk([&](const std::u16string& path, const std::vector<RegValue>& values) {
    out += KeyLine(path);
    for (const RegValue& v : values) {
      out += v.name.empty() ? std::string("@") : Quote(Utf16ToUtf8(v.name));
      out += '=';
      out += ValueData(v);
      out += '\n';
    }
  });
  return out;
}

// The text replaces the whole tree rather than merging into it. Values are collected per key and
// handed over by flush when the next key line or the end is reached, so the final flush is needed
// for the last key. If a key appears twice, its later section replaces the earlier values.
size_t ParseKeys(Registry& registry, std::string_view text) {
  registry.Reset();
  size_t bad = 0;
  KeyRef cur;
  std::vector<RegValue> values;
  auto flush = [&] {
    if (cur) registry.ReplaceValues(cur, std::move(values));
    // A moved-from vector has no specified content, so it is emptied explicitly before the next
    // key's values go in.
    values.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      flush();
      // Dropping the old key first means that after an unreadable key line the values below it are
      // counted as bad and do not end up in the previous key.
      cur.reset();
      bool ok = line.size() >= 2 && line.back() == ']';
      std::u16string path = ok ? ReadKeyLine(line.substr(1, line.size() - 2), ok) : std::u16string();
      if (!ok || !NT_SUCCESS(registry.Open(path, KeyOpen::Create, cur, nullptr))) {
        cur.reset();
        ++bad;
      }
      continue;
    }
    RegValue v;
    if (!cur || !ParseValue(line, v)) {
      ++bad;
      continue;
    }
    bool replaced = false;
    // A repeated name takes over the place of the earlier one, which keeps names unique within a
    // key, as the rest of the registry expects.
    for (auto& old : values)
      if (EqualNoCase(old.name, v.name)) {
        old = v;
        replaced = true;
      }
    if (!replaced) values.push_back(std::move(v));
  }
  flush();
  return bad;
}

std::string SerializeRegistry() {
  return Keys().with([](Registry& r) { return SerializeKeys(r); });
}

size_t ParseRegistryText(std::string_view text) {
  return Keys().with([&](Registry& r) { return ParseKeys(r, text); });
}

std::string RegistryText() { return SerializeRegistry(); }

// A missing file gives STATUS_OBJECT_NAME_NOT_FOUND and leaves the tree untouched. Lines that
// cannot be parsed are only counted and logged, and the load still succeeds with the rest.
NTSTATUS LoadRegistry(const std::filesystem::path& file) {
  std::string text;
  {
    // The machine's identity is held for the file access alone; the block ends before the text is
    // parsed.
    MachineIdentityScope machine;
    // Not through a link: the file belongs to the machine root.
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : vocab::StatusFromErrno(errno);
    struct stat st {};
    // The type is checked on the open descriptor, so it applies to the very file that is read.
    // O_NONBLOCK above lets the open of a pipe return at once, and it is then refused here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      // No registry the machine writes comes near this; reading stops
      // here so that a runaway file cannot take the machine's memory.
      if (text.size() > (512u << 20)) break;
    }
    close(fd);
  }
  size_t bad = ParseRegistryText(text);
  if (bad) LogPrintf("\nKERNEL: %zu lines of the registry file could not be read\n", bad);
  return STATUS_SUCCESS;
}

// The lock is held only while the text is made, not during the write.
NTSTATUS SaveRegistry(const std::filesystem::path& file) { return WriteRegistryFile(file, SerializeRegistry()); }

// Writes a temporary file beside the target and renames it over the old one. The rename replaces
// the name in one step, so a reader finds either the old registry or the complete new one, and a
// failed write leaves the old file in place.
NTSTATUS WriteRegistryFile(const std::filesystem::path& file, const std::string& text) {
  MachineIdentityScope machine;
  std::string tmp = file.string() + ".tmp." + std::to_string(getpid());
  // A new file of its own, never one found under the name (a link left
  // there would send the registry's bytes elsewhere).
  (void)unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return vocab::StatusFromErrno(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close and unlink may change it.
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return vocab::StatusFromErrno(e ? e : ENOSPC);
    }
    done += static_cast<size_t>(n);
  }
  // The rename is tried only if close succeeded, since close can still report a failed write.
  if (close(fd) != 0 || rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return vocab::StatusFromErrno(e);
  }
  return STATUS_SUCCESS;
}

}  // namespace tarn::kernel
