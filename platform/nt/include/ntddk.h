// Everything a driver includes: the kernel's object types (driver, device,
// IRP, stack location, MDL, dispatcher objects) and the routines the kernel
// exports to driver images, under the Windows Driver Kit's names and
// signatures. Driver images resolve these C-linkage symbols from the
// executable that links tarn_nt (built with ENABLE_EXPORTS).
#pragma once

#include "ntdef.h"

#ifndef __cplusplus
#error "driver images and the kernel are built as C++"
#endif

// Wide literals of this platform: WCHAR is char16_t here, so a driver writes
// TARN_WIDE("...") where Windows code writes L"...".
#define TARN_WIDE(text) u##text

// ---- basic kernel types -----------------------------------------------------
typedef UCHAR KIRQL, *PKIRQL;
// A spin lock is one pointer-sized integer that a driver embeds by value, so changing its width
// shifts the fields after it in driver structures.
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
typedef LONG KPRIORITY;
// This signed byte carries the MODE values below. KernelMode is 0, so a zero-filled IRP reads as a
// kernel request in RequestorMode.
typedef CCHAR KPROCESSOR_MODE;
typedef PVOID PACCESS_TOKEN;
typedef PVOID PSECURITY_DESCRIPTOR;

// The levels are compared as ordered numbers. PAGED_CODE tests for a level greater than APC_LEVEL,
// so 0 and 1 pass, while DISPATCH_LEVEL, which is 2, trips it.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
// This is a count, one past HIGH_PRIORITY. Usable priorities run from 0 to 31, with the realtime
// range beginning at 16.
#define MAXIMUM_PRIORITY 32

typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef enum _KWAIT_REASON {
  Executive,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
  WrFreePage,
  WrPageIn,
  WrPoolAllocation,
  WrDelayExecution,
  WrSuspended,
  WrUserRequest,
  // The value is set by hand because the list above stops early: counting from Executive at 0,
  // WrUserRequest is 13, so 14 to 36 have no name here.
  MaximumWaitReason = 37
} KWAIT_REASON;

typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  // This has the same value as NonPagedPool, so a callee cannot tell which of the two names a
  // driver used.
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  DontUseThisType = 3,
  // The cache-aligned kinds are the base kinds plus 4: 0 becomes 4, 1 becomes 5 and 2 becomes 6.
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
  MaxPoolType = 7,
  // 512 is a single bit (0x200) clear of the low three bits that hold the older pool kinds.
  NonPagedPoolNx = 512,
  PoolTypeAnyValue = 0x7FFFFFFF  // the enumeration holds whatever a driver passes
} POOL_TYPE;

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY {
  LowPagePriority = 0,
  NormalPagePriority = 16,
  HighPagePriority = 32
} MM_PAGE_PRIORITY;

// These two flags sit in the top bits, clear of the page priorities, so a driver can OR them into
// the Priority argument of a mapping call. NormalPagePriority with MdlMappingNoExecute gives
// 0x40000010.
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

// ---- lists ------------------------------------------------------------------
typedef struct _LIST_ENTRY {
  // Lists are circular and the head is itself a LIST_ENTRY. The last entry's Flink and the first
  // entry's Blink point at the head, so a walk ends on reaching the head, not on a null pointer.
  struct _LIST_ENTRY *Flink;
  struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY *Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Steps back from an embedded field to the record that holds it: with the field at offset 0x40,
// address 0x1040 gives 0x1000. The address must really be that field of such a record. A list head
// passed by mistake yields a pointer to unrelated memory, with no error.
#define CONTAINING_RECORD(address, type, field) ((type *)((PCHAR)(address) - offsetof(type, field)))

// An empty list is a head that points at itself both ways. This must run before the other list
// routines use the head, because a zero-filled head does not compare as empty and its null links
// would be followed.
inline void InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead) { return ListHead->Flink == ListHead; }
// Joins the two neighbours and returns TRUE when the list is now empty. With one entry both
// neighbours are the head, so they compare equal. Removing A from head, A, B leaves B and the head
// as neighbours, giving FALSE. The entry keeps its old links, so removing it a second time would
// write through stale neighbours.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
  PLIST_ENTRY Flink = Entry->Flink;
  PLIST_ENTRY Blink = Entry->Blink;
  Blink->Flink = Flink;
  Flink->Blink = Blink;
  return Flink == Blink;
}
// An empty list does not give null here: Flink is then the head, which is unlinked from itself and
// returned. Callers test IsListEmpty first, or compare the result with the head before using
// CONTAINING_RECORD.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY Entry = ListHead->Flink;
  RemoveEntryList(Entry);
  return Entry;
}
// Returns the head itself on an empty list, as RemoveHeadList does. Paired with InsertTailList it
// gives last-in, first-out order, while RemoveHeadList gives first-in, first-out.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY Entry = ListHead->Blink;
  RemoveEntryList(Entry);
  return Entry;
}
inline void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  // The old tail is read before ListHead->Blink is overwritten. On an empty list it is the head
  // itself, so the store to Blink->Flink sets the head's Flink and no special case is needed.
  // Nothing here takes a lock, so callers sharing a list must hold their own.
  PLIST_ENTRY Blink = ListHead->Blink;
  Entry->Flink = ListHead;
  Entry->Blink = Blink;
  Blink->Flink = Entry;
  ListHead->Blink = Entry;
}
inline void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  // Mirror of InsertTailList: the old first entry is saved before the head is changed. On an empty
  // list Flink is the head, so the store to Flink->Blink updates the head's tail link.
  PLIST_ENTRY Flink = ListHead->Flink;
  Entry->Flink = Flink;
  Entry->Blink = ListHead;
  Flink->Blink = Entry;
  ListHead->Flink = Entry;
}

