// The IRP path: how a request on a device handle reaches its driver.
//
//   NtReadFile / NtWriteFile / NtDeviceIoControlFile / open / close
//        │  (io_files.cpp: handle → file object, access and alignment checks,
//        │   volume FSCTLs answered here, host files served directly)
//        ▼
//   CallDriver(file, request)  ── the only way into a driver ──────────────┐
//        │ IrpBox { IRP, one IO_STACK_LOCATION, MDL, system buffer }        │
//        │   from the lookaside pool (irp_pool.cpp)                         │
//        │   METHOD_BUFFERED / DO_BUFFERED_IO: copy of the caller's data    │
//        │   DO_DIRECT_IO / METHOD_*_DIRECT:   MDL over the caller's buffer │
//        │   METHOD_NEITHER:                   the caller's pointers        │
//        ▼                                                                  │
//   driver->MajorFunction[major](device, irp)   (on the caller's thread)    │
//        │ returns a status ── STATUS_PENDING? ── wait on the box's state ◄─┤
//        │                                        IofCompleteRequest (any   │
//        ▼                                        thread) wakes it          │
//   IoStatus → caller's IO_STATUS_BLOCK; buffered output copied back ───────┘
//
// The box goes back to the pool only after completion. IofCompleteRequest
// knows an IRP of the pool by its address and completes a live one once:
// one compare-and-swap of the box's state word from kIrpLive to kIrpDone
// takes it and releases the sender in one step.
#include <cstdlib>
#include <cstring>

#include "kernel_devices.h"
#include "kernel_io.h"
#include "kernel_irp.h"
#include "kernel_log.h"
#include "kernel_names.h"
#include "kernel_process.h"
#include "kernel_threads.h"
#include "kernel_waits.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {
namespace {

// Gives the box back, with its system buffer, when CallDriver returns.
class BoxLease {
 public:
  explicit BoxLease(IrpBox* box) : box_(box) {}
  ~BoxLease() {
    if (!box_) return;
    free(box_->systemBuffer);
    ReleaseIrpBox(box_);
  }
  BoxLease(const BoxLease&) = delete;
  BoxLease& operator=(const BoxLease&) = delete;

 private:
  IrpBox* box_;
};

void DescribeBuffer(IrpBox& box, void* buffer, ULONG length) {
  uintptr_t va = reinterpret_cast<uintptr_t>(buffer);
  box.mdl.Size = sizeof(MDL);
  box.mdl.StartVa = reinterpret_cast<PVOID>(va & ~uintptr_t{0xFFF});
  box.mdl.ByteOffset = static_cast<ULONG>(va & 0xFFF);
  box.mdl.ByteCount = length;
  box.mdl.MdlFlags = MDL_PAGES_LOCKED;
  box.mdl.Process = reinterpret_cast<PEPROCESS>(&CurrentProcess().header);
  box.irp.MdlAddress = &box.mdl;
}

bool CopyBuffer(IrpBox& box, const void* in, size_t inLength, size_t size) {
  if (size == 0) return true;
  box.systemBuffer = malloc(size);
  if (!box.systemBuffer) return false;
  memset(box.systemBuffer, 0, size);
  if (in && inLength) memcpy(box.systemBuffer, in, inLength);
  box.irp.AssociatedIrp.SystemBuffer = box.systemBuffer;
  return true;
}

}  // namespace

