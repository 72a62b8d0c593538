// Names as the kernel compares and converts them: the shared case folding
// and UTF conversions, and counted strings (rtl_strings.cpp).
#pragma once

#include <string>
#include <string_view>

#include "ntddk.h"
#include "tarn/case_fold.h"
#include "tarn/utf.h"

namespace tarn::kernel {

using vocab::EqualNoCase;
using vocab::StartsWithNoCase;
using vocab::UpperName;
using vocab::Utf16ToUtf8;
using vocab::Utf8ToUtf16;

std::u16string FromUnicodeString(PCUNICODE_STRING s);
[[nodiscard]] NTSTATUS CheckUnicodeString(PCUNICODE_STRING s);

}  // namespace tarn::kernel
