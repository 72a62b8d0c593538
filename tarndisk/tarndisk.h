// TarnDisk: the virtual disk driver's shared declarations: the per-device
// state record, the routines of each source file, the pool tag and the
// checked-build assertions.
#ifndef TARNVALE_TARNDISK_TARNDISK_H
#define TARNVALE_TARNDISK_TARNDISK_H

#include <ntddk.h>
#include <string.h>

#include "tarnproto.h"

// The WDK's memory macros, where the kernel headers do not bring them.
#ifndef RtlZeroMemory
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#endif
#ifndef RtlCopyMemory
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#endif

// Pool tag "Ddk " as it reads in a pool dump (first character lowest).
#define TARN_DISK_POOL_TAG ((ULONG)'D' | ((ULONG)'d' << 8) | ((ULONG)'k' << 16) | ((ULONG)' ' << 24))

#define TARN_DISK_SECTOR_SIZE 512
// 255 tracks per cylinder, 63 sectors per track, 512 bytes per sector.
#define TARN_DISK_CYLINDER_BYTES (255LL * 63 * 512)

// Checked build (the x64 image): object arguments are asserted with the
// source file's short name and the line, as the kernel's RtlAssert shows them.
#if DBG
#define TARN_DISK_ASSERT(exp) \
    ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)TARN_DISK_SOURCE_FILE, __LINE__, NULL), FALSE) : TRUE)
#else
#define TARN_DISK_ASSERT(exp) ((void)0)
#endif

class KRVH_IMG_RW;
struct _TARN_DISK_SHARED_IMAGE;

// One per device, in its device extension. Everything is zero at creation
// except where TarnDiskMakeDevice sets it.
typedef struct _TARN_DISK_DEVICE_STATE {
    BOOLEAN MediaOpen;                       // an image is attached
    HANDLE FileHandle;                       // the image file while MediaOpen
    ANSI_STRING FileName;                    // the attach record's name, zero-terminated
    LONGLONG DeviceLength;                   // bytes the device presents
    LONGLONG ImageOffset;                    // where that disk begins in the image
    BOOLEAN ReadOnly;                        // attached read-only
    PSECURITY_CLIENT_CONTEXT ClientSecurity; // security of the last attach served
    LIST_ENTRY RequestQueue;                 // IRPs waiting for the worker
    KSPIN_LOCK QueueLock;                    // guards RequestQueue
    // A cache line between the queue and its signal: the worker spins on the
    // signal while a sender takes the lock and links its IRP, and sharing a
    // line would hand it back and forth at each of the sender's writes.
    UCHAR QueueApart[64];
    KEVENT RequestSignal;                    // auto-reset: wakes the worker
    PVOID WorkerThread;                      // referenced thread object
    BOOLEAN StopWorker;                      // tells the worker to end
    KRVH_IMG_RW* Container;                  // set while the image is a container
    // The one open image of the file that every device presenting a
    // partition of it shares (shared_image.h); FileHandle and Container
    // are its own. ImageLink: in its list of devices.
    struct _TARN_DISK_SHARED_IMAGE* Image;
    LIST_ENTRY ImageLink;
    ULONG DeviceNumber;                      // N
    // Guards FileName and the MediaOpen transitions against the query,
    // which copies the name in the caller's thread while the worker may be
    // detaching.
    KSPIN_LOCK NameLock;
} TARN_DISK_DEVICE_STATE, *PTARN_DISK_DEVICE_STATE;

inline PTARN_DISK_DEVICE_STATE TarnDiskState(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<PTARN_DISK_DEVICE_STATE>(DeviceObject->DeviceExtension);
}

// MediaOpen changes only on the worker; dispatch routines on other threads
// read it without the queue lock.
inline BOOLEAN TarnDiskMediaOpen(const TARN_DISK_DEVICE_STATE* State)
{
    return __atomic_load_n(&State->MediaOpen, __ATOMIC_ACQUIRE);
}
inline void TarnDiskSetMediaOpen(PTARN_DISK_DEVICE_STATE State, BOOLEAN Open)
{
    __atomic_store_n(&State->MediaOpen, Open, __ATOMIC_RELEASE);
}

// StopWorker is set by the unload while the worker may be serving.
inline BOOLEAN TarnDiskStopWorker(const TARN_DISK_DEVICE_STATE* State)
{
    return __atomic_load_n(&State->StopWorker, __ATOMIC_ACQUIRE);
}
inline void TarnDiskSetStopWorker(PTARN_DISK_DEVICE_STATE State)
{
    __atomic_store_n(&State->StopWorker, TRUE, __ATOMIC_RELEASE);
}

// tarndisk.cpp: start-up, devices and unload. DriverEntry is the image's
// one exported routine.
extern "C" __attribute__((visibility("default"))) NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                              PUNICODE_STRING RegistryPath);
NTSTATUS TarnDiskMakeDevice(PDRIVER_OBJECT DriverObject, ULONG Number, DEVICE_TYPE DeviceType);
PDEVICE_OBJECT TarnDiskRemoveDevice(PDEVICE_OBJECT DeviceObject);
VOID NTAPI TarnDiskDriverUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS NTAPI TarnDiskDispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// dispatch.cpp: what is answered at once and what is queued
NTSTATUS NTAPI TarnDiskDispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI TarnDiskDispatchControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI TarnDiskDispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// worker.cpp: the device worker thread and the one checked entry for transfers
VOID NTAPI TarnDiskWorker(PVOID Context);
[[nodiscard]] NTSTATUS TarnDiskServeTransfer(PTARN_DISK_DEVICE_STATE State, PIRP Irp);
[[nodiscard]] NTSTATUS TarnDiskServeFlush(PTARN_DISK_DEVICE_STATE State, PIRP Irp);

// attach.cpp: attaching and detaching an image (worker thread only)
[[nodiscard]] NTSTATUS TarnDiskOpenFile(PDEVICE_OBJECT DeviceObject, PIRP Irp);
[[nodiscard]] NTSTATUS TarnDiskCloseFile(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID TarnDiskReleaseImage(PTARN_DISK_DEVICE_STATE State);

// filehelp.cpp: privilege and file routines
[[nodiscard]] NTSTATUS TarnDiskEnablePrivilege(ULONG Privilege, BOOLEAN Enable);
[[nodiscard]] NTSTATUS TarnDiskOpenImageFile(PHANDLE FileHandle, PUNICODE_STRING Name, BOOLEAN ReadOnly,
                                             PIO_STATUS_BLOCK IoStatus);
[[nodiscard]] NTSTATUS TarnDiskReadFileAt(HANDLE FileHandle, LONGLONG Position, PVOID Buffer, ULONG Length,
                                          PIO_STATUS_BLOCK IoStatus);
[[nodiscard]] NTSTATUS TarnDiskWriteFileAt(HANDLE FileHandle, LONGLONG Position, PVOID Buffer, ULONG Length,
                                           PIO_STATUS_BLOCK IoStatus);

#endif  // TARNVALE_TARNDISK_TARNDISK_H
