// TarnDisk's use of the container layer: try an opened image as a container
// and start its new generation, write it back at detach, and move sectors
// through it with the driver's completion rule.
#ifndef TARNVALE_TARNDISK_CONTAINER_IO_H
#define TARNVALE_TARNDISK_CONTAINER_IO_H

#include <ntddk.h>

class KRVH_IMG_RW;

// The container over FileHandle with a new generation and zero fill on, or
// NULL when the file is not a valid container (it is then served raw).
[[nodiscard]] KRVH_IMG_RW* TarnDiskContainerAttach(HANDLE FileHandle);

// Writes the ModifyTag map (skipped when its writer state cannot be had),
// then the tables and the header, and frees the container. The file stays open.
VOID TarnDiskContainerDetach(KRVH_IMG_RW* Container);

// Success when every byte moved; otherwise STATUS_DISK_FULL when the
// container could not allocate, STATUS_UNSUCCESSFUL else.
[[nodiscard]] NTSTATUS TarnDiskContainerTransfer(KRVH_IMG_RW* Container, bool IsWrite, ULONGLONG Sector, PVOID Buffer,
                                                 ULONG Length);

#endif  // TARNVALE_TARNDISK_CONTAINER_IO_H