// ---- dispatcher objects -------------------------------------------------------
// Every object a thread can wait on starts with this header. SignalState is
// the word waiters sleep on.
typedef struct _DISPATCHER_HEADER {
  // Holds one of the object type values defined below. As the first byte of the header, it can be
  // read from a bare object pointer before the kind of object is known.
  UCHAR Type;
  UCHAR Absolute;
  UCHAR Size;
  UCHAR Inserted;
  LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

// DISPATCHER_HEADER.Type values.
#define EventNotificationObject 0
// In NT terms a synchronization event releases one waiter and resets itself, while a notification
// event stays signaled until it is cleared.
#define EventSynchronizationObject 1
#define MutantObject 2
#define ProcessObject 3
// The numbering skips 4, so these values are not a dense range to index a table with.
#define SemaphoreObject 5
#define ThreadObject 6

// The header is the whole event and lies at offset 0, so a pointer to a KEVENT is also a pointer
// to its DISPATCHER_HEADER. KeWaitForSingleObject can therefore take it as a plain PVOID.
typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// PKTHREAD and PETHREAD point to the same incomplete structure, so the result of
// PsGetCurrentThread goes to KeSetPriorityThread without a cast. Drivers can hold and pass these
// pointers but cannot reach fields through them.
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
typedef struct _KTHREAD *PETHREAD;
typedef struct _KPROCESS *PKPROCESS, *PRKPROCESS;
typedef struct _KPROCESS *PEPROCESS;
typedef struct _OBJECT_TYPE *POBJECT_TYPE;

typedef struct _OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

typedef VOID (*PKSTART_ROUTINE)(PVOID StartContext);

// ---- memory descriptor lists ----------------------------------------------------
// The kernel and its clients' buffers share one address space, so "mapping"
// an MDL gives back the described address itself.
typedef struct _MDL {
  struct _MDL *Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PEPROCESS Process;
  // MmGetSystemAddressForMdlSafe reads this field without a call when MdlFlags has the mapped or
  // the non-paged pool bit, so whoever sets either bit must also have filled in this address.
  PVOID MappedSystemVa;
  // The buffer's address is StartVa plus ByteOffset: 0x10000 with an offset of 0x234 describes a
  // buffer at 0x10234. StartVa alone is not the buffer unless the offset is 0.
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
} MDL, *PMDL;

// Two of these bits decide the path in MmGetSystemAddressForMdlSafe, whose mask is 0x0005. Flags
// of 0x0002 (locked, not mapped) give 0 and lead to a mapping call, while 0x0004 uses
// MappedSystemVa directly.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_IO_SPACE 0x0800

// The argument is expanded twice and dereferenced without a null check, so pass a plain, non-null
// pointer and no expression with side effects.
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)

// ---- drivers, devices, files, IRPs --------------------------------------------------
#define IRP_MJ_CREATE 0x00
// The major codes double as indexes into DRIVER_OBJECT.MajorFunction, so their values must stay
// dense and in step with that table.
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// This is the highest valid index, not a count. The dispatch table is declared with one more, 0x1b
// + 1 = 28 slots, and a loop filling it must include this value.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// Values for the PriorityBoost argument of IoCompleteRequest; IO_NO_INCREMENT leaves the waiting
// thread's priority unboosted.
#define IO_NO_INCREMENT 0
#define IO_DISK_INCREMENT 1
#define IO_CD_ROM_INCREMENT 1
#define IO_NETWORK_INCREMENT 2

// DEVICE_OBJECT.Flags.
#define DO_VERIFY_VOLUME 0x00000002
// With this flag, read and write data travels through AssociatedIrp.SystemBuffer; with
// DO_DIRECT_IO it is described by MdlAddress. Device control requests do not follow these flags:
// their transfer method is part of the control code.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// Under the Windows driver model, a driver that creates a device outside DriverEntry clears this
// flag itself once the device is ready for requests.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000

