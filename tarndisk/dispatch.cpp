// TarnDisk dispatch routines: what a device answers at once in the caller's
// thread and what it hands to its worker.
//
//   caller's thread                              device worker (one per device)
//   ───────────────                              ──────────────────────────────
//   IRP_MJ_READ/WRITE ──┐ empty → NO_MEDIA       wait RequestSignal
//   IRP_MJ_FLUSH_BUFFERS┤
//                       │ length 0 → success      │
//                       └─ queue ─────┐           ▼
//   IRP_MJ_DEVICE_CONTROL             ├─► RequestQueue ─► serve in arrival order:
//     disk codes, query → at once     │   (QueueLock)       read/write → TarnDiskServeTransfer
//     attach: check record, capture ──┤                     attach → impersonate, TarnDiskOpenFile
//             the caller's security   │                     detach → TarnDiskCloseFile
//     detach ─────────────────────────┘                   complete (boost 1 on success)
//
// Each attach request carries its own captured client security in the IRP's
// driver context, so two attaches queued on an empty device are each served
// under the identity of the client that sent them; the worker then keeps the
// last one served as the device's ClientSecurity. The query copies FileName
// under NameLock, which the detach also takes before it frees the name.
#include "diskioctl.h"
#include "tarndisk.h"

// Sorts requests by one question: can the answer be given now from the device state, or must the
// worker touch the image? Every path ends in one of two exits, TarnDiskComplete, which finishes
// the IRP here, or TarnDiskQueue, which hands it to the worker. The three dispatch routines first
// test whether an image is attached, and without one only an attach goes further. The attach sets
// the length, offset and name before it marks the media open, and the detach clears that mark
// before the name is freed, so the mark vouches for the fields the replies are built from.
#define TARN_DISK_SOURCE_FILE "tarndisk"

