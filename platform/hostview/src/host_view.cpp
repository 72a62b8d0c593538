// Start, stop and the machine's entry points of the host view: the FUSE
// session and its loop thread, the volume-lock hook and the shell's open of
// a drive.
//
//   host program: read(drives/M)
//     └► host kernel FUSE ──► loop thread of the view (view_fs.cpp)
//          └► NtReadFile on the view's handle of "\??\M:" (kernel_drives.cpp)
//               └► I/O manager ──► TarnDisk queue ──► worker ──► image file
//
//   eject of M: ──FSCTL_LOCK_VOLUME──► kernel calls OnVolumeLock first
//     └► PrepareVolumeLock('M'): take down our loop mount of M, wait for
//        host closes on their way; then the kernel decides the lock.
#include "tarn/hostview.h"
#include "tarn/hostview_fuse.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <poll.h>
#include <shared_mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include <fuse.h>
#include <fuse_lowlevel.h>

#include "dead_views.h"
#include "host_command.h"
#include "host_mounts.h"
#include "kernel_drives.h"
#include "open_files.h"
#include "read_ahead.h"
#include "tarn/case_fold.h"
#include "view_fs.h"

namespace tarn::hostview {
namespace {

// How long a lock waits for host closes already under way, and how long a
// stop waits for the FUSE loop before it aborts the connection.
constexpr std::chrono::milliseconds kCloseGrace{3000};
constexpr std::chrono::milliseconds kStopGrace{3000};

// TARNVALE_VIEW_WRITE_BEHIND=0 (environment) turns the write-behind off:
// every write is done before it returns (benchmarks compare both).
size_t WriteThreads() {
  const char* env = std::getenv("TARNVALE_VIEW_WRITE_BEHIND");
  return env != nullptr && std::strcmp(env, "0") == 0 ? 0 : WriteBehind::kThreads;
}

// TARNVALE_VIEW_WRITE_LAG_US: for tests, a pause before each write behind
// (up to a second), so that a flush or a kill surely finds writes queued.
unsigned WriteLag() {
  const char* env = std::getenv("TARNVALE_VIEW_WRITE_LAG_US");
  return env != nullptr ? static_cast<unsigned>(std::min(std::strtoul(env, nullptr, 10), 1000000ul)) : 0;
}

// TARNVALE_VIEW_READ_AHEAD=0 (environment): only the host's own read-ahead
// (benchmarks compare both).
bool ReadsAhead() {
  const char* env = std::getenv("TARNVALE_VIEW_READ_AHEAD");
  return env == nullptr || std::strcmp(env, "0") != 0;
}

struct View {
  explicit View(Config c)
      : config(std::move(c)),
        files(WriteThreads(), WriteLag()),
        mounts([this](const std::string& line) { Log(line); }) {}

  void Log(const std::string& line) const {
    if (config.log) config.log(line);
  }

  Config config;
  std::unique_ptr<DriveAccess> drives;
  OpenFileTable files;
  HostMounts mounts;
  ViewFs fs;
  std::unique_ptr<ReadAhead> readAhead;
  fuse* session = nullptr;
  std::thread loop;
  std::future<void> loopEnded;
  dev_t device = 0;
};

std::shared_mutex g_lock;  // exclusive: Start/Stop; shared: the entry points
std::unique_ptr<View> g_view;

std::string Errno(int error) { return std::strerror(error); }

// The kernel's call before it decides a volume lock.
void OnVolumeLock(std::u16string_view deviceName) {
  for (char letter : LettersOfDevice(deviceName)) PrepareVolumeLock(letter);
}

// The connection's abort switch lives in the fusectl file system, which a
// container may not have mounted yet.
void AbortConnection(dev_t device) {
  const char* connections = "/sys/fs/fuse/connections";
  std::string path = std::string(connections) + "/" + std::to_string(minor(device)) + "/abort";
  if (access(path.c_str(), W_OK) != 0 && geteuid() == 0) {
    (void)mount("fusectl", connections, "fusectl", 0, nullptr);
  }
  std::ofstream abort(path);
  if (abort) abort << "1\n";
}

// The view's mount is taken off lazily (a host program may hold a file of
// it); only root may unmount, others ask fusermount3 as libfuse does.
void DetachMount(const std::filesystem::path& folder) {
  if (umount2(folder.c_str(), MNT_DETACH) != 0) (void)RunCommand({"fusermount3", "-u", "-q", "-z", folder.string()});
}

// As libfuse asks before it unmounts: the descriptor of an ended connection
// reports an error.
bool ConnectionEnded(int fd) {
  pollfd poll_fd{.fd = fd, .events = 0, .revents = 0};
  return fd < 0 || (poll(&poll_fd, 1, 0) == 1 && (poll_fd.revents & POLLERR) != 0);
}

std::string OpenerOf(const Config& config) {
  if (!config.opener.empty()) return config.opener;
  const char* env = std::getenv("TARNVALE_HOST_OPENER");
  if (env != nullptr && *env != 0) return env;
  return "xdg-open";
}

// What the drives' requests looked like, for a look at the log after a
// benchmark: whether they reached the drivers several at once.
void LogDepth(View& view) {
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    DepthFigures depth = view.drives->TakeDepth(letter);
    if (depth.requests == 0) continue;
    view.Log("host view: " + std::string(1, letter) + ": " + std::to_string(depth.requests) +
             " requests to the drive, " + std::to_string(depth.joined) + " sent while others were in flight, at most " +
             std::to_string(depth.deepest) + " at once");
  }
}

bool ShowFolder(const View& view, const std::filesystem::path& folder) {
  std::string opener = OpenerOf(view.config);
  if (FindProgram(opener).empty()) {
    view.Log("host view: no opener \"" + opener + "\" to show " + folder.string());
    return false;
  }
  if (!StartDetached({opener, folder.string()})) {
    view.Log("host view: " + opener + " could not be started for " + folder.string());
    return false;
  }
  return true;
}

}  // namespace

bool Start(const Config& config) {
  std::unique_lock lock(g_lock);
  if (g_view) return true;
  auto view = std::make_unique<View>(config);
  if (view->config.mountsFolder.empty()) {
    view->config.mountsFolder = view->config.folder.parent_path() / "mounts";
    // The drives' file systems are mounted below with the modes of their
    // own files; only the machine's user may enter, so that a machine
    // root shared read-only with others (0755) does not show them the
    // contents of the drives they may not read.
    const std::filesystem::path& mounts = view->config.mountsFolder;
    struct stat st {};
    if (mkdir(mounts.c_str(), 0700) != 0 && errno == EEXIST && lstat(mounts.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0) {
      (void)chmod(mounts.c_str(), 0700);
    }
  }
  const std::filesystem::path& folder = view->config.folder;

  int probe = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (probe < 0) {
    view->Log("host view: FUSE is not available (/dev/fuse: " + Errno(errno) +
              "); drives are not shown on the host");
    return false;
  }
  close(probe);

  ClearStaleHostMounts(folder, view->config.mountsFolder);
  ClearDeadViews(folder, [&view](const std::string& line) { view->Log(line); });
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    view->Log("host view: cannot create " + folder.string() + ": " + ec.message() +
              "; drives are not shown on the host");
    return false;
  }

  std::string error;
  view->drives = MakeKernelDriveAccess(view->config.driveDevicePrefixes, &error);
  if (!view->drives) {
    view->Log("host view: " + error + "; drives are not shown on the host");
    return false;
  }
  view->fs.drives = view->drives.get();
  view->fs.files = &view->files;
  if (ReadsAhead()) {
    view->readAhead = std::make_unique<ReadAhead>(folder);
    view->fs.readAhead = view->readAhead.get();
  }
  view->fs.owner = geteuid();
  view->fs.group = getegid();

  // Only root may let others in; the files' mode then keeps them root's.
  // No auto_unmount: its helper would stay for the machine's lifetime with
  // every inheritable descriptor of the machine (the start-up pipe a client
  // reads to its end among them). A dead machine's mount is cleared by the
  // next start instead.
  std::string options = "fsname=tarnvale,subtype=tarnvale,default_permissions";
  if (geteuid() == 0) options += ",allow_other";
  const char* argv[] = {"tarnvale-machine", "-o", options.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  view->session = fuse_new(&args, &ViewOperations(), sizeof(fuse_operations), &view->fs);
  fuse_opt_free_args(&args);
  if (view->session == nullptr) {
    view->Log("host view: FUSE session could not be made; drives are not shown on the host");
    return false;
  }
  if (fuse_mount(view->session, folder.c_str()) != 0) {
    fuse_destroy(view->session);
    view->Log("host view: FUSE mount at " + folder.string() +
              " failed; drives are not shown on the host");
    return false;
  }
  std::promise<void> ended;
  view->loopEnded = ended.get_future();
  fuse* session = view->session;
  view->loop = std::thread([session, ended = std::move(ended)]() mutable {
    (void)RunViewLoop(session);
    ended.set_value();
  });
  // Only now, with the loop serving: the kernel holds every request on the
  // new mount until the loop has answered its first one.
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) view->device = st.st_dev;
  WidenReadAhead(view->device);
  view->Log("host view: drives shown at " + folder.string());
  g_view = std::move(view);
  ObserveVolumeLocks(OnVolumeLock);
  return true;
}

