// admin.cpp - start, stop, status, drives, services, log, namespace, read,
// write, flush and add-volume, as clients of the machine.
#include "admin.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "admin_json.h"
#include "client_connection.h"
#include "drive_describer.h"
#include "machine_root.h"
#include "ntsyscall.h"
#include "tarnclient.h"

namespace tarn::machine {
namespace {

using tarn::client::Call;
using tarn::client::CallResult;
using tarn::wire::AdminTextKind;

// The admin tool reads and writes a drive in pieces of this size: each fits
// the transfer window (its bytes go through shared memory), and a round trip
// per MiB costs little beside the copy.
constexpr std::size_t kChunk = 1u << 20;

int Fail(const std::string& what) {
  std::fprintf(stderr, "tarnvale-machine: %s\n", what.c_str());
  return 1;
}

// A status as the machine gave it; the refusals a user meets when it is
// not one of the machine's administrators also say so in words.
std::string Hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  if (v == static_cast<std::uint32_t>(STATUS_ACCESS_DENIED)) return std::string(b) + " (access denied)";
  if (v == static_cast<std::uint32_t>(STATUS_PRIVILEGE_NOT_HELD)) return std::string(b) + " (needs administrator rights)";
  return b;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One of the machine's admin texts; 0, else the exit code of the failure.
int FetchText(AdminTextKind what, std::string& text) {
  auto r = Call(tarn::wire::AdminTextRequest{.which = static_cast<std::uint32_t>(what)});
  if (!r.replied()) return Fail("the machine cannot be reached");
  if (r.status != 0) return Fail("the machine refused: " + Hex(r.status));
  text = r.fields.text.str();
  return 0;
}

int PrintText(AdminTextKind what) {
  std::string text;
  if (const int rc = FetchText(what, text)) return rc;
  return WriteAll(1, text.data(), text.size()) ? 0 : 1;
}

// Waits until the machine has let go of its lock, that is, has exited.
bool WaitForExit(const std::string& root) {
  // As the machine opens it: a link or a file of someone else's is no lock
  // a machine of this root holds.
  int fd = OpenRootFile(MachineLockPath(root).c_str(), O_RDWR);
  if (fd < 0) return true;
  bool done = false;
  // Hang guard only: a clean shutdown takes far less.
  for (int i = 0; i < 1200 && !done; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) done = true;
    else ::usleep(50 * 1000);
  }
  ::close(fd);
  return done;
}

NTSTATUS OpenVolume(char letter, ACCESS_MASK access, HANDLE& h);

// What a drive the linked describer knows is attached to.
bool QueryAttached(char letter, std::string& image, unsigned long long& offset, unsigned long long& length,
                   bool& readOnly) {
  HANDLE h = nullptr;
  if (!NT_SUCCESS(OpenVolume(letter, GENERIC_READ, h))) return false;
  DriveDescription d;
  const bool told = LinkedDriveDescriber().Describe(h, d);
  NtClose(h);
  if (!told) return false;
  image = std::move(d.image);
  offset = d.offset;
  length = d.length;
  readOnly = d.readOnly;
  return true;
}

int DrivesAsJson() {
  std::string text;
  if (const int rc = FetchText(AdminTextKind::kDrives, text)) return rc;
  // Only the drives the describer knows are asked.
  std::string driverLetters;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    std::size_t tab = line.find('\t', line.find('\t') + 1);
    if (line.size() > 2 && tab != std::string::npos &&
        LinkedDriveDescriber().Knows(std::string_view(line).substr(tab + 1)))
      driverLetters += line[0];
    at = end + 1;
  }
  // A plain function pointer carries no state: the letters wait here.
  static std::string letters;
  letters = driverLetters;
  const std::string json = DrivesJson(text, [](char l, std::string& image, unsigned long long& offset,
                                               unsigned long long& length, bool& readOnly) {
    return letters.find(l) != std::string::npos && QueryAttached(l, image, offset, length, readOnly);
  });
  return WriteAll(1, json.data(), json.size()) ? 0 : 1;
}

