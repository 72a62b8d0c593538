// files.cpp: files and volumes through the machine's kernel: CreateFileA,
// ReadFile, WriteFile, the file pointer, sizes, DeviceIoControl, CloseHandle,
// DeleteFileA, GetFileAttributesA, CreateDirectoryA.
//
// Handles are opened for synchronous I/O unless FILE_FLAG_OVERLAPPED asks
// otherwise; the file pointer (of synchronous handles only, as on Windows)
// lives here in user mode and every transfer passes its offset explicitly.
// With an OVERLAPPED, the request's status block is the OVERLAPPED itself and
// its event hEvent; on an overlapped handle the call returns while the
// request runs (ERROR_IO_PENDING), on a synchronous one it waits.
#include <windows.h>

#include <ntsyscall.h>

#include <cstring>

#include "handle_table.h"
#include "nt_name.h"
#include "overlapped_block.h"
#include "process_state.h"
#include "status_map.h"

using namespace tarn::win32;

namespace {

// Carries Win32 file calls to the NT kernel calls and keeps the per-handle state they need.
// CreateFileA resolves the name, opens it and enters the handle in the handle table; the calls
// that take a handle look it up there first and refuse one that is not a file or device. The file
// pointer is part of that table entry: the seek calls and finished synchronous transfers move it,
// and SetEndOfFile reads it. Calls that take a name and need no lasting handle open one, use it
// and close it without touching the table.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The table also holds other kinds, such as events, which must not reach the file calls.
bool IsFileHandle(const HandleEntry& e) { return e.kind == HandleKind::kFile || e.kind == HandleKind::kDevice; }

// Leaves the last error alone on success; callers whose return value is ambiguous must clear it
// themselves.
bool QuerySize(HANDLE h, int64_t* size) {
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK iosb{};
  const NTSTATUS s = NtQueryInformationFile(h, &iosb, &info, sizeof info, FileStandardInformation);
  if (!NT_SUCCESS(s)) return FailStatus(s);
  *size = info.EndOfFile.QuadPart;
  return TRUE;
}

// The new file pointer of a move (not yet made); false with the last error set.
bool NewPointer(HANDLE h, int64_t distance, DWORD method, int64_t* result) {
  // Works out the target and changes nothing, so a caller can still refuse the move after seeing
  // the result.
  auto entry = FindHandle(h);
  if (!entry || !IsFileHandle(*entry)) return Fail(ERROR_INVALID_HANDLE);
  int64_t base = 0;
  switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = entry->position; break;
    case FILE_END:
      if (!QuerySize(h, &base)) return false;
      break;
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  // Tested before adding, because signed overflow is undefined in C++. With a base that is not
  // negative, a negative distance cannot overflow.
  if ((distance > 0 && base > INT64_MAX - distance)) return Fail(ERROR_INVALID_PARAMETER);
  const int64_t next = base + distance;
  // From position 10, a distance of -11 gives -1 and is refused, while -10 gives 0 and is allowed.
  // Moving past the end of the file is allowed too.
  if (next < 0) return Fail(ERROR_NEGATIVE_SEEK);
  *result = next;
  return true;
}

// Goes through UpdateHandle so that the change lands in the table's entry. No kernel call is made,
// as transfers hand over their offset themselves.
void SetPointer(HANDLE h, int64_t position) {
  UpdateHandle(h, [&](HandleEntry& e) { e.position = position; });
}

}  // namespace