void Stop() {
  std::unique_lock lock(g_lock);
  if (!g_view) return;
  ObserveVolumeLocks(nullptr);
  std::unique_ptr<View> view = std::move(g_view);
  // Our own descriptors of the drives first: the mount cannot go while
  // they are open.
  if (view->readAhead) view->readAhead->Stop();
  view->mounts.UnmountAll(view->files);
  fuse_exit(view->session);
  // Unmounting ends the connection once no host program holds a file of the
  // view; one that does is cut off through the connection's abort switch.
  // The mount is taken off here, not by fuse_unmount, which also closes the
  // session's descriptor: a loop thread may still be in a request that
  // writes a notification to it (an open's cache invalidation), and a
  // descriptor number closed under it may meanwhile name another file.
  DetachMount(view->config.folder);
  if (view->loopEnded.wait_for(kStopGrace) != std::future_status::ready) {
    AbortConnection(view->device);
    if (view->loopEnded.wait_for(kStopGrace) != std::future_status::ready) {
      view->Log("host view: the FUSE loop does not end; left behind");
      view->loop.detach();
      (void)view.release();  // its loop may still use it
      return;
    }
  }
  view->loop.join();
  // Every loop thread is gone: now fuse_unmount may close the session's
  // descriptor. Finding the connection ended it does only that; a loop that
  // ended on a request answered after the exit, while a host program holds
  // a file, leaves it open, and fuse_unmount would then unmount again
  // whatever now lies at the folder.
  if (!ConnectionEnded(fuse_session_fd(fuse_get_session(view->session)))) AbortConnection(view->device);
  fuse_unmount(view->session);
  fuse_destroy(view->session);
  view->files.DropAll();
  LogDepth(*view);
  // Nothing of the view stays mounted after a stop.
  ClearDeadViews(view->config.folder, [&view](const std::string& line) { view->Log(line); });
  view->Log("host view: stopped");
}

bool IsRunning() {
  std::shared_lock lock(g_lock);
  return g_view != nullptr;
}

std::filesystem::path Folder() {
  std::shared_lock lock(g_lock);
  return g_view ? g_view->config.folder : std::filesystem::path();
}

void PrepareVolumeLock(char letter) {
  std::shared_lock lock(g_lock);
  if (!g_view || letter < 'C' || letter > 'Z') return;
  View& view = *g_view;
  // The view's own descriptor of the drive would keep the lock away.
  if (view.readAhead) view.readAhead->Forget(letter);
  view.drives->Invalidate(letter);
  (void)view.mounts.Unmount(letter, view.files);
  (void)view.files.WaitForClosing(letter, kCloseGrace);
}

OpenResult PrepareDrive(char letter, std::filesystem::path* folder, bool mayMount) {
  std::shared_lock lock(g_lock);
  letter = vocab::FoldUpper(letter);
  DriveEntry drive;
  if (!g_view || letter < 'C' || letter > 'Z' || !g_view->drives->FindDrive(letter, &drive)) {
    return OpenResult::NotADrive;
  }
  View& view = *g_view;
  std::filesystem::path target = view.config.mountsFolder / std::string(1, letter);
  if (mayMount && geteuid() == 0 &&
      view.mounts.Mount(letter, view.config.folder / std::string(1, letter), target, view.files) ==
          MountOutcome::Mounted) {
    if (folder != nullptr) *folder = target;
    return OpenResult::Mounted;
  }
  if (folder != nullptr) *folder = view.config.folder;
  return OpenResult::FolderOpened;
}

OpenResult OpenDrive(char letter, std::filesystem::path* shown) {
  std::filesystem::path folder;
  OpenResult result = PrepareDrive(letter, &folder);
  if (result == OpenResult::NotADrive) return result;
  if (shown != nullptr) *shown = folder;
  std::shared_lock lock(g_lock);
  bool opened = g_view && ShowFolder(*g_view, folder);
  // A mounted drive is on the host whether or not a window shows it.
  return opened || result == OpenResult::Mounted ? result : OpenResult::Failed;
}

DepthFigures TakeRequestDepth(char letter) {
  std::shared_lock lock(g_lock);
  letter = vocab::FoldUpper(letter);
  return g_view && letter >= 'C' && letter <= 'Z' ? g_view->drives->TakeDepth(letter) : DepthFigures{};
}

std::filesystem::path HostMountOf(char letter) {
  std::shared_lock lock(g_lock);
  return g_view ? g_view->mounts.MountedAt(letter) : std::filesystem::path();
}

}  // namespace tarn::hostview
