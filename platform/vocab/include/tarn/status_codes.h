// Kernel statuses (NTSTATUS, a 32-bit signed code) as the other vocabularies
// say them: the Win32 error user mode reports (the codes of winerror.h), and
// the errno of host calls in both directions.
#pragma once

#include <cstdint>

namespace tarn::vocab {

// The Win32 error for a status, as Windows' user mode maps them; a Win32
// error carried in a status (FACILITY_WIN32) comes out as itself; any other
// failure is ERROR_MR_MID_NOT_FOUND (317), success ERROR_SUCCESS.
[[nodiscard]] std::uint32_t Win32ErrorFromStatus(std::int32_t status);

// The status for a failed host call's errno (0 is success); an errno without
// a closer status is STATUS_UNSUCCESSFUL.
[[nodiscard]] std::int32_t StatusFromErrno(int error);

// The errno (positive) a host-side view reports for a failed status; EIO
// where no closer one fits.
[[nodiscard]] int ErrnoFromStatus(std::int32_t status);

}  // namespace tarn::vocab
