// text.h: conversions between the ANSI code page of the machine (UTF-8) and
// the kernel's UTF-16 names, and the small case-insensitive helpers the API
// uses for names.
#pragma once

#include <string>
#include <string_view>

namespace tarn::win32 {

// Invalid UTF-8 becomes U+FFFD, as a UTF-8 code page conversion does.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// ASCII case folding: names of sections, keys, resources and devices are
// compared without regard to case; non-ASCII bytes compare exactly.
char AsciiUpper(char c);
char AsciiLower(char c);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
std::string UpperAscii(std::string_view text);

}  // namespace tarn::win32
