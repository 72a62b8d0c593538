// TarnDisk's one open image per host file (see shared_image.h). Attach and
// detach run on the devices' workers; the list and every image's members
// are guarded by one driver-wide lock, held across the opens so that two
// devices attaching one file at once still end up with one image.
#include "shared_image.h"

#include "container_io.h"
#include "tarndisk.h"

#define TARN_DISK_SOURCE_FILE "shared_image"

namespace {

LIST_ENTRY SharedImages;
KEVENT SharedImagesLock;  // synchronization event: signalled = free

void LockImages()
{
    (void)KeWaitForSingleObject(&SharedImagesLock, Executive, KernelMode, FALSE, NULL);
}

void UnlockImages()
{
    (void)KeSetEvent(&SharedImagesLock, IO_NO_INCREMENT, FALSE);
}

constexpr ULONG TarnDiskImageOptions =
    FILE_NON_DIRECTORY_FILE | FILE_RANDOM_ACCESS | FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_NONALERT;

// The client's rights on the file, without share access: the image may
// already be open on another device of this driver.
NTSTATUS OpenForAccessCheck(PHANDLE Handle, PUNICODE_STRING Name, BOOLEAN ReadOnly, PIO_STATUS_BLOCK IoStatus)
{
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    return IoCreateFile(Handle, ReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, &Attributes, IoStatus, NULL,
                        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN, TarnDiskImageOptions, NULL, 0,
                        CreateFileTypeNone, NULL, IO_IGNORE_SHARE_ACCESS_CHECK);
}

BOOLEAN SameIdentity(const FILE_ID_INFORMATION& A, const FILE_ID_INFORMATION& B)
{
    return A.VolumeSerialNumber == B.VolumeSerialNumber &&
           memcmp(A.FileId.Identifier, B.FileId.Identifier, sizeof A.FileId.Identifier) == 0;
}

PTARN_DISK_SHARED_IMAGE FindImage(const FILE_ID_INFORMATION& Identity)
{
    for (PLIST_ENTRY E = SharedImages.Flink; E != &SharedImages; E = E->Flink) {
        auto* Image = CONTAINING_RECORD(E, TARN_DISK_SHARED_IMAGE, Link);
        if (SameIdentity(Image->Identity, Identity)) return Image;
    }
    return NULL;
}

// Whether State may present its range of Image beside the devices already
// attached: no overlap while either side is read-write, and no read-write
// device on an image opened for reading only.
// Where a device's range ends; a length that would carry it past the
// largest offset ends it there (the attach record's fields are taken as
// they stand, and a wrapped end would hide an overlap).
LONGLONG RangeEnd(PTARN_DISK_DEVICE_STATE State)
{
    LONGLONG End;
    if (!__builtin_add_overflow(State->ImageOffset, State->DeviceLength, &End)) return End;
    // Only a negative offset with a negative length ends below the smallest.
    return State->DeviceLength > 0 ? (LONGLONG)0x7FFFFFFFFFFFFFFFLL : (LONGLONG)(-0x7FFFFFFFFFFFFFFFLL - 1);
}

BOOLEAN MayJoin(PTARN_DISK_SHARED_IMAGE Image, PTARN_DISK_DEVICE_STATE State)
{
    if (!State->ReadOnly && !Image->Writable) return FALSE;
    const LONGLONG First = State->ImageOffset;
    const LONGLONG End = RangeEnd(State);
    for (PLIST_ENTRY E = Image->Devices.Flink; E != &Image->Devices; E = E->Flink) {
        auto* Other = CONTAINING_RECORD(E, TARN_DISK_DEVICE_STATE, ImageLink);
        const LONGLONG OtherEnd = RangeEnd(Other);
        const BOOLEAN Overlap = First < OtherEnd && Other->ImageOffset < End;
        if (Overlap && (!State->ReadOnly || !Other->ReadOnly)) return FALSE;
    }
    return TRUE;
}

void Join(PTARN_DISK_SHARED_IMAGE Image, PTARN_DISK_DEVICE_STATE State)
{
    Image->References += 1;
    InsertTailList(&Image->Devices, &State->ImageLink);
    State->Image = Image;
    State->FileHandle = Image->FileHandle;
    State->Container = Image->Container;
}

}  // namespace

VOID TarnDiskSharedImagesInit()
{
    InitializeListHead(&SharedImages);
    KeInitializeEvent(&SharedImagesLock, SynchronizationEvent, TRUE);
}

