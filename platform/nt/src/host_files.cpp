// Files of directory volumes: opened on the host with the calling thread's
// file-system identity (a client's, or an impersonated one), with Windows
// dispositions, options and share access on top.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kernel_devices.h"
#include "kernel_io.h"
#include "kernel_share.h"
#include "ntddk.h"
#include "tarn/status_codes.h"

namespace tarn::kernel {

static NTSTATUS MissingStatus(const std::filesystem::path& path) {
  struct stat st {};
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || stat(parent.c_str(), &st) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  return STATUS_OBJECT_PATH_NOT_FOUND;
}

// The client names the path, but the open runs in the machine's process: a
// /proc link such as /proc/self/fd/N, cwd or root would hand the client the
// machine's own open files and folders (another client's transfer window,
// a folder past its parents' modes). openat2 refuses to follow one; on a
// kernel without it the open is a plain one.
static int OpenNoProcLinks(const char* path, int flags, mode_t mode = 0) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
#endif
  return open(path, flags, mode);
}

NTSTATUS OpenHostFile(const std::shared_ptr<DeviceNode>& volume, const std::filesystem::path& path,
                      ACCESS_MASK access, ULONG attributes, ULONG share, ULONG disposition, ULONG options,
                      bool trailingSeparator, PIO_STATUS_BLOCK iosb, std::shared_ptr<FileObj>& out,
                      bool ignoreShare) {
  if (disposition > FILE_MAXIMUM_DISPOSITION) return STATUS_INVALID_PARAMETER;
  if ((options & FILE_DIRECTORY_FILE) && (options & FILE_NON_DIRECTORY_FILE)) return STATUS_INVALID_PARAMETER;
  ACCESS_MASK mapped = MapFileAccess(access);
  if ((options & FILE_DELETE_ON_CLOSE) && !(mapped & DELETE)) return STATUS_INVALID_PARAMETER;
  bool read = mapped & (FILE_READ_DATA | FILE_EXECUTE);
  bool write = mapped & (FILE_WRITE_DATA | FILE_APPEND_DATA);
  bool create = disposition != FILE_OPEN && disposition != FILE_OVERWRITE;
  bool truncate = disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF || disposition == FILE_SUPERSEDE;

  struct stat st {};
  bool exists = stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return vocab::StatusFromErrno(errno == ENOTDIR ? ENOTDIR : errno);
  if (exists && disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
  if (!exists && !create) return MissingStatus(path);
  bool isDir = exists && S_ISDIR(st.st_mode);
  // "f.txt\" names a directory: refused for a file, as Windows does.
  if (trailingSeparator && (exists ? !isDir : !(options & FILE_DIRECTORY_FILE))) return STATUS_OBJECT_NAME_INVALID;
  if (isDir && (options & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
  if (exists && !isDir && (options & FILE_DIRECTORY_FILE)) return STATUS_NOT_A_DIRECTORY;
  if (isDir && truncate) return STATUS_INVALID_PARAMETER;

  int fd = -1;
  ULONG_PTR info = FILE_OPENED;
  if (isDir || (!exists && (options & FILE_DIRECTORY_FILE))) {
    if (!exists) {
      if (mkdir(path.c_str(), 0777) != 0) return errno == ENOENT ? MissingStatus(path) : vocab::StatusFromErrno(errno);
      info = FILE_CREATED;
    }
    fd = OpenNoProcLinks(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    isDir = true;
  } else {
    // O_NONBLOCK: the open of a FIFO would otherwise wait for its other end
    // and hold the serving thread; what the open finds is checked below.
    int flags = O_CLOEXEC | O_NONBLOCK | (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY);
    if (!exists) flags |= O_CREAT | O_EXCL;
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    fd = OpenNoProcLinks(path.c_str(), flags, mode);
    if (fd < 0 && !exists && errno == EEXIST && disposition != FILE_CREATE) {
      fd = OpenNoProcLinks(path.c_str(), flags & ~(O_CREAT | O_EXCL));  // created by someone else meanwhile
      exists = true;
    }
    if (fd < 0 && !read && !write && errno == EACCES) fd = OpenNoProcLinks(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0 && !exists) info = FILE_CREATED;
  }
  if (fd < 0) return errno == ENOENT ? MissingStatus(path) : vocab::StatusFromErrno(errno);
  struct stat fst {};
  if (fstat(fd, &fst) != 0) {
    NTSTATUS s = vocab::StatusFromErrno(errno);
    close(fd);
    return s;
  }
  if (!isDir) {
    // Only regular files and block devices behave as files do: a FIFO,
    // socket or terminal would block a read or write of the thread that
    // serves it.
    if (!S_ISREG(fst.st_mode) && !S_ISBLK(fst.st_mode)) {
      close(fd);
      return STATUS_NOT_SUPPORTED;
    }
    int status = fcntl(fd, F_GETFL);
    if (status >= 0 && (status & O_NONBLOCK)) (void)fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }

  auto f = std::make_shared<FileObj>();
  f->fileKind = isDir ? FileKind::HostDirectory : FileKind::HostFile;
  f->device = volume;
  f->access = mapped;
  f->share = share;
  f->options = options;
  f->fd = fd;
  f->hostPath = path.string();
  const bool deleteOnClose = (options & FILE_DELETE_ON_CLOSE) != 0;
  FsIdentity asker{};
  if (deleteOnClose) asker = CurrentFsIdentity();
  f->shareKey = "F:" + std::to_string(fst.st_dev) + ":" + std::to_string(fst.st_ino);
  NTSTATUS opened = Opens().with([&](OpenState& opens) {
    FileSharing& sharing = f->sharing.in(opens);
    sharing.deleteOnClose = deleteOnClose;
    if (deleteOnClose) sharing.deleteAs = std::move(asker);
    DeviceUse& use = volume->use.in(opens);
    if (use.lockedBy) return STATUS_ACCESS_DENIED;
    if (!ignoreShare && !opens.CheckAndAddShare(f->shareKey, mapped, share)) return STATUS_SHARING_VIOLATION;
    sharing.shareCounted = !ignoreShare;
    use.openCount++;
    return STATUS_SUCCESS;
  });
  if (!NT_SUCCESS(opened)) {
    close(fd);
    f->fd = -1;
    f->closed = true;
    return opened;
  }
  // Host programs see the share mode as advisory locks, and their locks
  // refuse an open as another opener's share mode would.
  if (!ignoreShare && !isDir && (read || write) && !TakeHostLocks(fd, read, write, share)) {
    f->LastHandleClosed();
    return STATUS_SHARING_VIOLATION;
  }
  if (truncate && exists && !isDir) {
    if (ftruncate(fd, 0) != 0) {
      NTSTATUS s = errno == EINVAL || errno == EBADF ? STATUS_ACCESS_DENIED : vocab::StatusFromErrno(errno);
      f->LastHandleClosed();
      return s;
    }
    info = disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
  }
  f->fo.Type = 5;
  f->fo.Size = sizeof(FILE_OBJECT);
  f->fo.DeviceObject = &volume->device;
  f->fo.ReadAccess = read;
  f->fo.WriteAccess = write;
  f->fo.DeleteAccess = (mapped & DELETE) != 0;
  f->fo.SharedRead = (share & FILE_SHARE_READ) != 0;
  f->fo.SharedWrite = (share & FILE_SHARE_WRITE) != 0;
  f->fo.SharedDelete = (share & FILE_SHARE_DELETE) != 0;
  if (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) f->fo.Flags |= FO_SYNCHRONOUS_IO;
  if (options & FILE_NO_INTERMEDIATE_BUFFERING) f->fo.Flags |= FO_NO_INTERMEDIATE_BUFFERING;
  if (iosb) {
    iosb->Status = STATUS_SUCCESS;
    iosb->Information = info;
  }
  out = f;
  return STATUS_SUCCESS;
}

}  // namespace tarn::kernel
