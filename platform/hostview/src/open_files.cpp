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
  file->writes = writes_.Mark(letter);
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
  // Writes behind may still use this handle.
  writes_.Settle(file->letter);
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

void OpenFileTable::DropAll() {
  for (char letter = 'A'; letter <= 'Z'; ++letter) writes_.Settle(letter);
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

ssize_t ReadAt(OpenFile& file, WriteBehind& writes, uint64_t offset, void* buffer, size_t length) {
  VolumeHandle& volume = *file.volume;
  uint64_t size = volume.Length();
  if (offset >= size || length == 0) return 0;
  length = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
  uint64_t end = offset + length;
  if (offset % kSectorSize == 0 && end % kSectorSize == 0) {
    return writes.Ordered(file.letter, offset, end, false, [&] { return volume.ReadAligned(offset, buffer, length); });
  }
  uint64_t spanStart = AlignDown(offset);
  uint64_t spanEnd = std::min(AlignUp(end), AlignUp(size));
  std::vector<char> span;
  ssize_t done = writes.Ordered(file.letter, spanStart, spanEnd, false,
                                [&] { return ReadSpan(volume, spanStart, spanEnd, span); });
  if (done < 0) return done;
  uint64_t available = static_cast<uint64_t>(done) > offset - spanStart ? done - (offset - spanStart) : 0;
  size_t copied = static_cast<size_t>(std::min<uint64_t>(available, length));
  std::memcpy(buffer, span.data() + (offset - spanStart), copied);
  return static_cast<ssize_t>(copied);
}

ssize_t WriteAt(OpenFile& file, WriteBehind& writes, uint64_t offset, const void* buffer, size_t length) {
  VolumeHandle& volume = *file.volume;
  if (!volume.Writable()) return -EBADF;
  if (volume.WriteProtected()) return -EROFS;
  uint64_t size = volume.Length();
  if (length == 0) return 0;
  // Like a block device: nothing can be written at or past the end.
  if (offset >= size) return -ENOSPC;
  length = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
  uint64_t end = offset + length;
  if (offset % kSectorSize == 0 && end % kSectorSize == 0) {
    return writes.Write(file.letter, volume, offset, buffer, length);
  }
  // A partial sector: read it, patch it, write it back, with no other write
  // of these sectors in between.
  uint64_t spanStart = AlignDown(offset);
  uint64_t spanEnd = AlignUp(end);
  std::vector<char> span;
  ssize_t put = writes.Ordered(file.letter, spanStart, spanEnd, true, [&]() -> ssize_t {
    ssize_t got = ReadSpan(volume, spanStart, spanEnd, span);
    if (got < 0) return got;
    std::memcpy(span.data() + (offset - spanStart), buffer, length);
    return volume.WriteAligned(spanStart, span.data(), span.size());
  });
  if (put < 0) return put;
  uint64_t written = static_cast<uint64_t>(put) > offset - spanStart ? put - (offset - spanStart) : 0;
  return static_cast<ssize_t>(std::min<uint64_t>(written, length));
}

}  // namespace tarn::hostview
