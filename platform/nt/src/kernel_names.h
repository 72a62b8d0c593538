// Names as the kernel compares and converts them (rtl_strings.cpp): upper
// casing, case-insensitive compares, counted strings, UTF-8 and UTF-16.
#pragma once

#include <string>
#include <string_view>

#include "ntddk.h"

namespace tarn::kernel {

std::u16string UpperName(std::u16string_view s);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix);
std::u16string FromUnicodeString(PCUNICODE_STRING s);
NTSTATUS CheckUnicodeString(PCUNICODE_STRING s);

std::u16string Utf8To16(std::string_view s);
std::string Utf16To8(std::u16string_view s);

}  // namespace tarn::kernel