// IO_STACK_LOCATION.Control.
#define SL_PENDING_RETURNED 0x01

// Declared ahead so that the callback types below can name these structures before their
// definitions, which in turn contain pointers to those callbacks.
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;
struct _FILE_OBJECT;

typedef NTSTATUS (*PDRIVER_DISPATCH)(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef VOID (*PDRIVER_UNLOAD)(struct _DRIVER_OBJECT *DriverObject);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(struct _DRIVER_OBJECT *DriverObject, PUNICODE_STRING RegistryPath);
typedef VOID (*PDRIVER_STARTIO)(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
// These are function types, not pointers. A driver can write DRIVER_DISPATCH MyRead; as a
// prototype and have the compiler check the later definition against it. The body still needs its
// full parameter list.
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef VOID DRIVER_UNLOAD(struct _DRIVER_OBJECT *DriverObject);
typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT *DriverObject, PUNICODE_STRING RegistryPath);
typedef VOID KSTART_ROUTINE(PVOID StartContext);

typedef struct _DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  struct _DRIVER_OBJECT *DriverObject;
  struct _DEVICE_OBJECT *NextDevice;  // the driver's devices, newest first
  struct _DEVICE_OBJECT *AttachedDevice;
  struct _IRP *CurrentIrp;
  PVOID Timer;
  ULONG Flags;
  ULONG Characteristics;
  PVOID Vpb;
  // The driver's own per-device state, whose size is the DeviceExtensionSize given to
  // IoCreateDevice. Dispatch routines reach it from their DeviceObject argument, which keeps
  // several devices of one driver apart without globals.
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  // The number of IO_STACK_LOCATION entries an IRP sent to this device needs, one for each driver
  // in the stack.
  CCHAR StackSize;
  ULONG AlignmentRequirement;
  USHORT SectorSize;
  PVOID DeviceObjectExtension;  // the kernel's own record of the device
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_EXTENSION {
  struct _DRIVER_OBJECT *DriverObject;
  // Typed as a plain pointer, so a driver must cast its routine to store it and the compiler
  // cannot check the signature.
  PVOID AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // newest device first, linked by NextDevice
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;  // the kernel's own record of the loaded image
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_STARTIO DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  // One routine per major code: an IRP_MJ_DEVICE_CONTROL request uses slot 0x0e. DriverEntry fills
  // in the slots the driver supports.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID Vpb;
  PVOID FsContext;   // free for the driver that owns DeviceObject
  PVOID FsContext2;  // free for the driver that owns DeviceObject
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  UNICODE_STRING FileName;  // the rest of the name after the device
  // The position used by files opened for synchronous I/O (FO_SYNCHRONOUS_IO), where a read or
  // write may leave out its offset.
  LARGE_INTEGER CurrentByteOffset;
} FILE_OBJECT, *PFILE_OBJECT;

// FILE_OBJECT.Flags.
#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FO_VOLUME_OPEN 0x00400000
#define FO_RANDOM_ACCESS 0x00100000

typedef struct _IO_SECURITY_CONTEXT {
  PVOID SecurityQos;
  PVOID AccessState;
  ACCESS_MASK DesiredAccess;
  ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

typedef struct _IO_STACK_LOCATION {
  // Selects which member of Parameters holds meaningful data. The members share the same bytes, so
  // reading Create during a read request would take Length and Key for a pointer.
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  // Holds SL_ bits for this location. IoMarkIrpPending ORs its bit in, so bits already set
  // survive.
  UCHAR Control;
  union {
    struct {
      PIO_SECURITY_CONTEXT SecurityContext;
      // Split it with a shift and a mask: 0x03000020 holds disposition 3 (Options >> 24) and
      // create options 0x20 (Options & 0x00FFFFFF).
      ULONG Options;  // disposition in the high byte, create options below
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    // Laid out exactly like Read, so a handler that serves both major codes can take the length
    // and offset from either member.
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
      PFILE_OBJECT FileObject;
    } SetFile;
    struct {
      ULONG Length;
      FS_INFORMATION_CLASS FsInformationClass;
    } QueryVolume;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG FsControlCode;
      PVOID Type3InputBuffer;
    } FileSystemControl;
    // Same shape as FileSystemControl, with the control code in the same place. Both lengths are
    // in bytes and come from the caller, so a driver compares them with the structure it expects
    // before touching a buffer.
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      // The caller's input pointer for METHOD_NEITHER requests; the matching output pointer is
      // IRP.UserBuffer. Neither has been copied into a kernel buffer.
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    // An untyped view of the same parameters as four pointers, for requests that have no member of
    // their own.
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PVOID CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;  // the caller's buffer, for DO_DIRECT_IO devices
  ULONG Flags;
  // The three members overlap, so storing a MasterIrp or an IrpCount destroys the SystemBuffer
  // pointer.
  union {
    struct _IRP *MasterIrp;
    LONG IrpCount;
    // For METHOD_BUFFERED this one buffer carries the input in and the output back. A driver must
    // read what it needs from the input before writing the first byte of output.
    PVOID SystemBuffer;  // METHOD_BUFFERED and DO_BUFFERED_IO transfers
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  // The driver stores the final status and the byte count here before it calls IoCompleteRequest.
  // For buffered requests the Information value also tells how many bytes go back to the caller.
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  union {
    struct {
      PIO_APC_ROUTINE UserApcRoutine;
      PVOID UserApcContext;
    } AsynchronousParameters;
    LARGE_INTEGER AllocationSize;
  } Overlay;
  PVOID CancelRoutine;
  PVOID UserBuffer;  // METHOD_NEITHER output
  union {
    struct {
      PVOID DriverContext[4];
      PETHREAD Thread;
      PCHAR AuxiliaryBuffer;
      // A driver can queue an IRP with InsertTailList on this field, without allocating, and
      // recover it with CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry). One field means one
      // queue at a time.
      LIST_ENTRY ListEntry;  // free for the driver that currently owns the IRP
      struct _IO_STACK_LOCATION *CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
} IRP, *PIRP;

// Returns the stored pointer without checks. Fetch it, and copy what is needed from it, before
// completing the IRP, since the IRP is no longer the driver's afterwards.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }
// Call this before the IRP is queued or handed to another thread, and then return STATUS_PENDING.
// Once queued, another thread may complete the IRP, and this write would land in memory the driver
// no longer owns.
inline void IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }

// ---- security -----------------------------------------------------------------
typedef enum _SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation,
  // Widens the range of the enumeration. With just 0 to 3 listed, C++ would leave a conversion
  // from a larger number undefined; with this member, an out-of-range level from a driver can be
  // held and then rejected by ordinary comparison.
  SecurityImpersonationLevelAnyValue = 0x7FFFFFFF
} SECURITY_IMPERSONATION_LEVEL, *PSECURITY_IMPERSONATION_LEVEL;

typedef BOOLEAN SECURITY_CONTEXT_TRACKING_MODE, *PSECURITY_CONTEXT_TRACKING_MODE;
#define SECURITY_DYNAMIC_TRACKING (TRUE)
#define SECURITY_STATIC_TRACKING (FALSE)

typedef struct _SECURITY_QUALITY_OF_SERVICE {
  ULONG Length;
  SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
  SECURITY_CONTEXT_TRACKING_MODE ContextTrackingMode;
  BOOLEAN EffectiveOnly;
} SECURITY_QUALITY_OF_SERVICE, *PSECURITY_QUALITY_OF_SERVICE;

typedef struct _TOKEN_SOURCE {
  // Eight characters with no room reserved for a terminator, so a full-length name must be handled
  // by size and not as a C string.
  CHAR SourceName[8];
  LUID SourceIdentifier;
} TOKEN_SOURCE, *PTOKEN_SOURCE;

typedef struct _TOKEN_CONTROL {
  LUID TokenId;
  LUID AuthenticationId;
  LUID ModifiedId;
  TOKEN_SOURCE TokenSource;
} TOKEN_CONTROL, *PTOKEN_CONTROL;

// Life cycle: SeCreateClientSecurity fills it, SeImpersonateClient or SeImpersonateClientEx
// applies it to a thread, PsRevertToSelf ends the impersonation, and SeDeleteClientSecurity drops
// the token reference. Skipping the last step leaks that reference.
typedef struct _SECURITY_CLIENT_CONTEXT {
  SECURITY_QUALITY_OF_SERVICE SecurityQos;
  PACCESS_TOKEN ClientToken;  // referenced; released by SeDeleteClientSecurity
  BOOLEAN DirectlyAccessClientToken;
  BOOLEAN DirectAccessEffectiveOnly;
  BOOLEAN ServerIsRemote;
  TOKEN_CONTROL ClientTokenControl;
} SECURITY_CLIENT_CONTEXT, *PSECURITY_CLIENT_CONTEXT;

// ---- registry queries -----------------------------------------------------------
typedef NTSTATUS (*PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                                PVOID Context, PVOID EntryContext);

typedef struct _RTL_QUERY_REGISTRY_TABLE {
  // Tables are arrays ended by an entry whose QueryRoutine and Name are both null, so a driver
  // zero-fills the table and leaves one spare entry at the end.
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  // With RTL_QUERY_REGISTRY_DIRECT this is the address that receives the value, and no routine is
  // called. Its type must match what is stored in the registry; otherwise it is passed through to
  // QueryRoutine.
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
// The expected type goes in the top byte of DefaultType: REG_DWORD, which is 4, becomes 4 << 24 =
// 0x04000000. The low bits keep the type of the default value.
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
#define RTL_REGISTRY_MAXIMUM 6
// This and RTL_REGISTRY_OPTIONAL are high bits and not further base numbers. They are ORed into
// RelativeTo, so the optional bit with RTL_REGISTRY_SERVICES gives 0x80000001; mask them off
// before comparing with RTL_REGISTRY_MAXIMUM.
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

// ---- time -----------------------------------------------------------------------
typedef struct _TIME_FIELDS {
  CSHORT Year;
  CSHORT Month;
  CSHORT Day;
  CSHORT Hour;
  CSHORT Minute;
  CSHORT Second;
  CSHORT Milliseconds;
  CSHORT Weekday;  // 0 = Sunday
} TIME_FIELDS, *PTIME_FIELDS;

// ---- disk control ---------------------------------------------------------------
#define IOCTL_DISK_BASE FILE_DEVICE_DISK
// CTL_CODE packs the device type from bit 16, the access from bit 14, the function from bit 2 and
// the method in the low two bits. With device type 7, function 1 and read access, the partition
// query below becomes 0x00074004.
#define IOCTL_DISK_GET_DRIVE_GEOMETRY CTL_CODE(IOCTL_DISK_BASE, 0x0000, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_PARTITION_INFO CTL_CODE(IOCTL_DISK_BASE, 0x0001, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_SET_PARTITION_INFO \
  CTL_CODE(IOCTL_DISK_BASE, 0x0002, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_DISK_GET_DRIVE_LAYOUT CTL_CODE(IOCTL_DISK_BASE, 0x0003, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_VERIFY CTL_CODE(IOCTL_DISK_BASE, 0x0005, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_IS_WRITABLE CTL_CODE(IOCTL_DISK_BASE, 0x0009, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_PARTITION_INFO_EX CTL_CODE(IOCTL_DISK_BASE, 0x0012, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_LENGTH_INFO CTL_CODE(IOCTL_DISK_BASE, 0x0017, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX CTL_CODE(IOCTL_DISK_BASE, 0x0028, METHOD_BUFFERED, FILE_ANY_ACCESS)
// The disk, CD-ROM and storage forms of this request share function 0x0200 but differ in device
// type, so they are three distinct codes and a driver that accepts them all needs a case for each.
#define IOCTL_DISK_CHECK_VERIFY CTL_CODE(IOCTL_DISK_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_MEDIA_REMOVAL CTL_CODE(IOCTL_DISK_BASE, 0x0201, METHOD_BUFFERED, FILE_READ_ACCESS)

#define IOCTL_CDROM_BASE FILE_DEVICE_CD_ROM
#define IOCTL_CDROM_GET_DRIVE_GEOMETRY CTL_CODE(IOCTL_CDROM_BASE, 0x0013, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_CDROM_CHECK_VERIFY CTL_CODE(IOCTL_CDROM_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)

#define IOCTL_STORAGE_BASE FILE_DEVICE_MASS_STORAGE
#define IOCTL_STORAGE_CHECK_VERIFY CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
// Differs from IOCTL_STORAGE_CHECK_VERIFY in its access bits alone: 0x002D0800 against 0x002D4800.
// A handle opened without read access can therefore send this one.
#define IOCTL_STORAGE_CHECK_VERIFY2 CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_MEDIA_REMOVAL CTL_CODE(IOCTL_STORAGE_BASE, 0x0201, METHOD_BUFFERED, FILE_READ_ACCESS)

#define FTTYPE ((ULONG)'f')
// The transfer method sits in the code's low two bits, so METHOD_NEITHER (3) makes this
// 0x0066001B: 'f' is 0x66 and function 6 shifted left by 2 is 0x18.
#define FT_BALANCED_READ_MODE CTL_CODE(FTTYPE, 6, METHOD_NEITHER, FILE_ANY_ACCESS)

typedef enum _MEDIA_TYPE {
  Unknown = 0,
  F5_1Pt2_512 = 1,
  F3_1Pt44_512 = 2,
  F3_2Pt88_512 = 3,
  F3_20Pt8_512 = 4,
  F3_720_512 = 5,
  F5_360_512 = 6,
  F5_320_512 = 7,
  F5_320_1024 = 8,
  F5_180_512 = 9,
  F5_160_512 = 10,
  RemovableMedia = 11,
  FixedMedia = 12
} MEDIA_TYPE, *PMEDIA_TYPE;

// Capacity is the product of the four counts: 1024 cylinders, 255 tracks, 63 sectors and 512 bytes
// give 8,422,686,720 bytes. That exceeds 32 bits, so multiply starting from the 64-bit Cylinders
// value.
typedef struct _DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  MEDIA_TYPE MediaType;
  ULONG TracksPerCylinder;
  ULONG SectorsPerTrack;
  ULONG BytesPerSector;
} DISK_GEOMETRY, *PDISK_GEOMETRY;

typedef struct _PARTITION_INFORMATION {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  ULONG HiddenSectors;
  ULONG PartitionNumber;
  UCHAR PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  BOOLEAN RewritePartition;
} PARTITION_INFORMATION, *PPARTITION_INFORMATION;

typedef struct _SET_PARTITION_INFORMATION {
  UCHAR PartitionType;
} SET_PARTITION_INFORMATION, *PSET_PARTITION_INFORMATION;

typedef enum _PARTITION_STYLE { PARTITION_STYLE_MBR, PARTITION_STYLE_GPT, PARTITION_STYLE_RAW } PARTITION_STYLE;

// The first three members are integers in the machine's byte order, while Data4 is a plain byte
// sequence. Code that reads GUIDs from big-endian bytes must swap the first three and leave Data4
// alone.
typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID;

typedef struct _PARTITION_INFORMATION_MBR {
  UCHAR PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  ULONG HiddenSectors;
  GUID PartitionId;
} PARTITION_INFORMATION_MBR, *PPARTITION_INFORMATION_MBR;

typedef struct _PARTITION_INFORMATION_GPT {
  GUID PartitionType;
  GUID PartitionId;
  ULONGLONG Attributes;
  // A fixed field of 36 UTF-16 units, or 72 bytes. A name filling it has no terminator, so bound
  // reads by the array size.
  WCHAR Name[36];
} PARTITION_INFORMATION_GPT, *PPARTITION_INFORMATION_GPT;

typedef struct _PARTITION_INFORMATION_EX {
  PARTITION_STYLE PartitionStyle;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  ULONG PartitionNumber;
  BOOLEAN RewritePartition;
  BOOLEAN IsServicePartition;
  // PartitionStyle tells which member is valid, so test it first. PARTITION_STYLE_RAW has no
  // member here, leaving just the common fields above to use.
  union {
    PARTITION_INFORMATION_MBR Mbr;
    PARTITION_INFORMATION_GPT Gpt;
  };
} PARTITION_INFORMATION_EX, *PPARTITION_INFORMATION_EX;

typedef struct _GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
} GET_LENGTH_INFORMATION, *PGET_LENGTH_INFORMATION;

typedef struct _VERIFY_INFORMATION {
  LARGE_INTEGER StartingOffset;
  // A 32-bit byte count beside a 64-bit offset: a single request covers less than 4 GiB, and
  // larger ranges need several.
  ULONG Length;
} VERIFY_INFORMATION, *PVERIFY_INFORMATION;

typedef struct _PREVENT_MEDIA_REMOVAL {
  BOOLEAN PreventMediaRemoval;
} PREVENT_MEDIA_REMOVAL, *PPREVENT_MEDIA_REMOVAL;

// ---- kernel routines ---------------------------------------------------------------
TARN_EXTERN_C_BEGIN

// Object manager and I/O manager.
NTKERNELAPI NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                                    DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                    PDEVICE_OBJECT *DeviceObject);
// Symbolic links are separate objects made by IoCreateSymbolicLink, so an unload routine removes
// them with IoDeleteSymbolicLink as well; otherwise a name is left pointing at a missing device.
NTKERNELAPI VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Hands the IRP back, so its status must be set beforehand and neither the IRP nor its stack
// location may be touched afterwards. A dispatch routine keeps the status in a local variable to
// return it.
NTKERNELAPI VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
NTKERNELAPI NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);

NTSYSAPI NTSTATUS ZwCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                                          POBJECT_ATTRIBUTES ObjectAttributes);
// In NT a permanent object outlives its handles. This call makes it temporary, and the name
// disappears once the last handle and reference are gone, so ZwClose still has to follow.
NTSYSAPI NTSTATUS ZwMakeTemporaryObject(HANDLE Handle);
NTSYSAPI NTSTATUS ZwClose(HANDLE Handle);

// On success the object carries a reference that the caller must drop with ObDereferenceObject.
// The pointer then stays valid even after the handle is closed, which suits a thread that is
// waited for at unload.
NTKERNELAPI NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                               KPROCESSOR_MODE AccessMode, PVOID *Object,
                                               POBJECT_HANDLE_INFORMATION HandleInformation);
NTKERNELAPI LONG_PTR ObfReferenceObject(PVOID Object);
NTKERNELAPI LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

// Object types for ObReferenceObjectByHandle.
extern NTKERNELAPI POBJECT_TYPE *PsThreadType;
// These are pointers to the type pointer, so a caller passes *PsProcessType, with the star, as
// ObjectType.
extern NTKERNELAPI POBJECT_TYPE *PsProcessType;
extern NTKERNELAPI POBJECT_TYPE *ExEventObjectType;
extern NTKERNELAPI POBJECT_TYPE *IoFileObjectType;
extern NTKERNELAPI POBJECT_TYPE *SeTokenObjectType;

// Files (kernel handles).
NTSYSAPI NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                               PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                               ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                               ULONG EaLength);
// IoCreateFile: ZwCreateFile with options for the I/O manager. Only
// IO_IGNORE_SHARE_ACCESS_CHECK changes anything: the open checks access but
// neither checks nor adds share access (a driver that holds the file
// itself checks a client's rights with it).
typedef enum _CREATE_FILE_TYPE { CreateFileTypeNone, CreateFileTypeNamedPipe, CreateFileTypeMailslot } CREATE_FILE_TYPE;
#define IO_FORCE_ACCESS_CHECK 0x0001
#define IO_NO_PARAMETER_CHECKING 0x0100
#define IO_IGNORE_SHARE_ACCESS_CHECK 0x0800
NTKERNELAPI NTSTATUS IoCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                  PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                                  ULONG ShareAccess, ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer,
                                  ULONG EaLength, CREATE_FILE_TYPE CreateFileType, PVOID InternalParameters,
                                  ULONG Options);
// A return of STATUS_PENDING means the buffer and the status block are still in use, so both must
// stay valid until the operation finishes. The byte count is then in IoStatusBlock, not in the
// return value.
NTSYSAPI NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                             PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                             PULONG Key);
NTSYSAPI NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                              PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                              PULONG Key);
// Host files: every write so far reaches stable storage. Devices: an
// IRP_MJ_FLUSH_BUFFERS request to the driver.
NTSYSAPI NTSTATUS ZwFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);
NTSYSAPI NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                         ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);
NTSYSAPI NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);

