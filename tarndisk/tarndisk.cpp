// TarnDisk start-up, devices and unload: DriverEntry reads the device count,
// makes the temporary device directory and one device, link and worker per
// number; the unload takes every device down again, newest first.
#include "shared_image.h"
#include "tarndisk.h"

// Builds the driver's set of devices at load and takes it apart at unload. Each device carries its
// state in its device extension and has a worker thread of its own, which serves the requests
// queued there. Creation and removal therefore hinge on the thread: queue, locks and signal must
// be ready before it starts, and it must have ended before the extension goes. Stopping it means
// setting the stop flag first and signalling the request event second.
#define TARN_DISK_SOURCE_FILE "tarndisk"

namespace {

// The directory "\Device\TarnDisk", open from start-up to unload.
HANDLE DeviceDirectory;

// Formats "<format with %u>" for Number into Buffer and makes Name describe it.
void TarnDiskFormatName(PUNICODE_STRING Name, WCHAR* Buffer, size_t Capacity, const WCHAR* Format,
                        ULONG Number)
{
    swprintf(Buffer, Format, Number);
    Buffer[Capacity - 1] = 0;
    // Name only points into Buffer, so the caller's array must live as long as the name is used.
    RtlInitUnicodeString(Name, Buffer);
}

constexpr size_t NameCapacity = 64;

}  // namespace

// A registry failure is not fatal, since the default device count stands in; a failed allocation
// or directory creation ends the load.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    TARN_DISK_ASSERT(DriverObject != NULL);
    DbgPrint("\nKRV TarnDisk %s %s %s", "DriverEntry", __DATE__, __TIME__);

    // The parameters key: the service key followed by "\Parameters".
    UNICODE_STRING ParametersPath;
    ParametersPath.Length = 0;
    // The suffix is 11 characters, 22 bytes, and the terminating zero takes 2 more: a service key
    // of 100 bytes gets a buffer of 124. The registry query below needs that zero, as it takes a
    // plain string.
    ParametersPath.MaximumLength = (USHORT)(RegistryPath->Length + 24);
    ParametersPath.Buffer =
        static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, ParametersPath.MaximumLength, TARN_DISK_POOL_TAG));
    if (ParametersPath.Buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyUnicodeString(&ParametersPath, RegistryPath);
    NTSTATUS Status = RtlAppendUnicodeToString(&ParametersPath, TARN_DISK_PARAMETERS_SUFFIX_W);

    // Must come before the first device, whose worker may use the image list and its lock.
    TarnDiskSharedImagesInit();
    ULONG NumberOfDevices = 0;
    if (NT_SUCCESS(Status)) {
        RTL_QUERY_REGISTRY_TABLE Query[2];
        // The second entry stays all zero, which ends the query table.
        RtlZeroMemory(Query, sizeof(Query));
        // The value goes straight to NumberOfDevices without a callback, and a missing value fails
        // the query, which leads to the default count below.
        Query[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
        Query[0].Name = const_cast<PWSTR>(TARN_DISK_DEVICE_COUNT_VALUE_W);
        Query[0].EntryContext = &NumberOfDevices;
        Status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ParametersPath.Buffer, Query, NULL, NULL);
    }
    ExFreePoolWithTag(ParametersPath.Buffer, TARN_DISK_POOL_TAG);
    if (!NT_SUCCESS(Status)) {
        DbgPrint("TarnDisk: Query registry failed, using default values.\n");
        NumberOfDevices = TARN_DISK_DEFAULT_DEVICE_COUNT;
    }

    UNICODE_STRING DirectoryName;
    RtlInitUnicodeString(&DirectoryName, TARN_DISK_DIRECTORY_NAME_W);
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &DirectoryName, OBJ_PERMANENT, NULL, NULL);
    Status = ZwCreateDirectoryObject(&DeviceDirectory, DIRECTORY_ALL_ACCESS, &Attributes);
    if (!NT_SUCCESS(Status)) return Status;
    (void)ZwMakeTemporaryObject(DeviceDirectory);

    ULONG Created = 0;
    for (ULONG Number = 0; Number < NumberOfDevices; ++Number) {
        Status = TarnDiskMakeDevice(DriverObject, Number, FILE_DEVICE_DISK);
        // A number that fails is skipped: with a count of 4 and number 2 failing, devices 0, 1 and
        // 3 stay and Created is 3.
        if (NT_SUCCESS(Status)) ++Created;
    }
    if (Created == 0) {
        // The system calls no unload routine after a failed DriverEntry, so the handle is closed
        // here.
        ZwClose(DeviceDirectory);
        DeviceDirectory = NULL;
        return Status;
    }

    DriverObject->MajorFunction[IRP_MJ_CREATE] = TarnDiskDispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = TarnDiskDispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = TarnDiskDispatchReadWrite;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = TarnDiskDispatchReadWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = TarnDiskDispatchControl;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = TarnDiskDispatchFlush;
    DriverObject->DriverUnload = TarnDiskDriverUnload;
    return STATUS_SUCCESS;
}

