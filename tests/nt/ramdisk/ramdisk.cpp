// A test-only RAM-disk driver image: devices "\Device\TarnRamDisk%u" with a
// pool-backed disk each, served by one worker thread per device through a
// queue under a spin lock and an auto-reset event, as a real disk driver
// would. Registry parameters under the service key's "Parameters":
//   DiskSize (bytes, default 1 MiB), Devices (default 1),
//   FailEntry (a status DriverEntry returns after creating its devices),
//   LeakBlocks (pool blocks with tag "Leak" it never frees),
//   NoUnload (registers no unload routine: a driver that cannot be stopped).
#include <cstring>

#include "ntddk.h"
#include "ramdisk.h"

namespace {

// Checks requests in the caller's thread, where the dispatch routines either finish them through
// Complete or pass them to Queue. Worker takes queued requests off the list and gives them to
// Serve, which does the copying or the file open and completes them. Both sides share the RamDisk
// in the device extension. MakeDevice has to set up the list, lock and events before it starts the
// thread, and RemoveDevice has to wait for the thread to end before it frees what the thread uses.
// DriverEntry installs the dispatch routines once the devices exist.
constexpr ULONG Tag(char a, char b, char c, char d) {
  return ULONG(UCHAR(a)) | ULONG(UCHAR(b)) << 8 | ULONG(UCHAR(c)) << 16 | ULONG(UCHAR(d)) << 24;
}
// The first letter goes into the lowest byte, so on a little-endian machine the tag reads "Rdsk"
// in memory. Blocks allocated with it are freed with the same tag.
constexpr ULONG kTag = Tag('R', 'd', 's', 'k');

// Lives in the device extension and goes away with IoDeleteDevice. The disk data and the security
// context are pool blocks of their own, which RemoveDevice frees before that.
struct RamDisk {
  UCHAR* data;
  ULONG size;
  ULONG number;
  LIST_ENTRY queue;
  KSPIN_LOCK lock;
  KEVENT signal;
  // Parks the worker during a hold. It stays set until the worker clears it, so a release that
  // comes before its hold is remembered, though two such releases count as one.
  KEVENT gate;
  // A referenced thread object, not a handle: it can be waited on, and the reference must be
  // dropped after the wait.
  PKTHREAD worker;
  // Written with release and read with acquire ordering, because the lock does not cover it.
  BOOLEAN stop;
  SECURITY_CLIENT_CONTEXT* security;
};

// Fills in the status block first, since the request must not be touched after IoCompleteRequest.
// Returning the status lets a dispatch routine complete and return in one statement, so that both
// values agree.
NTSTATUS Complete(PIRP irp, NTSTATUS st, ULONG_PTR info) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, NT_SUCCESS(st) ? IO_DISK_INCREMENT : IO_NO_INCREMENT);
  return st;
}

NTSTATUS Queue(RamDisk* rd, PIRP irp) {
  // Must come before the insertion: once the request is on the list, the worker may complete it at
  // any moment, even before this routine returns STATUS_PENDING.
  IoMarkIrpPending(irp);
  ExInterlockedInsertTailList(&rd->queue, &irp->Tail.Overlay.ListEntry, &rd->lock);
  KeSetEvent(&rd->signal, IO_NO_INCREMENT, FALSE);
  return STATUS_PENDING;
}

NTSTATUS OpenAsClient(RamDisk* rd, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  ANSI_STRING name;
  name.Buffer = static_cast<PCHAR>(irp->AssociatedIrp.SystemBuffer);
  // The name is counted, not terminated: its length in bytes is the input length of the request.
  name.Length = name.MaximumLength = static_cast<USHORT>(s->Parameters.DeviceIoControl.InputBufferLength);
  UNICODE_STRING wide{};
  // TRUE makes the call allocate the wide buffer, which is why it is freed below, after the last
  // use of the name in DbgPrint.
  NTSTATUS st = RtlAnsiStringToUnicodeString(&wide, &name, TRUE);
  if (!NT_SUCCESS(st)) return st;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &wide, OBJ_CASE_INSENSITIVE, NULL, NULL);
  HANDLE h = nullptr;
  IO_STATUS_BLOCK io{};
  // Affects only the current thread, the worker. The revert follows right after the open, so that
  // later requests are not served under this client's identity.
  SeImpersonateClient(rd->security, NULL);
  st = ZwCreateFile(&h, GENERIC_READ, &oa, &io, NULL, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                    FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
  PsRevertToSelf();
  if (NT_SUCCESS(st)) ZwClose(h);
  DbgPrint("\nRAMDISK open %wZ: %X\n", &wide, st);
  RtlFreeUnicodeString(&wide);
  return st;
}

