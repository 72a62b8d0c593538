// tarn_rc.cpp: the build tool that makes an executable's resource section
// (named resources and the version block), used by tarn_add_resources().
//
//   tarn-rc --output FILE [--machine x86|x64] [--version A.B.C.D]
//           [--language HHHH] [--codepage HHHH] [--string NAME VALUE]...
//           [--resource TYPE NAME FILE]...
//
// The version block carries "FileVersion" and "ProductVersion" (the
// --version text unless given with --string) and one translation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "resource_format.h"

namespace {

using tarn::win32::rsrc::Resource;
using tarn::win32::rsrc::VersionInfo;

// Does not return, so callers need no error path of their own after it.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tarn-rc: %s\n", message.c_str());
  std::exit(1);
}

// Packs the numbers in pairs of 16 bits, with absent ones as 0: "1.2" gives ms 0x00010002 and ls
// 0. The outputs are written only on success.
bool ParseVersion(const std::string& text, uint32_t* ms, uint32_t* ls) {
  unsigned v[4] = {0, 0, 0, 0};
  int n = 0;
  const char* p = text.c_str();
  while (n < 4) {
    char* end = nullptr;
    const unsigned long x = std::strtoul(p, &end, 10);
    // No digits at this place, as in "1..2" or after the last dot of "1.", is an error. The limit
    // keeps each number within its 16 bits.
    if (end == p || x > 0xFFFF) return false;
    v[n++] = static_cast<unsigned>(x);
    if (*end == '\0') break;
    if (*end != '.') return false;
    p = end + 1;
  }
  *ms = (v[0] << 16) | v[1];
  *ls = (v[2] << 16) | v[3];
  return true;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  std::string output, version;
  uint32_t machine = tarn::win32::rsrc::kMachineUnknown;
  // These defaults hold unless --language or --codepage replaces them.
  unsigned language = 0x0804, codepage = 0x04B0;
  std::vector<std::pair<std::string, std::string>> strings;
  std::vector<Resource> resources;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Must run before the values are read from argv: with "--string NAME" at the end, i + 2
    // reaches argc and the tool stops with a message.
    auto need = [&](int n) {
      if (i + n >= argc) Fail("missing value after " + a);
    };
    if (a == "--output") {
      need(1), output = argv[++i];
    } else if (a == "--machine") {
      need(1);
      const std::string m = argv[++i];
      if (m == "x86") machine = tarn::win32::rsrc::kMachineI386;
      else if (m == "x64") machine = tarn::win32::rsrc::kMachineAmd64;
      else Fail("machine must be x86 or x64: " + m);
    } else if (a == "--version") {
      need(1), version = argv[++i];
    } else if (a == "--language") {
      // Read as hexadecimal and cut to 16 bits, so the value fits the translation entry and prints
      // as exactly four digits in the string prefix.
      need(1), language = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 16)) & 0xFFFF;
    } else if (a == "--codepage") {
      need(1), codepage = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 16)) & 0xFFFF;
    } else if (a == "--string") {
      need(2);
      strings.emplace_back(argv[i + 1], argv[i + 2]);
      // Leaves i on the last value; the loop's own step then moves to the next option.
      i += 2;
    } else if (a == "--resource") {
      need(3);
      // The file is read while the arguments are parsed, so an unreadable one stops the tool
      // before any output is written.
      resources.push_back({argv[i + 1], argv[i + 2], ReadFile(argv[i + 3])});
      i += 3;
    } else {
      Fail("unknown argument " + a);
    }
  }
  if (output.empty()) Fail("--output is required");

  // Without a version or a string, no version block is made and the section holds just the given
  // resources.
  if (!version.empty() || !strings.empty()) {
    VersionInfo info;
    if (!version.empty() && !ParseVersion(version, &info.file_version_ms, &info.file_version_ls))
      Fail("version must be up to four numbers 0-65535 separated by dots: " + version);
    // The numeric product version always equals the file version; only the text forms can differ,
    // through --string.
    info.product_version_ms = info.file_version_ms;
    info.product_version_ls = info.file_version_ls;
    info.translations.emplace_back(static_cast<uint16_t>(language), static_cast<uint16_t>(codepage));
    char prefix[16];
    // Two groups of four digits, the backslash and the end mark take 10 of the 16 bytes. With the
    // defaults the prefix is "080404b0\".
    std::snprintf(prefix, sizeof prefix, "%04x%04x\\", language, codepage);
    auto has = [&](const char* name) {
      for (auto& s : strings)
        if (s.first == name) return true;
      return false;
    };
    // A value given with --string wins, and the name must match exactly, including case. Both
    // checks come before the loop that copies the strings into the block, so the added ones are
    // copied too.
    if (!version.empty() && !has("FileVersion")) strings.emplace_back("FileVersion", version);
    if (!version.empty() && !has("ProductVersion")) strings.emplace_back("ProductVersion", version);
    for (auto& [k, v] : strings) info.strings.emplace_back(prefix + k, v);
    resources.push_back({tarn::win32::rsrc::kVersionType, tarn::win32::rsrc::kVersionName,
                         tarn::win32::rsrc::BuildVersionBlock(info)});
  }

  const auto section = tarn::win32::rsrc::BuildSection(machine, resources);
  // The section is written beside the target and renamed over it, so a failed write leaves an
  // earlier output file untouched.
  const std::string temp = output + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(section.data()), static_cast<std::streamsize>(section.size()));
    out.close();  // the last bytes reach the file only here: a failure must be seen before the rename
    if (!out) {
      // The incomplete file is removed before Fail, which ends the program.
      std::remove(temp.c_str());
      Fail("cannot write " + temp);
    }
  }
  if (std::rename(temp.c_str(), output.c_str()) != 0) Fail("cannot rename " + temp + " to " + output);
  return 0;
}
