// Control codes of the test-only RAM-disk driver image (used by the kernel
// tests to exercise drivers, pending requests and impersonation).
#pragma once

#include "ntdef.h"

// Queued; the worker holds it until IOCTL_RAMDISK_RELEASE arrives.
#define IOCTL_RAMDISK_HOLD CTL_CODE(0x8000, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Answered at once: lets a held request go.
#define IOCTL_RAMDISK_RELEASE CTL_CODE(0x8000, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input: a UTF-8 object name. Queued; the worker opens the file while it
// impersonates the sender and completes with the open's status.
#define IOCTL_RAMDISK_OPEN_FILE CTL_CODE(0x8000, 0x902, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