// Runs on the worker thread. Each path completes the request exactly once, because the dispatch
// routine has already returned STATUS_PENDING for it.
void Serve(RamDisk* rd, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  switch (s->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
      // The caller's buffer comes as an MDL because MakeDevice sets DO_DIRECT_IO. The worker needs
      // a system address for it, as it does not run in the caller's address space. The mapping can
      // fail, and then the request still has to be completed.
      void* buf = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
      if (!buf) {
        Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
      }
      // No range check is needed here: DispatchReadWrite queues a request only if offset plus
      // length stays within the disk.
      LONGLONG off = s->Parameters.Read.ByteOffset.QuadPart;
      ULONG len = s->Parameters.Read.Length;
      if (s->MajorFunction == IRP_MJ_READ) memcpy(buf, rd->data + off, len);
      else memcpy(rd->data + off, buf, len);
      Complete(irp, STATUS_SUCCESS, len);
      return;
    }
    case IRP_MJ_DEVICE_CONTROL:
      if (s->Parameters.DeviceIoControl.IoControlCode == IOCTL_RAMDISK_HOLD) {
        DbgPrint("\nRAMDISK holding a request\n");
        // While the worker waits here it serves nothing else on this device, so requests queued
        // later stay pending until the release.
        KeWaitForSingleObject(&rd->gate, Executive, KernelMode, FALSE, NULL);
        KeClearEvent(&rd->gate);
        Complete(irp, STATUS_SUCCESS, 0);
      } else {
        // DispatchControl queues just two codes, the hold and the file open, so what is not a hold
        // must be an open.
        Complete(irp, OpenAsClient(rd, irp), 0);
      }
      return;
    default:
      Complete(irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
  }
}

// Enables the privilege in the token of the process the worker runs in, so that it can impersonate
// clients. If the token cannot be opened, the worker carries on without it.
void EnableImpersonation() {
  HANDLE token;
  if (!NT_SUCCESS(ZwOpenProcessToken(NtCurrentProcess(), TOKEN_ALL_ACCESS_P, &token))) return;
  TOKEN_PRIVILEGES tp;
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Luid.LowPart = SE_IMPERSONATE_PRIVILEGE;
  tp.Privileges[0].Luid.HighPart = 0;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  NtAdjustPrivilegesToken(token, FALSE, &tp, sizeof tp, NULL, NULL);
  ZwClose(token);
}

// Ends the thread from below the loop, as drivers do, to show that the end
// unwinds through the driver's frames.
[[noreturn]] void EndWorker() {
  PsTerminateSystemThread(STATUS_SUCCESS);
  __builtin_unreachable();
}

