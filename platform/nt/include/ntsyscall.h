// The system services a client may call, under their NT names and
// signatures. They exist twice:
//   - tarn::kernel::Nt*  the kernel's own, acting for the current process of
//                        the calling thread (see tarn/kernel.h ProcessScope);
//   - ::Nt*              the client library's, which forwards over the
//                        machine's socket as ntdll does.
// A file includes this header once for either side: define
// TARN_NTSYSCALL_KERNEL before including it for the kernel's declarations,
// TARN_NTSYSCALL_CLIENT for the client's (the default when neither is set).
// Both may be defined to get both sets.
#pragma once

#include "ntdef.h"

#if !defined(TARN_NTSYSCALL_KERNEL) && !defined(TARN_NTSYSCALL_CLIENT)
#define TARN_NTSYSCALL_CLIENT 1
#endif

// The list of services, shared by both declarations.
#define TARN_NT_SYSTEM_SERVICES(API)                                                                                \
  API NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,     \
                            PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,    \
                            ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,        \
                            ULONG EaLength);                                                                        \
  API NTSTATUS NtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,       \
                          PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions);                    \
  API NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,            \
                          PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,    \
                          PULONG Key);                                                                              \
  API NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,           \
                           PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,   \
                           PULONG Key);                                                                             \
  API NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext, \
                                     PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID InputBuffer,        \
                                     ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength);        \
  API NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,       \
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, PVOID InputBuffer,              \
                               ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength);              \
  API NTSTATUS NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,     \
                                      ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);                   \
  API NTSTATUS NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,       \
                                    ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);                     \
  API NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation, \
                                            ULONG Length, FS_INFORMATION_CLASS FsInformationClass);                 \
  API NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);                             \
  API NTSTATUS NtClose(HANDLE Handle);                                                                              \
  API NTSTATUS NtCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,       \
                           ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);       \
  API NTSTATUS NtOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);        \
  API NTSTATUS NtSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data, \
                             ULONG DataSize);                                                                       \
  API NTSTATUS NtQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,                                         \
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,     \
                               ULONG Length, PULONG ResultLength);                                                  \
  API NTSTATUS NtDeleteKey(HANDLE KeyHandle);                                                                       \
  API NTSTATUS NtDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);                                       \
  API NTSTATUS NtEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,             \
                              PVOID KeyInformation, ULONG Length, PULONG ResultLength);                             \
  API NTSTATUS NtEnumerateValueKey(HANDLE KeyHandle, ULONG Index,                                                   \
                                   KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, \
                                   ULONG Length, PULONG ResultLength);                                              \
  API NTSTATUS NtCreateMutant(PHANDLE MutantHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, \
                              BOOLEAN InitialOwner);                                                                \
  API NTSTATUS NtOpenMutant(PHANDLE MutantHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);  \
  API NTSTATUS NtReleaseMutant(HANDLE MutantHandle, PLONG PreviousCount);                                           \
  API NTSTATUS NtOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,                              \
                                        POBJECT_ATTRIBUTES ObjectAttributes);                                       \
  API NTSTATUS NtQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength);     \
  API NTSTATUS NtLoadDriver(PUNICODE_STRING DriverServiceName);                                                     \
  API NTSTATUS NtUnloadDriver(PUNICODE_STRING DriverServiceName);                                                   \
  API NTSTATUS NtQuerySystemTime(PLARGE_INTEGER SystemTime);

#define TARN_NT_NOTHING

#if defined(TARN_NTSYSCALL_KERNEL) && !defined(TARN_NTSYSCALL_KERNEL_DECLARED)
#define TARN_NTSYSCALL_KERNEL_DECLARED 1
namespace tarn::kernel {
TARN_NT_SYSTEM_SERVICES([[nodiscard]])

// Drive-letter (DOS device) definitions, which Windows keeps in its
// subsystem process. Each name ("X:") has a stack of definitions, newest
// first; the newest is the one in force.
//   Flags 0: Target is a DOS path ("C:\dir") and is stored as "\??\C:\dir";
//   DDD_RAW_TARGET_PATH: Target is stored as given (an NT name);
//   DDD_REMOVE_DEFINITION: remove the newest definition that begins with
//     Target (or equals it, with DDD_EXACT_MATCH_ON_REMOVE); a null or empty
//     Target removes the newest definition; the name goes when none is left.
// An empty Target without DDD_REMOVE_DEFINITION pushes an empty definition,
// under which the name no longer opens.
[[nodiscard]] NTSTATUS DefineDosDevice(ULONG Flags, PCUNICODE_STRING DeviceName, PCUNICODE_STRING TargetPath);

// The definitions of DeviceName, newest first, each terminated by a zero,
// the list by one more zero; with a null or empty DeviceName, the names
// that have definitions, in the same form. BufferChars counts WCHARs. When
// the list does not fit, nothing is copied, *ReturnedChars is the size
// needed and the result is STATUS_BUFFER_TOO_SMALL. An unknown name gives
// STATUS_OBJECT_NAME_NOT_FOUND.
[[nodiscard]] NTSTATUS QueryDosDevice(PCUNICODE_STRING DeviceName, PWSTR Buffer, ULONG BufferChars,
                                      PULONG ReturnedChars);
}  // namespace tarn::kernel
#endif

#if defined(TARN_NTSYSCALL_CLIENT) && !defined(TARN_NTSYSCALL_CLIENT_DECLARED)
#define TARN_NTSYSCALL_CLIENT_DECLARED 1
TARN_EXTERN_C_BEGIN
TARN_NT_SYSTEM_SERVICES(TARN_NT_NOTHING)

// Events, waits and overlapped I/O of a client process. Its events live in
// the process itself (their handles never name an object of the machine);
// a wait takes events and file handles opened by this process. Time-outs
// are in 100 ns units, negative for relative, positive for an absolute
// system time, null for none. An alertable wait first runs the I/O
// completion routines (APCs) queued to the calling thread and then returns
// STATUS_USER_APC.
NTSTATUS NtCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       EVENT_TYPE EventType, BOOLEAN InitialState);
NTSTATUS NtSetEvent(HANDLE EventHandle, PLONG PreviousState);
NTSTATUS NtResetEvent(HANDLE EventHandle, PLONG PreviousState);
NTSTATUS NtClearEvent(HANDLE EventHandle);
NTSTATUS NtWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS NtWaitForMultipleObjects(ULONG Count, HANDLE* Handles, WAIT_TYPE WaitType, BOOLEAN Alertable,
                                  PLARGE_INTEGER Timeout);
NTSTATUS NtDelayExecution(BOOLEAN Alertable, PLARGE_INTEGER DelayInterval);
// Ends this thread's overlapped requests of the file that have not started
// yet with STATUS_CANCELLED; a request already in the machine runs to its end.
NTSTATUS NtCancelIoFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);
TARN_EXTERN_C_END
#endif
