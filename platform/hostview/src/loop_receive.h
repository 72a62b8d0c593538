// How the view's loop threads take the host's next request (see
// loop_receive.cpp).
#pragma once

struct fuse_session;

namespace tarn::hostview {

// From now on a loop thread that has answered the only request under way
// looks for the next one briefly before it sleeps in the device's read.
// Call once the session is mounted, before its loop starts; without it (an
// older libfuse refuses) the loop reads as libfuse does.
void LookForRequestsBeforeSleeping(fuse_session* session);

}  // namespace tarn::hostview
