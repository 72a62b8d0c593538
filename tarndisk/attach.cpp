// TarnDisk attach and detach: opening an image file for a device under the
// requesting client's identity (joining the open image of that file when
// another device shows a partition of it, shared_image.h), and writing a
// container back and leaving the image again. Worker thread only.
#include "shared_image.h"
#include "tarndisk.h"

#define TARN_DISK_SOURCE_FILE "tarndisk"

NTSTATUS TarnDiskOpenFile(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    TARN_DISK_ASSERT(DeviceObject != NULL);
    TARN_DISK_ASSERT(Irp != NULL);
    PTARN_DISK_DEVICE_STATE State = TarnDiskState(DeviceObject);
    auto* Record = static_cast<PTARN_DISK_OPEN_RECORD>(Irp->AssociatedIrp.SystemBuffer);

    if (DeviceObject->DeviceType != FILE_DEVICE_CD_ROM) State->ReadOnly = Record->ReadOnly != 0;
    State->DeviceLength = Record->DeviceLength;
    State->ImageOffset = Record->ImageOffset;

    const USHORT NameLength = Record->FileNameLength;
    auto* NameBuffer =
        static_cast<PCHAR>(ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)NameLength + 1, TARN_DISK_POOL_TAG));
    if (NameBuffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(NameBuffer, Record->FileName, NameLength);
    NameBuffer[NameLength] = 0;
    {
        KIRQL OldIrql;
        KeAcquireSpinLock(&State->NameLock, &OldIrql);
        State->FileName.Length = NameLength;
        // A 65,535-byte name keeps the largest capacity a counted string holds.
        State->FileName.MaximumLength = NameLength == 0xFFFF ? NameLength : (USHORT)(NameLength + 1);
        State->FileName.Buffer = NameBuffer;
        KeReleaseSpinLock(&State->NameLock, OldIrql);
    }

    auto ForgetName = [State]() {
        KIRQL OldIrql;
        KeAcquireSpinLock(&State->NameLock, &OldIrql);
        PCHAR Buffer = State->FileName.Buffer;
        State->FileName.Buffer = NULL;
        State->FileName.Length = State->FileName.MaximumLength = 0;
        KeReleaseSpinLock(&State->NameLock, OldIrql);
        ExFreePoolWithTag(Buffer, TARN_DISK_POOL_TAG);
    };

    UNICODE_STRING WideName;
    NTSTATUS Status = RtlAnsiStringToUnicodeString(&WideName, &State->FileName, TRUE);
    if (!NT_SUCCESS(Status)) {
        ForgetName();
        Irp->IoStatus.Status = Status;
        Irp->IoStatus.Information = 0;
        return Status;
    }

    Status = TarnDiskAttachSharedImage(State, &WideName, &Irp->IoStatus);

    DbgPrint("\nKRV TarnDisk: ZwCreateFile=%X: %I64u %I64u(%d) %s %p", Status, State->DeviceLength,
             State->ImageOffset, (int)(State->ImageOffset / TARN_DISK_SECTOR_SIZE), State->FileName.Buffer,
             (void*)State->Container);
    RtlFreeUnicodeString(&WideName);

    if (!NT_SUCCESS(Status)) {
        ForgetName();
        return Status;
    }

    DeviceObject->AlignmentRequirement = FILE_LONG_ALIGNMENT;
    if (State->ReadOnly) {
        DeviceObject->Characteristics |= FILE_READ_ONLY_DEVICE;
    } else {
        DeviceObject->Characteristics &= ~FILE_READ_ONLY_DEVICE;
    }
    {
        KIRQL OldIrql;
        KeAcquireSpinLock(&State->NameLock, &OldIrql);
        TarnDiskSetMediaOpen(State, TRUE);
        KeReleaseSpinLock(&State->NameLock, OldIrql);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    DbgPrint("\nKRV TarnDisk: TarnDiskOpenFile STATUS_SUCCESS");
    return STATUS_SUCCESS;
}

// The detach itself, shared by the detach request and the unload: the
// device is empty first, then the container is written back, then the file
// is closed. The detach request writes the container back before it comes
// here and stays attached when that fails; the unload cannot stay, and
// frees a container that cannot be written back (the log says so).
VOID TarnDiskReleaseImage(PTARN_DISK_DEVICE_STATE State)
{
    PCHAR Name;
    {
        KIRQL OldIrql;
        KeAcquireSpinLock(&State->NameLock, &OldIrql);
        TarnDiskSetMediaOpen(State, FALSE);
        Name = State->FileName.Buffer;
        State->FileName.Buffer = NULL;
        State->FileName.Length = State->FileName.MaximumLength = 0;
        KeReleaseSpinLock(&State->NameLock, OldIrql);
    }
    if (Name != NULL) ExFreePoolWithTag(Name, TARN_DISK_POOL_TAG);

    // The last device of the image writes a container back (or frees one
    // whose write-back fails, as only the unload gets here with it) and
    // closes the file.
    TarnDiskDetachSharedImage(State);
    DbgPrint("\nKRV TarnDisk: TarnDiskCloseFile STATUS_SUCCESS");
}

NTSTATUS TarnDiskCloseFile(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    TARN_DISK_ASSERT(DeviceObject != NULL);
    TARN_DISK_ASSERT(Irp != NULL);
    PTARN_DISK_DEVICE_STATE State = TarnDiskState(DeviceObject);
    // A failed write-back keeps the image attached with its dirty tables in
    // memory: an eject after space was freed retries it and loses nothing.
    const NTSTATUS Written = TarnDiskWriteBackSharedImage(State);
    if (!NT_SUCCESS(Written)) {
        DbgPrint("\nKRV TarnDisk: TarnDiskCloseFile %X: %s stays attached", Written, State->FileName.Buffer);
        Irp->IoStatus.Status = Written;
        Irp->IoStatus.Information = 0;
        return Written;
    }
    TarnDiskReleaseImage(State);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    return STATUS_SUCCESS;
}
