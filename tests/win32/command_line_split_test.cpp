// Windows command-line splitting, as CreateProcessA hands arguments on.
#include <gtest/gtest.h>

#include "command_line_split.h"

namespace tarn::win32 {
namespace {

TEST(CommandLineSplit, FollowsTheRuntimeRules) {
  struct Case {
    const char* line;
    std::vector<std::string> argv;
  } cases[] = {
      {"\"C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE\" http://example.com/a b",
       {"C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE", "http://example.com/a", "b"}},
      {"prog a\\\\\\\"b c", {"prog", "a\\\"b", "c"}},         // 2n+1 backslashes + quote
      {"prog \"a\\\\\" b", {"prog", "a\\", "b"}},              // 2n backslashes + quote
      {"prog a\\b\\ \"x y\"", {"prog", "a\\b\\", "x y"}},      // backslashes alone are literal
      {"prog \"say \"\"hi\"\"\"", {"prog", "say \"hi\""}},     // "" inside quotes
      {"C:\\dir\\p.exe\t x", {"C:\\dir\\p.exe", "x"}},         // no escapes in the program name
      {"   ", {}},
      {"p \"\"", {"p", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.argv) << c.line;
}

}  // namespace
}  // namespace tarn::win32
