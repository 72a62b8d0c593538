// A program's own resources, read back by the running probe program: names
// and types without regard to case, exact bytes and sizes, Windows errors.
#include <gtest/gtest.h>

#include <windows.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "probe_runner.h"
#include "temp_dir.h"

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

// The build tool on a full disk (no byte may be written, as under a file-size
// limit of 0): it fails and leaves no resource file, also when the whole
// section would have been held back in the stream's buffer until the close.
TEST(ResourceTool, AWriteThatFailsLeavesNoOutput) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string output = dir.File("res.bin");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);  // the write fails instead of killing the tool
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  const auto r = RunProgram({TARN_RC, "--output", output, "--version", "1.2.3.4"});
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_FALSE(std::filesystem::exists(output + ".tmp"));
  // Without the limit the same call succeeds.
  EXPECT_EQ(RunProgram({TARN_RC, "--output", output, "--version", "1.2.3.4"}).status, 0);
  EXPECT_GT(std::filesystem::file_size(output), 0u);
}

}  // namespace
