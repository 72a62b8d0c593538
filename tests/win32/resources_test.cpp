// A program's own resources, read back by the running probe program: names
// and types without regard to case, exact bytes and sizes, Windows errors.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>

#include "probe_runner.h"

namespace {

using tarn::win32::test::RunProgram;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Resources, ReadBackFromTheRunningProgram) {
  struct Case {
    const char* type;
    const char* name;
    const char* file;
  } cases[] = {
      {"SRCEFILE", "TARNDISK", "alpha.txt"},
      {"srcefile", "TarnDisk", "alpha.txt"},
      {"SRCEFILE", "TarnDisk64", "pattern.bin"},
      {"SrceFile", "TARNDISK64", "pattern.bin"},
  };
  for (const auto& c : cases) {
    const std::string expected = FileBytes(std::string(TEST_DATA_DIR) + "/" + c.file);
    ASSERT_FALSE(expected.empty());
    auto r = RunProgram({WIN32_PROBE, "resource", c.type, c.name});
    EXPECT_EQ(r.status, 0) << c.type << "/" << c.name;
    EXPECT_EQ(r.out, std::to_string(expected.size()) + "\n" + expected) << c.type << "/" << c.name;
  }
}

TEST(Resources, MissingNamesAndTypesGiveWindowsErrors) {
  EXPECT_EQ(RunProgram({WIN32_PROBE, "resource", "SRCEFILE", "TARNDISK65"}).out,
            "error " + std::to_string(ERROR_RESOURCE_NAME_NOT_FOUND) + "\n");
  EXPECT_EQ(RunProgram({WIN32_PROBE, "resource", "BINFILE", "TARNDISK"}).out,
            "error " + std::to_string(ERROR_RESOURCE_TYPE_NOT_FOUND) + "\n");
}

}  // namespace
