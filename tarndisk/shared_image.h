// TarnDisk's one open image per host file: every device that presents a
// partition of a file shares the file handle and, for a container, the one
// container object (one header, table cache, allocator and lock, one new
// generation when the first device attaches, the ModifyTag map written when
// the last detaches). Towards every other opener the image stays exclusive:
// the first attach opens it with read sharing only.
//
//   attach: open as the client, ignoring share access (the access check)
//           -> identity (FileIdInformation) -> known image?
//              yes: join it, unless a read-write range would overlap another
//                   device's range or a read-write device would join a
//                   read-only image (STATUS_SHARING_VIOLATION)
//              no:  open as the client with read sharing only, try it as a
//                   container, remember it
//   detach: leave; the last device writes the container back and closes it
#ifndef TARNVALE_TARNDISK_SHARED_IMAGE_H
#define TARNVALE_TARNDISK_SHARED_IMAGE_H

#include <ntddk.h>

class KRVH_IMG_RW;

typedef struct _TARN_DISK_SHARED_IMAGE {
    LIST_ENTRY Link;                // in the driver's list of images
    BOOLEAN Identified;             // Identity is known; else never shared
    FILE_ID_INFORMATION Identity;   // volume serial number and file id
    HANDLE FileHandle;              // the image file, read sharing only
    BOOLEAN Writable;               // opened for writing
    KRVH_IMG_RW* Container;         // the container object, or NULL (raw)
    ULONG References;               // devices attached to it
    LIST_ENTRY Devices;             // their TARN_DISK_DEVICE_STATE.ImageLink
} TARN_DISK_SHARED_IMAGE, *PTARN_DISK_SHARED_IMAGE;

// DriverEntry: the empty list and its lock.
VOID TarnDiskSharedImagesInit();

// Attaches State (its ReadOnly, ImageOffset and DeviceLength set) to the
// image file Name under the current (impersonated) security: sets
// State->Image, FileHandle and Container. The status is the open's (the
// request's status block holds what the open left), or
// STATUS_SHARING_VIOLATION when the device may not join the image.
[[nodiscard]] NTSTATUS TarnDiskAttachSharedImage(struct _TARN_DISK_DEVICE_STATE* State, PUNICODE_STRING Name,
                                                 PIO_STATUS_BLOCK IoStatus);

// The detach request's write-back before the device leaves: the last device
// of a container writes it back (map, tables, header), frees it and takes
// the image out of the list (nobody joins it any more); any other device
// flushes the container and leaves the image. A failure leaves everything
// as it was (the device stays attached) and says why.
[[nodiscard]] NTSTATUS TarnDiskWriteBackSharedImage(struct _TARN_DISK_DEVICE_STATE* State);

// Leaves the image: a writable device's raw writes reach stable storage;
// the last device writes back a container still there (the unload), frees
// it even when that fails, and closes the file.
VOID TarnDiskDetachSharedImage(struct _TARN_DISK_DEVICE_STATE* State);

#endif  // TARNVALE_TARNDISK_SHARED_IMAGE_H
