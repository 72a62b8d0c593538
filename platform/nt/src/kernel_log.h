// The debug log (debug_log.cpp) and the kernel's printf (format.cpp).
#pragma once

#include <cstdarg>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarn::kernel {

// limit: bytes kept in memory, and the file size at which it is rotated.
void LogOpen(const std::filesystem::path& file, size_t limit, std::function<void(std::string_view)> sink);
void LogClose();
void LogWrite(std::string_view text);
void LogPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The kernel's printf: Windows specifiers and LLP64 integer widths.
std::string FormatNarrow(const char* fmt, va_list ap);
std::u16string FormatWide(const char16_t* fmt, va_list ap);

}  // namespace tarn::kernel