void Worker(PVOID context) {
  auto* dev = static_cast<PDEVICE_OBJECT>(context);
  auto* rd = static_cast<RamDisk*>(dev->DeviceExtension);
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  EnableImpersonation();
  for (;;) {
    KeWaitForSingleObject(&rd->signal, Executive, KernelMode, FALSE, NULL);
    // Empties the list on each wake-up: the event is auto-reset, so several insertions may leave
    // just one signal. With three requests queued before the worker wakes, one wait has to serve
    // all three.
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&rd->queue, &rd->lock))
      Serve(rd, CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry));
    // Tested after the list is drained, so requests queued before the stop are still served.
    if (__atomic_load_n(&rd->stop, __ATOMIC_ACQUIRE)) EndWorker();
  }
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, FILE_OPENED); }

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT dev, PIRP irp) {
  auto* rd = static_cast<RamDisk*>(dev->DeviceExtension);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  // Also right for writes, because the Read and Write parameters have the same layout.
  LONGLONG off = s->Parameters.Read.ByteOffset.QuadPart;
  ULONG len = s->Parameters.Read.Length;
  // The order matters: once the offset is known to lie in 0..size, the subtraction cannot go
  // negative, and no sum is formed that could overflow. On a 1048576-byte disk, offset 1044480
  // with length 4096 passes, while offset 1048576 with length 4096 fails because 4096 > 0.
  if (off < 0 || off > rd->size || len > rd->size - off) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  // An empty transfer has no MDL for Serve to map, so it ends here.
  if (len == 0) return Complete(irp, STATUS_SUCCESS, 0);
  return Queue(rd, irp);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT dev, PIRP irp) {
  auto* rd = static_cast<RamDisk*>(dev->DeviceExtension);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_DISK_GET_LENGTH_INFO:
      if (s->Parameters.DeviceIoControl.OutputBufferLength < sizeof(GET_LENGTH_INFORMATION))
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      static_cast<GET_LENGTH_INFORMATION*>(irp->AssociatedIrp.SystemBuffer)->Length.QuadPart = rd->size;
      // The count tells the I/O manager how many bytes of the system buffer to copy back to the
      // caller.
      return Complete(irp, STATUS_SUCCESS, sizeof(GET_LENGTH_INFORMATION));
    case IOCTL_RAMDISK_RELEASE:
      KeSetEvent(&rd->gate, IO_NO_INCREMENT, FALSE);
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_RAMDISK_HOLD:
      return Queue(rd, irp);
    case IOCTL_RAMDISK_OPEN_FILE: {
      if (s->Parameters.DeviceIoControl.InputBufferLength == 0) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      if (!rd->security) {
        rd->security = static_cast<SECURITY_CLIENT_CONTEXT*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(SECURITY_CLIENT_CONTEXT), kTag));
        if (!rd->security) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      } else {
        SeDeleteClientSecurity(rd->security);
      }
      SECURITY_QUALITY_OF_SERVICE qos{sizeof qos, SecurityImpersonation, SECURITY_STATIC_TRACKING, FALSE};
      // Has to happen in the dispatch routine, where the current thread is the sender's. On the
      // worker, the same call would capture the worker's own identity.
      NTSTATUS st = SeCreateClientSecurity(PsGetCurrentThread(), &qos, FALSE, rd->security);
      if (!NT_SUCCESS(st)) return Complete(irp, st, 0);
      return Queue(rd, irp);
    }
    case IOCTL_RAMDISK_MISUSE: {
      if (s->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG))
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      const ULONG kind = *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
      if (kind == RAMDISK_MISUSE_NO_COMPLETION) return STATUS_DEVICE_BUSY;
      if (kind == RAMDISK_MISUSE_COMPLETE_TWICE) {
        Complete(irp, STATUS_SUCCESS, 0);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
      }
      if (kind == RAMDISK_MISUSE_FOREIGN_IRP) {
        IRP own{};
        IoCompleteRequest(&own, IO_NO_INCREMENT);
        return Complete(irp, STATUS_SUCCESS, 0);
      }
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    default:
      DbgPrint("\nRAMDISK: unknown control code %#x\n", s->Parameters.DeviceIoControl.IoControlCode);
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

ULONG ReadParameter(PUNICODE_STRING registryPath, PWSTR name, ULONG fallback) {
  UNICODE_STRING path;
  // Room in bytes for the suffix: "\Parameters" has 11 characters, so 22 bytes, and the terminator
  // takes 2 more. The terminator is needed because the query below takes a plain string pointer.
  path.MaximumLength = static_cast<USHORT>(registryPath->Length + 24);
  path.Length = 0;
  path.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, path.MaximumLength, kTag));
  if (!path.Buffer) return fallback;
  RtlCopyUnicodeString(&path, registryPath);
  RtlAppendUnicodeToString(&path, u"\\Parameters");
  ULONG value = fallback;
  RTL_QUERY_REGISTRY_TABLE table[2];
  // The zeroed second entry ends the table.
  memset(table, 0, sizeof table);
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
  table[0].Name = name;
  table[0].EntryContext = &value;
  // REQUIRED turns a missing value into an error, so the caller gets its fallback.
  if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.Buffer, table, NULL, NULL))) value = fallback;
  ExFreePoolWithTag(path.Buffer, kTag);
  return value;
}

void RemoveDevice(PDEVICE_OBJECT dev) {
  auto* rd = static_cast<RamDisk*>(dev->DeviceExtension);
  // Set before the signal, so that the worker woken by it sees the flag.
  __atomic_store_n(&rd->stop, TRUE, __ATOMIC_RELEASE);
  KeSetEvent(&rd->signal, IO_NO_INCREMENT, FALSE);
  // The worker uses the data, the list and the security context, so none of them may go before it
  // has ended.
  KeWaitForSingleObject(rd->worker, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(rd->worker);
  if (rd->security) {
    SeDeleteClientSecurity(rd->security);
    ExFreePoolWithTag(rd->security, kTag);
  }
  ExFreePoolWithTag(rd->data, kTag);
  WCHAR linkBuf[64];
  swprintf(linkBuf, u"\\DosDevices\\TarnRamDisk%u", rd->number);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, linkBuf);
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(dev);
}

