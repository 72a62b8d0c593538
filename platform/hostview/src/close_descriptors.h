// Closing every descriptor of a freshly forked child from a given number
// up, with system calls only (a child forked from a threaded process may
// neither allocate nor take a lock).
//
// Why more than close_range: kernels before 5.9 refuse it, and a helper
// that silently kept the view's /dev/fuse descriptors would keep a killed
// machine's view connection alive, and with it every host tool that touches
// the view waiting for ever.
#pragma once

namespace tarn::hostview {

// How the descriptors are found: close_range, the listing of /proc/self/fd,
// or one by one up to the descriptor limit. `Any` tries them in that order;
// the others are there so that tests reach each fallback on any kernel.
enum class CloseWay { Any, Listing, OneByOne };

// Closes every descriptor numbered `first` or above. False when no way
// could (then some may be left).
bool CloseDescriptorsFrom(int first, CloseWay way = CloseWay::Any);

}  // namespace tarn::hostview