namespace {

// Information is forced to 0 on failure, so an error reports no reply bytes whatever the caller
// passed. Once IoCompleteRequest has run, the IRP may already be freed; that is why the status
// returned is the parameter and not a value read back from the IRP.
NTSTATUS TarnDiskComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = NT_SUCCESS(Status) ? Information : 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS TarnDiskQueue(PTARN_DISK_DEVICE_STATE State, PIRP Irp)
{
    // The pending mark has to come before the insert: the worker may take and complete the IRP the
    // moment it is on the list. After the insert this thread must not touch the IRP, and it must
    // return STATUS_PENDING to match the mark.
    IoMarkIrpPending(Irp);
    ExInterlockedInsertTailList(&State->RequestQueue, &Irp->Tail.Overlay.ListEntry, &State->QueueLock);
    // Signalled only after the insert, so that a worker woken by it finds the request on the list.
    KeSetEvent(&State->RequestSignal, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

NTSTATUS TarnDiskAnswerGeometry(PTARN_DISK_DEVICE_STATE State, PIRP Irp, ULONG OutLength)
{
    if (OutLength < sizeof(DISK_GEOMETRY)) return TarnDiskComplete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    auto* Geometry = static_cast<PDISK_GEOMETRY>(Irp->AssociatedIrp.SystemBuffer);
    RtlZeroMemory(Geometry, sizeof(*Geometry));
    // The division drops a partial last cylinder: a device of two and a half cylinders reports 2.
    // The exact size comes from IOCTL_DISK_GET_LENGTH_INFO.
    Geometry->Cylinders.QuadPart = (LONGLONG)((ULONGLONG)State->DeviceLength / TARN_DISK_CYLINDER_BYTES);
    Geometry->MediaType = FixedMedia;
    Geometry->TracksPerCylinder = 255;
    Geometry->SectorsPerTrack = 63;
    Geometry->BytesPerSector = TARN_DISK_SECTOR_SIZE;
    return TarnDiskComplete(Irp, STATUS_SUCCESS, sizeof(DISK_GEOMETRY));
}

NTSTATUS TarnDiskAnswerQuery(PTARN_DISK_DEVICE_STATE State, PIRP Irp, ULONG OutLength)
{
    auto* Reply = static_cast<PTARN_DISK_OPEN_RECORD>(Irp->AssociatedIrp.SystemBuffer);
    KIRQL OldIrql;
    KeAcquireSpinLock(&State->NameLock, &OldIrql);
    // Tested again under NameLock, because the worker can finish a detach after the dispatcher's
    // own test. The lock is then held until the name is copied, so that the length and the bytes
    // belong to the same name.
    if (!State->MediaOpen || State->FileName.Buffer == NULL) {
        KeReleaseSpinLock(&State->NameLock, OldIrql);
        return TarnDiskComplete(Irp, STATUS_NO_MEDIA_IN_DEVICE, 0);
    }
    // Name bytes plus 20 of head and 3 of tail: a 10-byte name needs 33. The sum is 32 bits wide,
    // so even a 65,535-byte name gives 65,558 without wrapping.
    ULONG ReplyLength = TARN_DISK_OPEN_RECORD_SIZE(State->FileName.Length);
    if (OutLength < ReplyLength) {
        KeReleaseSpinLock(&State->NameLock, OldIrql);
        return TarnDiskComplete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    // Also supplies the three zero bytes after the name, which nothing below writes.
    RtlZeroMemory(Reply, ReplyLength);
    Reply->DeviceLength = State->DeviceLength;
    Reply->ImageOffset = State->ImageOffset;
    Reply->ReadOnly = State->ReadOnly;
    Reply->Reserved = 0;
    Reply->FileNameLength = State->FileName.Length;
    RtlCopyMemory(Reply->FileName, State->FileName.Buffer, State->FileName.Length);
    KeReleaseSpinLock(&State->NameLock, OldIrql);
    return TarnDiskComplete(Irp, STATUS_SUCCESS, ReplyLength);
}

NTSTATUS TarnDiskAcceptAttach(PTARN_DISK_DEVICE_STATE State, PIRP Irp, ULONG InLength)
{
    if (TarnDiskMediaOpen(State)) {
        DbgPrint("TarnDisk: IOCTL_TARN_DISK_OPEN_FILE: Media already opened\n");
        return TarnDiskComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    auto* Record = static_cast<PTARN_DISK_OPEN_RECORD>(Irp->AssociatedIrp.SystemBuffer);
    // The order matters: the 24-byte minimum ensures that FileNameLength, at offset 18, lies
    // within the input before the last test reads it. A 10-byte name then needs 33 bytes; an empty
    // one would need 23, so there the minimum decides.
    if (InLength < TARN_DISK_OPEN_RECORD_MIN_INPUT || Record == NULL ||
        InLength < TARN_DISK_OPEN_RECORD_SIZE(Record->FileNameLength)) {
        return TarnDiskComplete(Irp, STATUS_INVALID_PARAMETER, 0);
    }

    // Allocated from pool because the worker uses it after this routine has returned.
    auto* Security = static_cast<PSECURITY_CLIENT_CONTEXT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SECURITY_CLIENT_CONTEXT), TARN_DISK_POOL_TAG));
    if (Security == NULL) return TarnDiskComplete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    SECURITY_QUALITY_OF_SERVICE Quality;
    RtlZeroMemory(&Quality, sizeof(Quality));
    Quality.Length = 12;
    Quality.ImpersonationLevel = SecurityImpersonation;
    Quality.ContextTrackingMode = SECURITY_STATIC_TRACKING;
    Quality.EffectiveOnly = FALSE;
    // Has to run here, in the requester's thread: in the worker, PsGetCurrentThread would name the
    // worker and not the client. Static tracking takes a snapshot, so later changes to the
    // client's security context do not alter it.
    NTSTATUS Status = SeCreateClientSecurity(PsGetCurrentThread(), &Quality, FALSE, Security);
    if (!NT_SUCCESS(Status)) {
        ExFreePoolWithTag(Security, TARN_DISK_POOL_TAG);
        return TarnDiskComplete(Irp, Status, 0);
    }
    // From here the context travels with the IRP. It must be stored before queueing, as the worker
    // may pick the request up at once; DriverContext does not overlap the ListEntry that links the
    // IRP into the queue.
    Irp->Tail.Overlay.DriverContext[0] = Security;
    return TarnDiskQueue(State, Irp);
}

}  // namespace

NTSTATUS NTAPI TarnDiskDispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    TARN_DISK_ASSERT(DeviceObject != NULL);
    TARN_DISK_ASSERT(Irp != NULL);
    PTARN_DISK_DEVICE_STATE State = TarnDiskState(DeviceObject);
    // Comes before the length test, so a zero-length transfer on an empty device fails with
    // STATUS_NO_MEDIA_IN_DEVICE and does not succeed.
    if (!TarnDiskMediaOpen(State)) return TarnDiskComplete(Irp, STATUS_NO_MEDIA_IN_DEVICE, 0);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    // Read and Write parameters share one layout.
    if (Stack->Parameters.Read.Length == 0) return TarnDiskComplete(Irp, STATUS_SUCCESS, 0);
    return TarnDiskQueue(State, Irp);
}

// A flush goes to the worker behind every write queued before it, so that
// it covers them.
NTSTATUS NTAPI TarnDiskDispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    TARN_DISK_ASSERT(DeviceObject != NULL);
    TARN_DISK_ASSERT(Irp != NULL);
    PTARN_DISK_DEVICE_STATE State = TarnDiskState(DeviceObject);
    if (!TarnDiskMediaOpen(State)) return TarnDiskComplete(Irp, STATUS_NO_MEDIA_IN_DEVICE, 0);
    return TarnDiskQueue(State, Irp);
}

