// The Win32 back-end's part of the class library's headers: the system's
// types that its members name.
#pragma once

#include <windows.h>
