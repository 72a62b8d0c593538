// The FUSE settings of the host view's mount, shared with the benchmark's
// memory-backed FUSE file so that its baseline is measured under exactly the
// view's settings.
#pragma once

#include <sys/types.h>

struct fuse;
struct fuse_conn_info;
struct fuse_config;

namespace tarn::hostview {

// Request sizes and caching of the view's mount; call from the init handler.
void ApplyViewFuseSettings(fuse_conn_info* conn, fuse_config* cfg);

// Serves the session's requests on several threads until it ends (the result
// of fuse_loop_mt).
int RunViewLoop(fuse* session);

// Raises the host kernel's read-ahead for the FUSE mount on `device` (root
// only; nothing otherwise).
void WidenReadAhead(dev_t device);

}  // namespace tarn::hostview
