// tarnclient.h - the calls of the client library (the ntdll role) that are not
// NT system services: the connection to the machine, drive-letter definitions,
// the service control manager, process and machine information.
//
// The NT system services themselves (NtCreateFile, NtReadFile, ...) are
// declared in ntsyscall.h; this library implements them in the global
// namespace by sending each call to the machine process over its socket.
//
// Connection
//   A process connects lazily on its first call. When no machine runs for the
//   machine root, the library starts one ("tarnvale-machine serve", found
//   beside the calling executable, or through $TARNVALE_MACHINE_EXE, or on
//   PATH) and waits until it accepts; two processes racing to start one end
//   with a single machine. One connection is one Windows process: its handle
//   table, named objects and identity live as long as the connection. A
//   child made by fork() does not inherit its parent's process: its first
//   call opens a connection of its own.
//
// Machine root
//   $TARNVALE_MACHINE when set and not empty, else
//   ($XDG_DATA_HOME or ~/.local/share)/tarnvale/machine. It holds the
//   registry, the settings, the debug log, the socket and the C: volume
//   (folder "drive_c", holding Windows\System32\drivers and
//   Windows\SysWOW64).
//
// Bitness
//   A process is 64-bit unless it declares itself 32-bit before its first
//   call, either with TarnSetProcessBits(32) or with the environment
//   variable TARNVALE_PROCESS_BITS=32. On an x64 machine a 32-bit process
//   runs under WOW64; on an x86 machine a 64-bit process is refused
//   (STATUS_INVALID_IMAGE_FORMAT). The machine does not redirect file
//   names: like wow64.dll, user mode maps System32 to SysWOW64 for a WOW64
//   process while redirection is on.
//
// Threads
//   Calls are synchronous; calls of several threads of one process are sent
//   one after the other over the process's single connection.
//
// Results
//   Tarn* calls that mirror Win32 functions return Win32 error codes
//   (ERROR_SUCCESS = 0, ERROR_SERVICE_EXISTS = 1073, ...) so that user mode
//   can hand them to SetLastError; the others return NTSTATUS. When no
//   machine can be reached or started, NT calls give STATUS_PORT_DISCONNECTED
//   and the service calls TARN_ERROR_MACHINE_UNREACHABLE; a request the
//   machine cannot decode gives STATUS_INVALID_PARAMETER.
#pragma once

#include "ntdef.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- connection ----------------------------------------------------------

// Declares the bitness of this process (32 or 64) before its first call.
// Returns FALSE when the process is already connected or bits is not 32/64.
BOOLEAN TarnSetProcessBits(ULONG bits);

// Whether the calls of the calling thread may start a machine when none
// runs (they may until this turns it off). Off, such a call fails as when no
// machine can be reached; a program that only looks at the machine (a
// window's refresh) turns it off around its look, so that a stopped machine
// stays stopped. Other threads keep their own setting. Returns the previous
// one.
BOOLEAN TarnSetThreadAutoStart(BOOLEAN on);

// Connects now (normally done by the first call). STATUS_SUCCESS, or the
// reason the machine could not be reached or started.
[[nodiscard]] NTSTATUS TarnConnect(void);

// Ends this process's connection: the machine closes its handles and
// abandons its mutants, as when a process exits. A later call connects anew.
void TarnDisconnect(void);

// The host path of the machine root and of the C: volume's folder, UTF-8.
// GetWindowsDirectory-style result: the length copied without the
// terminator, or, when size is too small, the size needed including it.
ULONG TarnGetMachineRoot(char* buffer, ULONG size);
ULONG TarnGetSystemDriveDirectory(char* buffer, ULONG size);

// The host folder that shows driver drive `letter` ('C'..'Z') to host
// programs: where the machine mounted the drive's file system, or the
// machine's folder of drive files. STATUS_SUCCESS with the folder (UTF-8,
// NUL-terminated); STATUS_OBJECT_NAME_NOT_FOUND when the letter is no driver
// drive with an image or the machine has no host view;
// STATUS_BUFFER_TOO_SMALL when the folder does not fit.
[[nodiscard]] NTSTATUS TarnShowDriveOnHost(char letter, char* folder, ULONG size);

// ---- process and machine information --------------------------------------

#define TARN_MACHINE_X86 0 /* PROCESSOR_ARCHITECTURE_INTEL */
#define TARN_MACHINE_X64 9 /* PROCESSOR_ARCHITECTURE_AMD64 */

typedef struct _TARN_PROCESS_INFORMATION {
  ULONG MachineArchitecture;  // TARN_MACHINE_X64 or TARN_MACHINE_X86
  ULONG ProcessBits;          // 32 or 64
  BOOLEAN Wow64;              // a 32-bit process on an x64 machine
  ULONG ProcessId;            // the host process id the machine sees
  ULONG UserId;               // the host identity the machine serves it with
  ULONG GroupId;
} TARN_PROCESS_INFORMATION;

[[nodiscard]] NTSTATUS TarnQueryProcessInformation(TARN_PROCESS_INFORMATION* info);

// ---- drive-letter definitions (the stacks the Win32 subsystem keeps) ------
// The DDD_* flags are ntdef.h's.

// DefineDosDevice: deviceName "X:" (or any DOS device name); targetPath is an
// NT path with DDD_RAW_TARGET_PATH, else a DOS path that the kernel turns
// into one. With DDD_REMOVE_DEFINITION, targetPath NULL removes the newest
// definition, otherwise the one that matches (exactly with
// DDD_EXACT_MATCH_ON_REMOVE).
[[nodiscard]] NTSTATUS TarnDefineDosDevice(ULONG flags, const WCHAR* deviceName,
                                           const WCHAR* targetPath);