// Each failure undoes the earlier steps in reverse, so a number that fails leaves no device, link
// or thread behind.
NTSTATUS TarnDiskMakeDevice(PDRIVER_OBJECT DriverObject, ULONG Number, DEVICE_TYPE DeviceType)
{
    TARN_DISK_ASSERT(DriverObject != NULL);

    WCHAR DeviceBuffer[NameCapacity];
    UNICODE_STRING DeviceName;
    TarnDiskFormatName(&DeviceName, DeviceBuffer, NameCapacity, TARN_DISK_DEVICE_NAME_FORMAT_W, Number);
    PDEVICE_OBJECT DeviceObject = NULL;
    NTSTATUS Status = IoCreateDevice(DriverObject, sizeof(TARN_DISK_DEVICE_STATE), &DeviceName, DeviceType, 0,
                                     FALSE, &DeviceObject);
    if (!NT_SUCCESS(Status)) return Status;

    WCHAR LinkBuffer[NameCapacity];
    UNICODE_STRING LinkName;
    TarnDiskFormatName(&LinkName, LinkBuffer, NameCapacity, TARN_DISK_LINK_NAME_FORMAT_W, Number);
    Status = IoCreateSymbolicLink(&LinkName, &DeviceName);
    if (!NT_SUCCESS(Status)) {
        IoDeleteDevice(DeviceObject);
        return Status;
    }

    // Read and write buffers then arrive as an MDL, which TarnDiskServeTransfer maps; without it
    // MdlAddress would be null and transfers would fail.
    DeviceObject->Flags |= DO_DIRECT_IO;
    PTARN_DISK_DEVICE_STATE State = TarnDiskState(DeviceObject);
    RtlZeroMemory(State, sizeof(*State));
    State->MediaOpen = FALSE;
    State->DeviceNumber = Number;
    InitializeListHead(&State->RequestQueue);
    KeInitializeSpinLock(&State->QueueLock);
    KeInitializeSpinLock(&State->NameLock);
    KeInitializeEvent(&State->RequestSignal, SynchronizationEvent, FALSE);
    State->StopWorker = FALSE;

    HANDLE ThreadHandle = NULL;
    Status = PsCreateSystemThread(&ThreadHandle, 0, NULL, NULL, NULL, TarnDiskWorker, DeviceObject);
    if (!NT_SUCCESS(Status)) {
        IoDeleteSymbolicLink(&LinkName);
        IoDeleteDevice(DeviceObject);
        return Status;
    }
    // The reference keeps the thread object valid after its handle is closed, so that
    // TarnDiskRemoveDevice can wait on it.
    Status = ObReferenceObjectByHandle(ThreadHandle, THREAD_ALL_ACCESS, NULL, KernelMode, &State->WorkerThread,
                                       NULL);
    if (!NT_SUCCESS(Status)) {
        // The worker already runs on this device's extension, so it must end before the device is
        // deleted.
        TarnDiskSetStopWorker(State);
        KeSetEvent(&State->RequestSignal, IO_NO_INCREMENT, FALSE);
        ZwWaitForSingleObject(ThreadHandle, FALSE, NULL);
        ZwClose(ThreadHandle);
        IoDeleteSymbolicLink(&LinkName);
        IoDeleteDevice(DeviceObject);
        return Status;
    }
    ZwClose(ThreadHandle);
    return STATUS_SUCCESS;
}

// Returns the next device in the driver's list, or null after the last, because the caller cannot
// read it from a deleted device.
PDEVICE_OBJECT TarnDiskRemoveDevice(PDEVICE_OBJECT DeviceObject)
{
    TARN_DISK_ASSERT(DeviceObject != NULL);
    PTARN_DISK_DEVICE_STATE State = TarnDiskState(DeviceObject);

    // The worker drains its queue, detaches a still attached image and ends.
    TarnDiskSetStopWorker(State);
    // Signalled only after the stop is set: the event wakes the worker once and resets, so a
    // worker that missed the flag would sleep again and the wait below would never end.
    KeSetEvent(&State->RequestSignal, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(State->WorkerThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(State->WorkerThread);
    State->WorkerThread = NULL;

    // Freed only now, because the worker replaces this pointer whenever it serves an attach.
    if (State->ClientSecurity != NULL) {
        SeDeleteClientSecurity(State->ClientSecurity);
        ExFreePoolWithTag(State->ClientSecurity, TARN_DISK_POOL_TAG);
        State->ClientSecurity = NULL;
    }

    // Link and number are read before IoDeleteDevice, which may free the object and its extension.
    PDEVICE_OBJECT Next = DeviceObject->NextDevice;
    WCHAR LinkBuffer[NameCapacity];
    UNICODE_STRING LinkName;
    TarnDiskFormatName(&LinkName, LinkBuffer, NameCapacity, TARN_DISK_LINK_NAME_FORMAT_W, State->DeviceNumber);
    IoDeleteSymbolicLink(&LinkName);
    IoDeleteDevice(DeviceObject);
    return Next;
}

// IoCreateDevice puts new devices at the head of the list, hence newest first. The directory is
// closed once its devices are gone.
VOID NTAPI TarnDiskDriverUnload(PDRIVER_OBJECT DriverObject)
{
    TARN_DISK_ASSERT(DriverObject != NULL);
    DbgPrint("\nKRV TarnDisk: Unload");
    PDEVICE_OBJECT DeviceObject = DriverObject->DeviceObject;
    while (DeviceObject != NULL) DeviceObject = TarnDiskRemoveDevice(DeviceObject);
    if (DeviceDirectory != NULL) {
        ZwClose(DeviceDirectory);
        DeviceDirectory = NULL;
    }
    DbgPrint("\nKRV TarnDisk: Unload OK");
}

// Succeeds with or without an image, so that a client can open an empty device and send it the
// attach request.
NTSTATUS NTAPI TarnDiskDispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    TARN_DISK_ASSERT(DeviceObject != NULL);
    TARN_DISK_ASSERT(Irp != NULL);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = FILE_OPENED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
