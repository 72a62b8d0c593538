// TarnDisk device worker: serves a device's queue in arrival order on its
// own real-time thread: reads and writes against the image (raw file or
// container), attach under the sender's identity, detach.
#include "container_io.h"
#include "tarndisk.h"

#define TARN_DISK_SOURCE_FILE "tarndisk"

namespace {

// Where a request's byte offset lands in the image, refusing positions
// before the image or past what a signed 64-bit position holds.
bool TarnDiskImagePosition(const TARN_DISK_DEVICE_STATE* State, LONGLONG Offset, LONGLONG* Position)
{
    if (Offset < 0) return false;
    return !__builtin_add_overflow(Offset, State->ImageOffset, Position) && *Position >= 0;
}

PVOID TarnDiskSystemAddress(PIRP Irp)
{
    if (Irp->MdlAddress == NULL) return NULL;
    return MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
}

void TarnDiskServeAttach(PDEVICE_OBJECT DeviceObject, PTARN_DISK_DEVICE_STATE State, PIRP Irp)
{
    auto* Security = static_cast<PSECURITY_CLIENT_CONTEXT>(Irp->Tail.Overlay.DriverContext[0]);
    Irp->Tail.Overlay.DriverContext[0] = NULL;
    if (State->MediaOpen) {
        // An earlier attach queued on the same empty device got there first.
        DbgPrint("TarnDisk: IOCTL_TARN_DISK_OPEN_FILE: Media already opened\n");
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
    } else {
        SeImpersonateClient(Security, NULL);
        Irp->IoStatus.Status = TarnDiskOpenFile(DeviceObject, Irp);
        PsRevertToSelf();
    }
    // The device keeps the security of the last attach it served.
    if (State->ClientSecurity != NULL) {
        SeDeleteClientSecurity(State->ClientSecurity);
        ExFreePoolWithTag(State->ClientSecurity, TARN_DISK_POOL_TAG);
    }
    State->ClientSecurity = Security;
}

void TarnDiskServeRequest(PDEVICE_OBJECT DeviceObject, PTARN_DISK_DEVICE_STATE State, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        if (!State->MediaOpen) {
            Irp->IoStatus.Status = STATUS_NO_MEDIA_IN_DEVICE;
            Irp->IoStatus.Information = 0;
            return;
        }
        Irp->IoStatus.Status = Stack->MajorFunction == IRP_MJ_FLUSH_BUFFERS ? TarnDiskServeFlush(State, Irp)
                                                                            : TarnDiskServeTransfer(State, Irp);
        return;
    }
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TARN_DISK_OPEN_FILE:
        TarnDiskServeAttach(DeviceObject, State, Irp);
        break;
    case IOCTL_TARN_DISK_CLOSE_FILE:
        // Only queued on an attached device; a detach queued twice finds
        // the device empty the second time.
        if (!State->MediaOpen) {
            Irp->IoStatus.Status = STATUS_NO_MEDIA_IN_DEVICE;
            Irp->IoStatus.Information = 0;
            break;
        }
        Irp->IoStatus.Status = TarnDiskCloseFile(DeviceObject, Irp);
        break;
    default:
        Irp->IoStatus.Status = STATUS_DRIVER_INTERNAL_ERROR;
        Irp->IoStatus.Information = 0;
        break;
    }
}

}  // namespace

