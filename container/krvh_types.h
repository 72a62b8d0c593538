// Base types of the container library. The nt and win32 sides take them from
// the platform's ntdef.h (through the header each side includes); the POSIX
// side defines the few it needs itself, with the same widths, so the same
// container sources compile on every side.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(KRVH_SIDE_NT)
#include <ntddk.h>
#elif defined(KRVH_SIDE_WIN32)
#include <windows.h>
#else
// Identical redeclarations are harmless should ntdef.h also be seen.
typedef unsigned char UCHAR;
typedef unsigned short USHORT;
typedef std::uint32_t ULONG;
typedef std::int32_t LONG;
typedef unsigned char BOOLEAN;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#endif

static_assert(sizeof(UCHAR) == 1 && sizeof(USHORT) == 2, "8- and 16-bit types");
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "ULONG and LONG are 32-bit");

// A FILETIME stored in the header: 100-ns intervals since 1601-01-01, local time.
typedef std::uint64_t KRVH_TIME;