// IoDeleteDevice takes the device off the driver's list, so the head moves on until the list is
// empty.
void Unload(PDRIVER_OBJECT driver) {
  DbgPrint("\nRAMDISK unload\n");
  while (driver->DeviceObject) RemoveDevice(driver->DeviceObject);
  DbgPrint("\nRAMDISK unload OK\n");
}

NTSTATUS MakeDevice(PDRIVER_OBJECT driver, ULONG n, ULONG size) {
  WCHAR nameBuf[64], linkBuf[64];
  swprintf(nameBuf, u"\\Device\\TarnRamDisk%u", n);
  swprintf(linkBuf, u"\\DosDevices\\TarnRamDisk%u", n);
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, nameBuf);
  RtlInitUnicodeString(&link, linkBuf);
  PDEVICE_OBJECT dev;
  NTSTATUS st = IoCreateDevice(driver, sizeof(RamDisk), &name, FILE_DEVICE_DISK, 0, FALSE, &dev);
  if (!NT_SUCCESS(st)) return st;
  auto* rd = static_cast<RamDisk*>(dev->DeviceExtension);
  rd->data = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
  if (!rd->data) {
    IoDeleteDevice(dev);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Pool memory comes with old contents, and a new disk must read as zeros.
  memset(rd->data, 0, size);
  rd->size = size;
  rd->number = n;
  st = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(st)) {
    ExFreePoolWithTag(rd->data, kTag);
    IoDeleteDevice(dev);
    return st;
  }
  dev->Flags |= DO_DIRECT_IO;
  InitializeListHead(&rd->queue);
  KeInitializeSpinLock(&rd->lock);
  KeInitializeEvent(&rd->signal, SynchronizationEvent, FALSE);
  KeInitializeEvent(&rd->gate, NotificationEvent, FALSE);
  HANDLE thread;
  // Started last, as Worker may run at once and uses the list, the lock and both events.
  st = PsCreateSystemThread(&thread, 0, NULL, NULL, NULL, Worker, dev);
  if (NT_SUCCESS(st)) {
    // Trades the handle for a referenced pointer, which outlives ZwClose and which RemoveDevice
    // waits on.
    st = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, NULL, KernelMode, reinterpret_cast<PVOID*>(&rd->worker),
                                   NULL);
    ZwClose(thread);
  }
  if (!NT_SUCCESS(st)) {
    IoDeleteSymbolicLink(&link);
    ExFreePoolWithTag(rd->data, kTag);
    IoDeleteDevice(dev);
  }
  return st;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING registryPath) {
  DbgPrint("\nRAMDISK DriverEntry %wZ\n", registryPath);
  ULONG size = ReadParameter(registryPath, const_cast<PWSTR>(u"DiskSize"), 1 << 20);
  ULONG count = ReadParameter(registryPath, const_cast<PWSTR>(u"Devices"), 1);
  ULONG fail = ReadParameter(registryPath, const_cast<PWSTR>(u"FailEntry"), 0);
  ULONG leaks = ReadParameter(registryPath, const_cast<PWSTR>(u"LeakBlocks"), 0);
  ULONG noUnload = ReadParameter(registryPath, const_cast<PWSTR>(u"NoUnload"), 0);
  // The sizes differ by one byte: a count of 3 leaves blocks of 100, 101 and 102 bytes.
  for (ULONG i = 0; i < leaks; ++i) ExAllocatePoolWithTag(PagedPool, 100 + i, Tag('L', 'e', 'a', 'k'));
  for (ULONG n = 0; n < count; ++n) {
    NTSTATUS st = MakeDevice(driver, n, size);
    if (!NT_SUCCESS(st)) return st;
  }
  if (fail) {
    // Leaves its devices and workers to the kernel: what a failed load
    // must clean up.
    for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
      auto* rd = static_cast<RamDisk*>(d->DeviceExtension);
      __atomic_store_n(&rd->stop, TRUE, __ATOMIC_RELEASE);
      KeSetEvent(&rd->signal, IO_NO_INCREMENT, FALSE);
      // The worker runs code of this image, so it has to end before the failed load returns. The
      // device objects stay, which keeps NextDevice valid for the loop.
      KeWaitForSingleObject(rd->worker, Executive, KernelMode, FALSE, NULL);
      ObDereferenceObject(rd->worker);
      WCHAR linkBuf[64];
      swprintf(linkBuf, u"\\DosDevices\\TarnRamDisk%u", rd->number);
      UNICODE_STRING link;
      RtlInitUnicodeString(&link, linkBuf);
      IoDeleteSymbolicLink(&link);
    }
    return static_cast<NTSTATUS>(fail);
  }
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = noUnload ? NULL : Unload;
  return STATUS_SUCCESS;
}