NTSTATUS NTAPI TarnDiskDispatchControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    TARN_DISK_ASSERT(DeviceObject != NULL);
    TARN_DISK_ASSERT(Irp != NULL);
    PTARN_DISK_DEVICE_STATE State = TarnDiskState(DeviceObject);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG Code = Stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG InLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG OutLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    // Input and output share this one buffer, and it is NULL when both lengths are 0, so each case
    // checks its length before using it.
    void* Buffer = Irp->AssociatedIrp.SystemBuffer;

    if (!TarnDiskMediaOpen(State) && Code != IOCTL_TARN_DISK_OPEN_FILE) {
        return TarnDiskComplete(Irp, STATUS_NO_MEDIA_IN_DEVICE, 0);
    }

    switch (Code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_CDROM_GET_DRIVE_GEOMETRY:
        return TarnDiskAnswerGeometry(State, Irp, OutLength);

    case IOCTL_DISK_VERIFY:
        if (InLength < sizeof(VERIFY_INFORMATION)) return TarnDiskComplete(Irp, STATUS_INVALID_PARAMETER, 0);
        return TarnDiskComplete(Irp, STATUS_SUCCESS, static_cast<PVERIFY_INFORMATION>(Buffer)->Length);

    case IOCTL_DISK_IS_WRITABLE:
        // The status alone carries the answer; no bytes are returned.
        return TarnDiskComplete(Irp, State->ReadOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS, 0);

    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
        if (OutLength < sizeof(PARTITION_INFORMATION_EX)) {
            return TarnDiskComplete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        auto* Info = static_cast<PPARTITION_INFORMATION_EX>(Buffer);
        RtlZeroMemory(Info, sizeof(*Info));
        // The whole device is described as a single partition starting at 0; its place inside the
        // image, ImageOffset, does not show here.
        Info->PartitionStyle = PARTITION_STYLE_MBR;
        Info->StartingOffset.QuadPart = 0;
        Info->PartitionLength.QuadPart = State->DeviceLength;
        Info->PartitionNumber = 0;
        Info->RewritePartition = FALSE;
        Info->Mbr.PartitionType = 0;
        Info->Mbr.BootIndicator = FALSE;
        Info->Mbr.RecognizedPartition = FALSE;
        Info->Mbr.HiddenSectors = 1;
        return TarnDiskComplete(Irp, STATUS_SUCCESS, sizeof(PARTITION_INFORMATION_EX));
    }

    // The older layout of the same answer; keep its values in step with the EX case above.
    case IOCTL_DISK_GET_PARTITION_INFO: {
        if (OutLength < sizeof(PARTITION_INFORMATION)) return TarnDiskComplete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        auto* Info = static_cast<PPARTITION_INFORMATION>(Buffer);
        RtlZeroMemory(Info, sizeof(*Info));
        Info->StartingOffset.QuadPart = 0;
        Info->PartitionLength.QuadPart = State->DeviceLength;
        Info->HiddenSectors = 1;
        Info->PartitionNumber = 0;
        Info->PartitionType = 0;
        Info->BootIndicator = FALSE;
        Info->RecognizedPartition = FALSE;
        Info->RewritePartition = FALSE;
        return TarnDiskComplete(Irp, STATUS_SUCCESS, sizeof(PARTITION_INFORMATION));
    }

    case IOCTL_DISK_GET_LENGTH_INFO: {
        if (OutLength < sizeof(GET_LENGTH_INFORMATION)) return TarnDiskComplete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        auto* Info = static_cast<PGET_LENGTH_INFORMATION>(Buffer);
        Info->Length.QuadPart = State->DeviceLength;
        return TarnDiskComplete(Irp, STATUS_SUCCESS, sizeof(GET_LENGTH_INFORMATION));
    }

    case IOCTL_DISK_SET_PARTITION_INFO:
        // Write protection is tested first, so a read-only device gives that status even for empty
        // input. The data sent is not stored, and the partition queries go on reporting type 0.
        if (State->ReadOnly) return TarnDiskComplete(Irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
        if (InLength == 0) return TarnDiskComplete(Irp, STATUS_INVALID_PARAMETER, 0);
        return TarnDiskComplete(Irp, STATUS_SUCCESS, 0);

    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_CDROM_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY2:
    case IOCTL_DISK_MEDIA_REMOVAL:
    case IOCTL_STORAGE_MEDIA_REMOVAL:
    case FT_BALANCED_READ_MODE:
        // The test above the switch has already established that an image is attached, which is
        // all a check-verify asks.
        return TarnDiskComplete(Irp, STATUS_SUCCESS, 0);

    case IOCTL_TARN_DISK_QUERY_FILE:
        return TarnDiskAnswerQuery(State, Irp, OutLength);

    case IOCTL_TARN_DISK_OPEN_FILE:
        return TarnDiskAcceptAttach(State, Irp, InLength);

    case IOCTL_TARN_DISK_CLOSE_FILE:
        // Queued behind the transfers that arrived earlier, so those are served while the image is
        // still attached.
        return TarnDiskQueue(State, Irp);

    default:
        DbgPrint("\nTarnDisk: Unknown IoControlCode %#x\n", Code);
        return TarnDiskComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}