// The log's whole lines, then each new line as it comes, until the machine
// stops. The log is asked for again every half second; what was printed is
// found again by its last line (lines carry their time, so they differ).
int FollowLog() {
  tarn::client::SetAutoStart(false);
  if (TarnConnect() != STATUS_SUCCESS) return Fail("no machine runs");
  std::string last;  // the last line printed, with its line feed
  for (;;) {
    auto r = Call(tarn::wire::AdminTextRequest{.which = static_cast<std::uint32_t>(AdminTextKind::kLog)});
    if (!r.replied()) return 0;  // the machine went away: the log has ended
    if (r.status != 0) return Fail("the machine refused: " + Hex(r.status));
    const std::string text = r.fields.text.str();
    const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    std::size_t from = 0;
    if (!last.empty()) {
      const std::size_t seen = text.rfind(last, whole == 0 ? 0 : whole - 1);
      // Not found: trimmed away since, so everything kept is new.
      if (seen != std::string::npos && (seen == 0 || text[seen - 1] == '\n')) from = seen + last.size();
    }
    if (from < whole) {
      if (!WriteAll(1, text.data() + from, whole - from)) return 1;
      // text[whole - 1] is the line feed of the last whole line.
      std::size_t start = whole >= 2 ? text.rfind('\n', whole - 2) : std::string::npos;
      start = start == std::string::npos ? 0 : start + 1;
      last = text.substr(start, whole - start);
    }
    ::usleep(500 * 1000);
  }
}

// The file a descriptor of process `pid` (a number in /proc, or "self")
// names, as the kernel spells its path; "" when it cannot be told. Read from
// the link alone: looking at the file itself could wait for ever on a hung
// file system.
std::string OpenedPath(const std::string& pid, const char* fd) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + pid + "/fd/" + fd).c_str(), path, sizeof path);
  return n > 0 && static_cast<std::size_t>(n) < sizeof path ? std::string(path, static_cast<std::size_t>(n))
                                                            : std::string();
}

// Whether process `pid` has the file at `path` (OpenedPath) open: the
// holder of an flock is whoever holds its open file, and the pid the
// kernel's table names is only the one that took it (it may since have
// died, with a child keeping the descriptor, and the pid gone to another
// program).
bool HasOpen(const std::string& pid, const std::string& path) {
  DIR* fds = ::opendir(("/proc/" + pid + "/fd").c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] != '.' && OpenedPath(pid, e->d_name) == path) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// The machine that runs at `root` whether or not it answers us: the
// process that holds the root's machine lock (from the kernel's table of
// locks, without taking the lock, which would hold up a machine starting
// there), runs `tarnvale-machine serve` as this user and has the lock file
// open; 0 when there is none. The lock is opened as the machine opens it
// (no link, a regular file of ours): a lock file that leads elsewhere names
// no machine of this root.
pid_t RunningMachine(const std::string& root) {
  struct stat lock {};
  const int fd = OpenRootFile(MachineLockPath(root).c_str(), O_RDONLY);
  if (fd < 0) return 0;
  const bool known = ::fstat(fd, &lock) == 0;
  const std::string path = OpenedPath("self", std::to_string(fd).c_str());
  ::close(fd);
  if (!known || path.empty()) return 0;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(lock.st_dev), minor(lock.st_dev),
                static_cast<unsigned long long>(lock.st_ino));
  // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10969154 0 EOF"; a waiter's line
  // has "->" before the kind.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, where;
    if (!(fields >> number >> kind >> advisory >> mode >> pid >> where) || kind != "FLOCK" || where != file) continue;
    const pid_t holder = static_cast<pid_t>(std::atol(pid.c_str()));
    struct stat process {};
    if (holder <= 0 || ::stat(("/proc/" + pid).c_str(), &process) != 0 || process.st_uid != ::geteuid()) continue;
    // Another admin command or a test may take the lock for a moment once
    // the machine has gone: only the machine itself counts.
    std::ifstream cmdline("/proc/" + pid + "/cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    const std::size_t first = args.find('\0');
    if (first != std::string::npos && args.compare(first + 1, 6, std::string("serve\0", 6)) == 0 &&
        HasOpen(pid, path))
      return holder;
  }
  return 0;
}

