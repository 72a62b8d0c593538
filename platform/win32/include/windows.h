// windows.h: the user-mode Win32 API of the Tarnvale machine, as the
// front-end uses it. Link the library target tarn_win32.
#pragma once

#include "windef.h"
#include "winerror.h"
#include "winbase.h"
#include "winioctl.h"
#include "winreg.h"
#include "winsvc.h"
#include "winver.h"
#include "winuser.h"
#include "shellapi.h"
