// The host view's file system: a folder with one file per driver drive that
// has an image attached, named by its letter, as long as the drive and
// holding the drive's bytes.
#pragma once

#include <mutex>
#include <sys/types.h>

#include "drive_access.h"
#include "open_files.h"

struct fuse_operations;

namespace tarn::hostview {

struct ViewFs {
  DriveAccess* drives = nullptr;
  OpenFileTable* files = nullptr;
  ReadAhead* readAhead = nullptr;  // none: the host's own read-ahead only
  // Opens one at a time: an open that finds the host's copy of a drive
  // stale drops it before another open may trust it.
  std::mutex opens;
  uid_t owner = 0;  // the drive files belong to the machine's user
  gid_t group = 0;
};

// The operations, for fuse_new with a ViewFs as private data.
const fuse_operations& ViewOperations();

// "/X" → 'X' for a letter C to Z; 0 for anything else.
[[nodiscard]] char LetterOfPath(const char* path);

}  // namespace tarn::hostview
