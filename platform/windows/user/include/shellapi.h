// The Windows side of shellapi.h: mingw-w64's own, which needs windows.h
// before it (the machine's includes it itself).
#pragma once

#include <windows.h>

#include_next <shellapi.h>
