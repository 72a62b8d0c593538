// window.h - the transfer window of a connection: memory that the client
// and the machine both map, so the bulk data of reads, writes and control
// requests does not cross the socket.
//
//   client: memfd (sealed against shrinking) ──SCM_RIGHTS with the hello──► machine: mmap
//   read:   the kernel fills the window, the client copies it out
//   write:  the client fills the window, the kernel reads it
//
// The client can only ever change what it sends or receives itself; the
// seal keeps it from shrinking the file under the machine's mapping.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarn::wire {

// Transfers up to this size go through the window, larger ones (up to
// kMaxTransfer) in the frames. 4 MiB holds the admin tool's 1 MiB chunks
// with room to spare and a pipelined read of many chunks; a connection
// pays only for the pages its transfers touched (the memfd is shared
// memory filled on demand).
inline constexpr std::size_t kWindowSize = 4u << 20;
// A page after the data that holds the progress words of pipelined
// transfers: one page, the unit of a mapping, though it holds only five
// words.
inline constexpr std::size_t kWindowControlSize = 4096;

// The control page holds five words: the read progress word, whether the
// client sleeps on it, how the client pipelines the transfer it sends next
// (Pipeline), the write progress word, and whether the machine sleeps on
// it. The machine acts on nothing there but the choice to split a read and
// how far a write may go; a client that scribbles on it only hurts itself.
//
// A large read is served in chunks: the machine stores in the progress word
// how many bytes from the window's start are ready after each chunk (and
// wakes the client's futex on it), so the client copies one chunk out
// while the machine reads the next. kProgressWhole tells the client to
// wait for the reply and take the data from the window as a whole;
// kProgressDone that no more chunks come (the reply tells how many bytes
// the read gave).
//
// 256 KiB splits a 1 MiB read into four chunks, so the copy of one overlaps
// the read of the next; each chunk may cost the client a futex wake, and
// 512 KiB chunks measured no better. A transfer under two chunks goes
// whole: what it could overlap is less than a chunk. The progress words
// count bytes in a u32, which kWindowSize keeps far below its range.
inline constexpr std::size_t kPipelineChunk = 256u << 10;
inline constexpr std::size_t kPipelineMinimum = 2 * kPipelineChunk;
inline constexpr std::uint32_t kProgressWhole = 0xFFFFFFFFu;
inline constexpr std::uint32_t kProgressDone = 0xFFFFFFFEu;
//
// A large write is the mirror: the client puts the first chunk in the
// window, sends the request (on the socket or through the doorbell's
// slot, as a small request goes), then copies the others while the machine
// writes the ones before; after each it stores the bytes there so far in
// the write progress word (and wakes the machine's futex on it). The
// machine writes no byte before that word covers it.
enum class Pipeline : std::uint32_t {
  kNone = 0,
  kRead = 1,       // the client follows the read progress word
  kWrite = 2,      // the client fills the window while the write runs
  kReadDisks = 3,  // kRead, and a disk's reads may come in chunks too
  kReadPipe = 4,   // the client takes a read's first bytes from the pipe
};

// A large read of a regular host file can skip the window: the machine
// splices the file's pages into a pipe the client passed with the window
// (splice hands over references to the pages of the host's cache, so no
// byte is copied on the way), and the client reads them from the pipe
// straight into its caller's buffer. That is one copy of each byte, as a
// pread makes, instead of two (into the window, then out of it), and no
// cache line of data moves between the client's and the machine's CPUs.
//
// The read's reply says how many bytes from the start are in the pipe; the
// rest of its count is in the window at the same offsets (the machine reads
// there when splice takes no more: the pipe is full, the file system has no
// splice, an error comes). The machine splices only into an empty pipe and
// never waits on it, so a client that leaves bytes there or never reads
// them only gets its reads through the window. kPipeReadMost bounds what a
// client asks for through the pipe: an unprivileged process may grow a pipe
// to 1 MiB (fs.pipe-max-size), and larger reads keep the window's chunks.
// The client grows the pipe for each such read and gives the room back
// after it (a grown pipe uses up the user's pipe quota). The machine takes
// a pipe only from a client of its own user: an end of the pipe in the
// client's hands can hold the pipe's lock for as long as it likes.
inline constexpr std::size_t kPipeReadMost = 1u << 20;