// Sends SIGTERM to the machine at `root`, `machine` as RunningMachine
// found it: through a descriptor of the process taken before it is looked
// at again, so that the signal reaches the process that was checked and
// never one that took its pid since (ESRCH: it has gone). 0, or errno.
int SignalMachine(const std::string& root, pid_t machine) {
#ifdef SYS_pidfd_open
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, machine, 0));
  if (process >= 0) {
    int error = 0;
    if (RunningMachine(root) == machine && ::syscall(SYS_pidfd_send_signal, process, SIGTERM, nullptr, 0) != 0)
      error = errno == ESRCH ? 0 : errno;
    ::close(process);
    return error;
  }
  if (errno == ESRCH) return 0;
#endif
  // A kernel without process descriptors (before 5.3): as close a look as
  // there can be.
  if (RunningMachine(root) != machine) return 0;
  return ::kill(machine, SIGTERM) == 0 || errno == ESRCH ? 0 : errno;
}

// What to say of a machine that runs at the root but did not let this
// client in (`connected`: the status of the attempt).
std::string Unreachable(const std::string& root, pid_t pid, NTSTATUS connected) {
  return "a machine runs at " + root + " (pid " + std::to_string(pid) + ") but does not answer this client (" +
         Hex(static_cast<std::uint32_t>(connected)) + "): a machine of another build?";
}

int Stop() {
  tarn::client::SetAutoStart(false);
  std::string root = MachineRoot();
  const NTSTATUS connected = TarnConnect();
  // A machine that runs but refuses us is not a stopped one.
  if (connected == STATUS_ACCESS_DENIED) return Fail("the machine refused: " + Hex(static_cast<std::uint32_t>(connected)));
  if (connected != STATUS_SUCCESS) {
    const pid_t machine = RunningMachine(root);
    if (machine != 0) {
      // It cannot be asked (a machine of an older build takes no hello of
      // this one): the signal that stops it as cleanly as the request.
      if (const int error = SignalMachine(root, machine); error != 0)
        return Fail(Unreachable(root, machine, connected) + "; it cannot be stopped: " + std::strerror(error));
      if (!WaitForExit(root)) return Fail(Unreachable(root, machine, connected) + "; it did not exit when told to");
    }
    std::puts("state\tstopped");
    return 0;
  }
  // The machine may close the connection before its reply gets out: that,
  // too, is a machine on its way down.
  auto r = Call(tarn::wire::AdminShutdownRequest{});
  if (r.result == CallResult::kRefused || (r.replied() && r.status != 0))
    return Fail("the machine refused to stop: " + Hex(r.status));
  TarnDisconnect();
  if (!WaitForExit(root)) return Fail("the machine did not exit");
  std::puts("state\tstopped");
  return 0;
}

int Status(bool json) {
  tarn::client::SetAutoStart(false);
  std::string text;
  const NTSTATUS connected = TarnConnect();
  // A machine that runs but refuses us is not a stopped one.
  if (connected == STATUS_ACCESS_DENIED) return Fail("the machine refused: " + Hex(static_cast<std::uint32_t>(connected)));
  if (connected != STATUS_SUCCESS) {
    const std::string root = MachineRoot();
    if (const pid_t machine = RunningMachine(root); machine != 0) {
      text = "state\tunreachable\npid\t" + std::to_string(machine) + "\nroot\t" + root + "\n";
      if (json) text = StatusJson(text);
      (void)WriteAll(1, text.data(), text.size());
      return Fail(Unreachable(root, machine, connected));
    }
    text = "state\tstopped\nroot\t" + root + "\n";
  } else if (const int rc = FetchText(AdminTextKind::kStatus, text)) {
    return rc;
  }
  if (json) text = StatusJson(text);
  return WriteAll(1, text.data(), text.size()) ? 0 : 1;
}

