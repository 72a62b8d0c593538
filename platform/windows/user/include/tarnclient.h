// The Windows side of the machine client's header: what the front-end calls
// of it, as it is on Windows. There is no machine; a 32-bit program is
// 32-bit by itself and runs under WOW64 on an x64 Windows.
#pragma once

#include <windows.h>

inline BOOLEAN TarnSetProcessBits(ULONG) { return TRUE; }
// Windows itself is always running: nothing to start, nothing to keep off,
// always connected (0: STATUS_SUCCESS).
inline BOOLEAN TarnSetThreadAutoStart(BOOLEAN) { return TRUE; }
inline LONG TarnConnect(void) { return 0; }