NTSTATUS TarnDiskAttachSharedImage(PTARN_DISK_DEVICE_STATE State, PUNICODE_STRING Name, PIO_STATUS_BLOCK IoStatus)
{
    TARN_DISK_ASSERT(State != NULL);
    State->Image = NULL;
    State->FileHandle = NULL;
    State->Container = NULL;

    HANDLE Check = NULL;
    NTSTATUS Status = OpenForAccessCheck(&Check, Name, State->ReadOnly, IoStatus);
    if (!NT_SUCCESS(Status)) return Status;
    FILE_ID_INFORMATION Identity;
    RtlZeroMemory(&Identity, sizeof Identity);
    IO_STATUS_BLOCK QueryStatus;
    // A volume taken over answers no identity: it is never shared.
    const BOOLEAN Identified =
        NT_SUCCESS(ZwQueryInformationFile(Check, &QueryStatus, &Identity, sizeof Identity, FileIdInformation));

    LockImages();
    PTARN_DISK_SHARED_IMAGE Image = Identified ? FindImage(Identity) : NULL;
    if (Image != NULL) {
        ZwClose(Check);
        if (!MayJoin(Image, State)) {
            UnlockImages();
            IoStatus->Status = STATUS_SHARING_VIOLATION;
            IoStatus->Information = 0;
            return STATUS_SHARING_VIOLATION;
        }
        Join(Image, State);
        UnlockImages();
        IoStatus->Status = STATUS_SUCCESS;
        IoStatus->Information = FILE_OPENED;
        return STATUS_SUCCESS;
    }

    // The first device of this file: the open that other openers see.
    ZwClose(Check);
    auto* Fresh = static_cast<PTARN_DISK_SHARED_IMAGE>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(TARN_DISK_SHARED_IMAGE), TARN_DISK_POOL_TAG));
    if (Fresh == NULL) {
        UnlockImages();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Fresh, sizeof *Fresh);
    Status = TarnDiskOpenImageFile(&Fresh->FileHandle, Name, State->ReadOnly, IoStatus);
    if (!NT_SUCCESS(Status)) {
        UnlockImages();
        ExFreePoolWithTag(Fresh, TARN_DISK_POOL_TAG);
        return Status;
    }
    Fresh->Identified = Identified;
    Fresh->Identity = Identity;
    Fresh->Writable = !State->ReadOnly;
    Fresh->Container = TarnDiskContainerAttach(Fresh->FileHandle, Fresh->Writable, &Status);
    if (!NT_SUCCESS(Status)) {
        // A damaged container is refused, never served raw: raw writes
        // would land over its tables. Its file is left as it was.
        UnlockImages();
        ZwClose(Fresh->FileHandle);
        ExFreePoolWithTag(Fresh, TARN_DISK_POOL_TAG);
        IoStatus->Status = Status;
        IoStatus->Information = 0;
        return Status;
    }
    InitializeListHead(&Fresh->Devices);
    if (Identified) {
        InsertTailList(&SharedImages, &Fresh->Link);
    } else {
        InitializeListHead(&Fresh->Link);
    }
    Join(Fresh, State);
    UnlockImages();
    return STATUS_SUCCESS;
}

NTSTATUS TarnDiskWriteBackSharedImage(PTARN_DISK_DEVICE_STATE State)
{
    PTARN_DISK_SHARED_IMAGE Image = State->Image;
    if (Image == NULL || Image->Container == NULL) return STATUS_SUCCESS;
    LockImages();
    NTSTATUS Status = STATUS_SUCCESS;
    if (Image->References > 1) {
        // The other devices go on with the container; what this drive wrote
        // reaches the file now all the same. The device leaves the image in
        // the same step: an eject of another device running meanwhile must
        // count it gone to know that it is the last and must write back.
        if (!State->ReadOnly) Status = TarnDiskContainerFlush(Image->Container);
        if (NT_SUCCESS(Status)) {
            RemoveEntryList(&State->ImageLink);
            Image->References -= 1;
            State->Image = NULL;
            State->FileHandle = NULL;
            State->Container = NULL;
        }
    } else {
        Status = TarnDiskContainerDetach(Image->Container, Image->Writable);
        if (NT_SUCCESS(Status)) {
            Image->Container = NULL;
            State->Container = NULL;
            // Nobody may join the image now that its container is gone: an
            // attach meanwhile opens the file afresh (and finds it still
            // held until the close that follows).
            RemoveEntryList(&Image->Link);
            InitializeListHead(&Image->Link);
        }
    }
    UnlockImages();
    return Status;
}

VOID TarnDiskDetachSharedImage(PTARN_DISK_DEVICE_STATE State)
{
    PTARN_DISK_SHARED_IMAGE Image = State->Image;
    if (Image == NULL) return;
    LockImages();
    RemoveEntryList(&State->ImageLink);
    if (Image->Container == NULL && !State->ReadOnly) {
        // A raw image's writes reach stable storage before the drive goes.
        IO_STATUS_BLOCK Flushed;
        (void)ZwFlushBuffersFile(Image->FileHandle, &Flushed);
    }
    State->Image = NULL;
    State->FileHandle = NULL;
    State->Container = NULL;
    Image->References -= 1;
    if (Image->References == 0) {
        RemoveEntryList(&Image->Link);
        if (Image->Container != NULL) {
            const NTSTATUS Written = TarnDiskContainerDetach(Image->Container, Image->Writable);
            if (!NT_SUCCESS(Written)) {
                DbgPrint("\nKRV TarnDisk: write-back at unload failed: %X", Written);
                TarnDiskContainerDiscard(Image->Container);
            }
        }
        ZwClose(Image->FileHandle);
        ExFreePoolWithTag(Image, TARN_DISK_POOL_TAG);
    }
    UnlockImages();
}