NTSTATUS CallDriver(FileObj& file, const IoRequest& req, PIO_STATUS_BLOCK iosb) {
  DeviceNode& dev = *file.device;
  DriverImage* drv = dev.driver;
  bool closing = req.major == IRP_MJ_CLEANUP || req.major == IRP_MJ_CLOSE;
  if (dev.deleted && !closing) return STATUS_NO_SUCH_DEVICE;
  if (!EnterDriver(drv)) return closing ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;

  IrpBox* const box = AcquireIrpBox();
  if (!box) {
    LeaveDriver(drv);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  BoxLease lease(box);
  IRP& irp = box->irp;
  IO_STACK_LOCATION& s = box->stack;
  irp.Type = 6;
  irp.Size = sizeof(IRP);
  irp.StackCount = 1;
  irp.CurrentLocation = 1;
  irp.RequestorMode = CurrentProcess().system ? KernelMode : UserMode;
  irp.UserIosb = iosb;
  irp.Tail.Overlay.Thread = static_cast<PETHREAD>(CurrentThreadObj().Body());
  irp.Tail.Overlay.CurrentStackLocation = &s;
  irp.Tail.Overlay.OriginalFileObject = &file.fo;
  InitializeListHead(&irp.ThreadListEntry);
  InitializeListHead(&irp.Tail.Overlay.ListEntry);
  s.MajorFunction = req.major;
  s.DeviceObject = &dev.device;
  s.FileObject = &file.fo;

  enum class Out { None, Buffered, Direct } out = Out::None;
  switch (req.major) {
    case IRP_MJ_CREATE:
      box->security.DesiredAccess = file.access;
      box->security.FullCreateOptions = file.options;
      s.Parameters.Create.SecurityContext = &box->security;
      s.Parameters.Create.Options = (req.code << 24) | (file.options & 0x00FFFFFF);
      s.Parameters.Create.ShareAccess = static_cast<USHORT>(file.share);
      s.Parameters.Create.FileAttributes = static_cast<USHORT>(req.inLength);
      break;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
      s.Parameters.Read.Length = req.outLength;
      s.Parameters.Read.ByteOffset = req.offset;
      if (req.outLength == 0) break;
      if (dev.device.Flags & DO_DIRECT_IO) {
        DescribeBuffer(*box, req.out, req.outLength);
      } else if (dev.device.Flags & DO_BUFFERED_IO) {
        if (!CopyBuffer(*box, req.major == IRP_MJ_WRITE ? req.out : nullptr, req.outLength, req.outLength)) {
          LeaveDriver(drv);
          return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (req.major == IRP_MJ_READ) out = Out::Buffered;
      } else {
        irp.UserBuffer = req.out;
      }
      break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    case IRP_MJ_FILE_SYSTEM_CONTROL: {
      s.Parameters.DeviceIoControl.OutputBufferLength = req.outLength;
      s.Parameters.DeviceIoControl.InputBufferLength = req.inLength;
      s.Parameters.DeviceIoControl.IoControlCode = req.code;
      ULONG method = METHOD_FROM_CTL_CODE(req.code);
      bool ok = true;
      if (method == METHOD_BUFFERED) {
        ok = CopyBuffer(*box, req.in, req.inLength, req.inLength > req.outLength ? req.inLength : req.outLength);
        out = Out::Buffered;
      } else if (method == METHOD_NEITHER) {
        s.Parameters.DeviceIoControl.Type3InputBuffer = req.in;
        irp.UserBuffer = req.out;
      } else {
        ok = CopyBuffer(*box, req.in, req.inLength, req.inLength);
        if (req.outLength) DescribeBuffer(*box, req.out, req.outLength);
      }
      if (!ok) {
        LeaveDriver(drv);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      break;
    }
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION:
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
      s.Parameters.QueryFile.Length = req.outLength;
      if (req.major == IRP_MJ_QUERY_VOLUME_INFORMATION) s.Parameters.QueryVolume.FsInformationClass = req.fsClass;
      else s.Parameters.QueryFile.FileInformationClass = req.infoClass;
      if (!CopyBuffer(*box, req.major == IRP_MJ_SET_INFORMATION ? req.out : nullptr, req.outLength, req.outLength)) {
        LeaveDriver(drv);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      if (req.major != IRP_MJ_SET_INFORMATION) out = Out::Buffered;
      break;
    default:
      break;
  }

  PDRIVER_DISPATCH routine = drv->object.MajorFunction[req.major <= IRP_MJ_MAXIMUM_FUNCTION ? req.major : 0];
  if (!routine || req.major > IRP_MJ_MAXIMUM_FUNCTION) routine = DefaultDispatch;
  ThreadState& ts = CurrentThreadState();
  DriverImage* previousDriver = ts.driver;
  ts.driver = drv;
  NTSTATUS returned = routine(&dev.device, &irp);
  ts.driver = previousDriver;
  LeaveDriver(drv);

  std::atomic_ref<LONG> state(box->state);
  if (returned == STATUS_PENDING) {
    // The driver's worker usually completes a small request within
    // microseconds: spin a little before sleeping. A large transfer takes
    // longer than any spin, which would only take a CPU (or the other half
    // of a core) from the thread doing the copy. A piece of a paced read is
    // the exception: it is a copy of tens of microseconds from memory, the
    // worker is awake from the piece before, and a sleep per piece (a wake
    // of this thread each time) cost more than splitting the read gained.
    const bool large = !req.piece && (req.major == IRP_MJ_READ || req.major == IRP_MJ_WRITE) &&
                       req.outLength > kSpinTransferLimit;
    while (state.load(std::memory_order_acquire) != kIrpDone) {
      if (large) WaitWord(&box->state, kIrpLive, -1);
      else SpinThenWaitWord(&box->state, kIrpLive, -1);
    }
  } else {
    // The routine must complete what it does not pend; take its word. A
    // completion on another thread is one compare-and-swap and its last
    // touch of the box: when this one fails, that one is over.
    LONG live = kIrpLive;
    if (state.compare_exchange_strong(live, kIrpDone, std::memory_order_acq_rel)) {
      irp.IoStatus.Status = returned;
      LogPrintf("\nKERNEL: dispatch routine %u of %s returned %08X without completing the request\n", req.major,
                Utf16ToUtf8(drv->serviceName).c_str(), static_cast<unsigned>(returned));
    }
  }
  // What a completion routine would have been told; there are none, so the
  // completion itself writes nothing into the IRP.
  irp.PendingReturned = (s.Control & SL_PENDING_RETURNED) != 0;

  NTSTATUS st = irp.IoStatus.Status;
  ULONG_PTR info = irp.IoStatus.Information;
  if (out != Out::None && req.outLength) {
    if (info > req.outLength) info = req.outLength;  // never past the caller's buffer
    if (out == Out::Buffered && (NT_SUCCESS(st) || st == STATUS_BUFFER_OVERFLOW) && info && req.out)
      memcpy(req.out, box->systemBuffer, info);
  } else if ((req.major == IRP_MJ_READ || req.major == IRP_MJ_WRITE) && info > req.outLength) {
    info = req.outLength;
  }
  if (iosb) {
    iosb->Status = st;
    iosb->Information = info;
  }
  return st;
}

}  // namespace tarn::kernel

using namespace tarn::kernel;

extern "C" {

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  if (!Irp) return;
  IrpBox* box = IrpBoxOf(Irp);
  if (!box || box->magic != kIrpMagic) {
    LogPrintf("\nIofCompleteRequest: %p is not a request in progress\n", static_cast<void*>(Irp));
    return;
  }
  // One compare-and-swap takes the request and releases its sender, who
  // then reads the IRP and gives the box back; the wake below uses only the
  // word's address.
  std::atomic_ref<LONG> state(box->state);
  LONG live = kIrpLive;
  if (!state.compare_exchange_strong(live, kIrpDone, std::memory_order_acq_rel)) {
    if (live == kIrpIdle) LogPrintf("\nIofCompleteRequest: %p is not a request in progress\n", static_cast<void*>(Irp));
    else LogPrintf("\nIofCompleteRequest: request %p completed twice\n", static_cast<void*>(Irp));
    return;
  }
  WakeAll(&box->state);
}

// Hands the request, as it is, to another device's driver (a filter or
// forwarding driver skipping its own stack location).
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto dev = DeviceFromObject(DeviceObject);
  if (!dev || !Irp) return STATUS_INVALID_PARAMETER;
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
  s->DeviceObject = DeviceObject;
  DriverImage* drv = dev->driver;
  if (!EnterDriver(drv)) {
    Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NO_SUCH_DEVICE;
  }
  PDRIVER_DISPATCH routine = drv->object.MajorFunction[s->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION ? s->MajorFunction : 0];
  if (!routine) routine = DefaultDispatch;
  ThreadState& ts = CurrentThreadState();
  DriverImage* previous = ts.driver;
  ts.driver = drv;
  NTSTATUS st = routine(DeviceObject, Irp);
  ts.driver = previous;
  LeaveDriver(drv);
  return st;
}

}  // extern "C"