int Start() {
  NTSTATUS s = TarnConnect();
  if (s != STATUS_SUCCESS) {
    const std::string root = MachineRoot();
    if (const pid_t machine = RunningMachine(root); machine != 0) return Fail(Unreachable(root, machine, s));
    return Fail("the machine did not start: " + Hex(static_cast<std::uint32_t>(s)));
  }
  return PrintText(AdminTextKind::kStatus);
}

bool ParseLetter(const char* arg, char& letter) {
  if (arg == nullptr || std::strlen(arg) != 2 || arg[1] != ':') return false;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[0])));
  if (c < 'A' || c > 'Z') return false;
  letter = c;
  return true;
}

bool ParseNumber(const char* arg, std::uint64_t& v) {
  if (arg == nullptr || *arg == '\0' || *arg == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(arg, &end, 0);
  if (errno != 0 || *end != '\0') return false;
  v = n;
  return true;
}

// Opens the volume of `letter` as any client does: "\??\X:".
NTSTATUS OpenVolume(char letter, ACCESS_MASK access, HANDLE& h) {
  std::u16string name = u"\\??\\";
  name += static_cast<char16_t>(letter);
  name += u':';
  UNICODE_STRING us{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  return NtCreateFile(&h, access | SYNCHRONIZE, &oa, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                      FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
}

// Volumes of disk devices take whole sectors only: transfers are widened to
// sector boundaries, and a partly written sector is read, merged and written.
constexpr std::uint64_t kSector = 512;

NTSTATUS ReadAt(HANDLE h, std::uint64_t offset, char* buf, ULONG n, std::size_t& got) {
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  NTSTATUS s = NtReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, n, &at, nullptr);
  got = NT_SUCCESS(s) ? std::min<std::size_t>(iosb.Information, n) : 0;
  return s;
}

int ReadVolume(char letter, std::uint64_t offset, std::uint64_t length) {
  HANDLE h = nullptr;
  NTSTATUS s = OpenVolume(letter, GENERIC_READ, h);
  if (!NT_SUCCESS(s)) return Fail(std::string(1, letter) + ": cannot be opened: " + Hex(static_cast<std::uint32_t>(s)));
  std::vector<char> buf(kChunk);
  int rc = 0;
  std::uint64_t pos = offset, end = offset + length;
  if (end < offset) end = UINT64_MAX;  // read to the end
  // The end rounded up to a sector without wrapping: a read "to the end"
  // ends near 2^64 (rounding it once wrapped to 0, and the read went on one
  // sector per request).
  const std::uint64_t last =
      end > UINT64_MAX - (kSector - 1) ? UINT64_MAX & ~(kSector - 1) : (end + kSector - 1) & ~(kSector - 1);
  while (pos < end) {
    std::uint64_t start = pos & ~(kSector - 1);
    std::uint64_t stop = std::min<std::uint64_t>(start + kChunk, last);
    if (stop <= start) stop = start + kSector;
    std::size_t got = 0;
    s = ReadAt(h, start, buf.data(), static_cast<ULONG>(stop - start), got);
    if (s == STATUS_END_OF_FILE) break;
    if (!NT_SUCCESS(s)) {
      rc = Fail("read at " + std::to_string(start) + " failed: " + Hex(static_cast<std::uint32_t>(s)));
      break;
    }
    std::size_t skip = static_cast<std::size_t>(pos - start);
    if (got <= skip) break;
    std::size_t take = std::min<std::uint64_t>(got - skip, end - pos);
    if (!WriteAll(1, buf.data() + skip, take)) {
      rc = Fail("cannot write to standard output");
      break;
    }
    pos += take;
    if (got < stop - start) break;  // the end of the volume
  }
  NtClose(h);
  return rc;
}

int WriteVolume(char letter, std::uint64_t offset) {
  HANDLE h = nullptr;
  NTSTATUS s = OpenVolume(letter, GENERIC_READ | GENERIC_WRITE, h);
  if (!NT_SUCCESS(s)) return Fail(std::string(1, letter) + ": cannot be opened: " + Hex(static_cast<std::uint32_t>(s)));
  // One chunk of input at a time, placed in a sector-aligned buffer with
  // room for the partial sectors at either end.
  std::vector<char> buf(kChunk + 2 * kSector);
  int rc = 0;
  std::uint64_t pos = offset;
  for (;;) {
    std::size_t lead = static_cast<std::size_t>(pos & (kSector - 1));
    std::size_t have = 0;
    while (have < kChunk) {
      ssize_t r = ::read(0, buf.data() + lead + have, kChunk - have);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        rc = Fail("cannot read standard input");
        break;
      }
      if (r == 0) break;
      have += static_cast<std::size_t>(r);
    }
    if (rc != 0 || have == 0) break;
    std::uint64_t start = pos - lead;
    std::size_t total = (lead + have + kSector - 1) & ~(kSector - 1);
    std::size_t tail = total - lead - have;
    // The bytes of the first and last sectors that the input does not cover.
    char sector[kSector];
    std::size_t got = 0;
    if (lead != 0) {
      std::memset(sector, 0, kSector);
      (void)ReadAt(h, start, sector, kSector, got);
      std::memcpy(buf.data(), sector, lead);
    }
    if (tail != 0) {
      std::memset(sector, 0, kSector);
      (void)ReadAt(h, start + total - kSector, sector, kSector, got);
      std::memcpy(buf.data() + lead + have, sector + (kSector - tail), tail);
      // A volume that ends inside this sector is not grown to fill it.
      if (got < kSector) total = lead + have;
    }
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(start);
    s = NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, buf.data(), static_cast<ULONG>(total), &at, nullptr);
    if (!NT_SUCCESS(s) || iosb.Information < lead + have) {
      rc = Fail("write at " + std::to_string(pos) + " failed: " + Hex(static_cast<std::uint32_t>(s)));
      break;
    }
    pos += have;
    if (have < kChunk) break;
  }
  NtClose(h);
  return rc;
}