// Registry.
NTSYSAPI NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                         PVOID Context, PVOID Environment);
// ValueLength is in bytes, not characters, and for string types includes the terminator: a
// three-letter string takes (3 + 1) * 2 = 8.
NTSYSAPI NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                        PVOID ValueData, ULONG ValueLength);

// Threads and waits.
NTKERNELAPI NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                          POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                          PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext);
// Ends the calling system thread; returns (with STATUS_INVALID_PARAMETER)
// only when called on a thread that is not a system thread.
NTKERNELAPI NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
NTKERNELAPI PKTHREAD KeGetCurrentThread(void);
NTKERNELAPI PETHREAD PsGetCurrentThread(void);
NTKERNELAPI PEPROCESS PsGetCurrentProcess(void);
NTKERNELAPI KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
// A null Timeout waits without limit, a negative one is relative and a positive one is an absolute
// system time. In 100-nanosecond units, one second is -10,000,000. STATUS_TIMEOUT counts as
// success for NT_SUCCESS, so compare against it explicitly.
NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                           BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTKERNELAPI KIRQL KeGetCurrentIrql(void);

// Events.
NTKERNELAPI VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous signal state, so zero means this call did the signaling. Wait is TRUE just
// when the caller goes straight into a wait.
NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI VOID KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event);

