// The view's own read-ahead of a drive file that a host program reads
// sequentially: a thread of the view asks the host kernel to read ahead
// (POSIX_FADV_WILLNEED on a descriptor of the view's file of its own), some
// way beyond where the program reads.
//
// Why: the host kernel's read-ahead of a FUSE file runs in the reading
// program's thread, and its pages are single pages, so the reader spends
// about as long putting fresh pages into the host's cache as it spends
// copying them out (trace: 2.4 ms per 8 MiB window before the requests
// even go out). Asked by our thread, the host puts the pages in there, the
// requests come to the view as before (in the background, at depth, through
// the drive's queue), and the program finds them ready. It is the host
// kernel's own read-ahead, so what the host's cache holds stays exactly as
// coherent with writes as with the program's own read-ahead.
//
// The descriptors belong to a small helper process, not to the view's: a
// FUSE server's thread that waits on its own mount makes the server
// unkillable (once a loop thread took the request, the wait for its answer
// cannot be interrupted, and the device descriptors that would end the
// connection go only when every thread of the process has gone). A helper's
// wait ends with the connection when the machine dies.
//
// A descriptor is a file of the drive like any host program's, so it is
// held only while programs read: it is closed when a file of the drive is
// released, when the drive is about to be locked (Forget: files opened
// before that never start it again) and at the view's stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace tarn::hostview {

class ReadAhead {
 public:
  // How far ahead of a sequential reader, and in what steps.
  static constexpr uint64_t kLead = 32u << 20;
  static constexpr uint64_t kStep = 4u << 20;
  // Reads smaller than this (random reads, small direct reads) are no
  // stream; the host's own read-ahead asks for up to 1 MiB at once.
  static constexpr uint64_t kStreamRead = 128u << 10;
  // While the reader finds everything in the host's cache, no read of it
  // reaches the view, and the view would not know where it reads. So every
  // kMarkEvery bytes a piece of kMarkSize is left out: the reader's own
  // read of it (one small request) says how far it got.
  static constexpr uint64_t kMarkEvery = 16u << 20;
  static constexpr uint64_t kMarkSize = kStreamRead;

  // Where a file's reads stand, kept in the file (see OpenFile).
  struct Stream {
    std::atomic<uint64_t> next{0};  // end of the latest read
    std::atomic<unsigned> run{0};   // reads in a row that continued it
    unsigned epoch = 0;             // of the drive when the file opened
    std::atomic<bool> eligible{false};  // a reader's file through the host's cache
  };

  // The drives' files are `folder`/<letter>.
  explicit ReadAhead(std::filesystem::path folder);
  ~ReadAhead();  // Stop()
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // For a file just opened by host thread `opener` (its flags as opened):
  // whether its reads may start read-ahead, and the drive's epoch.
  void Opened(char letter, pid_t opener, int flags, Stream& stream);
  // Whether `opener` is our helper (its files are ours, not a program's).
  [[nodiscard]] bool IsOwn(pid_t opener) const { return opener == helper_.load(); }
  // A read of [offset, offset + length) of a drive `driveLength` long
  // through a file that is not closing.
  void Saw(char letter, Stream& stream, uint64_t offset, uint64_t length, uint64_t driveLength);
  // A file of the drive was released: our descriptor goes too.
  void Released(char letter);
  // The drive is about to be locked: our descriptor is closed when this
  // returns, and only files opened from now on start read-ahead again.
  void Forget(char letter);
  // Closes every descriptor and ends the thread (before the view's loop ends).
  void Stop();

 private:
  struct Drive {
    bool open = false;      // the helper holds a descriptor of the drive
    bool busy = false;      // a request to the helper about it is under way
    bool release = false;   // close it when the thread is next free
    unsigned epoch = 0;
    uint64_t done = 0;      // asked for up to here
    uint64_t want = 0;      // ask for up to here
  };

  void Run();
  bool TakeWork(std::unique_lock<std::mutex>& lock, int* letterIndex);
  bool StartHelper();
  // One request to the helper: true once done (false: it failed, or there
  // is no helper).
  bool Ask(int op, int letterIndex, uint64_t from = 0, uint64_t to = 0);

  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Drive drives_[26];
  bool stopping_ = false;
  std::mutex channel_;  // one request to the helper at a time
  int socket_ = -1;
  std::atomic<pid_t> helper_{-1};
  std::thread thread_;
};

}  // namespace tarn::hostview