class Window {
 public:
  Window() = default;
  ~Window();
  Window(Window&& o) noexcept { *this = static_cast<Window&&>(o); }
  Window& operator=(Window&& o) noexcept;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Client side: a new sealed window of kWindowSize bytes; empty on failure
  // (the connection then carries everything on the socket). `extra` bytes
  // after the control page hold what else the file carries (a first
  // lane's request ring, ring.h), mapped apart. With `pipe`, a pipe for
  // large reads too (none when the host refuses one).
  [[nodiscard]] static Window Create(std::size_t extra = 0, bool pipe = false);
  // Machine side: maps a window received from a client, taking the
  // descriptor. Empty unless it is a memfd sealed against shrinking and of
  // at least kWindowSize bytes. `pipe` (taken too; -1 for none) becomes the
  // window's pipe when it is the write end of a pipe.
  [[nodiscard]] static Window Adopt(int fd, int pipe = -1);

  [[nodiscard]] bool valid() const { return data_ != nullptr; }
  [[nodiscard]] char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] int fd() const { return fd_; }
  // The progress word; null when the window has no control page (a
  // window of exactly kWindowSize bytes still carries whole transfers).
  [[nodiscard]] std::atomic<std::uint32_t>* progress() const { return progress_; }

  // Client side: how the transfer it sends next is pipelined. The machine
  // splits a read only for a client that follows it, and waits on the
  // write progress word only for a client that fills it.
  void SetPipeline(Pipeline how) const;
  [[nodiscard]] Pipeline pipeline() const;
  // Machine side: publishes a progress value and wakes a waiting client.
  void Publish(std::uint32_t value) const;
  // Client side: waits up to `timeoutMs` for the word to differ from
  // `seen`; returns the value it holds then.
  [[nodiscard]] std::uint32_t AwaitChange(std::uint32_t seen, int timeoutMs) const;
  // Client side: stores the bytes of a write there so far and wakes a
  // waiting machine.
  void Feed(std::uint32_t bytes) const;
  // Machine side: waits up to `timeoutMs` for the write progress word to
  // differ from `seen` (spinning briefly first); returns the value then.
  [[nodiscard]] std::uint32_t AwaitFeed(std::uint32_t seen, int timeoutMs) const;
  // Machine side: the client's socket (not owned), and whether something
  // came on it or it hung up: a client that fills the window while a write
  // runs sends nothing else, so either ends the write.
  void WatchPeer(int socket) { peer_ = socket; }
  [[nodiscard]] bool PeerStirred() const;

  // The pipe of large reads: the client's read end, the machine's write
  // end; -1 without one.
  [[nodiscard]] int pipe() const { return pipe_; }
  // Client side: the write end, to pass with the hello (-1 once dropped).
  [[nodiscard]] int pipeWriter() const { return pipeWriter_; }
  // Client side: closes the write end once the machine has its own.
  void DropPipeWriter();
  // Client side: drops the pipe (a machine that did not take it).
  void DropPipe();
  // Client side: grows the pipe to kPipeReadMost for one read that wants
  // `bytes` through it; false when it cannot hold them (no pipe, the
  // user's pipe quota refuses). ShrinkPipe gives the room back after the
  // read: a grown pipe counts against the user's quota for as long as it
  // stays grown, and every lane has one.
  [[nodiscard]] bool GrowPipe(std::size_t bytes);
  void ShrinkPipe();
  // Client side: reads exactly `n` bytes the machine put in the pipe into
  // `out`. kFaulted: the process may not write `out` (the bytes are read
  // into a scratch buffer instead, so the pipe is empty for the next
  // read); kShort: fewer than `n` bytes were there.
  enum class PipeTake { kTaken, kFaulted, kShort };
  [[nodiscard]] PipeTake TakeFromPipe(void* out, std::size_t n) const;
  // Machine side: whether the pipe holds no bytes (FIONREAD); false when
  // that cannot be told.
  [[nodiscard]] bool PipeEmpty() const;

 private:
  // Maps kWindowSize bytes of fd, taking the descriptor: closed on failure.
  [[nodiscard]] static Window Map(int fd, bool control);
  void Release();

  int fd_ = -1;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::atomic<std::uint32_t>* progress_ = nullptr;
  int peer_ = -1;
  int pipe_ = -1;
  int pipeWriter_ = -1;
  std::size_t pipeRoom_ = 0;  // client side: what the pipe holds now
  std::size_t pipeRest_ = 0;  // and what it held when it was made
};

}  // namespace tarn::wire
