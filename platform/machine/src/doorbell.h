// doorbell.h - a lane's small requests through its window's control page
// instead of the socket, while the machine's serving thread is spinning for
// the next request: no system call at all when both sides are on a CPU.
//
//   client: request into the slot, state kListening ─CAS─► kPosted
//   machine (spinning): sees kPosted, takes a copy, serves it, writes the
//           reply into the slot (or on the socket when it does not fit),
//           sets kListening again and bumps the reply word (a futex: the
//           client sleeps on it once its own spin is over)
//   machine done spinning: state kListening ─CAS─► kSocket, then it blocks
//           in the socket's receive as before; a client whose CAS fails
//           sends its request on the socket.
//
// The CAS decides every race: a request is either in the slot while the
// machine still looks at it, or on the socket. The machine copies a request
// out of the shared page before decoding it, bounds every wait on the page
// and ends a lane on the socket's hang-up, so a client that scribbles on
// the page hurts only itself. The words sit far from the pipelined read's
// words at the start of the page.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "window.h"

namespace tarn::wire {

// Where the doorbell's words and slot start in the control page: past the
// words of the window's other protocols, which take the page's first bytes.
inline constexpr std::size_t kDoorbellOffset = 512;
// The slot holds the request, then its reply: 3.5 KiB takes every request
// but a window-less write's data, and every reply but returned data that
// did not go through the window.
inline constexpr std::size_t kDoorbellSlotOffset = kDoorbellOffset + 64;
inline constexpr std::size_t kDoorbellSlot = kWindowControlSize - kDoorbellSlotOffset;

class Doorbell {
 public:
  // Usable only on a window with a control page.
  explicit Doorbell(const Window& window);
  [[nodiscard]] bool usable() const { return words_ != nullptr; }

  // --- client ---
  // Puts `request` in the slot and rings; false (nothing sent) when the
  // machine does not look at the slot now or the request does not fit.
  [[nodiscard]] bool Post(std::string_view request);
  enum class Reply { kInSlot, kOnSocket, kHangUp };
  // Waits for the answer to the posted request: kInSlot with `reply` set,
  // kOnSocket (read the next frame), or kHangUp when the socket `fd` ended
  // first. `spin`: look for a while before sleeping.
  [[nodiscard]] Reply Await(int fd, bool spin, std::string& reply);

  // --- machine ---
  // Whether a request waits in the slot (cheap: one load).
  [[nodiscard]] bool Rung() const;
  // Stops looking at the slot; false when a request came first (serve it).
  [[nodiscard]] bool Close();
  // Takes the posted request out of the slot.
  void Take(std::string& request);
  // Answers the request taken: the reply in the slot, or, when it does not
  // fit, a note to read it from the socket (the caller then sends it).
  // Either way the slot is open for the next request. False when the reply
  // must go on the socket.
  [[nodiscard]] bool Answer(const std::string& reply);
  // Opens the slot for the next request (after a request from the socket).
  void Open();

 private:
  std::atomic<std::uint32_t>& word(int i) const { return words_[i]; }
  std::atomic<std::uint32_t>* words_ = nullptr;
  char* slot_ = nullptr;
  std::uint32_t sent_ = 0;  // client: the reply word when the request was posted
};

}  // namespace tarn::wire
