// time.cpp: local and system time, FILETIME conversion, tick counts.
#include <windows.h>

#include <time.h>

#include "status_map.h"

using namespace tarn::win32;

namespace {

constexpr int64_t kTicksPerSecond = 10000000;      // FILETIME counts 100 ns
constexpr int64_t kEpochDelta = 11644473600LL;     // seconds from 1601-01-01 to 1970-01-01

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as part of the year before, so years start in March and the leap
  // day falls at their end.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps the year within the era at 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the era is 4 and its day 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same eras and years starting in March.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far, so that dividing by 365 does not slip into the next
  // year near a year's end.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

void Fill(const struct tm& t, long nanoseconds, LPSYSTEMTIME st) {
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  // A leap second can arrive as 60, which SystemTimeToFileTime would refuse, so it is held at 59.
  st->wSecond = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec);
  st->wMilliseconds = static_cast<WORD>(nanoseconds / 1000000);
}

// The current time, broken down by localtime_r or gmtime_r.
void FillNow(struct tm* (*breakDown)(const time_t*, struct tm*), LPSYSTEMTIME st) {
  if (!st) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  breakDown(&ts.tv_sec, &t);
  Fill(t, ts.tv_nsec, st);
}

}  // namespace

extern "C" void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) { FillNow(localtime_r, lpSystemTime); }

extern "C" BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (!st || !ft) return Fail(ERROR_INVALID_PARAMETER);
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be known to be 1 to 12 before it indexes kDays. The day's upper limit depends
  // on the month and is checked after that; wDayOfWeek is not looked at.
  if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999)
    return Fail(ERROR_INVALID_PARAMETER);
  const unsigned days_in_month = kDays[st->wMonth - 1] + (st->wMonth == 2 && IsLeap(st->wYear) ? 1 : 0);
  if (st->wDay > days_in_month) return Fail(ERROR_INVALID_PARAMETER);
  const int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay);
  // Days are negative before 1970, but from 1601 on the added delta brings the sum to zero or
  // more, so the cast to unsigned below is sound.
  const int64_t seconds = (days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond) + kEpochDelta;
  const uint64_t ticks = static_cast<uint64_t>(seconds) * kTicksPerSecond + uint64_t(st->wMilliseconds) * 10000;
  ft->dwLowDateTime = static_cast<DWORD>(ticks);
  ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return TRUE;
}

extern "C" BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) return Fail(ERROR_INVALID_PARAMETER);
  const uint64_t ticks = (uint64_t(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  if (ticks >= 0x8000000000000000ULL) return Fail(ERROR_INVALID_PARAMETER);
  const int64_t seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDelta;
  // Rounds down, so that the rest stays within 0 to 86399: second -1 gives day -1 and rest 86399,
  // which is 23:59:59 on 1969-12-31.
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t rest = seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // The remainder can be as low as -6, and adding 11 (4 for Thursday plus 7) keeps it positive:
  // day 0 gives 4, day -1 gives 3.
  st->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st->wHour = static_cast<WORD>(rest / 3600);
  st->wMinute = static_cast<WORD>(rest / 60 % 60);
  st->wSecond = static_cast<WORD>(rest % 60);
  st->wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / 10000);
  return TRUE;
}

extern "C" ULONGLONG WINAPI GetTickCount64(void) {
  struct timespec ts;
  // The monotonic clock does not jump when the system time is set, so deadlines built on it, as in
  // WaitForProcess, hold.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec / 1000000);
}

// Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
extern "C" DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }
