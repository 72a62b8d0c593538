// The memory-backed FUSE file of the benchmark. Its FUSE settings are the
// host view's (large requests, kept attributes, the page cache within an
// open, the multithreaded loop, the widened read-ahead), so that the
// difference between the two is the drive's path behind the view.
#include "memory_fuse.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fuse.h>

#include "tarn/hostview_fuse.h"

namespace hostview_bench {

// Serves one fixed-size file from a byte vector through libfuse, so a read or write costs little
// more than a memcpy behind the kernel round trip. The constructor fills the vector, mounts the
// folder and starts a loop thread; that thread's callbacks reach this state through libfuse's
// private data pointer. The vector keeps its size from then on, and the destructor must end the
// loop before the session and this state go away.
struct MemoryFuse::State {
  std::filesystem::path folder;
  std::vector<char> bytes;
  fuse* session = nullptr;
  std::thread loop;
  bool mounted = false;
};

namespace {

using State = MemoryFuse::State;

State& Self() { return *static_cast<State*>(fuse_get_context()->private_data); }

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  tarn::hostview::ApplyViewFuseSettings(conn, cfg);
  // libfuse replaces private_data with whatever init returns, so the state pointer is handed back;
  // returning null would break Self() in every later callback.
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (path != nullptr && std::strcmp(path, "/") == 0) {
    st->st_ino = 1;
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  // A request on an open file may come without its path.
  if (path != nullptr && std::strcmp(path, "/disk") != 0) return -ENOENT;
  st->st_ino = 2;
  st->st_mode = S_IFREG | 0660;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(Self().bytes.size());
  st->st_blksize = 65536;
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, "/disk") != 0) return -ENOENT;
  fi->keep_cache = 0;
  fi->direct_io = 0;
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info*) {
  const std::vector<char>& bytes = Self().bytes;
  // Zero bytes means end of file. A read crossing the end is cut short: 8192 bytes asked for 4096
  // before the end return 4096.
  if (offset < 0 || static_cast<uint64_t>(offset) >= bytes.size()) return 0;
  size = std::min<size_t>(size, bytes.size() - static_cast<size_t>(offset));
  std::memcpy(buf, bytes.data() + offset, size);
  return static_cast<int>(size);
}

int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info*) {
  std::vector<char>& bytes = Self().bytes;
  // The file cannot grow: a write starting at or past the end fails, and one crossing it stores
  // only the part that fits.
  if (offset < 0 || static_cast<uint64_t>(offset) >= bytes.size()) return -ENOSPC;
  size = std::min<size_t>(size, bytes.size() - static_cast<size_t>(offset));
  std::memcpy(bytes.data() + offset, buf, size);
  return static_cast<int>(size);
}

int Fsync(const char*, int, fuse_file_info*) { return 0; }

int Truncate(const char*, off_t size, fuse_file_info*) {
  // Only a truncate to the present size succeeds, which keeps the buffer from being resized under
  // other loop threads.
  return static_cast<uint64_t>(size) == Self().bytes.size() ? 0 : -EPERM;
}

fuse_operations MakeOperations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.fsync = Fsync;
  ops.truncate = Truncate;
  return ops;
}

}  // namespace

MemoryFuse::MemoryFuse(const std::filesystem::path& folder, uint64_t size) : state_(std::make_unique<State>()) {
  state_->folder = folder;
  state_->bytes.assign(size, 'm');
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return;
  static const fuse_operations ops = MakeOperations();
  const char* argv[] = {"hostview_bench", "-o", "fsname=tarnvale-bench,default_permissions"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  state_->session = fuse_new(&args, &ops, sizeof ops, state_.get());
  fuse_opt_free_args(&args);
  if (state_->session == nullptr) return;
  if (fuse_mount(state_->session, folder.c_str()) != 0) {
    fuse_destroy(state_->session);
    // A null session tells the destructor that there is nothing to unmount, join or destroy.
    state_->session = nullptr;
    return;
  }
  fuse* session = state_->session;
  state_->loop = std::thread([session] { (void)tarn::hostview::RunViewLoop(session); });
  state_->mounted = true;
  struct stat st {};
  // The stat of the mounted root is answered by GetAttr, so the loop thread must already be
  // running or this call would block.
  if (stat(folder.c_str(), &st) == 0) tarn::hostview::WidenReadAhead(st.st_dev);
}

MemoryFuse::~MemoryFuse() {
  if (state_->session == nullptr) return;
  fuse_exit(state_->session);
  // Unmounting wakes loop threads blocked waiting for a request, so they see the exit flag and the
  // join can finish. The session is destroyed only after that, because the loop still uses it.
  fuse_unmount(state_->session);
  if (state_->loop.joinable()) state_->loop.join();
  fuse_destroy(state_->session);
  std::error_code ec;
  std::filesystem::remove(state_->folder, ec);
}

bool MemoryFuse::Mounted() const { return state_->mounted; }

std::filesystem::path MemoryFuse::File() const { return state_->folder / "disk"; }

}  // namespace hostview_bench