// A flush request to the drive: what was written to it is on the image
// file's stable storage when this returns 0.
int FlushVolume(char letter) {
  HANDLE h = nullptr;
  NTSTATUS s = OpenVolume(letter, GENERIC_READ | GENERIC_WRITE, h);
  if (!NT_SUCCESS(s)) return Fail(std::string(1, letter) + ": cannot be opened: " + Hex(static_cast<std::uint32_t>(s)));
  IO_STATUS_BLOCK iosb{};
  s = NtFlushBuffersFile(h, &iosb);
  NtClose(h);
  if (!NT_SUCCESS(s)) return Fail(std::string(1, letter) + ": flush failed: " + Hex(static_cast<std::uint32_t>(s)));
  return 0;
}

int AddVolume(int argc, char** argv) {
  // add-volume X: --type T (--dir DIR | --file FILE)
  char letter;
  if (argc < 3 || !ParseLetter(argv[2], letter)) return PrintUsage(), 2;
  std::string type, kind, path;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return PrintUsage(), 2;
    if (a == "--type") type = argv[++i];
    else if ((a == "--dir" || a == "--file") && kind.empty()) kind = a.substr(2), path = argv[++i];
    else return PrintUsage(), 2;
  }
  if (type.empty() || kind.empty()) return PrintUsage(), 2;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return Fail(path + ": " + std::strerror(errno));
  std::u16string l{static_cast<char16_t>(letter), u':'};
  std::u16string t(type.begin(), type.end()), k(kind.begin(), kind.end());
  std::string hostPath(resolved);
  auto r = Call(tarn::wire::AdminAddVolumeRequest{.letter = l, .type = t, .kind = k, .hostPath = tarn::wire::Bytes(hostPath)});
  if (!r.replied()) return Fail("the machine cannot be reached");
  const std::string msg = r.fields.text.str();
  if (r.status != 0) return Fail(msg.empty() ? "add-volume refused: " + Hex(r.status) : msg);
  WriteAll(1, msg.data(), msg.size());
  return 0;
}

}  // namespace

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: tarnvale-machine COMMAND\n"
      "  serve                   run the machine in the foreground\n"
      "  start                   start the machine when none runs\n"
      "  stop                    stop the machine (running drivers are unloaded)\n"
      "  status [--json]         state, process id, root, architecture, clients\n"
      "  drives [--json]         letter, type, definition in force, older definitions\n"
      "                          (--json: also the image, offset, length, read-only of a driver drive)\n"
      "  services                name, state, type, start, image path\n"
      "  log [--follow]          the kernel debug log (--follow: then its new lines, until the machine stops)\n"
      "  namespace               object directories, devices and links\n"
      "  read X: OFFSET LENGTH   volume bytes to standard output\n"
      "  write X: OFFSET         standard input to the volume\n"
      "  flush X:                the volume's writes to the image file's stable storage\n"
      "  add-volume X: --type fixed|removable|cdrom|remote (--dir DIR | --file FILE)\n"
      "  --help                  this text\n"
      "The machine root is $TARNVALE_MACHINE, else ($XDG_DATA_HOME or ~/.local/share)/tarnvale/machine.\n",
      out);
}

