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
// Input: a ULONG, which misuse of its request the dispatch routine commits
// (RAMDISK_MISUSE_*), so that the tests see how the I/O manager answers it.
#define IOCTL_RAMDISK_MISUSE CTL_CODE(0x8000, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Returns STATUS_DEVICE_BUSY without completing the request.
#define RAMDISK_MISUSE_NO_COMPLETION 1
// Completes the request twice.
#define RAMDISK_MISUSE_COMPLETE_TWICE 2
// Completes an IRP of its own making (no request of the I/O manager's),
// then the request as it should.
#define RAMDISK_MISUSE_FOREIGN_IRP 3
