// System time in Windows units (100 ns since 1601-01-01 UTC) and its local
// form after the host's time zone.
#include <ctime>

#include "ntddk.h"
#include "ntsyscall.h"

namespace {
constexpr int64_t kEpochDelta = 116444736000000000LL;  // 1601 -> 1970 in 100 ns

int64_t LocalBias(int64_t systemTime) {
  time_t t = static_cast<time_t>((systemTime - kEpochDelta) / 10000000);
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<int64_t>(local.tm_gmtoff) * 10000000;
}
}  // namespace

extern "C" {

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  if (!CurrentTime) return;
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  CurrentTime->QuadPart = kEpochDelta + static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
  if (!SystemTime || !LocalTime) return;
  LocalTime->QuadPart = SystemTime->QuadPart + LocalBias(SystemTime->QuadPart);
}

}  // extern "C"

namespace tarn::kernel {
[[nodiscard]] NTSTATUS NtQuerySystemTime(PLARGE_INTEGER SystemTime) {
  if (!SystemTime) return STATUS_ACCESS_VIOLATION;
  KeQuerySystemTime(SystemTime);
  return STATUS_SUCCESS;
}
}  // namespace tarn::kernel
