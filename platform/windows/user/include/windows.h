// The Windows side of the front-end's windows.h: mingw-w64's own, less the
// 16-bit era macros that take names the program uses for its functions
// (AnsiLower and AnsiUpper, which winuser.h maps to CharLowerA and
// CharUpperA). The machine build reaches platform/win32's windows.h under the
// same name instead.
#pragma once

#include_next <windows.h>

#undef AnsiLower
#undef AnsiUpper
