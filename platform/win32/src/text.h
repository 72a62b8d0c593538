// text.h: the shared vocabulary of names under the API's namespace: UTF-8
// (the machine's ANSI code page) <-> the kernel's UTF-16, and the ASCII case
// folding of the names of sections, keys, resources and devices.
#pragma once

#include "tarn/case_fold.h"
#include "tarn/utf.h"

namespace tarn::win32 {

using vocab::EqualNoCase;
using vocab::FoldLower;
using vocab::FoldUpper;
using vocab::StartsWithNoCase;
using vocab::UpperName;
using vocab::Utf16ToUtf8;
using vocab::Utf8ToUtf16;

}  // namespace tarn::win32
