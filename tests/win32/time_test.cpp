// SYSTEMTIME <-> FILETIME conversion against known instants.
#include <gtest/gtest.h>

#include <windows.h>

namespace {

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
ULONGLONG Ticks(const FILETIME& ft) { return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

TEST(Time, SystemTimeToFileTimeKnownValues) {
  struct Case {
    SYSTEMTIME st;
    ULONGLONG ticks;
  } cases[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 0, 1, 0, 0, 0, 0}, 116444736000000000ULL},
      {{2000, 2, 0, 29, 12, 30, 15, 250}, 125963010152500000ULL},
      {{2013, 10, 0, 15, 23, 59, 59, 999}, 130263551999990000ULL},
  };
  // One tick is 100 ns, so 250 ms end the third value in 2,500,000. Converting back also catches
  // an error in the reverse direction.
  for (const auto& c : cases) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.st.wYear;
    EXPECT_EQ(Ticks(ft), c.ticks) << c.st.wYear;
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
  }
  FILETIME ft{};
  // The weekday goes in as 0, Sunday, yet comes back as 4: it is computed from the date.
  SYSTEMTIME thursday{1970, 1, 0, 1, 0, 0, 0, 0}, back{};
  ASSERT_TRUE(SystemTimeToFileTime(&thursday, &ft));
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wDayOfWeek, 4);
}

TEST(Time, InvalidDatesAreRefused) {
  // 1600 lies before the first FILETIME year, and 1900 is no leap year because 400 does not divide
  // it.
  const SYSTEMTIME bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2001, 2, 0, 29, 0, 0, 0, 0}, {1900, 2, 0, 29, 0, 0, 0, 0},
      {2000, 13, 0, 1, 0, 0, 0, 0},  {2000, 1, 0, 0, 0, 0, 0, 0},  {2000, 1, 0, 1, 24, 0, 0, 0},
      {2000, 1, 0, 1, 0, 60, 0, 0},  {2000, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const auto& st : bad) {
    FILETIME ft{123, 456};
    // Clearing the code keeps the previous pass's error from satisfying the check.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  // A valid current time must still pass, so refusing everything would fail here.
  SYSTEMTIME now{};
  GetLocalTime(&now);
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&now, &ft));
}

}  // namespace