// The one entry through which a read or write reaches the image. The
// request's status block carries the outcome: the file system's for a raw
// image; for a container, success with every byte or a failure with none.
NTSTATUS TarnDiskServeTransfer(PTARN_DISK_DEVICE_STATE State, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    const bool IsWrite = Stack->MajorFunction == IRP_MJ_WRITE;
    const ULONG Length = Stack->Parameters.Read.Length;
    const LONGLONG Offset = Stack->Parameters.Read.ByteOffset.QuadPart;
    Irp->IoStatus.Information = 0;

    PVOID Buffer = TarnDiskSystemAddress(Irp);
    if (Buffer == NULL) return Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    // Reads are bounded like writes: the device shows DeviceLength bytes of
    // the image and nothing of what lies behind them (the next partition).
    LONGLONG End;
    if (Offset < 0 || __builtin_add_overflow(Offset, (LONGLONG)Length, &End) || End > State->DeviceLength) {
        return Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    }
    LONGLONG Position;
    if (!TarnDiskImagePosition(State, Offset, &Position)) return Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    // A read-only device may share the image's open with read-write ones,
    // so the file's own access no longer refuses its writes.
    if (IsWrite && State->ReadOnly) return Irp->IoStatus.Status = STATUS_MEDIA_WRITE_PROTECTED;

    if (State->Container != NULL) {
        // The container counts in 32-bit signed bytes and in whole sectors:
        // a position inside a sector would put the bytes at the sector's
        // start, and a part of a sector would leave it marked written. Both
        // are refused, as the file system refuses them for a raw image.
        if (Length > 0x7FFFFFFFu || Position % TARN_DISK_SECTOR_SIZE != 0 || Length % TARN_DISK_SECTOR_SIZE != 0) {
            return Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        }
        const ULONGLONG Sector = (ULONGLONG)(Position / TARN_DISK_SECTOR_SIZE);
        NTSTATUS Status = TarnDiskContainerTransfer(State->Container, IsWrite, Sector, Buffer, Length);
        Irp->IoStatus.Status = Status;
        Irp->IoStatus.Information = NT_SUCCESS(Status) ? Length : 0;
        return Status;
    }
    NTSTATUS Status = IsWrite ? TarnDiskWriteFileAt(State->FileHandle, Position, Buffer, Length, &Irp->IoStatus)
                              : TarnDiskReadFileAt(State->FileHandle, Position, Buffer, Length, &Irp->IoStatus);
    Irp->IoStatus.Status = Status;
    if (!NT_SUCCESS(Status)) Irp->IoStatus.Information = 0;
    return Status;
}

// Everything written before the flush reaches stable storage: for a
// container its dirty tables first, then the host file; for a raw image the
// host file. A read-only image has nothing to flush.
NTSTATUS TarnDiskServeFlush(PTARN_DISK_DEVICE_STATE State, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    NTSTATUS Status = STATUS_SUCCESS;
    if (State->Container != NULL) {
        Status = TarnDiskContainerFlush(State->Container);
    } else if (!State->ReadOnly) {
        Status = ZwFlushBuffersFile(State->FileHandle, &Irp->IoStatus);
        Irp->IoStatus.Information = 0;
    }
    return Irp->IoStatus.Status = Status;
}

VOID NTAPI TarnDiskWorker(PVOID Context)
{
    TARN_DISK_ASSERT(Context != NULL);
    auto DeviceObject = static_cast<PDEVICE_OBJECT>(Context);
    PTARN_DISK_DEVICE_STATE State = TarnDiskState(DeviceObject);

    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    (void)TarnDiskEnablePrivilege(SE_IMPERSONATE_PRIVILEGE, TRUE);

    for (;;) {
        KeWaitForSingleObject(&State->RequestSignal, Executive, KernelMode, FALSE, NULL);
        // The stop is read before the drain, not after it: a request queued
        // between an empty queue and a stop set just then would otherwise be
        // left in the queue of a worker that has ended, its sender waiting
        // for ever. Nothing is queued once the stop is set, so this drain
        // takes everything that came before it.
        const BOOLEAN Stop = TarnDiskStopWorker(State);
        PLIST_ENTRY Entry;
        while ((Entry = ExInterlockedRemoveHeadList(&State->RequestQueue, &State->QueueLock)) != NULL) {
            PIRP Irp = CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry);
            TarnDiskServeRequest(DeviceObject, State, Irp);
            IoCompleteRequest(Irp, NT_SUCCESS(Irp->IoStatus.Status) ? IO_DISK_INCREMENT : IO_NO_INCREMENT);
        }
        if (Stop) {
            // The driver is going: detach as the detach request does, so
            // the container's map, tables and header reach the file.
            if (State->MediaOpen) TarnDiskReleaseImage(State);
            TarnDiskSetMediaOpen(State, FALSE);
            PsTerminateSystemThread(STATUS_SUCCESS);
            return;
        }
    }
}
