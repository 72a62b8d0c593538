// handle_table.h: what user mode remembers about the handles it gave out.
//
//   kernel handles (files, volumes, mutexes, keys)  -> an entry keyed by the
//       kernel's handle value: kind, file position, registry path (the
//       client library's events, whose handles it makes, are kept so too)
//   own objects (child processes, their threads)   -> an entry keyed by the
//       address of a heap object, so it can never equal a kernel value
//
// A handle that is not in the table was never given to this process (or is
// closed already): the API answers ERROR_INVALID_HANDLE for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <windows.h>

namespace tarn::win32 {

enum class HandleKind { kFile, kDevice, kMutex, kKey, kProcess, kThread, kEvent };

struct HandleEntry {
  HandleEntry() = default;
  explicit HandleEntry(HandleKind k) : kind(k) {}
  HandleKind kind = HandleKind::kFile;
  int64_t position = 0;    // files and devices: the file pointer
  bool overlapped = false; // files and devices: opened with FILE_FLAG_OVERLAPPED (no file pointer then)
  std::string key_path;    // keys: the full kernel name "\Registry\Machine\..."
  pid_t pid = 0;           // processes: the host process
  bool reaped = false;     // processes: exit status collected
  int exit_code = 0;
};

// Registers a kernel handle.
void AddKernelHandle(HANDLE h, HandleEntry entry);
// Makes an own object and returns its handle.
HANDLE AddOwnHandle(HandleEntry entry);

// A copy of the entry, or nullopt for an unknown handle.
std::optional<HandleEntry> FindHandle(HANDLE h);
// Runs fn on the entry under the table's lock; false for an unknown handle.
bool UpdateHandle(HANDLE h, const std::function<void(HandleEntry&)>& fn);

// Removes the entry; the entry it had, or nullopt.
std::optional<HandleEntry> RemoveHandle(HANDLE h);

}  // namespace tarn::win32