extern "C" HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (lpFileName == nullptr) return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  ULONG disposition;
  // FILE_OVERWRITE_IF and FILE_OPEN_IF create a missing file, FILE_OPEN and FILE_OVERWRITE fail on
  // one, and FILE_CREATE fails on an existing one.
  switch (dwCreationDisposition) {
    case CREATE_NEW: disposition = FILE_CREATE; break;
    case CREATE_ALWAYS: disposition = FILE_OVERWRITE_IF; break;
    case OPEN_EXISTING: disposition = FILE_OPEN; break;
    case OPEN_ALWAYS: disposition = FILE_OPEN_IF; break;
    case TRUNCATE_EXISTING:
      // Truncating changes data, so it needs write access asked for by one of these two bits;
      // GENERIC_ALL alone does not pass.
      if (!(dwDesiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA)))
        return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
      disposition = FILE_OVERWRITE;
      break;
    default: return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  if (dwShareMode & ~static_cast<DWORD>(FILE_SHARE_VALID_FLAGS))
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

  const ResolvedPath path = ResolveFileName(lpFileName);
  if (path.error != ERROR_SUCCESS) return FailWith(path.error, INVALID_HANDLE_VALUE);
  const bool device = path.kind == PathKind::kDevice;

  ULONG options = 0;
  // This option decides whether the kernel finishes a transfer within the call. It must agree with
  // entry.overlapped below, which decides whether the file pointer is kept up.
  if (!(dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED)) options |= FILE_SYNCHRONOUS_IO_NONALERT;
  // Without backup semantics, opening a directory fails, as Windows callers expect. Devices are
  // left out, since the option is about files.
  if (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) && !device) options |= FILE_NON_DIRECTORY_FILE;
  if (dwFlagsAndAttributes & FILE_FLAG_NO_BUFFERING) options |= FILE_NO_INTERMEDIATE_BUFFERING;
  if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) options |= FILE_WRITE_THROUGH;
  if (dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) options |= FILE_SEQUENTIAL_ONLY;
  if (dwFlagsAndAttributes & FILE_FLAG_RANDOM_ACCESS) options |= FILE_RANDOM_ACCESS;
  // SYNCHRONIZE is required for a synchronous open, and FILE_READ_ATTRIBUTES lets queries work on
  // a handle opened with access 0.
  ACCESS_MASK access = dwDesiredAccess | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
  if (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) {
    options |= FILE_DELETE_ON_CLOSE;
    // NT refuses FILE_DELETE_ON_CLOSE on a handle without DELETE access.
    access |= DELETE;
  }
  // Attributes sit in the low 15 bits and the FILE_FLAG_ values far above them. 0x80000080,
  // write-through with normal, leaves 0x80; 0x40000000, overlapped alone, leaves 0 and becomes
  // FILE_ATTRIBUTE_NORMAL below.
  ULONG attributes = dwFlagsAndAttributes & 0x7FFF;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;

  NtName name(path.nt);
  HANDLE h = nullptr;
  IO_STATUS_BLOCK iosb{};
  const NTSTATUS s = NtCreateFile(&h, access, name.attributes(), &iosb, nullptr, attributes, dwShareMode,
                                  disposition, options, nullptr, 0);
  if (!NT_SUCCESS(s)) {
    // CreateFile tells a file that is in the way apart from other collisions.
    if (s == STATUS_OBJECT_NAME_COLLISION) return FailWith(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    return FailWith(Win32ErrorFromStatus(s), INVALID_HANDLE_VALUE);
  }
  HandleEntry entry{device ? HandleKind::kDevice : HandleKind::kFile};
  entry.overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
  // Has to happen before the handle is given out, because ReadFile, SetFilePointer and the others
  // reject handles the table does not know.
  AddKernelHandle(h, entry);
  // Windows tells the caller that CREATE_ALWAYS / OPEN_ALWAYS found the file.
  const bool existed = iosb.Information == FILE_OPENED || iosb.Information == FILE_OVERWRITTEN;
  // The last error is set on success as well: ERROR_ALREADY_EXISTS comes with a valid handle here
  // and is no failure. CREATE_NEW and OPEN_EXISTING get ERROR_SUCCESS, as their outcome already
  // says whether the file existed.
  SetLastError((dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS) && existed
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return h;
}

namespace {

// ReadFile and WriteFile: `done` gets the bytes moved when the request ended
// within the call. FALSE with ERROR_IO_PENDING: it runs on.
BOOL Transfer(bool write, HANDLE hFile, LPVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED ov) {
  // Cleared before any check, so a failed or pending request reports 0 bytes.
  if (done) *done = 0;
  auto entry = FindHandle(hFile);
  if (!entry || !IsFileHandle(*entry)) return Fail(ERROR_INVALID_HANDLE);
  if (buffer == nullptr && length != 0) return Fail(ERROR_NOACCESS);
  LARGE_INTEGER offset;
  // The starting offset without an OVERLAPPED; with one, its own offset replaces this and the
  // stored pointer is not consulted.
  offset.QuadPart = entry->position;
  IO_STATUS_BLOCK own{};
  PIO_STATUS_BLOCK iosb = &own;
  HANDLE event = nullptr;
  if (ov) {
    offset = OffsetOf(ov);
    iosb = StatusBlockOf(ov);
    // Must come before the kernel call: the request may finish at any moment after it, and marking
    // later could wipe out its final status.
    MarkPending(ov);
    event = ov->hEvent;
  }
  const NTSTATUS s = write ? NtWriteFile(hFile, event, nullptr, nullptr, iosb, buffer, length, &offset, nullptr)
                           : NtReadFile(hFile, event, nullptr, nullptr, iosb, buffer, length, &offset, nullptr);
  // The request still owns the buffer and the OVERLAPPED, so nothing more is read from the status
  // block here and the count stays 0.
  if (s == STATUS_PENDING) return Fail(ERROR_IO_PENDING);
  // A request that never reached the machine wrote no status block.
  if (iosb->Status == STATUS_PENDING) iosb->Status = s;
  // A synchronous read at the end of the file succeeds with 0 bytes.
  if (!write && s == STATUS_END_OF_FILE && !ov) {
    // The count was set to 0 on entry, and that with TRUE is how a caller sees the end of the
    // file. With an OVERLAPPED the same status goes on to the failure below.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (!NT_SUCCESS(s)) return FailStatus(s);
  // Limited to the length asked for, so neither the count nor the file pointer can run past the
  // caller's buffer.
  const DWORD moved = static_cast<DWORD>(iosb->Information > length ? length : iosb->Information);
  // Set from the offset used, so on a synchronous handle an OVERLAPPED moves the pointer as well:
  // 512 bytes at offset 4096 leave it at 4608. A failed transfer has returned already and leaves
  // it where it was.
  if (!entry->overlapped) UpdateHandle(hFile, [&](HandleEntry& e) { e.position = offset.QuadPart + moved; });
  if (done) *done = moved;
  return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  return Transfer(false, hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  // The cast only lets both directions share one signature; on the write path the buffer is passed
  // to NtWriteFile, which reads from it.
  return Transfer(true, hFile, const_cast<LPVOID>(lpBuffer), nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                  lpOverlapped);
}

extern "C" DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                       DWORD dwMoveMethod) {
  // With a high part, the low part is taken as unsigned: high 0 and low -1 mean 4294967295
  // forward. Without one, the low part keeps its sign, so -1 means one byte back.
  const int64_t distance = lpDistanceToMoveHigh
                               ? static_cast<int64_t>((uint64_t(uint32_t(*lpDistanceToMoveHigh)) << 32) |
                                                      uint32_t(lDistanceToMove))
                               : int64_t(lDistanceToMove);
  int64_t result = 0;
  if (!NewPointer(hFile, distance, dwMoveMethod, &result)) return INVALID_SET_FILE_POINTER;
  // The limit is 0xFFFFFFFE because 0xFFFFFFFF is INVALID_SET_FILE_POINTER. The test stands before
  // SetPointer, so a refused move leaves the pointer unchanged.
  if (!lpDistanceToMoveHigh && result > 0xFFFFFFFELL) {
    // The new pointer cannot be told in 32 bits: Windows refuses the move.
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  SetPointer(hFile, result);
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(result >> 32);
  SetLastError(ERROR_SUCCESS);  // so that a low part of 0xFFFFFFFF is not taken for a failure
  return static_cast<DWORD>(result);
}

extern "C" BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                                        DWORD dwMoveMethod) {
  int64_t result = 0;
  // The result has its own variable, so no value doubles as an error and no 32-bit limit is
  // needed. Distance 0 with FILE_CURRENT reads the present position.
  if (!NewPointer(hFile, liDistanceToMove.QuadPart, dwMoveMethod, &result)) return FALSE;
  SetPointer(hFile, result);
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = result;
  return TRUE;
}

extern "C" DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto entry = FindHandle(hFile);
  if (!entry || !IsFileHandle(*entry)) return FailWith(ERROR_INVALID_HANDLE, INVALID_FILE_SIZE);
  int64_t size = 0;
  if (!QuerySize(hFile, &size)) return INVALID_FILE_SIZE;
  // A size of 0x100000005 gives 1 here and 5 as the return value.
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(uint64_t(size) >> 32);
  // A low half of 0xFFFFFFFF looks just like INVALID_FILE_SIZE; a last error of ERROR_SUCCESS is
  // what tells the caller it is a real size.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  auto entry = FindHandle(hFile);
  if (!entry || !IsFileHandle(*entry)) return Fail(ERROR_INVALID_HANDLE);
  if (!lpFileSize) return Fail(ERROR_NOACCESS);
  int64_t size = 0;
  if (!QuerySize(hFile, &size)) return FALSE;
  lpFileSize->QuadPart = size;
  return TRUE;
}

extern "C" BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  auto entry = FindHandle(hFile);
  if (!entry || !IsFileHandle(*entry)) return Fail(ERROR_INVALID_HANDLE);
  FILE_END_OF_FILE_INFORMATION info{};
  // The file ends where the file pointer stands, so callers seek first. With the pointer at 100, a
  // file of 500 bytes is cut to 100 and one of 50 grows to 100. The pointer itself does not move.
  info.EndOfFile.QuadPart = entry->position;
  IO_STATUS_BLOCK iosb{};
  const NTSTATUS s = NtSetInformationFile(hFile, &iosb, &info, sizeof info, FileEndOfFileInformation);
  return NT_SUCCESS(s) ? TRUE : FailStatus(s);
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  // Nothing is held back in user mode; the kernel puts the file's (or the
  // device's) writes on stable storage.
  auto entry = FindHandle(hFile);
  if (!entry || !IsFileHandle(*entry)) return Fail(ERROR_INVALID_HANDLE);
  IO_STATUS_BLOCK iosb{};
  const NTSTATUS s = NtFlushBuffersFile(hFile, &iosb);
  return NT_SUCCESS(s) ? TRUE : FailStatus(s);
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped) {
  // Zeroed first, so the early failures and a pending request leave a defined count.
  if (lpBytesReturned) *lpBytesReturned = 0;
  auto entry = FindHandle(hDevice);
  if (!entry || !IsFileHandle(*entry)) return Fail(ERROR_INVALID_HANDLE);
  // A null buffer is accepted with size 0, as many control codes take no input or give no output.
  if ((lpInBuffer == nullptr && nInBufferSize != 0) || (lpOutBuffer == nullptr && nOutBufferSize != 0))
    return Fail(ERROR_NOACCESS);
  IO_STATUS_BLOCK own{};
  PIO_STATUS_BLOCK iosb = &own;
  HANDLE event = nullptr;
  if (lpOverlapped) {
    iosb = StatusBlockOf(lpOverlapped);
    // As in Transfer, marked before the call so that it cannot overwrite the status of a request
    // that has finished.
    MarkPending(lpOverlapped);
    event = lpOverlapped->hEvent;
  }
  // NT has separate calls for file system and device controls. The device type is the high 16 bits
  // of the code: 0x00090018 gives 9, FILE_DEVICE_FILE_SYSTEM, and goes to NtFsControlFile, while
  // 0x00070000 gives 7 and goes to the device.
  const bool fs = DEVICE_TYPE_FROM_CTL_CODE(dwIoControlCode) == FILE_DEVICE_FILE_SYSTEM;
  const NTSTATUS s = fs ? NtFsControlFile(hDevice, event, nullptr, nullptr, iosb, dwIoControlCode, lpInBuffer,
                                          nInBufferSize, lpOutBuffer, nOutBufferSize)
                        : NtDeviceIoControlFile(hDevice, event, nullptr, nullptr, iosb, dwIoControlCode,
                                                lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize);
  if (s == STATUS_PENDING) return Fail(ERROR_IO_PENDING);
  // A call refused early leaves the pending mark in place; without this, a later look at the
  // OVERLAPPED would take the request for one still running.
  if (iosb->Status == STATUS_PENDING) iosb->Status = s;
  const DWORD returned =
      static_cast<DWORD>(iosb->Information > nOutBufferSize ? nOutBufferSize : iosb->Information);
  // Has to come before the NT_SUCCESS test: this status is a warning, which NT_SUCCESS counts as
  // failure, and the byte count would be lost.
  if (s == STATUS_BUFFER_OVERFLOW) {  // partial output: the bytes count, the call does not
    if (lpBytesReturned) *lpBytesReturned = returned;
    return Fail(ERROR_MORE_DATA);
  }
  if (!NT_SUCCESS(s)) return FailStatus(s);
  if (lpBytesReturned) *lpBytesReturned = returned;
  return TRUE;
}

extern "C" BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const ResolvedPath path = ResolveFileName(lpFileName);
  if (path.error != ERROR_SUCCESS) return Fail(path.error);
  NtName name(path.nt);
  HANDLE h = nullptr;
  IO_STATUS_BLOCK iosb{};
  // Sharing everything keeps this open from clashing with handles that others hold, provided they
  // share delete access. FILE_NON_DIRECTORY_FILE makes the call fail on a directory.
  NTSTATUS s = NtOpenFile(&h, DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, name.attributes(), &iosb, kShareAll,
                          FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  if (!NT_SUCCESS(s)) return FailStatus(s);
  FILE_DISPOSITION_INFORMATION info{};
  info.DeleteFile = TRUE;
  s = NtSetInformationFile(h, &iosb, &info, sizeof info, FileDispositionInformation);
  // The disposition merely marks the file; the delete takes effect as handles close, so this close
  // is part of the work. It runs on failure too, before the status is tested.
  NtClose(h);
  return NT_SUCCESS(s) ? TRUE : FailStatus(s);
}

extern "C" DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
  if (lpFileName == nullptr) return FailWith(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
  const ResolvedPath path = ResolveFileName(lpFileName);
  if (path.error != ERROR_SUCCESS) return FailWith(path.error, INVALID_FILE_ATTRIBUTES);
  NtName name(path.nt);
  HANDLE h = nullptr;
  IO_STATUS_BLOCK iosb{};
  // No FILE_NON_DIRECTORY_FILE here, because the attributes of directories are asked for as well.
  NTSTATUS s = NtOpenFile(&h, FILE_READ_ATTRIBUTES | SYNCHRONIZE, name.attributes(), &iosb, kShareAll,
                          FILE_SYNCHRONOUS_IO_NONALERT);
  if (!NT_SUCCESS(s)) return FailWith(Win32ErrorFromStatus(s), INVALID_FILE_ATTRIBUTES);
  FILE_BASIC_INFORMATION info{};
  s = NtQueryInformationFile(h, &iosb, &info, sizeof info, FileBasicInformation);
  NtClose(h);
  if (!NT_SUCCESS(s)) return FailWith(Win32ErrorFromStatus(s), INVALID_FILE_ATTRIBUTES);
  // Zero is replaced because Windows reports a file without attributes as FILE_ATTRIBUTE_NORMAL.
  return info.FileAttributes ? info.FileAttributes : FILE_ATTRIBUTE_NORMAL;
}

extern "C" BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (lpPathName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const ResolvedPath path = ResolveFileName(lpPathName);
  if (path.error != ERROR_SUCCESS) return Fail(path.error);
  NtName name(path.nt);
  HANDLE h = nullptr;
  IO_STATUS_BLOCK iosb{};
  // FILE_CREATE makes an existing name an error instead of opening it. A collision here takes the
  // general status mapping, without the ERROR_FILE_EXISTS case of CreateFileA.
  const NTSTATUS s = NtCreateFile(&h, FILE_LIST_DIRECTORY | SYNCHRONIZE, name.attributes(), &iosb, nullptr,
                                  FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                                  FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(s)) return FailStatus(s);
  // Creating a directory in NT yields an open handle. It is not wanted here and, never having
  // entered the table, is closed directly.
  NtClose(h);
  return TRUE;
}