// Spin locks and interlocked lists.
NTKERNELAPI VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// The old IRQL is returned through OldIrql and must go back to KeReleaseSpinLock unchanged, so
// keep it in a local of the acquiring thread. The lock is not recursive: taking it again on the
// same thread deadlocks.
NTKERNELAPI VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
NTKERNELAPI VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL: it neither raises nor saves the IRQL, and so pairs with
// KeReleaseSpinLockFromDpcLevel and not with KeReleaseSpinLock.
NTKERNELAPI VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
// Returns null on an empty list, unlike the inline RemoveHeadList, which returns the head. The
// protection holds just if other code touching the list uses the same lock.
NTKERNELAPI PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);

// Pool.
NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Returns null when memory runs out, so the result must be checked before use. The memory is not
// cleared.
NTKERNELAPI PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID ExFreePool(PVOID P);

// Memory descriptor lists.
NTKERNELAPI PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                               MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                               ULONG BugCheckOnFailure, ULONG Priority);

// Security.
NTKERNELAPI NTSTATUS SeCreateClientSecurity(PETHREAD ClientThread, PSECURITY_QUALITY_OF_SERVICE ClientSecurityQos,
                                            BOOLEAN RemoteSession, PSECURITY_CLIENT_CONTEXT ClientContext);
