// ring.h - a client process's ring of request entries in shared memory:
// many threads of one process post small requests at once, and the
// machine's ring takers of that process serve them in parallel, without a
// socket message and without a lane each.
//
//   header page                         slots (kRingEntries x kRingSlot)
//   +-----------------------------+     +---------+---------+-----+---------+
//   | posted   (bit i: entry i)   |     | entry 0 | entry 1 | ... | entry 31|
//   | sleeping takers             |     | request, then its reply         |
//   | entry i: state, caller      |     +---------+---------+-----+---------+
//   | looking takers              |
//   |   sleeps, lengths (a line   |
//   |   each)                     |
//   +-----------------------------+
//
//   client: claims a free entry (its own bookkeeping), writes the request,
//           state kPosted, sets the entry's bit in `posted`, wakes a taker
//           that sleeps there (a futex on `posted`)
//   taker:  clears a bit, CAS kPosted -> kTaken, copies the request out,
//           serves it, writes the reply into the entry, state kDone, wakes
//           the caller when it sleeps on the state word
//   client: spins on the state word, then sleeps on it (bounded, watching
//           the machine's end); reads the reply; the entry is free again
//
// The ring lives in the first lane's window file, after the window and its
// control page, so it is sealed and checked as the window is. The machine
// trusts nothing in it: it acts only on an entry whose state it moved from
// kPosted itself, copies a request (its length bounded by the slot) before
// decoding it, answers an unreadable one with an error, and bounds every
// wait on the page, so a client that scribbles there hurts only itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "window.h"

namespace tarn::wire {

// Entries of a ring: one bit each in the posted word, which is also the
// futex the takers sleep on. 32 hold every thread of a process that calls
// at once in the programs here (an I/O pool has 16); a full ring sends the
// next request over a lane.
inline constexpr std::uint32_t kRingEntries = 32;
// A request and then its reply: 12 KiB holds a read, write or control
// request of 8 KiB with its fields; a larger one goes over a lane (and
// through its window).
inline constexpr std::size_t kRingSlot = 12u << 10;
inline constexpr std::size_t kRingHeader = 4096;
inline constexpr std::size_t kRingBytes = kRingHeader + kRingEntries * kRingSlot;
// Where the ring starts in the first lane's window file (a page boundary).
inline constexpr std::size_t kRingOffset = kWindowSize + kWindowControlSize;

// Where the words are: offsets in the header page (each entry's words on a
// cache line of their own) and the states of an entry.
namespace ring_layout {
inline constexpr std::size_t kPostedAt = 0;
inline constexpr std::size_t kSleepersAt = 64;
inline constexpr std::size_t kLookersAt = 68;  // takers spinning on the posted word
inline constexpr std::size_t kEntriesAt = 128;
inline constexpr std::size_t kEntryLine = 64;
inline constexpr std::size_t kStateAt = 0;  // in an entry's line
inline constexpr std::size_t kCallerSleepsAt = 4;
inline constexpr std::size_t kRequestLengthAt = 8;
inline constexpr std::size_t kReplyLengthAt = 12;
enum State : std::uint32_t {
  kFree = 0,  // a fresh ring says so
  kPosted,
  kTaken,
  kDone,
};
}  // namespace ring_layout

// A mapping of a ring.
class RingMap {
 public:
  RingMap() = default;
  ~RingMap();
  RingMap(RingMap&& o) noexcept : base_(o.base_) { o.base_ = nullptr; }
  RingMap& operator=(RingMap&& o) noexcept;
  RingMap(const RingMap&) = delete;
  RingMap& operator=(const RingMap&) = delete;

  // Maps the ring of a window file (not taken): empty unless the file is a
  // memfd sealed against shrinking that holds it.
  [[nodiscard]] static RingMap Map(int windowFd);
  [[nodiscard]] bool valid() const { return base_ != nullptr; }
  [[nodiscard]] char* base() const { return base_; }

 private:
  char* base_ = nullptr;
};

// The words and slots of a mapped ring, for either side.
class Ring {
 public:
  explicit Ring(const RingMap& map) : base_(map.base()) {}

  // --- client ---
  // Writes `request` (at most kRingSlot bytes) into entry i, which the
  // caller owns, and posts it.
  void Post(std::uint32_t i, std::string_view request);
  enum class Reply { kDone, kGone, kTakenBack };
  // Waits for the reply to entry i: kDone with `reply` set; kGone when the
  // machine's end of `watchFd` closed first; kTakenBack when no taker took
  // the entry for a long while and the client took it back unserved (the
  // request then goes over a lane). `spin`: look for a while before sleeping.
  [[nodiscard]] Reply Await(std::uint32_t i, int watchFd, bool spin, std::string& reply);

  // --- machine ---
  // Whether some entry is marked posted (one load).
  [[nodiscard]] bool AnyPosted() const;
  // Clears one posted bit; the entry's index, or -1 when none is set.
  // `more`: other bits were set too.
  [[nodiscard]] int Next(bool& more);
  // Moves entry i from kPosted to kTaken and copies its request out; false
  // when it was not posted (a stale or forged bit: nothing to do). A length
  // beyond the slot gives an empty request (which decodes as no op).
  [[nodiscard]] bool Take(std::uint32_t i, std::string& request);
  // Writes the reply of entry i (one that does not fit the slot becomes an
  // error) and tells the caller.
  void Answer(std::uint32_t i, const std::string& reply);
  // A taker spins on the posted word: a client that posts then wakes no
  // one. The takers looking before (advice only: the client may write it).
  [[nodiscard]] std::uint32_t Look();
  // The spin found a posting.
  void StopLooking();
  // After Look: sleeps until an entry is posted or `timeoutMs` passed.
  void AwaitPost(int timeoutMs);
  // Wakes one sleeping taker, if one sleeps (or all).
  void WakeTakers(bool all);
  // Makes every taker that is about to sleep look again (the ring's end).
  void Stir();

 private:
  std::atomic<std::uint32_t>& word(std::size_t offset) const {
    return *reinterpret_cast<std::atomic<std::uint32_t>*>(base_ + offset);
  }
  std::atomic<std::uint32_t>& posted() const;
  std::atomic<std::uint32_t>& sleepers() const;
  std::atomic<std::uint32_t>& lookers() const;
  std::atomic<std::uint32_t>& state(std::uint32_t i) const;
  std::atomic<std::uint32_t>& callerSleeps(std::uint32_t i) const;
  std::atomic<std::uint32_t>& requestLength(std::uint32_t i) const;
  std::atomic<std::uint32_t>& replyLength(std::uint32_t i) const;
  [[nodiscard]] char* slot(std::uint32_t i) const { return base_ + kRingHeader + i * kRingSlot; }

  char* base_;
};

}  // namespace tarn::wire
