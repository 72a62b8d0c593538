// The debug log's storage: memory keeps the newest whole lines up to the
// limit, the file is rotated to debug.log.1 at the limit, and a link planted
// in place of the log file is never written through.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "kernel_fixture.h"

namespace tk = tarn::kernel;
using namespace nttest;

namespace {

class DebugLogTest : public KernelTest {
 protected:
  std::uintmax_t SizeOf(const std::filesystem::path& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
  }
};

TEST_F(DebugLogTest, MemoryAndFileStayWithinTheLimit) {
  debugLogLimit_ = 8192;
  Reboot();
  // 2,000 lines of 64 bytes: far more than the limit in both stores.
  for (int i = 0; i < 2000; ++i) {
    char line[65];
    std::snprintf(line, sizeof line, "line %04d %053d\n", i, 0);
    DbgPrint("%s", line);
  }
  const std::string kept = tk::DebugLogText();
  EXPECT_LE(kept.size(), 8192u);
  EXPECT_GE(kept.size(), 8192u / 2) << "most of the limit is kept";
  ASSERT_FALSE(kept.empty());
  const size_t lastStart = kept.rfind('\n', kept.size() - 2) + 1;
  const std::string last = kept.substr(lastStart);
  EXPECT_NE(last.find("line 1999 "), std::string::npos) << "the newest line is last";
  EXPECT_EQ(kept.find('\n') + 1, last.size()) << "the oldest kept line is whole";
  const auto log = root_ / "debug.log", old = root_ / "debug.log.1";
  EXPECT_LE(SizeOf(log), 8192u);
  EXPECT_GT(SizeOf(old), 0u);
  EXPECT_LE(SizeOf(old), 8192u);
  // Together the files hold the newest lines, in order, the last one whole.
  std::ifstream a(old), b(log);
  std::stringstream both;
  both << a.rdbuf() << b.rdbuf();
  const std::string text = both.str();
  EXPECT_NE(text.find("line 1999 "), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_LT(text.find("line 1998 "), text.find("line 1999 "));
}

TEST_F(DebugLogTest, TheLogFileIsTheMachinesUsersAlone) {
  tk::Shutdown();
  WriteHostFile(root_ / "debug.log", "an older log\n");
  ASSERT_EQ(chmod((root_ / "debug.log").c_str(), 0644), 0);
  Reboot();
  DbgPrint("\nafter\n");
  EXPECT_EQ(std::filesystem::status(root_ / "debug.log").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(ReadHostFile(root_ / "debug.log").rfind("an older log\n", 0), 0u) << "appended to";
}

TEST_F(DebugLogTest, ALinkInPlaceOfTheLogIsNotFollowed) {
  const auto target = tmp_ / "victim";
  WriteHostFile(target, "precious");
  tk::Shutdown();
  std::filesystem::remove(root_ / "debug.log");
  std::filesystem::create_symlink(target, root_ / "debug.log");
  Reboot();
  DbgPrint("\nwritten somewhere\n");
  EXPECT_EQ(ReadHostFile(target), "precious");
  EXPECT_NE(tk::DebugLogText().find("written somewhere"), std::string::npos) << "memory still has it";
}

TEST_F(DebugLogTest, LinesBreakOnlyAtLineFeedsAndEachStartsWithItsTime) {
  Reboot();
  const size_t from = tk::DebugLogLines().size();
  DbgPrint("\nKRV TarnDisk: TarnDiskOpenFile ");  // a driver's line in two prints
  DbgPrint("STATUS_SUCCESS");
  tk::DebugLog("host view: drives shown\n");        // the kernel's own line
  DbgPrint("\nfirst\n\nsecond");                    // no empty line between
  DbgPrint("\nthird\n");
  const std::string lines = tk::DebugLogLines().substr(from);
  const std::regex stamp("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ");
  std::vector<std::string> texts;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    texts.push_back(line.size() > 24 ? line.substr(24) : line);
  }
  const std::vector<std::string> expected = {"KRV TarnDisk: TarnDiskOpenFile STATUS_SUCCESS", "host view: drives shown",
                                             "first", "second", "third"};
  EXPECT_EQ(texts, expected) << lines;
  EXPECT_EQ(lines.back(), '\n');
  // The file has the same lines; the debugger's stream stays as printed.
  EXPECT_NE(ReadHostFile(root_ / "debug.log").find(lines), std::string::npos);
  EXPECT_NE(tk::DebugLogText().find("\nKRV TarnDisk: TarnDiskOpenFile STATUS_SUCCESShost view"), std::string::npos);
}

}  // namespace