// Returns nothing, so a failed impersonation goes unnoticed. SeImpersonateClientEx reports a
// status, which a caller can check before doing work in the client's name.
NTKERNELAPI VOID SeImpersonateClient(PSECURITY_CLIENT_CONTEXT ClientContext, PETHREAD ServerThread);
NTKERNELAPI NTSTATUS SeImpersonateClientEx(PSECURITY_CLIENT_CONTEXT ClientContext, PETHREAD ServerThread);
NTKERNELAPI VOID SeDeleteClientSecurity(PSECURITY_CLIENT_CONTEXT ClientContext);
NTKERNELAPI VOID PsRevertToSelf(void);
NTSYSAPI NTSTATUS ZwOpenProcessToken(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, PHANDLE TokenHandle);
NTSYSAPI NTSTATUS NtAdjustPrivilegesToken(HANDLE TokenHandle, BOOLEAN DisableAllPrivileges,
                                          PTOKEN_PRIVILEGES NewState, ULONG BufferLength,
                                          PTOKEN_PRIVILEGES PreviousState, PULONG ReturnLength);

// Strings. Wide strings are UTF-16; the machine's ANSI code page is UTF-8.
NTSYSAPI VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSYSAPI VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
// Copies at most MaximumLength bytes of the destination and truncates a longer source without an
// error. The destination needs its buffer and MaximumLength set beforehand.
NTSYSAPI VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// Unlike RtlCopyUnicodeString, it reports a destination that is too small through its status and
// does not truncate.
NTSYSAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
// With AllocateDestinationString set to TRUE the routine allocates the buffer and the caller frees
// it with RtlFreeUnicodeString. With FALSE the caller supplies the buffer and MaximumLength.
NTSYSAPI NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                               BOOLEAN AllocateDestinationString);
NTSYSAPI VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSYSAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);