int RunAdmin(int argc, char** argv) {
  if (argc < 2) return PrintUsage(), 2;
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return PrintUsage(stdout), 0;
  // The admin tool runs natively on whatever machine it talks to.
  tarn::client::SetNativeBits();
  auto only = [&](int n) { return argc == n; };
  if (cmd == "start" && only(2)) return Start();
  if (cmd == "stop" && only(2)) return Stop();
  const bool json = argc == 3 && (std::strcmp(argv[2], "--json") == 0 || std::strcmp(argv[2], "--output=json") == 0);
  if (cmd == "status" && (only(2) || json)) return Status(json);
  if (cmd == "drives" && only(2)) return PrintText(AdminTextKind::kDrives);
  if (cmd == "drives" && json) return DrivesAsJson();
  if (cmd == "services" && only(2)) return PrintText(AdminTextKind::kServices);
  if (cmd == "log" && only(2)) return PrintText(AdminTextKind::kLog);
  if (cmd == "log" && only(3) && std::strcmp(argv[2], "--follow") == 0) return FollowLog();
  if (cmd == "namespace" && only(2)) return PrintText(AdminTextKind::kNamespace);
  if (cmd == "read" && only(5)) {
    char l;
    std::uint64_t off, len;
    if (!ParseLetter(argv[2], l) || !ParseNumber(argv[3], off) || !ParseNumber(argv[4], len)) return PrintUsage(), 2;
    return ReadVolume(l, off, len);
  }
  if (cmd == "write" && only(4)) {
    char l;
    std::uint64_t off;
    if (!ParseLetter(argv[2], l) || !ParseNumber(argv[3], off)) return PrintUsage(), 2;
    return WriteVolume(l, off);
  }
  if (cmd == "flush" && only(3)) {
    char l;
    if (!ParseLetter(argv[2], l)) return PrintUsage(), 2;
    return FlushVolume(l);
  }
  if (cmd == "add-volume") return AddVolume(argc, argv);
  PrintUsage();
  return 2;
}

}  // namespace tarn::machine
