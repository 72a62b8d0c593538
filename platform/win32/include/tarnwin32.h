// tarnwin32.h: what the Tarnvale machine adds to the user-mode API: the
// window-mode hook for message boxes and the screen size of the window toolkit.
#pragma once

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

// Window mode: a class library that can show real dialogs sets this hook;
// MessageBoxA then calls it (unless boxes are recorded for a test) and
// returns its answer (IDOK, IDYES, IDNO, ...). A null hook restores the
// standard-error form. Returns the previous hook.
typedef int (*TarnMessageBoxHook)(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
TarnMessageBoxHook TarnSetMessageBoxHook(TarnMessageBoxHook hook);

// The screen size GetSystemMetrics(SM_CXSCREEN / SM_CYSCREEN) reports
// (1024 x 768 until the window toolkit tells the real one).
void TarnSetScreenSize(int cx, int cy);

#ifdef __cplusplus
}  // extern "C"
#endif