// Time: 100-nanosecond units since 1601-01-01 UTC.
NTKERNELAPI VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);

// Debug output, into the machine's debug log.
NTSYSAPI ULONG DbgPrint(PCSTR Format, ...);
NTSYSAPI VOID RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PCSTR MutableMessage);

TARN_EXTERN_C_END

// swprintf over 16-bit WCHAR strings with the kernel's format specifiers.
// It has C++ linkage so that it stands beside the C library's swprintf
// (which works on the host's 32-bit wchar_t) instead of replacing it.
NTSYSAPI int swprintf(WCHAR *Buffer, const WCHAR *Format, ...);
// Count is in WCHAR units, not bytes: a 128-byte buffer holds 64. Passing sizeof the buffer would
// allow twice its real length.
NTSYSAPI int _snwprintf(WCHAR *Buffer, size_t Count, const WCHAR *Format, ...);

#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest(Irp, PriorityBoost)
#define IoCallDriver(DeviceObject, Irp) IofCallDriver(DeviceObject, Irp)

// Buffers of DO_DIRECT_IO requests: the MDL's address when it is already
// mapped or lies in non-paged pool, else a new mapping.
#define MmGetSystemAddressForMdlSafe(Mdl, Priority)                                        \
  (((Mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))             \
       ? ((Mdl)->MappedSystemVa)                                                           \
       : (MmMapLockedPagesSpecifyCache((Mdl), KernelMode, MmCached, NULL, FALSE, (Priority))))

