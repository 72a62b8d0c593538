// The host view's table of open files, and unaligned reads and writes over
// the sector-aligned volume handles.
#include "open_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarn::hostview {

OpenFile* OpenFileTable::Add(char letter, pid_t opener, std::unique_ptr<VolumeHandle> volume) {
  auto file = std::make_unique<OpenFile>();
  file->letter = letter;
  file->opener = opener;
  file->volume = std::move(volume);
  std::lock_guard lock(mutex_);
  files_.insert(file.get());
  return file.release();
}

void OpenFileTable::MarkFlushed(OpenFile* file) {
  std::lock_guard lock(mutex_);
  file->closing = true;
  changed_.notify_all();
}

void OpenFileTable::Remove(OpenFile* file) {
  std::unique_ptr<OpenFile> owned(file);
  // The volume handle closes before the table forgets the file, so a waiter
  // that sees the count drop can lock the volume at once.
  owned->volume.reset();
  std::lock_guard lock(mutex_);
  files_.erase(file);
  changed_.notify_all();
}

void OpenFileTable::MarkClosingByOpener(char letter, pid_t opener) {
  std::lock_guard lock(mutex_);
  for (OpenFile* file : files_) {
    if (file->letter == letter && file->opener == opener) file->closing = true;
  }
  changed_.notify_all();
}

void OpenFileTable::MarkHeldByOpener(char letter, pid_t opener) {
  std::lock_guard lock(mutex_);
  for (OpenFile* file : files_) {
    if (file->letter == letter && file->opener == opener) file->closing = false;
  }
}

size_t OpenFileTable::WaitForClosing(char letter, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  auto count = [&](bool closingOnly) {
    return static_cast<size_t>(std::count_if(files_.begin(), files_.end(), [&](OpenFile* f) {
      return f->letter == letter && (!closingOnly || f->closing);
    }));
  };
  changed_.wait_for(lock, limit, [&] { return count(true) == 0; });
  return count(false);
}

std::shared_mutex& OpenFileTable::WriteLock(char letter) {
  int index = letter >= 'A' && letter <= 'Z' ? letter - 'A' : 0;
  return writeLocks_[index];
}

void OpenFileTable::DropAll() {
  std::lock_guard lock(mutex_);
  for (OpenFile* file : files_) delete file;
  files_.clear();
  changed_.notify_all();
}

namespace {

constexpr uint64_t AlignDown(uint64_t value) { return value & ~(kSectorSize - 1); }
constexpr uint64_t AlignUp(uint64_t value) { return AlignDown(value + kSectorSize - 1); }

// Reads whole sectors [start, end) into a buffer of that size; a short read
// at the drive's end leaves zeros.
ssize_t ReadSpan(VolumeHandle& volume, uint64_t start, uint64_t end, std::vector<char>& span) {
  span.assign(end - start, 0);
  ssize_t done = volume.ReadAligned(start, span.data(), span.size());
  return done;
}

}  // namespace

ssize_t ReadAt(VolumeHandle& volume, uint64_t offset, void* buffer, size_t length) {
  uint64_t size = volume.Length();
  if (offset >= size || length == 0) return 0;
  length = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
  uint64_t end = offset + length;
  if (offset % kSectorSize == 0 && end % kSectorSize == 0) {
    return volume.ReadAligned(offset, buffer, length);
  }
  uint64_t spanStart = AlignDown(offset);
  uint64_t spanEnd = std::min(AlignUp(end), AlignUp(size));
  std::vector<char> span;
  ssize_t done = ReadSpan(volume, spanStart, spanEnd, span);
  if (done < 0) return done;
  uint64_t available = static_cast<uint64_t>(done) > offset - spanStart ? done - (offset - spanStart) : 0;
  size_t copied = static_cast<size_t>(std::min<uint64_t>(available, length));
  std::memcpy(buffer, span.data() + (offset - spanStart), copied);
  return static_cast<ssize_t>(copied);
}

ssize_t WriteAt(VolumeHandle& volume, std::shared_mutex& lock, uint64_t offset, const void* buffer,
                size_t length) {
  if (!volume.Writable()) return -EBADF;
  uint64_t size = volume.Length();
  if (length == 0) return 0;
  // Like a block device: nothing can be written at or past the end.
  if (offset >= size) return -ENOSPC;
  length = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
  uint64_t end = offset + length;
  if (offset % kSectorSize == 0 && end % kSectorSize == 0) {
    std::shared_lock shared(lock);
    return volume.WriteAligned(offset, buffer, length);
  }
  // A partial sector: read it, patch it, write it back, with no other write
  // of this drive in between.
  std::unique_lock exclusive(lock);
  uint64_t spanStart = AlignDown(offset);
  uint64_t spanEnd = AlignUp(end);
  std::vector<char> span;
  ssize_t got = ReadSpan(volume, spanStart, spanEnd, span);
  if (got < 0) return got;
  std::memcpy(span.data() + (offset - spanStart), buffer, length);
  ssize_t put = volume.WriteAligned(spanStart, span.data(), span.size());
  if (put < 0) return put;
  uint64_t written = static_cast<uint64_t>(put) > offset - spanStart ? put - (offset - spanStart) : 0;
  return static_cast<ssize_t>(std::min<uint64_t>(written, length));
}

}  // namespace tarn::hostview
