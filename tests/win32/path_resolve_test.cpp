// Path resolution: Win32 names to full paths and kernel names, and the
// WOW64 redirection of System32.
#include <gtest/gtest.h>

#include "path_resolve.h"

namespace tarn::win32 {
namespace {

struct PathCase {
  const char* current;
  const char* name;
  const char* full;  // nullptr when an error is expected
  const char* nt;
  DWORD error;
};

class PathResolveTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathResolveTest, Resolves) {
  const PathCase& c = GetParam();
  CurrentDirectories dirs;
  dirs.current = c.current;
  dirs.per_drive['D'] = "D:\\work\\sub";
  const ResolvedPath r = ResolvePath(c.name, dirs);
  EXPECT_EQ(r.error, c.error) << c.name;
  if (c.full) {
    EXPECT_EQ(r.full, c.full) << c.name;
    EXPECT_EQ(r.nt, c.nt) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, PathResolveTest,
    ::testing::Values(
        // absolute drive paths, both separators, "." and "..", doubled separators
        PathCase{"C:\\x", "C:\\dir\\f.txt", "C:\\dir\\f.txt", "\\??\\C:\\dir\\f.txt", 0},
        PathCase{"C:\\x", "c:/dir/./a/../f", "C:\\dir\\f", "\\??\\C:\\dir\\f", 0},
        PathCase{"C:\\x", "C:\\dir\\\\autorun.ini", "C:\\dir\\autorun.ini", "\\??\\C:\\dir\\autorun.ini", 0},
        PathCase{"C:\\x", "C:\\..\\..\\f", "C:\\f", "\\??\\C:\\f", 0},
        PathCase{"C:\\x", "C:\\", "C:\\", "\\??\\C:\\", 0},
        // current-directory-relative
        PathCase{"C:\\work", "img.raw", "C:\\work\\img.raw", "\\??\\C:\\work\\img.raw", 0},
        PathCase{"C:\\work\\a", "..\\img.raw", "C:\\work\\img.raw", "\\??\\C:\\work\\img.raw", 0},
        PathCase{"C:\\", "img.raw", "C:\\img.raw", "\\??\\C:\\img.raw", 0},
        // drive-relative: the current directory of that drive, or its root
        PathCase{"C:\\work", "C:img", "C:\\work\\img", "\\??\\C:\\work\\img", 0},
        PathCase{"C:\\work", "D:img", "D:\\work\\sub\\img", "\\??\\D:\\work\\sub\\img", 0},
        PathCase{"C:\\work", "E:img", "E:\\img", "\\??\\E:\\img", 0},
        PathCase{"C:\\work", "E:", "E:\\", "\\??\\E:\\", 0},
        // rooted: the root of the current drive
        PathCase{"C:\\work", "\\Windows\\f", "C:\\Windows\\f", "\\??\\C:\\Windows\\f", 0},
        // host paths, and relative names under a host current directory
        PathCase{"C:\\work", "/srv/x/../img.raw", "/srv/img.raw", "\\??\\/srv/img.raw", 0},
        PathCase{"/home/u", "img.raw", "/home/u/img.raw", "\\??\\/home/u/img.raw", 0},
        PathCase{"/home/u", "sub\\img.raw", "/home/u/sub/img.raw", "\\??\\/home/u/sub/img.raw", 0},
        PathCase{"/home/u", "\\autorun.ini", "/autorun.ini", "\\??\\/autorun.ini", 0},
        PathCase{"/", "\\autorun.ini", "/autorun.ini", "\\??\\/autorun.ini", 0},
        PathCase{"/home/u", "C:img", "C:\\img", "\\??\\C:\\img", 0},
        // devices and kernel names go through unchanged
        PathCase{"C:\\work", "\\\\.\\X:", "\\\\.\\X:", "\\??\\X:", 0},
        PathCase{"C:\\work", "\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0", "\\??\\PhysicalDrive0", 0},
        PathCase{"C:\\work", "\\??\\C:\\f", "\\??\\C:\\f", "\\??\\C:\\f", 0},
        // bad names
        PathCase{"C:\\work", "", nullptr, nullptr, ERROR_PATH_NOT_FOUND},
        PathCase{"C:\\work", "\\\\.\\", nullptr, nullptr, ERROR_PATH_NOT_FOUND}));

TEST(PathResolve, OverLongNamesAreRefused) {
  CurrentDirectories dirs;
  dirs.current = "C:\\";
  EXPECT_EQ(ResolvePath("C:\\" + std::string(MAX_PATH, 'a'), dirs).error, ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(ResolvePath(std::string(300, 'b'), dirs).error, ERROR_FILENAME_EXCED_RANGE);
  // A short name under a long current directory is refused once resolved.
  dirs.current = "C:\\" + std::string(250, 'c');
  EXPECT_EQ(ResolvePath("0123456789.txt", dirs).error, ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(ResolvePath("f", dirs).error, ERROR_SUCCESS);
}

TEST(PathResolve, Wow64RedirectsSystem32ButNotItsSharedFolders) {
  struct Case {
    const char* full;
    const char* redirected;
  } cases[] = {
      {"C:\\Windows\\System32\\drivers\\TarnDisk.Sys", "C:\\Windows\\SysWOW64\\drivers\\TarnDisk.Sys"},
      {"C:\\WINDOWS\\system32", "C:\\Windows\\SysWOW64"},
      {"C:\\Windows\\System32\\drivers\\etc\\hosts", "C:\\Windows\\System32\\drivers\\etc\\hosts"},
      {"C:\\Windows\\System32\\spool\\x", "C:\\Windows\\System32\\spool\\x"},
      {"C:\\Windows\\System32x\\f", "C:\\Windows\\System32x\\f"},
      {"C:\\Windows\\SysWOW64\\f", "C:\\Windows\\SysWOW64\\f"},
      {"D:\\Windows\\System32\\f", "D:\\Windows\\System32\\f"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedirectForWow64(c.full, "C:\\Windows"), c.redirected) << c.full;
}

}  // namespace
}  // namespace tarn::win32
