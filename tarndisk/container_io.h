// TarnDisk's use of the container layer: try an opened image as a container
// and start its new generation, write it back at detach, and move sectors
// through it with the driver's completion rule.
#ifndef TARNVALE_TARNDISK_CONTAINER_IO_H
#define TARNVALE_TARNDISK_CONTAINER_IO_H

#include <ntddk.h>

class KRVH_IMG_RW;

// The container over FileHandle with zero fill on and, when the file is
// open for writing, a new generation; NULL when the file is not a container
// (it is then served raw). A file whose header is valid but whose Used or
// table 0 cannot be right is no raw image: *Status is then
// STATUS_DISK_CORRUPT_ERROR and the attach fails.
[[nodiscard]] KRVH_IMG_RW* TarnDiskContainerAttach(HANDLE FileHandle, BOOLEAN Writable, NTSTATUS* Status);

// Writes the ModifyTag map when the file is open for writing (skipped when
// its writer state cannot be had), then the tables and the header (nothing
// changed on a read-only one), each reaching stable storage in order.
// On success the container is freed; on failure it stays as it is, with
// what could not be written still dirty, and the status says why. The file
// stays open either way.
[[nodiscard]] NTSTATUS TarnDiskContainerDetach(KRVH_IMG_RW* Container, BOOLEAN Writable);

// Frees a container whose write-back failed, when the driver must go all
// the same (unload): what was not written is lost, and the log says so.
VOID TarnDiskContainerDiscard(KRVH_IMG_RW* Container);

// A flush request: the dirty tables, then the host file.
[[nodiscard]] NTSTATUS TarnDiskContainerFlush(KRVH_IMG_RW* Container);

// Success when every byte moved; otherwise STATUS_DISK_FULL when the
// container could not allocate, STATUS_DISK_CORRUPT_ERROR when a table on
// the way names an impossible place, STATUS_IO_DEVICE_ERROR when a table
// or header could not be written back, STATUS_UNSUCCESSFUL else.
[[nodiscard]] NTSTATUS TarnDiskContainerTransfer(KRVH_IMG_RW* Container, bool IsWrite, ULONGLONG Sector, PVOID Buffer,
                                                 ULONG Length);

#endif  // TARNVALE_TARNDISK_CONTAINER_IO_H
