// The host view's FUSE operations. The list of files is read afresh from the
// machine's drive letters on every lookup and listing, and the kernel keeps
// no name cache of ours, so a mount or an eject shows at once.
#include "view_fs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fuse.h>
#include <sys/statvfs.h>

#include "tarn/hostview_fuse.h"

namespace tarn::hostview {
namespace {

ViewFs& Self() { return *static_cast<ViewFs*>(fuse_get_context()->private_data); }

OpenFile* FileOf(fuse_file_info* fi) { return reinterpret_cast<OpenFile*>(fi->fh); }

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  ApplyViewFuseSettings(conn, cfg);
  return fuse_get_context()->private_data;
}

void FillDrive(const ViewFs& fs, const DriveEntry& drive, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = static_cast<ino_t>(drive.letter - 'A' + 2);
  st->st_mode = S_IFREG | 0660;
  st->st_nlink = 1;
  st->st_uid = fs.owner;
  st->st_gid = fs.group;
  st->st_size = static_cast<off_t>(drive.length);
  st->st_blksize = 65536;
  st->st_blocks = static_cast<blkcnt_t>((drive.length + 511) / 512);
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  ViewFs& fs = Self();
  if (fi != nullptr && fi->fh != 0) {
    const OpenFile* file = FileOf(fi);
    FillDrive(fs, DriveEntry{file->letter, file->volume ? file->volume->Length() : 0}, st);
    return 0;
  }
  if (path != nullptr && std::strcmp(path, "/") == 0) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = 1;
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = fs.owner;
    st->st_gid = fs.group;
    return 0;
  }
  char letter = path != nullptr ? LetterOfPath(path) : 0;
  DriveEntry drive;
  if (letter == 0 || !fs.drives->FindDrive(letter, &drive)) return -ENOENT;
  FillDrive(fs, drive, st);
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  if (path != nullptr && std::strcmp(path, "/") != 0) return -ENOTDIR;
  ViewFs& fs = Self();
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const DriveEntry& drive : fs.drives->ListDrives()) {
    char name[2] = {drive.letter, 0};
    struct stat st;
    FillDrive(fs, drive, &st);
    fill(buf, name, &st, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  ViewFs& fs = Self();
  char letter = LetterOfPath(path);
  if (letter == 0) return std::strcmp(path, "/") == 0 ? -EISDIR : -ENOENT;
  int mode = fi->flags & O_ACCMODE;
  bool writable = mode == O_WRONLY || mode == O_RDWR;
  std::unique_ptr<VolumeHandle> volume;
  {
    std::lock_guard lock(fs.opens);
    int rc = fs.drives->Open(letter, writable, &volume);
    if (rc != 0) return rc;
    // The host keeps what it read of a drive across opens, like a disk's
    // cache, for as long as no one but the view changed the drive's bytes
    // (another client's write of the volume, or another image at the
    // letter); then this open drops it first.
    if (!volume->CacheStillGood()) (void)fuse_invalidate_path(fuse_get_context()->fuse, path);
  }
  fi->keep_cache = 1;
  fi->direct_io = 0;
  const pid_t opener = fuse_get_context()->pid;
  OpenFile* file = fs.files->Add(letter, opener, std::move(volume));
  if (fs.readAhead != nullptr) fs.readAhead->Opened(letter, opener, fi->flags, file->ahead);
  fi->fh = reinterpret_cast<uint64_t>(file);
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  OpenFile* file = FileOf(fi);
  if (file == nullptr || file->volume == nullptr || offset < 0) return -EIO;
  ViewFs& fs = Self();
  ssize_t done = ReadAt(*file, fs.files->Writes(), static_cast<uint64_t>(offset), buf, size);
  if (done > 0 && fs.readAhead != nullptr)
    fs.readAhead->Saw(file->letter, file->ahead, static_cast<uint64_t>(offset), static_cast<uint64_t>(done),
                      file->volume->Length());
  return static_cast<int>(done);
}

int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  OpenFile* file = FileOf(fi);
  if (file == nullptr || file->volume == nullptr || offset < 0) return -EIO;
  ssize_t done = WriteAt(*file, Self().files->Writes(), static_cast<uint64_t>(offset), buf, size);
  return static_cast<int>(done);
}

// A close of a descriptor: what was written behind is on the drive when the
// close returns, and a write that failed makes the close fail (as the host
// reports a failed write-back).
int Flush(const char*, fuse_file_info* fi) {
  OpenFile* file = FileOf(fi);
  if (file == nullptr) return 0;
  int rc = Self().files->Writes().Drain(file->letter, file->writes);
  Self().files->MarkFlushed(file);
  return rc;
}

int Release(const char*, fuse_file_info* fi) {
  if (OpenFile* file = FileOf(fi)) {
    ViewFs& fs = Self();
    // A reader is done: the view's own descriptor of the drive goes too, so
    // that it never holds the drive on its own for long.
    if (fs.readAhead != nullptr && !fs.readAhead->IsOwn(file->opener)) fs.readAhead->Released(file->letter);
    fs.files->Remove(file);
  }
  fi->fh = 0;
  return 0;
}

// fsync and fdatasync: every write of the drive made before (through any of
// its files, those still behind included) is done first; then the driver
// is asked to put them, and the container's tables, on stable storage. A
// failed write is reported even when the flush itself succeeds.
int Fsync(const char*, int, fuse_file_info* fi) {
  OpenFile* file = FileOf(fi);
  if (file == nullptr || file->volume == nullptr) return -EIO;
  int failed = Self().files->Writes().Drain(file->letter, file->writes);
  int flushed = file->volume->Flush();
  return failed != 0 ? failed : flushed;
}

// A drive's size is the drive's: a truncation to that size (an open with
// O_TRUNC does one first) is refused like any other.
int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  struct stat st;
  int rc = GetAttr(path, &st, fi);
  if (rc != 0) return rc;
  return size == st.st_size ? 0 : -EPERM;
}

int StatFs(const char*, struct statvfs* sv) {
  std::memset(sv, 0, sizeof *sv);
  sv->f_bsize = 512;
  sv->f_frsize = 512;
  sv->f_namemax = 1;
  uint64_t total = 0;
  for (const DriveEntry& drive : Self().drives->ListDrives()) total += drive.length / 512;
  sv->f_blocks = total;
  return 0;
}

fuse_operations MakeOperations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.truncate = Truncate;
  ops.statfs = StatFs;
  return ops;
}

}  // namespace

const fuse_operations& ViewOperations() {
  static const fuse_operations ops = MakeOperations();
  return ops;
}

char LetterOfPath(const char* path) {
  if (path == nullptr || path[0] != '/' || path[1] < 'C' || path[1] > 'Z' || path[2] != 0) return 0;
  return path[1];
}

}  // namespace tarn::hostview