// Checked builds (DBG defined nonzero) assert and check the IRQL of
// pageable code; free builds compile both away.
#if defined(DBG) && DBG
#define ASSERT(exp) ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)
// The macro is an expression that yields TRUE or FALSE after reporting, so execution goes on if
// RtlAssert returns. The text of the condition is passed as a string.
#define ASSERTMSG(msg, exp) ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, (msg)), FALSE) : TRUE)
// The argument list needs its own parentheses: KdPrint(("x %d\n", n)) becomes DbgPrint ("x %d\n",
// n). This lets a one-parameter macro carry a variable number of arguments.
#define KdPrint(_x_) DbgPrint _x_
#define PAGED_CODE()                                                          \
  do {                                                                        \
    if (KeGetCurrentIrql() > APC_LEVEL) {                                     \
      KdPrint(("EX: Pageable code called at IRQL %d\n", KeGetCurrentIrql())); \
      ASSERT(FALSE);                                                          \
    }                                                                         \
  } while (0)
#else
// The condition is dropped without being evaluated, so an ASSERT must not contain work the driver
// depends on, such as a call or an increment.
#define ASSERT(exp) ((void)0)
#define ASSERTMSG(msg, exp) ((void)0)
#define KdPrint(_x_)
#define PAGED_CODE() ((void)0)
#endif

#define UNREFERENCED_PARAMETER(P) ((void)(P))

// The architecture mark of a driver image (see tarn_add_driver_image).
#define IMAGE_FILE_MACHINE_I386 0x014c
// This value is above 32767, so a signed 16-bit variable would turn it negative. TarnImageMachine
// is an unsigned short, which holds it unchanged.
#define IMAGE_FILE_MACHINE_AMD64 0x8664