// QueryDosDevice: the definitions of deviceName, newest first, each ended by
// a NUL, the list ended by one more NUL; with deviceName NULL, every defined
// name. *returnedChars is the number of WCHARs stored, terminators included.
// STATUS_BUFFER_TOO_SMALL when the list does not fit maxChars (nothing is
// stored, *returnedChars is the size needed); STATUS_OBJECT_NAME_NOT_FOUND
// for an undefined name.
[[nodiscard]] NTSTATUS TarnQueryDosDevice(const WCHAR* deviceName, WCHAR* targetPath,
                                          ULONG maxChars, ULONG* returnedChars);

// ---- service control manager ------------------------------------------------
// Results are Win32 error codes. Handles are the manager's own (not NT
// handles): close them with TarnCloseServiceHandle.

typedef void* TARN_SC_HANDLE;

typedef struct _TARN_SERVICE_STATUS {  // the fields of SERVICE_STATUS, in order
  ULONG dwServiceType;
  ULONG dwCurrentState;
  ULONG dwControlsAccepted;
  ULONG dwWin32ExitCode;
  ULONG dwServiceSpecificExitCode;
  ULONG dwCheckPoint;
  ULONG dwWaitHint;
} TARN_SERVICE_STATUS;

// The SERVICE_* and SC_MANAGER_* constants are those of winsvc.h.

// Win32 error codes the manager gives.
#define TARN_ERROR_SUCCESS 0
#define TARN_ERROR_FILE_NOT_FOUND 2
#define TARN_ERROR_ACCESS_DENIED 5
#define TARN_ERROR_INVALID_HANDLE 6
#define TARN_ERROR_NOT_ENOUGH_MEMORY 8
#define TARN_ERROR_INVALID_PARAMETER 87
#define TARN_ERROR_INVALID_NAME 123
#define TARN_ERROR_BAD_EXE_FORMAT 193
#define TARN_ERROR_INVALID_SERVICE_CONTROL 1052
#define TARN_ERROR_SERVICE_ALREADY_RUNNING 1056
#define TARN_ERROR_SERVICE_DISABLED 1058
#define TARN_ERROR_SERVICE_DOES_NOT_EXIST 1060
#define TARN_ERROR_SERVICE_NOT_ACTIVE 1062
#define TARN_ERROR_DATABASE_DOES_NOT_EXIST 1065
#define TARN_ERROR_SERVICE_MARKED_FOR_DELETE 1072
#define TARN_ERROR_SERVICE_EXISTS 1073
#define TARN_ERROR_DUPLICATE_SERVICE_NAME 1078
#define TARN_ERROR_INVALID_SERVICE_ACCOUNT 1057
#define TARN_ERROR_SERVICE_REQUEST_TIMEOUT 1053
#define TARN_ERROR_NOT_SUPPORTED 50
#define TARN_ERROR_MACHINE_UNREACHABLE 1231 /* ERROR_NETWORK_UNREACHABLE */

// machineName and databaseName: NULL or empty (the local machine, the
// active database) only.
[[nodiscard]] ULONG TarnOpenSCManager(const WCHAR* machineName, const WCHAR* databaseName,
                                      ULONG desiredAccess, TARN_SC_HANDLE* manager);

// Stores the service under HKLM\SYSTEM\CurrentControlSet\Services\<name>
// (Type, Start, ErrorControl, ImagePath, DisplayName, Group). A driver's
// binaryPathName "C:\..." is kept as the NT path "\??\C:\...". Only kernel
// and file-system drivers can be created; dependencies, account and password
// must be NULL or empty. An existing name gives ERROR_SERVICE_EXISTS.
[[nodiscard]] ULONG TarnCreateService(TARN_SC_HANDLE manager, const WCHAR* serviceName,
                                      const WCHAR* displayName, ULONG desiredAccess,
                                      ULONG serviceType, ULONG startType, ULONG errorControl,
                                      const WCHAR* binaryPathName, const WCHAR* loadOrderGroup,
                                      ULONG* tagId, const WCHAR* dependencies,
                                      const WCHAR* serviceStartName, const WCHAR* password,
                                      TARN_SC_HANDLE* service);

[[nodiscard]] ULONG TarnOpenService(TARN_SC_HANDLE manager, const WCHAR* serviceName,
                                    ULONG desiredAccess, TARN_SC_HANDLE* service);

// Loads the driver (NtLoadDriver with the service key). A running service
// gives ERROR_SERVICE_ALREADY_RUNNING; a failing DriverEntry gives its status
// mapped to a Win32 error (the NTSTATUS itself is in *ntStatus when not NULL,
// also for success).
[[nodiscard]] ULONG TarnStartService(TARN_SC_HANDLE service, ULONG argc, const WCHAR** argv,
                                     NTSTATUS* ntStatus);

[[nodiscard]] ULONG TarnQueryServiceStatus(TARN_SC_HANDLE service, TARN_SERVICE_STATUS* status);

// SERVICE_CONTROL_STOP unloads the driver (NtUnloadDriver); a driver without
// an unload routine cannot be stopped (ERROR_INVALID_SERVICE_CONTROL); a
// stopped service gives ERROR_SERVICE_NOT_ACTIVE. SERVICE_CONTROL_INTERROGATE
// fills status. *status is filled whenever the service exists.
[[nodiscard]] ULONG TarnControlService(TARN_SC_HANDLE service, ULONG control,
                                       TARN_SERVICE_STATUS* status);

// Removes the service key; a running service is removed once it stops.
[[nodiscard]] ULONG TarnDeleteService(TARN_SC_HANDLE service);

ULONG TarnCloseServiceHandle(TARN_SC_HANDLE handle);

#ifdef __cplusplus
}
#endif
