// The FUSE settings of the host view's mount.
#include "tarn/hostview_fuse.h"

#include <fstream>
#include <string>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fuse.h>
#include <fuse_lowlevel.h>

#include "loop_receive.h"

namespace tarn::hostview {
namespace {

// Each loop thread holds one request on its way through the driver, so this
// is the view's depth: libfuse's default of 10 capped a queue depth of 16
// at 10; 32 leaves room for that beside the host's read-ahead, which the
// kernel sends in the background, up to max_background (the same count).
constexpr unsigned kLoopThreads = 32;

}  // namespace

void ApplyViewFuseSettings(fuse_conn_info* conn, fuse_config* cfg) {
  // Large transfers: each request costs a round trip through the driver's
  // queue, so fewer, larger ones (up to 1 MiB, as the kernel allows).
  conn->max_write = 1u << 20;
  conn->max_readahead = 1u << 20;
  // The host's read-ahead (random reads of a cached file are read-ahead
  // requests too) goes down in the background, at most max_background
  // requests at once (12 unless raised); as many as the loop has threads.
  conn->max_background = kLoopThreads;
  conn->congestion_threshold = kLoopThreads * 3 / 4;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  // Every path lookup asks anew (entry_timeout 0) and brings fresh
  // attributes. What is kept is only for open files, whose drive cannot
  // change under them (an eject needs the volume lock, which an open file
  // keeps away); without it the kernel would ask for the size on each read.
  cfg->attr_timeout = 60;
  cfg->use_ino = 1;
  cfg->nullpath_ok = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->direct_io = 0;
}

// As many threads as the host sends requests at once: each request holds its
// thread until the driver has answered, so the threads are the most requests
// that can be in a drive's queue at once. A thread beyond the idle ones ends
// when it is done, which costs a thread start for the next burst. Each
// thread answers through a /dev/fuse descriptor of its own (clone_fd): the
// answers of many threads no longer queue on one lock of the host kernel
// (fio's random reads at depth 16 spent a fifth of the machine's time in
// the host's FUSE queue locks; with it about a third more reads per second).
// A thread that answered the only request under way looks for the next one
// briefly before it sleeps (loop_receive.cpp).
int RunViewLoop(fuse* session) {
  fuse_loop_config* config = fuse_loop_cfg_create();
  if (config == nullptr) return fuse_loop(session);
  fuse_loop_cfg_set_max_threads(config, kLoopThreads);
  fuse_loop_cfg_set_idle_threads(config, kLoopThreads);
  fuse_loop_cfg_set_clone_fd(config, 1);
  LookForRequestsBeforeSleeping(fuse_get_session(session));
  int rc = fuse_loop_mt(session, config);
  fuse_loop_cfg_destroy(config);
  return rc;
}

// The host kernel reads ahead of a FUSE file no further than the mount's
// backing device allows (128 KiB unless raised). Sequential reads of a
// drive go faster with larger requests in flight; only root may raise it.
void WidenReadAhead(dev_t device) {
  if (geteuid() != 0 || device == 0) return;
  std::ofstream readAhead("/sys/class/bdi/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                          "/read_ahead_kb");
  if (readAhead) readAhead << "4096\n";
}

}  // namespace tarn::hostview
