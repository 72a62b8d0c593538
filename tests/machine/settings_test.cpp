// The machine settings file: defaults, round trip, and malformed lines
// reported by line number instead of half-loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "settings.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace tarn::machine;

namespace {

// Drives LoadSettings and SaveSettings against real files in a directory made fresh for each test.
// Tests put text on disk through Write, or let SaveSettings produce the file, then load it and
// check the parsed fields or the error text. A failed load is an empty result plus a message in
// the caller's error string.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test builds paths on an empty
    // directory.
    ASSERT_FALSE(temp_.Path().empty());
    dir_ = temp_.Path();
  }
  std::string Write(const std::string& text) {
    std::string p = (dir_ / "settings.txt").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller loads it. Each call truncates the same settings.txt.
    std::ofstream(p) << text;
    return p;
  }
  TempDir temp_;  // removed with the fixture
  fs::path dir_;
};

TEST_F(SettingsFile, MissingFileGivesX64WithSystemAndHostVolumes) {
  std::string error;
  auto s = LoadSettings((dir_ / "none.txt").string(), error);
  ASSERT_TRUE(s) << error;
  EXPECT_TRUE(s->x64);
  // Fatal, since the lines below index both entries.
  ASSERT_EQ(s->volumes.size(), 2u);
  EXPECT_EQ(s->volumes[0].letter, 'C');
  EXPECT_EQ(HostPath(dir_.string(), s->volumes[0]), (dir_ / "drive_c").string());
  EXPECT_EQ(s->volumes[1].letter, 'Z');
  EXPECT_EQ(s->volumes[1].path, "/");
}

TEST_F(SettingsFile, SavedSettingsLoadBackAndLeaveNoTemporaryFile) {
  Settings s = DefaultSettings();
  s.x64 = false;
  // Lands at index 2, after the two default volumes.
  s.volumes.push_back({'R', VolumeType::kRemovable, VolumeKind::kFile, "/srv/stick.img"});
  std::string error, path = (dir_ / "settings.txt").string();
  ASSERT_TRUE(SaveSettings(path, s, error)) << error;
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto back = LoadSettings(path, error);
  ASSERT_TRUE(back) << error;
  EXPECT_FALSE(back->x64);
  ASSERT_EQ(back->volumes.size(), 3u);
  EXPECT_EQ(back->volumes[2].letter, 'R');
  EXPECT_EQ(back->volumes[2].type, VolumeType::kRemovable);
  EXPECT_EQ(back->volumes[2].kind, VolumeKind::kFile);
  EXPECT_EQ(back->volumes[2].path, "/srv/stick.img");
}

TEST_F(SettingsFile, TheLogSizeIsReadAndWrittenBack) {
  std::string error;
  auto plain = LoadSettings(Write("architecture\tx64\n"), error);
  ASSERT_TRUE(plain) << error;
  EXPECT_EQ(plain->logLimit, kDefaultLogLimit);
  // Suffixes are binary multiples: 64K is 64 * 1024 = 65536, and 3M is 3 << 20 = 3145728.
  for (auto [text, bytes] : {std::pair{"4096", 4096u}, {"64K", 65536u}, {"3M", 3u << 20}, {"1G", 1u << 30}}) {
    auto s = LoadSettings(Write(std::string("log\t") + text + "\n"), error);
    ASSERT_TRUE(s) << text << ": " << error;
    EXPECT_EQ(s->logLimit, bytes) << text;
    // A different name from the one Write uses, so the second load can't pass by rereading the
    // input.
    std::string path = (dir_ / "saved.txt").string();
    ASSERT_TRUE(SaveSettings(path, *s, error)) << error;
    auto back = LoadSettings(path, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->logLimit, bytes) << text;
  }
}

TEST_F(SettingsFile, MalformedLinesAreNamed) {
  struct Case {
    const char* text;
    // A substring of the message; entries starting with ":1:" or ":2:" also pin the line number.
    const char* expect;
  } cases[] = {
      {"architecture\tarm\n", ":1: architecture"},
      {"# c\nvolume\tCC\tfixed\tdir\t/x\n", ":2: a volume letter"},
      {"volume\tD:\tfloppy\tdir\t/x\n", "volume type"},
      {"volume\tD:\tfixed\tpipe\t/x\n", "volume kind"},
      {"volume\tD:\tfixed\tdir\t/x\nvolume\td:\tfixed\tdir\t/y\n", ":2: letter given twice"},
      {"colour\tblue\n", "unknown setting"},
      {"log\t1000\n", ":1: log is a size"},
      {"log\t2G\n", "log is a size"},
      {"log\t1T\n", "log is a size"},
      {"log\t64k\n", "log is a size"},
      {"log\t\n", "log is a size"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so an earlier message can't satisfy the search.
    std::string error;
    EXPECT_FALSE(LoadSettings(Write(c.text), error)) << c.text;
    EXPECT_NE(error.find(c.expect), std::string::npos) << error;
  }
}

}  // namespace
