// The machine process with real client processes: auto-start and racing
// starts, stop and restart, share access and named mutexes across
// processes, a client killed mid-request, impersonation, bad messages, the
// service lifecycle with the RAM-disk test driver, and the admin commands.
// Every test runs its own machine in its own temporary machine root.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "doorbell.h"
#include "run_tool.h"
#include "temp_dir.h"
#include "test_machine.h"
#include "ring.h"
#include "window.h"
#include "wire.h"
#include "wire_ops.h"

namespace fs = std::filesystem;

namespace {

const std::string kMachine = TARN_TEST_MACHINE_EXE;
const std::string kClient = TARN_TEST_CLIENT_EXE;
// A request payload: the op, then the message's fields.
template <class R>
tarn::wire::Writer Message(const R& request) {
  tarn::wire::Writer w;
  w.u32(static_cast<std::uint32_t>(tarn::wire::OpTraits<R>::kOp));
  tarn::wire::Encode(w, request);
  return w;
}

const std::string kRamDisk = TARN_TEST_RAMDISK_IMAGE;
const std::string kRamDiskX86 = TARN_TEST_RAMDISK_IMAGE_X86;

// Runs a program to its end: its exit code (-1 when a signal ended it) and
// its standard output; its standard error goes to the test's.
struct Result {
  int rc;
  std::string out;
};

Result Run(const std::vector<std::string>& args, const std::string& input = "") {
  ToolResult r = RunTool(args, input);
  std::fputs(r.err.c_str(), stderr);
  return {r.exitCode, r.out};
}

// The value after "key " (or "key\t") on the first line that starts with it.
std::string Value(const std::string& out, const std::string& key) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && (line[key.size()] == ' ' || line[key.size()] == '\t'))
      return line.substr(key.size() + 1);
  return "";
}

Result Client(const std::vector<std::string>& args) {
  std::vector<std::string> all = {kClient};
  all.insert(all.end(), args.begin(), args.end());
  return Run(all);
}

Result Admin(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> all = {kMachine};
  all.insert(all.end(), args.begin(), args.end());
  return Run(all, input);
}

constexpr const char* kSuccess = "0x00000000";
constexpr const char* kSharingViolation = "0xC0000043";
constexpr const char* kAccessDenied = "0xC0000022";
constexpr const char* kNameExists = "0x40000000";

class Machine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(machine_.Ready()); }
  // The number of clients the machine serves, once it has settled at `n`
  // (hang guard only: sessions end as soon as the machine sees the socket close).
  bool WaitForClients(int n) {
    for (int i = 0; i < 600; ++i) {
      // The status command is a client itself.
      if (Value(Admin({"status"}).out, "clients") == std::to_string(n + 1)) return true;
      ::usleep(50 * 1000);
    }
    return false;
  }
  std::string Host(const std::string& rel) const { return (root_ / rel).string(); }
  // A connection to the machine's socket for a test that speaks the wire
  // itself; -1, and a failure of the test, when the machine takes none.
  int ConnectRaw() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = Host("machine.sock");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "no connection to " << path << ": " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  // Its end stops the machine, takes off a view that a dead one left,
  // checks its stderr.log for sanitizer reports and removes the root.
  TestMachine machine_{kMachine};
  const fs::path root_ = machine_.Root();
};

// The end of every test's machine is a check of its own: a sanitizer report
// that a machine wrote into its stderr.log (it has no terminal) fails the
// test that ran it.
TEST(TestMachineEnd, ASanitizerReportOfTheMachineFailsTheTest) {
  for (const char* report : {"==42==ERROR: AddressSanitizer: heap-use-after-free on address 0x1",
                             "session.cpp:12:3: runtime error: signed integer overflow"}) {
    EXPECT_NONFATAL_FAILURE(
        {
          TestMachine machine(kMachine);
          std::ofstream(machine.Root() + "/stderr.log") << report << "\n";
        },
        report);
  }
}

// A test program that ctest kills at its time-out (or that crashes) never
// reaches its TestMachine's end: its machine and the machine's view stay,
// and so does a machine it started at a second root in its folder (here
// one that hangs, as a machine that made its test time out may: it answers
// nothing). The step at the end of the ctest run stops each listed machine
// whose test program has gone (and the one beside it; the hung one by its
// signals) and removes the test's folder; the machine of a test program
// that still runs (a ctest run beside this one) stays, also when a root in
// the dead test's folder has a lock that is a link to that machine's.
TEST(TestMachineEnd, AMachineThatAKilledTestLeftIsStoppedAtTheEndOfTheRun) {
  TempDir list;
  ASSERT_FALSE(list.Path().empty());
  const char* before = ::getenv("TARNVALE_TEST_MACHINES");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TARNVALE_TEST_MACHINES", list.Path().c_str(), 1);
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(list.Path())) names.push_back(e.path().filename().string());
    return names;
  };

  // The test that ctest kills: its machine runs (with its view), then the
  // program dies without its ends.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(pipeFds[0]);
    auto* machine = new TestMachine(kMachine);
    const std::string second = machine->File("second");
    const bool started = machine->Admin("start").status == 0 && ::mkdir(second.c_str(), 0700) == 0 &&
                         RunShell("TARNVALE_MACHINE=" + Quote(second) + " " + Quote(kMachine) + " start").status == 0;
    const std::string line = (started ? machine->Root() : std::string()) + "\n";
    [[maybe_unused]] ssize_t w = ::write(pipeFds[1], line.data(), line.size());
    for (;;) ::pause();
  }
  ::close(pipeFds[1]);
  std::string deadRoot;
  char c;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') deadRoot += c;
  ::close(pipeFds[0]);
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  ASSERT_FALSE(deadRoot.empty()) << "the killed test's machines did not start";
  const std::string secondRoot = fs::path(deadRoot).parent_path() / "second";
  const std::string hung = Value(RunShell("TARNVALE_MACHINE=" + Quote(secondRoot) + " " + Quote(kMachine) + " status").output, "pid");
  ASSERT_FALSE(hung.empty());
  ASSERT_EQ(::kill(std::stoi(hung), SIGSTOP), 0);
  std::vector<int> locks;
  for (const std::string& root : {deadRoot, secondRoot}) {
    locks.push_back(::open((root + "/machine.lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(locks.back(), 0);
    EXPECT_NE(::flock(locks.back(), LOCK_EX | LOCK_NB), 0) << root << ": the killed test's machine should still run";
  }

  {
    TestMachine alive(kMachine);
    ASSERT_EQ(alive.Admin("start").status, 0);
    ASSERT_EQ(entries().size(), 2u);
    // A root in the dead test's folder whose lock leads to the live
    // machine's names no machine of that folder.
    const fs::path third = fs::path(deadRoot).parent_path() / "third";
    ASSERT_TRUE(fs::create_directory(third));
    fs::create_symlink(alive.Root() + "/machine.lock", third / "machine.lock");

    // One second for a status (the hung machine's goes unanswered).
    ToolResult step =
        RunTool({TARN_TEST_CMAKE, "-Dmachines=" + list.Path(), "-Danswer=1", "-P", TARN_TEST_GUARD_STOP});
    EXPECT_EQ(step.exitCode, 0) << step.err;
    EXPECT_NE(step.err.find("stopped the machine at " + deadRoot), std::string::npos) << step.err;
    EXPECT_NE(step.err.find("the machine at " + secondRoot + " (pid " + hung + ") does not answer"), std::string::npos)
        << step.err;
    EXPECT_NE(step.err.find("stopped the machine at " + secondRoot), std::string::npos) << step.err;
    // The stop waits for the machine's end, so its lock is free now.
    for (int lock : locks) EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(fs::exists(fs::path(deadRoot).parent_path()));
    EXPECT_EQ(step.err.find(third.string()), std::string::npos) << step.err;
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(Value(alive.Admin("status").output, "state"), "running");
  }
  for (int lock : locks) ::close(lock);
  EXPECT_TRUE(entries().empty());
  if (before != nullptr) ::setenv("TARNVALE_TEST_MACHINES", saved.c_str(), 1);
  else ::unsetenv("TARNVALE_TEST_MACHINES");
}

TEST_F(Machine, FirstClientStartsTheMachineAndStopEndsIt) {
  EXPECT_EQ(Value(Admin({"status"}).out, "state"), "stopped");
  Result peer = Client({"peer"});
  ASSERT_EQ(Value(peer.out, "status"), kSuccess) << peer.out;
  Result status = Admin({"status"});
  EXPECT_EQ(Value(status.out, "state"), "running");
  EXPECT_EQ(Value(status.out, "pid"), Value(peer.out, "machine"));
  EXPECT_EQ(Value(status.out, "architecture"), "x64");
  EXPECT_EQ(Value(status.out, "root"), root_.string());
  EXPECT_TRUE(fs::is_directory(root_ / "drive_c" / "Windows" / "System32" / "drivers"));
  EXPECT_TRUE(fs::exists(root_ / "settings.txt"));

  Result stop = Admin({"stop"});
  EXPECT_EQ(stop.rc, 0);
  EXPECT_EQ(Value(stop.out, "state"), "stopped");
  EXPECT_FALSE(fs::exists(root_ / "machine.sock"));
  EXPECT_EQ(Value(Admin({"status"}).out, "state"), "stopped");
}

// A machine that runs but does not let this build's client in (its socket
// gone, or an older build's machine, which answers this build's hello with
// STATUS_INVALID_PARAMETER) is not a stopped one: status says it runs
// unreachable, with its pid, and fails; stop ends it by its signal and
// says "stopped" only once it has exited.
TEST_F(Machine, StopEndsAMachineThatDoesNotAnswerThisClient) {
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "an older build's hello refused" : "no socket");
    ASSERT_EQ(Admin({"start"}).rc, 0);
    const std::string pid = Value(Admin({"status"}).out, "pid");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::unlink(Host("machine.sock").c_str()), 0);
    // The older build's machine: every hello gets an error.
    int listener = -1;
    std::atomic<bool> done{false};
    std::thread old;
    if (answers) {
      listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = Host("machine.sock");
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(listener, 8), 0);
      old = std::thread([&] {
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0 || done) {
            if (fd >= 0) ::close(fd);
            return;
          }
          std::string hello;
          int window = -1;
          if (tarn::wire::ReadFrameWithFd(fd, hello, window)) {
            tarn::wire::Writer w;
            w.u32(static_cast<std::uint32_t>(tarn::wire::Op::kHello)).u32(0xC000000Du);
            (void)tarn::wire::WriteFrame(fd, w.data());
          }
          if (window >= 0) ::close(window);
          ::close(fd);
        }
      });
    }
    Result status = Admin({"status"});
    EXPECT_EQ(status.rc, 1);
    EXPECT_EQ(Value(status.out, "state"), "unreachable") << status.out;
    EXPECT_EQ(Value(status.out, "pid"), pid);
    Result stop = Admin({"stop"});
    EXPECT_EQ(stop.rc, 0);
    EXPECT_EQ(Value(stop.out, "state"), "stopped");
    // Said only once it has gone: its lock is free.
    const int lock = ::open(Host("machine.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ::close(lock);
    if (answers) {
      // (The machine's end took the socket's name away.) A shut-down
      // listener ends the accept.
      done = true;
      ::shutdown(listener, SHUT_RDWR);
      old.join();
      ::close(listener);
    }
    EXPECT_EQ(Value(Admin({"status"}).out, "state"), "stopped");
  }
}

// Only the machine of the root itself is ever signalled: a root whose
// machine.lock is a link to another root's lock (planted there, or a copy
// of a folder) names no machine, and stop and status there leave the
// machine the link leads to running.
TEST_F(Machine, StopAtARootWhoseLockLeadsElsewhereLeavesThatMachineRunning) {
  ASSERT_EQ(Admin({"start"}).rc, 0);
  const std::string pid = Value(Admin({"status"}).out, "pid");
  ASSERT_FALSE(pid.empty());
  TestMachine other(kMachine);
  ASSERT_TRUE(other.Ready());
  ASSERT_EQ(::symlink(Host("machine.lock").c_str(), (other.Root() + "/machine.lock").c_str()), 0);
  const CommandResult status = other.Admin("status");
  EXPECT_EQ(Value(status.output, "state"), "stopped") << status.output;
  const CommandResult stop = other.Admin("stop");
  EXPECT_EQ(Value(stop.output, "state"), "stopped") << stop.output;
  // (The second TestMachine points TARNVALE_MACHINE at its root until its end.)
  const CommandResult still = machine_.Admin("status");
  EXPECT_EQ(Value(still.output, "state"), "running") << still.output;
  EXPECT_EQ(Value(still.output, "pid"), pid);
}

TEST_F(Machine, AThreadThatOnlyLooksStartsNoMachineAndOtherThreadsStillDo) {
  Result r = Client({"look-then-start"});
  EXPECT_EQ(Value(r.out, "look"), "0xC0000037") << r.out;  // STATUS_PORT_DISCONNECTED
  EXPECT_EQ(Value(r.out, "other"), kSuccess) << r.out;
  EXPECT_EQ(Value(Admin({"status"}).out, "state"), "running");
}

TEST_F(Machine, ARootTooLongForASocketAddressStillWorks) {
  fs::path deep = root_ / std::string(120, 'd');
  ::setenv("TARNVALE_MACHINE", deep.c_str(), 1);
  Result peer = Client({"peer"});
  EXPECT_EQ(Value(peer.out, "status"), kSuccess) << peer.out;
  EXPECT_EQ(Value(Admin({"status"}).out, "root"), deep.string());
  EXPECT_EQ(Admin({"stop"}).rc, 0);
  ::setenv("TARNVALE_MACHINE", root_.c_str(), 1);
}

TEST_F(Machine, RacingStartsEndWithOneMachine) {
  std::deque<HeldTool> clients;
  for (int i = 0; i < 6; ++i) clients.emplace_back(std::vector<std::string>{kClient, "peer"});
  std::set<std::string> machines;
  for (auto& c : clients) {
    c.CloseInput();
    std::string out = c.ReadRest();
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(Value(out, "status"), kSuccess) << out;
    machines.insert(Value(out, "machine"));
  }
  EXPECT_EQ(machines.size(), 1u);
  EXPECT_EQ(Value(Admin({"status"}).out, "pid"), *machines.begin());
}

TEST_F(Machine, ShareAccessHoldsAcrossProcesses) {
  const std::string file = "\\??\\C:\\shared.txt";
  ASSERT_EQ(Value(Client({"write-file", file, "hello"}).out, "status"), kSuccess);
  // A: opened for writing, sharing reading only.
  HeldTool a({kClient, "open", file, "0x40000000", "1", "hold"});
  ASSERT_EQ(Value(a.ReadLine() + "\n", "status"), kSuccess);
  ASSERT_EQ(a.ReadLine(), "ready");
  EXPECT_EQ(Value(Client({"open", file, "0x40000000", "3"}).out, "status"), kSharingViolation);
  EXPECT_EQ(Value(Client({"open", file, "0x80000000", "1"}).out, "status"), kSharingViolation)
      << "a reader must share writing with the writer already there";
  EXPECT_EQ(Value(Client({"open", file, "0x80000000", "3"}).out, "status"), kSuccess);
  EXPECT_EQ(a.Wait(), 0);
  ASSERT_TRUE(WaitForClients(0));
  EXPECT_EQ(Value(Client({"open", file, "0x40000000", "0"}).out, "status"), kSuccess);
}

TEST_F(Machine, NamedMutexDiesWithItsProcess) {
  HeldTool a({kClient, "mutex", "TarnvaleTestMutex", "hold"});
  ASSERT_EQ(Value(a.ReadLine() + "\n", "status"), kSuccess);
  ASSERT_EQ(a.ReadLine(), "ready");
  EXPECT_EQ(Value(Client({"mutex", "TarnvaleTestMutex"}).out, "status"), kNameExists);
  a.Kill(SIGKILL);
  a.Wait();
  ASSERT_TRUE(WaitForClients(0));
  EXPECT_EQ(Value(Client({"mutex", "TarnvaleTestMutex"}).out, "status"), kSuccess);
}

TEST_F(Machine, AForkedChildIsAProcessOfItsOwn) {
  Result r = Client({"fork-child", "TarnForkMutex"});
  EXPECT_EQ(Value(r.out, "status"), kSuccess) << r.out;
  EXPECT_EQ(Value(r.out, "child-create"), kNameExists) << "same named object, another process";
  EXPECT_EQ(Value(r.out, "child-close"), "0xC0000008") << "handles belong to their process";
  EXPECT_EQ(Value(r.out, "parent-close"), kSuccess);
}

TEST_F(Machine, RestartKeepsRegistryAndSettingsButNotDefinitions) {
  const std::string key = "\\Registry\\Machine\\SOFTWARE\\Tarnvale";
  ASSERT_EQ(Value(Client({"reg-set", key, "Count", "7"}).out, "status"), kSuccess);
  ASSERT_EQ(Value(Client({"dos-define", "Q:", "\\Device\\HarddiskVolume1"}).out, "status"), kSuccess);
  EXPECT_EQ(Value(Client({"dos-query", "Q:"}).out, "target"), "\\Device\\HarddiskVolume1");
  {
    std::ofstream(Host("disk.img"), std::ios::binary) << std::string(65536, 'd');
  }
  ASSERT_EQ(Admin({"add-volume", "R:", "--type", "removable", "--file", Host("disk.img")}).rc, 0);
  ASSERT_EQ(Admin({"stop"}).rc, 0);
  ASSERT_EQ(Admin({"start"}).rc, 0);
  Result after = Client({"reg-get", key, "Count"});
  EXPECT_EQ(Value(after.out, "value"), "7") << after.out;
  EXPECT_NE(Value(Client({"dos-query", "Q:"}).out, "status"), kSuccess);
  EXPECT_EQ(Value(Admin({"drives"}).out, "R:").rfind("removable\t", 0), 0u);
}

// A machine that dies leaves its socket file behind; the next client starts
// a new machine over it, and nothing written before the crash is lost.
TEST_F(Machine, AKilledMachineIsReplacedAndLosesNothing) {
  const std::string key = "\\Registry\\Machine\\SOFTWARE\\Tarnvale";
  ASSERT_EQ(Value(Client({"reg-set", key, "Before", "41"}).out, "status"), kSuccess);
  const std::string first = Value(Admin({"status"}).out, "pid");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);
  ASSERT_TRUE(machine_.AwaitEnd());
  EXPECT_TRUE(fs::exists(root_ / "machine.sock")) << "left behind";
  Result after = Client({"reg-get", key, "Before"});
  EXPECT_EQ(Value(after.out, "value"), "41") << after.out;
  EXPECT_NE(Value(Admin({"status"}).out, "pid"), first);
}

TEST_F(Machine, KernelOpensFilesWithTheClientsIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
  const std::string secret = Host("secret.txt");
  { std::ofstream(secret) << "root only"; }
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string name = "\\??\\" + secret;
  Result root = Client({"read-file", name});
  EXPECT_EQ(Value(root.out, "data"), "root only") << root.out;
  Result nobody = Client({"--as-uid", "65534", "read-file", name});
  EXPECT_EQ(Value(nobody.out, "status"), kAccessDenied) << nobody.out;
  Result who = Client({"--as-uid", "65534", "info"});
  EXPECT_EQ(Value(who.out, "uid"), "65534");
  // Every lane of a process acts as the process: many threads at once,
  // whichever lane their calls take.
  Result many = Client({"--as-uid", "65534", "read-many", name, "12", "20"});
  EXPECT_EQ(Value(many.out, "denied"), "240") << many.out;
  Result rootMany = Client({"read-many", name, "12", "20"});
  EXPECT_EQ(Value(rootMany.out, "opened"), "240") << rootMany.out;
}

// Large reads reach the client through its pipe (the first bytes there,
// any the pipe did not take in the window), or with the pipe off in chunks
// while the machine reads the next; near and at the end of the file, and
// past it, they return exactly what one whole read does (as with
// pipelining off): count, bytes, position.
TEST_F(Machine, LargeReadsInChunksReturnWhatOneReadReturns) {
  const std::size_t kiB = 1024, size = 1024 * kiB + 100 * kiB;
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  const std::string file = Host("big.bin");
  { std::ofstream(file, std::ios::binary) << content; }
  auto fnv = [&](std::size_t from, std::size_t n) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = from; i < from + n; ++i) h = (h ^ static_cast<unsigned char>(content[i])) * 1099511628211ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return std::string(text);
  };
  struct Case {
    std::size_t offset, length, count;
    const char* status;
  } cases[] = {
      {0, 1024 * kiB, 1024 * kiB, kSuccess},           // four whole chunks; the pipe's every page
      {100, 1024 * kiB, 1024 * kiB, kSuccess},         // a page more than the pipe holds: its last bytes in the window
      {12345, 1000 * kiB, 1000 * kiB, kSuccess},       // unaligned, the last chunk short of a full one
      {512 * kiB, 1024 * kiB, 612 * kiB, kSuccess},    // the end of the file inside the third chunk
      {size - 512 * kiB, 1024 * kiB, 512 * kiB, kSuccess},  // the end of the file at a chunk's edge
      {size, 1024 * kiB, 0, "0xC0000011"},             // at the end: STATUS_END_OF_FILE
      {size + 4096, 600 * kiB, 0, "0xC0000011"},       // past it
  };
  const std::string name = "\\??\\" + file;
  for (const std::string mode : {"pipe", "chunks", "whole"}) {
    ::setenv("TARNVALE_PIPE_READS", mode == "pipe" ? "1" : "0", 1);
    if (mode == "whole") ::setenv("TARNVALE_PIPELINED_READS", "0", 1);
    for (const Case& c : cases) {
      Result r = Client({"read-range", name, std::to_string(c.offset), std::to_string(c.length)});
      SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length) + " " + mode);
      EXPECT_EQ(Value(r.out, "status"), c.status) << r.out;
      EXPECT_EQ(Value(r.out, "count"), std::to_string(c.count));
      EXPECT_EQ(Value(r.out, "hash"), fnv(c.offset, c.count));
      if (c.count > 0) {
        EXPECT_EQ(Value(r.out, "position"), std::to_string(c.offset + c.count));
      }
    }
    ::unsetenv("TARNVALE_PIPE_READS");
    ::unsetenv("TARNVALE_PIPELINED_READS");
  }
}

// A write as test_client's write-range makes it, and what one whole write
// gives for it: the status, the count, the position after it, and the file.
struct WriteCase {
  std::string at;  // an offset, "end" or "pos:N"
  std::size_t length;
  const char* status;
  std::size_t count;
  bool readOnly = false;
};

// Runs every case against a fresh copy of `initial`, with pipelined writes
// and without, and checks both against one write's result. `options` go
// before test_client's command.
void ExpectWritesLikeOneWrite(const std::string& file, const std::string& initial, const std::vector<WriteCase>& cases,
                              const std::vector<std::string>& options = {}) {
  const std::string name = "\\??\\" + file;
  for (bool pipelined : {true, false}) {
    if (!pipelined) ::setenv("TARNVALE_PIPELINED_WRITES", "0", 1);
    for (const WriteCase& c : cases) {
      SCOPED_TRACE(c.at + "+" + std::to_string(c.length) + (c.readOnly ? " read-only" : "") +
                   (pipelined ? " pipelined" : " whole"));
      { std::ofstream(file, std::ios::binary | std::ios::trunc) << initial; }
      std::vector<std::string> args = options;
      args.insert(args.end(), {"write-range", name, c.at, std::to_string(c.length)});
      if (c.readOnly) args.push_back("read-only");
      Result r = Client(args);
      EXPECT_EQ(Value(r.out, "status"), c.status) << r.out;
      EXPECT_EQ(Value(r.out, "count"), std::to_string(c.count));
      std::size_t pos = c.at == "end" ? initial.size()
                        : c.at.rfind("pos:", 0) == 0 ? std::stoul(c.at.substr(4))
                                                     : std::stoul(c.at);
      const bool ok = std::string(c.status) == kSuccess;
      // A failed write leaves the position where it was (0, or N for "pos:N").
      const std::size_t before = c.at.rfind("pos:", 0) == 0 ? pos : 0;
      EXPECT_EQ(Value(r.out, "position"), std::to_string(ok ? pos + c.count : before));
      std::string expected = initial;
      if (c.count > 0) {
        if (expected.size() < pos + c.count) expected.resize(pos + c.count, '\0');
        for (std::size_t i = 0; i < c.count; ++i) expected[pos + i] = static_cast<char>((i * 13 + i / 4096 + 1) & 0xFF);
      }
      std::ifstream in(file, std::ios::binary);
      std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(now.size(), expected.size());
      EXPECT_TRUE(now == expected) << "the file differs from one write's";
    }
    ::unsetenv("TARNVALE_PIPELINED_WRITES");
  }
}

std::string InitialBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(0x80 | (i * 7));
  return s;
}

// Large writes go through the window in chunks, the machine writing one
// while the client copies the next: around the chunk size and the
// threshold, unaligned, at the end of the file, at the file position, over
// the window's size and through a read-only handle they do exactly what one
// whole write does.
TEST_F(Machine, LargeWritesInChunksDoWhatOneWriteDoes) {
  const std::size_t kiB = 1024, miB = 1024 * kiB;
  const std::size_t chunk = 256 * kiB;
  const std::vector<WriteCase> cases = {
      {"0", 2 * chunk, kSuccess, 2 * chunk},                  // the smallest write that is split
      {"0", 2 * chunk - 1, kSuccess, 2 * chunk - 1},          // one byte less: whole
      {"12345", miB + 100, kSuccess, miB + 100},              // unaligned, a short last chunk
      {"300000", 3 * chunk + 1, kSuccess, 3 * chunk + 1},     // past the end of the file
      {"0", 4 * miB, kSuccess, 4 * miB},                      // the whole window
      {"100", 4 * miB + 1, kSuccess, 4 * miB + 1},            // more than the window: in the request
      {"2000000", miB, kSuccess, miB},                        // after a hole
      {"end", 3 * chunk + 3, kSuccess, 3 * chunk + 3},        // appended
      {"pos:4096", miB, kSuccess, miB},                       // at the file position
      {"0", miB, kAccessDenied, 0, true},                     // a handle that may not write
  };
  ExpectWritesLikeOneWrite(Host("big.bin"), InitialBytes(700 * kiB), cases);
}

// A small write carries its data through the lane's window, or in the
// request when the call goes through the ring (a call made while no other
// runs takes a lane; with "--ring always" the ring): around the doorbell
// slot's size, the largest data a ring entry takes with the request's
// fields, and the entry's size, either way does what one write does.
TEST_F(Machine, SmallWritesThroughTheWindowOrTheRingDoWhatOneWriteDoes) {
  std::vector<WriteCase> cases;
  for (std::size_t length : {std::size_t{1}, tarn::wire::kDoorbellSlot, tarn::wire::kDoorbellSlot + 1, std::size_t{4096},
                             std::size_t{8192}, tarn::wire::kRingSlot - 64, tarn::wire::kRingSlot - 63,
                             tarn::wire::kRingSlot, tarn::wire::kRingSlot + 1})
    cases.push_back({"1000", length, kSuccess, length});
  cases.push_back({"0", 4096, kAccessDenied, 0, true});
  for (const bool ring : {false, true}) {
    SCOPED_TRACE(ring ? "ring always" : "lone calls on a lane");
    ExpectWritesLikeOneWrite(Host("small.bin"), InitialBytes(20 * 1024), cases,
                             ring ? std::vector<std::string>{"--ring", "always"} : std::vector<std::string>{});
  }
}

// A write the host cuts short (the file may not grow past 2 MiB: as a full
// disk, it takes what fits and then fails) fails with STATUS_DISK_FULL and
// the count written, as one write does; no later chunk reaches the file,
// and the position stays.
TEST_F(Machine, LargeWritesInChunksFailMidwayAsOneWriteDoes) {
  const std::size_t kiB = 1024, miB = 1024 * kiB;
  constexpr const char* kDiskFull = "0xC000007F";
  // The machine this test starts inherits the limit (and ignores the signal
  // a write past it would raise, as the limit's error is what is looked at).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 2 * miB) GTEST_SKIP() << "file size limit below 2 MiB";
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  limited.rlim_cur = 2 * miB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  ASSERT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);  // starts the machine with the limit
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, oldSignal);
  const std::vector<WriteCase> cases = {
      {"1126400", miB, kDiskFull, 2 * miB - 1126400},        // the limit inside the fourth chunk
      {"1048576", miB, kSuccess, miB},                        // up to the limit exactly
      {"1048577", miB, kDiskFull, miB - 1},                   // one byte over it, in the last chunk
      {"2097152", miB, kDiskFull, 0},                         // at the limit: the first chunk fails
      {"pos:1000000", 3 * miB, kDiskFull, 2 * miB - 1000000}, // at the file position
  };
  ExpectWritesLikeOneWrite(Host("limited.bin"), InitialBytes(700 * kiB), cases);
}

// A client that hangs up in the middle of a pipelined write (its first
// chunk announced, the rest copied into the window but never announced)
// leaves the file with the first chunk only: the machine writes no byte the
// client did not announce, ends the write and the session, and goes on;
// whether the request came on the socket or through the doorbell's slot
// (taken when the machine looks at it, as the client's library does).
TEST_F(Machine, AClientThatHangsUpMidWriteLeavesTheRestUnwritten) {
  namespace wire = tarn::wire;
  const std::size_t kiB = 1024, chunk = wire::kPipelineChunk;
  for (bool slot : {false, true}) {
    SCOPED_TRACE(slot ? "through the slot when open" : "on the socket");
    const std::string file = Host(slot ? "cut-slot.bin" : "cut.bin");
    const std::string initial = InitialBytes(1024 * kiB);
    { std::ofstream(file, std::ios::binary) << initial; }
    ASSERT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = Host("machine.sock");
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    wire::Window window = wire::Window::Create();
    ASSERT_NE(window.progress(), nullptr);
    wire::Doorbell door(window);
    std::string reply;
    ASSERT_TRUE(wire::WriteFrameWithFd(
        fd, Message(wire::HelloRequest{.bits = 64, .pidHint = 0, .program = u"cut"}).data(), window.fd()));
    ASSERT_TRUE(wire::ReadFrame(fd, reply));
    auto hello = wire::Decode<wire::HelloReply>(reply, 8, wire::Keep::kCopy);
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->windowTaken, 1u);
    const std::u16string name = u"\\??\\" + std::u16string(file.begin(), file.end());
    std::memset(window.data(), 'Z', 4 * chunk);
    ASSERT_TRUE(wire::WriteFrame(
        fd, Message(wire::NtCreateFileRequest{.access = 0x40000000u | 0x00100000u,  // GENERIC_WRITE | SYNCHRONIZE
                                              .object = wire::ObjectAttributes(0, 0x40, name),
                                              .hasAllocation = 0,
                                              .allocation = 0,
                                              .fileAttributes = 0,
                                              .share = 3,
                                              .disposition = 1,  // FILE_OPEN
                                              .options = 0x60,   // synchronous, not a directory
                                              .ea = wire::Bytes()})
                .data()));
    ASSERT_TRUE(wire::ReadFrame(fd, reply));
    ASSERT_EQ(wire::PeekU32(reply, 4), 0u);
    auto opened = wire::Decode<wire::NtCreateFileReply>(reply, 8, wire::Keep::kCopy);
    ASSERT_TRUE(opened);
    // The first chunk announced (all of the write's bytes went into the
    // window before the open, so that the request follows the open's reply
    // while the machine may still look at the slot).
    window.Feed(static_cast<std::uint32_t>(chunk));
    window.SetPipeline(wire::Pipeline::kWrite);
    const std::string write = Message(wire::NtWriteFileRequest{.handle = opened->handle,
                                                               .hasOffset = 1,
                                                               .offset = 0,
                                                               .data = wire::Bytes(),
                                                               .hasKey = 0,
                                                               .key = 0,
                                                               .windowLength = static_cast<std::uint32_t>(4 * chunk)})
                                  .data();
    // The slot is open only while the machine spins for the next request
    // after a reply (when the host leaves it room): small requests until it
    // takes the write, at most a few hundred; else the write goes on the
    // socket.
    bool posted = slot && door.Post(write);
    for (int i = 0; slot && !posted && i < 300; ++i) {
      ASSERT_TRUE(wire::WriteFrame(fd, Message(wire::NtQuerySystemTimeRequest{}).data()));
      ASSERT_TRUE(wire::ReadFrame(fd, reply));
      posted = door.Post(write);
    }
    ASSERT_TRUE(posted || wire::WriteFrame(fd, write));
    auto read = [&] {
      std::ifstream in(file, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Hang guard only: the machine writes the first chunk at once.
    for (int i = 0; i < 600 && read().substr(0, chunk) != std::string(chunk, 'Z'); ++i) ::usleep(10 * 1000);
    ::close(fd);
    ASSERT_TRUE(WaitForClients(0));
    std::string expected = initial;
    std::fill(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(chunk), 'Z');
    EXPECT_TRUE(read() == expected) << "the file holds other bytes than the announced chunk";
    EXPECT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);
  }
}

// A machine keeps its state only in a root that no one else may write: a
// link or file planted there would be written through or trusted by the
// machine (root's, perhaps). Each bad root is refused with what is wrong;
// a root its owner shares read-only (0755) serves.
TEST_F(Machine, ARootOthersMayWriteOrOwnIsRefused) {
  const std::string victim = Host("victim.txt");
  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* message;  // "" when the root serves
    bool needsRoot;
  } cases[] = {
      {"shared read-only", [&] { ::chmod(root_.c_str(), 0755); }, "", false},
      {"group-writable root", [&] { ::chmod(root_.c_str(), 0775); },
       "bad ownership or modes for the machine root ", false},
      {"world-writable sticky root", [&] { ::chmod(root_.c_str(), 01777); }, "writable by group or others (mode 1777)",
       false},
      {"root of another user", [&] { ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0); },
       "owned by uid 65534, not by root; use a machine root of your own", true},
      {"linked debug log", [&] { fs::create_symlink(victim, root_ / "debug.log"); },
       "/debug.log: a symbolic link; remove it", false},
      {"registry of another user",
       [&] {
         { std::ofstream(root_ / "registry.txt") << ""; }
         ASSERT_EQ(::chown((root_ / "registry.txt").c_str(), 65534, 65534), 0);
       },
       "/registry.txt: owned by uid 65534", true},
      {"writable settings",
       [&] {
         { std::ofstream(root_ / "settings.txt") << "architecture\tx64\n"; }
         ::chmod((root_ / "settings.txt").c_str(), 0666);
       },
       "/settings.txt: writable by group or others (mode 0666)", false},
      {"linked system drive", [&] { fs::create_symlink("/", root_ / "drive_c"); }, "/drive_c: a symbolic link", false},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    fs::remove_all(root_);
    fs::create_directory(root_);
    ::chmod(root_.c_str(), 0700);
    { std::ofstream(victim) << "precious"; }
    c.spoil();
    Result started = ::Run({"/bin/sh", "-c", "'" + kMachine + "' start 2>&1"});
    Result client = Client({"peer"});
    if (*c.message == 0) {
      EXPECT_EQ(started.rc, 0) << c.what << ": " << started.out;
      EXPECT_EQ(Value(client.out, "status"), kSuccess) << c.what;
      EXPECT_EQ(Admin({"stop"}).rc, 0);
      continue;
    }
    EXPECT_EQ(started.rc, 1) << c.what;
    EXPECT_NE(started.out.find(c.message), std::string::npos) << c.what << ": " << started.out;
    EXPECT_NE(Value(client.out, "status"), kSuccess) << c.what << ": a client does not start one either";
    EXPECT_FALSE(fs::exists(root_ / "machine.sock")) << c.what;
    if (fs::exists(victim)) {
      std::ifstream in(victim);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "precious") << c.what;
    }
  }
  ::chown(root_.c_str(), 0, 0);
  ::chmod(root_.c_str(), 0700);
}

TEST_F(Machine, ProcessesDeclaredThirtyTwoBitRunUnderWow64) {
  Result native = Client({"info"});
  EXPECT_EQ(Value(native.out, "bits"), "64");
  EXPECT_EQ(Value(native.out, "wow64"), "0");
  EXPECT_EQ(Value(native.out, "arch"), "9");
  Result wow = Client({"--bits", "32", "info"});
  EXPECT_EQ(Value(wow.out, "bits"), "32");
  EXPECT_EQ(Value(wow.out, "wow64"), "1");
  ::setenv("TARNVALE_PROCESS_BITS", "32", 1);
  Result env = Client({"info"});
  ::unsetenv("TARNVALE_PROCESS_BITS");
  EXPECT_EQ(Value(env.out, "wow64"), "1");
}

TEST_F(Machine, AnX86MachineRunsOnlyThirtyTwoBitProcesses) {
  { std::ofstream(Host("settings.txt")) << "architecture\tx86\nvolume\tC:\tfixed\tdir\tdrive_c\n"; }
  Result status = Admin({"start"});
  EXPECT_EQ(Value(status.out, "architecture"), "x86") << status.out;
  ::setenv("TARNVALE_CLIENT_QUIET", "1", 1);
  Result native = Client({"info"});
  ::unsetenv("TARNVALE_CLIENT_QUIET");
  EXPECT_EQ(Value(native.out, "status"), "0xC000007B") << "a 64-bit program does not run on x86";
  Result x86 = Client({"--bits", "32", "info"});
  EXPECT_EQ(Value(x86.out, "arch"), "0");
  EXPECT_EQ(Value(x86.out, "wow64"), "0");
  EXPECT_EQ(Value(Admin({"drives"}).out, "Z:"), "") << "no host volume in these settings";
}

// Raw connections that break the protocol get an error reply or lose their
// connection; the machine goes on serving everyone else.
TEST_F(Machine, BrokenMessagesNeverHurtTheMachine) {
  ASSERT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);
  using tarn::wire::Op;
  using tarn::wire::Writer;
  {
    // Requests before the hello: refused, connection closed.
    int fd = ConnectRaw();
    Writer w = Message(tarn::wire::NtCloseRequest{.handle = 4});
    ASSERT_TRUE(tarn::wire::WriteFrame(fd, w.data()));
    std::string reply;
    ASSERT_TRUE(tarn::wire::ReadFrame(fd, reply));
    EXPECT_NE(tarn::wire::PeekU32(reply, 4).value_or(0), 0u);
    EXPECT_FALSE(tarn::wire::ReadFrame(fd, reply));
    ::close(fd);
  }
  {
    int fd = ConnectRaw();
    Writer hello = Message(tarn::wire::HelloRequest{.bits = 64, .pidHint = 0, .program = u"raw"});
    ASSERT_TRUE(tarn::wire::WriteFrame(fd, hello.data()));
    std::string reply;
    ASSERT_TRUE(tarn::wire::ReadFrame(fd, reply));
    ASSERT_EQ(tarn::wire::PeekU32(reply, 4), 0u);
    const std::string bad[] = {std::string(), std::string("\x63\0\0\0", 4), std::string("\x0b\0\0\0\x01", 5),
                               std::string("\x02\0\0\0\xff\xff\xff\x7f", 8)};
    for (const auto& b : bad) {
      ASSERT_TRUE(tarn::wire::WriteFrame(fd, b));
      ASSERT_TRUE(tarn::wire::ReadFrame(fd, reply));
      EXPECT_EQ(tarn::wire::PeekU32(reply, 0), 0u) << "protocol error op";
      EXPECT_NE(tarn::wire::PeekU32(reply, 4).value_or(0), 0u);
    }
    // A handle that belongs to nobody is just an invalid handle.
    Writer close = Message(tarn::wire::NtCloseRequest{.handle = 0x1234});
    ASSERT_TRUE(tarn::wire::WriteFrame(fd, close.data()));
    ASSERT_TRUE(tarn::wire::ReadFrame(fd, reply));
    EXPECT_EQ(tarn::wire::PeekU32(reply, 4), 0xC0000008u);
    // A frame longer than the limit ends the connection.
    char huge[4] = {'\xff', '\xff', '\xff', '\x7f'};
    ASSERT_EQ(::send(fd, huge, 4, MSG_NOSIGNAL), 4);
    EXPECT_FALSE(tarn::wire::ReadFrame(fd, reply));
    ::close(fd);
  }
  {
    // Half a frame, then the client vanishes.
    int fd = ConnectRaw();
    ASSERT_EQ(::send(fd, "\x10\0", 2, MSG_NOSIGNAL), 2);
    ::close(fd);
  }
  EXPECT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);
}

// A lane joins its process's session only with the session's cookie and
// only from that very process (a forked child of the same user knows the
// cookie and is still refused); a joined lane acts in the process's handle
// table; the machine counts the process once; losing a lane loses only it,
// and the end of the first connection ends every lane and the session.
TEST_F(Machine, ALaneJoinsOnlyItsOwnProcessWithItsCookie) {
  ASSERT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);
  using tarn::wire::Writer;
  // Sends a request and gives the reply's status (0xFFFFFFFF: no reply).
  auto call = [](int fd, const Writer& w, std::string* reply = nullptr) -> std::uint32_t {
    std::string r;
    if (!tarn::wire::WriteFrame(fd, w.data()) || !tarn::wire::ReadFrame(fd, r)) return 0xFFFFFFFFu;
    if (reply != nullptr) *reply = r;
    return tarn::wire::PeekU32(r, 4).value_or(0xFFFFFFFFu);
  };
  // A join on a new connection: its socket and the hello's status.
  auto join = [&](std::uint64_t session, const std::string& cookie) {
    int fd = ConnectRaw();
    std::uint32_t status = call(fd, Message(tarn::wire::HelloRequest{.bits = 64,
                                                                     .pidHint = 0,
                                                                     .program = u"lane",
                                                                     .joinSession = session,
                                                                     .joinCookie = tarn::wire::Bytes(cookie)}));
    return std::pair<int, std::uint32_t>{fd, status};
  };

  int first = ConnectRaw();
  std::string reply;
  ASSERT_EQ(call(first, Message(tarn::wire::HelloRequest{.bits = 64, .pidHint = 0, .program = u"lanes"}), &reply), 0u);
  auto hello = tarn::wire::Decode<tarn::wire::HelloReply>(reply, 8, tarn::wire::Keep::kCopy);
  ASSERT_TRUE(hello);
  const std::uint64_t session = hello->session;
  const std::string cookie = hello->cookie.str();
  ASSERT_NE(session, 0u);
  ASSERT_EQ(cookie.size(), tarn::wire::kLaneCookieSize);
  ASSERT_EQ(hello->lanes, 8u);

  std::string wrong = cookie;
  wrong[5] = static_cast<char>(wrong[5] ^ 0x10);
  const std::pair<std::uint64_t, std::string> refused[] = {
      {session, wrong}, {session, cookie.substr(1)}, {session, ""}, {session + 1000, cookie}};
  for (const auto& [id, secret] : refused) {
    auto [fd, status] = join(id, secret);
    EXPECT_EQ(status, 0xC0000022u);
    std::string r;
    EXPECT_FALSE(tarn::wire::ReadFrame(fd, r)) << "a refused join is closed";
    ::close(fd);
  }
  // A child of the same user that knows the cookie is another process.
  pid_t child = ::fork();
  if (child == 0) {
    auto [fd, status] = join(session, cookie);
    ::_exit(status == 0xC0000022u ? 0 : 1);
  }
  int childStatus = 0;
  ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << "the child's join was taken";

  auto [lane, joined] = join(session, cookie);
  ASSERT_EQ(joined, 0u);
  // One handle table: a mutant made on the first connection is released
  // and closed on the lane, and is gone for the first connection too.
  ASSERT_EQ(call(first, Message(tarn::wire::NtCreateMutantRequest{.access = 0x1F0001, .object = {}, .initialOwner = 1}),
                 &reply),
            0u);
  auto mutant = tarn::wire::Decode<tarn::wire::HandleReply>(reply, 8, tarn::wire::Keep::kCopy);
  ASSERT_TRUE(mutant);
  EXPECT_EQ(call(lane, Message(tarn::wire::NtReleaseMutantRequest{.handle = mutant->handle})), 0u);
  EXPECT_EQ(call(lane, Message(tarn::wire::NtCloseRequest{.handle = mutant->handle})), 0u);
  EXPECT_EQ(call(first, Message(tarn::wire::NtCloseRequest{.handle = mutant->handle})), 0xC0000008u);
  EXPECT_TRUE(WaitForClients(1)) << "the process is counted once";

  // Eight connections per process at most.
  std::vector<int> more;
  for (int i = 0; i < 6; ++i) {
    auto [fd, status] = join(session, cookie);
    EXPECT_EQ(status, 0u) << i;
    more.push_back(fd);
  }
  auto [ninth, tooMany] = join(session, cookie);
  EXPECT_EQ(tooMany, 0xC000009Au);
  ::close(ninth);
  for (int fd : more) ::close(fd);

  // A lost lane loses only itself.
  ::close(lane);
  EXPECT_EQ(call(first, Message(tarn::wire::NtQuerySystemTimeRequest{})), 0u);
  // The end of the first connection ends the others and the session.
  auto [last, again] = join(session, cookie);
  ASSERT_EQ(again, 0u);
  ::close(first);
  pollfd p{last, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "hang guard: the lane was not ended";
  std::string r;
  EXPECT_FALSE(tarn::wire::ReadFrame(last, r));
  ::close(last);
  auto [late, afterEnd] = join(session, cookie);
  EXPECT_EQ(afterEnd, 0xC0000022u);
  ::close(late);
  EXPECT_TRUE(WaitForClients(0));
}

// Threads of one process calling at once each get their own replies and
// data: reads of a shared file (4 KiB and pipelined 1 MiB), writes through
// the window (64 KiB) read back, registry values larger than a doorbell's
// slot, small requests; with the request ring, lanes and doorbells (the
// default), with every small call on the ring ("--ring always": a call made
// while no other runs takes it too), with one connection only, without a
// transfer window (and so without a ring), without doorbells, without the
// ring (TARNVALE_RING=0: every call on a lane), and with a ring of two
// entries (the other calls find it full and go over lanes).
TEST_F(Machine, ThreadsOfOneProcessGetTheirOwnRepliesOverLanes) {
  struct Case {
    const char* lanes;
    const char* window;
    const char* doorbells;
    const char* ring;
    bool always;  // every small call through the ring
    // Four: few enough calls in flight that reads and writes take lanes of
    // their own before the ring, each with its window and pipe.
    const char* threads = "16";
  };
  const Case cases[] = {{nullptr, nullptr, nullptr, nullptr, false}, {nullptr, nullptr, nullptr, nullptr, true},
                        {"1", nullptr, nullptr, nullptr, true},      {nullptr, "0", nullptr, nullptr, true},
                        {nullptr, nullptr, "0", nullptr, false},     {nullptr, nullptr, nullptr, "0", true},
                        {nullptr, nullptr, nullptr, "2", true},      {"1", nullptr, nullptr, "0", false},
                        {nullptr, nullptr, nullptr, nullptr, false, "4"}};
  for (const Case& c : cases) {
    if (c.lanes != nullptr) ::setenv("TARNVALE_LANES", c.lanes, 1);
    if (c.window != nullptr) ::setenv("TARNVALE_TRANSFER_WINDOW", c.window, 1);
    if (c.doorbells != nullptr) ::setenv("TARNVALE_DOORBELLS", c.doorbells, 1);
    if (c.ring != nullptr) ::setenv("TARNVALE_RING", c.ring, 1);
    std::vector<std::string> args = {"lanes-mix", "\\??\\C:", c.threads, "96"};
    if (c.always) args.insert(args.begin(), {"--ring", "always"});
    Result r = Client(args);
    ::unsetenv("TARNVALE_LANES");
    ::unsetenv("TARNVALE_TRANSFER_WINDOW");
    ::unsetenv("TARNVALE_DOORBELLS");
    ::unsetenv("TARNVALE_RING");
    SCOPED_TRACE(std::string("lanes ") + (c.lanes ? c.lanes : "default") + ", window " + (c.window ? c.window : "on") +
                 ", doorbells " + (c.doorbells ? c.doorbells : "on") + ", ring " + (c.ring ? c.ring : "on") +
                 (c.always ? " always" : "") + ", " + c.threads + " threads");
    EXPECT_EQ(Value(r.out, "status"), kSuccess) << r.out;
    EXPECT_EQ(Value(r.out, "errors"), "0") << r.out;
    const int lanes = std::atoi(Value(r.out, "lanes").c_str());
    EXPECT_GE(lanes, 1);
    EXPECT_LE(lanes, c.lanes != nullptr ? 1 : 8);
    // Every thread's small calls (4 KiB reads, time queries, opens) fit an
    // entry; with two entries, the first open (before the threads start).
    const bool ring = c.window == nullptr && (c.ring == nullptr || std::strcmp(c.ring, "0") != 0);
    const long answered = std::atol(Value(r.out, "ring").c_str());
    if (!ring) EXPECT_EQ(answered, 0) << r.out;
    else if (!c.always) continue;
    else if (c.ring != nullptr) EXPECT_GT(answered, 0) << r.out;
    else EXPECT_GT(answered, 16 * 96) << r.out;
  }
}

// A process's request ring is memory its client writes as it likes. The
// machine acts only on an entry it moved from posted itself; a request it
// cannot read (a length beyond the slot, bytes that are no request, fields
// cut short, a hello) and a reply too large for the slot are answered with
// an error in the entry; posted bits of entries that are not posted and a
// scribbled count of sleeping takers change nothing; and it goes on
// serving this client and the others. A window file without room for a
// ring gets none, and the end of the first connection closes the ring's
// watch socket.
TEST_F(Machine, AHostileRingEntryGetsAnErrorAndTheMachineServesOthers) {
  namespace wire = tarn::wire;
  namespace layout = tarn::wire::ring_layout;
  const std::string file = Host("ring.bin");
  { std::ofstream(file, std::ios::binary) << std::string(64 * 1024, 'r'); }
  ASSERT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);  // the machine runs
  auto hello = [&](int fd, const wire::Window& window, int& watch) {
    std::string reply;
    watch = -1;
    EXPECT_TRUE(wire::WriteFrameWithFd(
        fd, Message(wire::HelloRequest{.bits = 64, .pidHint = 0, .program = u"ring", .ring = 1}).data(), window.fd()));
    EXPECT_TRUE(wire::ReadFrameWithFd(fd, reply, watch));
    auto fields = wire::Decode<wire::HelloReply>(reply, 8, wire::Keep::kCopy);
    return fields ? fields->ring : ~0u;
  };
  {
    int fd = ConnectRaw(), watch = -1;
    ASSERT_GE(fd, 0);
    wire::Window small = wire::Window::Create();
    EXPECT_EQ(hello(fd, small, watch), 0u) << "no room for a ring";
    EXPECT_EQ(watch, -1);
    ::close(fd);
  }
  int fd = ConnectRaw(), watch = -1;
  ASSERT_GE(fd, 0);
  wire::Window window = wire::Window::Create(wire::kRingBytes);
  ASSERT_EQ(hello(fd, window, watch), wire::kRingEntries);
  ASSERT_GE(watch, 0);
  wire::RingMap map = wire::RingMap::Map(window.fd());
  ASSERT_TRUE(map.valid());
  wire::Ring ring(map);
  auto word = [&](std::size_t at) -> std::atomic<std::uint32_t>& {
    return *reinterpret_cast<std::atomic<std::uint32_t>*>(map.base() + at);
  };
  auto entry = [&](std::uint32_t i, std::size_t at) -> std::atomic<std::uint32_t>& {
    return word(layout::kEntriesAt + i * layout::kEntryLine + at);
  };
  char* slots = map.base() + wire::kRingHeader;
  std::string reply;
  // Posts `bytes` in entry i with `length` in its length word, and waits
  // (a hang guard) for the answer: its op and status.
  auto post = [&](std::uint32_t i, std::string_view bytes, std::uint32_t length) {
    std::memcpy(slots + i * wire::kRingSlot, bytes.data(), bytes.size());
    entry(i, layout::kRequestLengthAt).store(length);
    entry(i, layout::kStateAt).store(layout::kPosted);
    word(layout::kPostedAt).fetch_or(1u << i);
    ring.WakeTakers(true);
    for (int t = 0; t < 60000 && entry(i, layout::kStateAt).load() != layout::kDone; ++t) ::usleep(1000);
    if (entry(i, layout::kStateAt).load() != layout::kDone) return std::pair{~0u, ~0u};
    reply.assign(slots + i * wire::kRingSlot,
                 std::min<std::size_t>(entry(i, layout::kReplyLengthAt).load(), wire::kRingSlot));
    return std::pair{wire::PeekU32(reply, 0).value_or(~0u), wire::PeekU32(reply, 4).value_or(~0u)};
  };
  auto whole = [&](std::uint32_t i, const std::string& bytes) {
    return post(i, bytes, static_cast<std::uint32_t>(bytes.size()));
  };
  constexpr std::uint32_t kProtocolError = 0, kNoService = 0xC000001Cu, kBadParameter = 0xC000000Du,
                          kTooSmall = 0xC0000023u;
  const auto time = static_cast<std::uint32_t>(wire::Op::kNtQuerySystemTime);
  EXPECT_EQ(whole(3, Message(wire::NtQuerySystemTimeRequest{}).data()), std::pair(time, 0u));
  const std::string close = Message(wire::NtCloseRequest{.handle = 4}).data();
  struct Bad {
    const char* what;
    std::string bytes;
    std::uint32_t length;
    std::uint32_t status;
  };
  const Bad bad[] = {
      {"length beyond every slot", close, 0xFFFFFFFFu, kNoService},
      {"length one past the slot", close, static_cast<std::uint32_t>(wire::kRingSlot + 1), kNoService},
      {"no request at all", std::string("\xFF\xFF\xFF\xFF junk", 9), 9, kNoService},
      {"fields cut short", close, 6, kBadParameter},
      {"a hello", Message(wire::HelloRequest{.bits = 64, .pidHint = 0, .program = u"again"}).data(), 0, kNoService},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    const std::uint32_t length = b.length != 0 ? b.length : static_cast<std::uint32_t>(b.bytes.size());
    EXPECT_EQ(post(4, b.bytes, length), std::pair(kProtocolError, b.status));
  }
  // Opens a host file through the ring as entry i; its reply, none on failure.
  auto open = [&](std::uint32_t i, const std::string& path, std::uint32_t access, std::uint32_t share) {
    const std::u16string name = u"\\??\\" + std::u16string(path.begin(), path.end());
    const std::uint32_t status =
        whole(i, Message(wire::NtCreateFileRequest{.access = access,
                                                   .object = wire::ObjectAttributes(0, 0x40, name),
                                                   .hasAllocation = 0,
                                                   .allocation = 0,
                                                   .fileAttributes = 0,
                                                   .share = share,
                                                   .disposition = 1,  // FILE_OPEN
                                                   .options = 0x60,
                                                   .ea = wire::Bytes()})
                     .data())
            .second;
    EXPECT_EQ(status, 0u);
    auto handle = wire::Decode<wire::NtCreateFileReply>(reply, 8, wire::Keep::kCopy);
    if (status != 0) handle.reset();  // the ASSERT_TRUE after the call stops the test
    return handle;
  };
  // A reply the slot cannot hold: a 64 KiB read.
  auto opened = open(5, file, 0x80000000u | 0x00100000u, 1);  // GENERIC_READ | SYNCHRONIZE
  ASSERT_TRUE(opened);
  EXPECT_EQ(whole(6, Message(wire::NtReadFileRequest{.handle = opened->handle,
                                                      .hasOffset = 1,
                                                      .offset = 0,
                                                      .length = 64 * 1024,
                                                      .hasKey = 0,
                                                      .key = 0})
                         .data()),
            std::pair(kProtocolError, kTooSmall));
  // A write that names bytes in a transfer window: the ring's takers have
  // none of their own (a window shared between takers, or a lane's, would
  // hand one request another's bytes), so it is refused and writes nothing.
  const std::string target = Host("ring-target.bin");
  { std::ofstream(target, std::ios::binary) << std::string(8192, 't'); }
  std::memset(window.data(), 'W', 4096);
  auto writable = open(7, target, 0x40000000u | 0x00100000u, 3);  // GENERIC_WRITE | SYNCHRONIZE
  ASSERT_TRUE(writable);
  const auto write = static_cast<std::uint32_t>(wire::Op::kNtWriteFile);
  EXPECT_EQ(whole(8, Message(wire::NtWriteFileRequest{.handle = writable->handle,
                                                       .hasOffset = 1,
                                                       .offset = 0,
                                                       .data = wire::Bytes(),
                                                       .hasKey = 0,
                                                       .key = 0,
                                                       .windowLength = 4096})
                         .data()),
            std::pair(write, kBadParameter));
  {
    std::ifstream in(target, std::ios::binary);
    EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) ==
                std::string(8192, 't'))
        << "a write through the ring took bytes from a window";
  }
  // Bits without a posting (a free entry, a scribbled state, one "taken"),
  // and a count of sleeping takers that lies: nothing is served for them,
  // and the next real request still is.
  entry(10, layout::kStateAt).store(layout::kFree);
  entry(11, layout::kStateAt).store(77);
  entry(12, layout::kStateAt).store(layout::kTaken);
  word(layout::kSleepersAt).store(0xFFFFFFFFu);
  word(layout::kPostedAt).fetch_or(1u << 10 | 1u << 11 | 1u << 12);
  ring.WakeTakers(true);
  EXPECT_EQ(whole(13, Message(wire::NtQuerySystemTimeRequest{}).data()), std::pair(time, 0u));
  EXPECT_EQ(entry(10, layout::kStateAt).load(), static_cast<std::uint32_t>(layout::kFree));
  EXPECT_EQ(entry(11, layout::kStateAt).load(), 77u);
  EXPECT_EQ(entry(12, layout::kStateAt).load(), static_cast<std::uint32_t>(layout::kTaken));
  // The socket of the same process still serves, and so do other clients.
  ASSERT_TRUE(wire::WriteFrame(fd, Message(wire::NtQuerySystemTimeRequest{}).data()));
  ASSERT_TRUE(wire::ReadFrame(fd, reply));
  EXPECT_EQ(wire::PeekU32(reply, 4), 0u);
  EXPECT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);
  EXPECT_EQ(Value(Admin({"status"}).out, "state"), "running");
  // The first connection's end ends the ring: its watch socket hangs up.
  ::close(fd);
  pollfd p{watch, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 60000), 1) << "hang guard: the ring's watch socket stayed open";
  ::close(watch);
}

// A large read may skip the window: the machine splices the file's pages
// into the pipe its client passed with the window, and says in the reply how
// many of the first bytes are there. The pipe is the client's, so the
// machine trusts nothing in it: it splices only into an empty pipe (a client
// that left bytes there, or wrote its own, gets its reads in the window and
// keeps those bytes), takes only the write end of a pipe as one (a read end
// or a file is refused at the hello) and only from its own user, and goes on
// when a client hangs up with its read under way.
TEST_F(Machine, ReadsThroughAClientsPipeTrustNothingInIt) {
  namespace wire = tarn::wire;
  const std::size_t kiB = 1024, miB = 1024 * kiB;
  const std::string file = Host("piped.bin");
  const std::string content = InitialBytes(2 * miB);
  { std::ofstream(file, std::ios::binary) << content; }
  ASSERT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);  // the machine runs
  // A hello with `window` and `pipe` (-1: none) as its descriptors, then the
  // file opened for reading: the reply's pipe word and the handle.
  auto connect = [&](int fd, const wire::Window& window, int pipe) -> std::pair<std::uint32_t, std::uint64_t> {
    std::string reply;
    const int pass[wire::kMaxPassedFds] = {window.fd(), pipe};
    EXPECT_TRUE(wire::WriteFrameWithFds(
        fd, Message(wire::HelloRequest{.bits = 64, .pidHint = 0, .program = u"pipe", .pipe = pipe >= 0 ? 1u : 0u}).data(),
        pass));
    EXPECT_TRUE(wire::ReadFrame(fd, reply));
    auto hello = wire::Decode<wire::HelloReply>(reply, 8, wire::Keep::kCopy);
    EXPECT_TRUE(hello && hello->windowTaken == 1);
    const std::u16string name = u"\\??\\" + std::u16string(file.begin(), file.end());
    EXPECT_TRUE(wire::WriteFrame(
        fd, Message(wire::NtCreateFileRequest{.access = 0x80000000u | 0x00100000u,  // GENERIC_READ | SYNCHRONIZE
                                              .object = wire::ObjectAttributes(0, 0x40, name),
                                              .hasAllocation = 0,
                                              .allocation = 0,
                                              .fileAttributes = 0,
                                              .share = 1,
                                              .disposition = 1,  // FILE_OPEN
                                              .options = 0x60,   // synchronous, not a directory
                                              .ea = wire::Bytes()})
                .data()));
    EXPECT_TRUE(wire::ReadFrame(fd, reply));
    auto opened = wire::Decode<wire::NtCreateFileReply>(reply, 8, wire::Keep::kCopy);
    return {hello ? hello->pipe : ~0u, opened ? opened->handle : 0};
  };
  // A read the client wants through its pipe: the reply, none on a failure.
  auto read = [&](int fd, const wire::Window& window, std::uint64_t handle, std::size_t offset,
                  std::size_t length) -> std::optional<wire::NtReadFileReply> {
    window.SetPipeline(wire::Pipeline::kReadPipe);
    std::string reply;
    if (!wire::WriteFrame(fd, Message(wire::NtReadFileRequest{.handle = handle,
                                                              .hasOffset = 1,
                                                              .offset = offset,
                                                              .length = static_cast<std::uint32_t>(length),
                                                              .hasKey = 0,
                                                              .key = 0})
                                  .data()) ||
        !wire::ReadFrame(fd, reply))
      return std::nullopt;
    return wire::Decode<wire::NtReadFileReply>(reply, 8, wire::Keep::kCopy);
  };
  auto queued = [](int pipe) {
    int n = -1;
    return ::ioctl(pipe, FIONREAD, &n) == 0 ? n : -1;
  };
  auto drain = [](int pipe, std::size_t n) {
    std::string got(n, '\0');
    std::size_t have = 0;
    for (ssize_t r; have < n && (r = ::read(pipe, got.data() + have, n - have)) > 0;) have += static_cast<std::size_t>(r);
    got.resize(have);
    return got;
  };
  struct Case {
    const char* what;
    std::size_t offset, length;
    const char* stale;     // bytes the client put in its own pipe first
    std::size_t inPipe;    // what the reply says is in the pipe
  } cases[] = {
      {"1 MiB, all of it in the pipe", 0, miB, "", miB},
      {"the end of the file inside", 2 * miB - 1000, 64 * kiB, "", 1000},
      {"at the end", 2 * miB, 64 * kiB, "", 0},
      {"bytes of the client's own in the pipe", 4096, miB, "stale", 0},
      {"and once they are read, the pipe again", 4096, miB, "", miB},
  };
  {
    int fd = ConnectRaw();
    ASSERT_GE(fd, 0);
    wire::Window window = wire::Window::Create(0, true);
    ASSERT_GE(window.pipeWriter(), 0);
    ASSERT_EQ(::fcntl(window.pipe(), F_SETPIPE_SZ, static_cast<int>(miB)), static_cast<int>(miB));
    const auto [pipe, handle] = connect(fd, window, window.pipeWriter());
    ASSERT_EQ(pipe, 1u);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string stale = c.stale;
      if (!stale.empty()) {
        ASSERT_EQ(::write(window.pipeWriter(), stale.data(), stale.size()), ssize_t(stale.size()));
      }
      std::memset(window.data(), 0, c.length);
      auto r = read(fd, window, handle, c.offset, c.length);
      ASSERT_TRUE(r);
      const std::size_t count = std::min(c.length, content.size() - std::min(c.offset, content.size()));
      EXPECT_EQ(r->iosbStatus, count > 0 ? 0u : 0xC0000011u);  // STATUS_END_OF_FILE
      EXPECT_EQ(r->iosbInformation, count);
      EXPECT_EQ(r->inPipe, c.inPipe);
      EXPECT_EQ(r->inWindow, 1u);
      EXPECT_EQ(queued(window.pipe()), static_cast<int>(c.inPipe + stale.size()));
      EXPECT_EQ(drain(window.pipe(), stale.size()), stale) << "the machine took the client's own bytes";
      std::string got = drain(window.pipe(), c.inPipe) + std::string(window.data() + c.inPipe, count - c.inPipe);
      EXPECT_TRUE(got == content.substr(c.offset, count)) << "the pipe and the window hold other bytes";
    }
    ::close(fd);
  }
  // Descriptors that are no pipe's write end are refused at the hello; the
  // reads come in the window.
  {
    wire::Window other = wire::Window::Create(0, true);
    const int notAPipe = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    for (int wrong : {other.pipe(), notAPipe}) {
      int fd = ConnectRaw();
      ASSERT_GE(fd, 0);
      wire::Window window = wire::Window::Create();
      const auto [pipe, handle] = connect(fd, window, wrong);
      EXPECT_EQ(pipe, 0u);
      auto r = read(fd, window, handle, 0, miB);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->inPipe, 0u);
      EXPECT_TRUE(std::string(window.data(), miB) == content.substr(0, miB));
      ::close(fd);
    }
    ::close(notAPipe);
  }
  // A client of another user (a machine run by root serves everyone) gets
  // its large reads through the window: its pipe is not taken.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const std::string sock = Host("machine.sock");
    pid_t child = ::fork();
    if (child == 0) {
      std::uint32_t word = ~0u;
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
        wire::Window window = wire::Window::Create(0, true);
        const int pass[wire::kMaxPassedFds] = {window.fd(), window.pipeWriter()};
        std::string reply;
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            wire::WriteFrameWithFds(
                fd, Message(wire::HelloRequest{.bits = 64, .pidHint = 0, .program = u"other", .pipe = 1}).data(),
                pass) &&
            wire::ReadFrame(fd, reply)) {
          auto hello = wire::Decode<wire::HelloReply>(reply, 8, wire::Keep::kCopy);
          if (hello && hello->windowTaken == 1) word = hello->pipe;
        }
      }
      (void)!::write(result[1], &word, sizeof word);
      ::_exit(0);
    }
    ::close(result[1]);
    std::uint32_t word = ~0u;
    EXPECT_EQ(::read(result[0], &word, sizeof word), ssize_t(sizeof word));
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(word, 0u) << "another user's pipe was taken (~0: the hello failed)";
  }
  // A client that hangs up (pipe and all) as soon as its read is sent.
  {
    int fd = ConnectRaw();
    ASSERT_GE(fd, 0);
    auto window = std::make_unique<wire::Window>(wire::Window::Create(0, true));
    const auto [pipe, handle] = connect(fd, *window, window->pipeWriter());
    ASSERT_EQ(pipe, 1u);
    window->DropPipeWriter();
    window->SetPipeline(wire::Pipeline::kReadPipe);
    ASSERT_TRUE(wire::WriteFrame(fd, Message(wire::NtReadFileRequest{.handle = handle,
                                                                     .hasOffset = 1,
                                                                     .offset = 0,
                                                                     .length = static_cast<std::uint32_t>(miB),
                                                                     .hasKey = 0,
                                                                     .key = 0})
                                         .data()));
    window.reset();
    ::close(fd);
  }
  EXPECT_TRUE(WaitForClients(0));
  EXPECT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);
}

// Requests that decode but carry nonsense (random handles, codes, lengths,
// names from a small set of real and made-up objects) each get a reply; the
// machine survives them all and serves the next client. Fixed seed: the run
// is the same every time.
TEST_F(Machine, RandomWellFormedRequestsAllGetAReply) {
  ASSERT_EQ(Value(Client({"write-file", "\\??\\C:\\fuzz.txt", "some bytes"}).out, "status"), kSuccess);
  std::ofstream(Host("fuzz.img"), std::ios::binary) << std::string(65536, 'f');
  ASSERT_EQ(Admin({"add-volume", "F:", "--type", "removable", "--file", Host("fuzz.img")}).rc, 0);
  int fd = ConnectRaw();
  ASSERT_GE(fd, 0);
  using tarn::wire::Op;
  using tarn::wire::Writer;
  Writer hello = Message(tarn::wire::HelloRequest{.bits = 32, .pidHint = 0, .program = u"random"});
  std::string reply;
  ASSERT_TRUE(tarn::wire::WriteFrame(fd, hello.data()));
  ASSERT_TRUE(tarn::wire::ReadFrame(fd, reply));

  const std::u16string names[] = {u"\\??\\C:\\fuzz.txt", u"\\??\\C:\\new.txt", u"\\??\\F:", u"\\??\\C:",
                                  u"\\Device\\HarddiskVolume1", u"\\BaseNamedObjects\\M",
                                  u"\\Registry\\Machine\\SOFTWARE\\Fuzz", u"\\??\\Q:", u"Q:", u"",
                                  u"\\", u"\\??\\C:\\..\\..", u"\\Registry", u"\\??\\GLOBALROOT"};
  std::uint64_t state = 0x5EED;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  auto number = [&]() -> std::uint64_t {
    switch (next() % 6) {
      case 0: return 0;
      case 1: return next() % 8;
      case 2: return 4 * (next() % 16);  // plausible handles
      case 3: return next() % 70000;
      case 4: return 0xFFFFFFFFull;
      default: return next();
    }
  };
  // Shutdown and volume changes would end or change the run itself.
  const Op skip[] = {Op::kAdminShutdown, Op::kAdminAddVolume, Op::kNtLoadDriver, Op::kNtUnloadDriver};
  int replies = 0;
  for (int i = 0; i < 4000; ++i) {
    auto op = static_cast<Op>(1 + next() % (static_cast<std::uint32_t>(Op::kCount) - 1));
    if (op == Op::kHello || std::find(std::begin(skip), std::end(skip), op) != std::end(skip)) continue;
    Writer w;
    w.u32(static_cast<std::uint32_t>(op));
    for (char kind : tarn::wire::kSchemas[static_cast<std::uint32_t>(op)].request) {
      if (kind == 'u') w.u32(static_cast<std::uint32_t>(number()));
      if (kind == 'q') w.u64(number());
      if (kind == 's') {
        if (next() % 8 == 0) w.str(static_cast<const char16_t*>(nullptr));
        else w.str(std::u16string_view(names[next() % std::size(names)]));
      }
      if (kind == 'b') w.bytes(std::string(next() % 64, static_cast<char>(next())));
    }
    ASSERT_TRUE(tarn::wire::WriteFrame(fd, w.data())) << i;
    ASSERT_TRUE(tarn::wire::ReadFrame(fd, reply)) << "request " << i << " op " << static_cast<int>(op);
    ++replies;
  }
  ::close(fd);
  EXPECT_GT(replies, 3000);
  // The random requests may well have rewritten the files; the machine is what counts.
  EXPECT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);
  EXPECT_EQ(Value(Admin({"status"}).out, "state"), "running");
}

// A flush is a system service of the client's process: it flushes the
// handle the client opened, as reads and writes do.
TEST_F(Machine, AdminFlushOfAFileVolumeSucceeds) {
  const std::string image = Host("flushed.img");
  { std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0'); }
  ASSERT_EQ(Admin({"add-volume", "X:", "--type", "fixed", "--file", image}).rc, 0);
  ASSERT_EQ(Admin({"write", "X:", "512"}, "flushed bytes").rc, 0);
  Result flush = Admin({"flush", "X:"});
  EXPECT_EQ(flush.rc, 0) << flush.out;
  std::ifstream img(image, std::ios::binary);
  img.seekg(512);
  std::string onDisk(13, '\0');
  img.read(onDisk.data(), 13);
  EXPECT_EQ(onDisk, "flushed bytes");
}

// The admin read goes in chunks: what it prints is the volume's bytes in
// order, wherever the range starts and ends (also "to the end", a length of
// 2^64 - 1).
TEST_F(Machine, AdminReadOfManyChunksPrintsTheVolumeInOrder) {
  const std::string image = Host("chunks.img");
  std::string bytes((5u << 20) + 3 * 512, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  { std::ofstream(image, std::ios::binary) << bytes; }
  ASSERT_EQ(Admin({"add-volume", "X:", "--type", "fixed", "--file", image}).rc, 0);
  struct Case {
    std::size_t offset, length;
  };
  // Whole (to the end), unaligned across chunk edges, ending inside a chunk,
  // one chunk exactly, past the end.
  const Case cases[] = {{0, SIZE_MAX},           {1000, (3u << 20) + 5}, {(1u << 20) - 1, 2},
                        {1u << 20, 1u << 20},    {bytes.size() - 10, 100}, {bytes.size() + 512, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    const std::string length = c.length == SIZE_MAX ? "0xFFFFFFFFFFFFFFFF" : std::to_string(c.length);
    Result r = Admin({"read", "X:", std::to_string(c.offset), length});
    EXPECT_EQ(r.rc, 0);
    const std::string want = c.offset < bytes.size() ? bytes.substr(c.offset, c.length) : "";
    EXPECT_EQ(r.out.size(), want.size());
    EXPECT_TRUE(r.out == want);
  }
}

TEST_F(Machine, AdminCommandsReadAndWriteAFileVolume) {
  const std::string image = Host("volume.img");
  { std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0'); }
  Result add = Admin({"add-volume", "X:", "--type", "fixed", "--file", image});
  ASSERT_EQ(add.rc, 0) << add.out;
  EXPECT_EQ(Admin({"add-volume", "X:", "--type", "fixed", "--file", image}).rc, 1) << "letter taken";
  EXPECT_EQ(Admin({"add-volume", "Y:", "--type", "floppy", "--file", image}).rc, 1);
  EXPECT_EQ(Admin({"add-volume", "Y:", "--type", "fixed", "--file", Host("missing.img")}).rc, 1);

  std::string payload = "Tarnvale volume bytes";
  ASSERT_EQ(Admin({"write", "X:", "4096"}, payload).rc, 0);
  Result back = Admin({"read", "X:", "4096", std::to_string(payload.size())});
  EXPECT_EQ(back.rc, 0);
  EXPECT_EQ(back.out, payload);
  std::ifstream img(image, std::ios::binary);
  img.seekg(4096);
  std::string onDisk(payload.size(), '\0');
  img.read(onDisk.data(), static_cast<std::streamsize>(onDisk.size()));
  EXPECT_EQ(onDisk, payload) << "the bytes land in the host file";

  // Transfers that start and end inside sectors keep the bytes around them.
  ASSERT_EQ(Admin({"write", "X:", "1000"}, std::string(700, 'u')).rc, 0);
  Result around = Admin({"read", "X:", "999", "702"});
  EXPECT_EQ(around.out, std::string(1, '\0') + std::string(700, 'u') + std::string(1, '\0'));
  EXPECT_EQ(Admin({"read", "X:", std::to_string((1 << 20) - 3), "100"}).out, std::string(3, '\0'))
      << "a read past the end stops at the end";

  std::string drives = Admin({"drives"}).out;
  std::string x = Value(drives, "X:");
  EXPECT_EQ(x.rfind("fixed\t\\Device\\HarddiskVolume", 0), 0u) << drives;
  EXPECT_EQ(Value(drives, "C:").rfind("fixed\t", 0), 0u) << drives;
  EXPECT_EQ(Value(drives, "Z:").rfind("fixed\t", 0), 0u) << drives;
  std::string device = x.substr(std::string("fixed\t").size());
  EXPECT_NE(Admin({"namespace"}).out.find(device + "\tDevice"), std::string::npos);

  // A letter's definitions stack up, newest (in force) first.
  ASSERT_EQ(Value(Client({"dos-define", "Q:", device}).out, "status"), kSuccess);
  ASSERT_EQ(Value(Client({"dos-define", "Q:", "\\Device\\Nothing"}).out, "status"), kSuccess);
  EXPECT_EQ(Value(Admin({"drives"}).out, "Q:"), "noroot\t\\Device\\Nothing\t" + device);

  EXPECT_EQ(Admin({"read", "X", "0", "1"}).rc, 2);
  EXPECT_EQ(Admin({"read", "X:", "-1", "1"}).rc, 2);
  EXPECT_EQ(Admin({"bogus"}).rc, 2);
}

TEST_F(Machine, ServiceRecordsLiveInTheRegistryAndSurviveARestart) {
  const std::string path = "C:\\Windows\\System32\\drivers\\Missing.sys";
  EXPECT_EQ(Value(Client({"sc-query", "TarnTest"}).out, "error"), "1060");
  EXPECT_EQ(Value(Client({"sc-create", "TarnTest", path}).out, "error"), "0");
  EXPECT_EQ(Value(Client({"sc-create", "tarntest", path}).out, "error"), "1073") << "names match without case";
  EXPECT_EQ(Value(Client({"sc-create", "Bad\\Name", path}).out, "error"), "123");
  const std::string key = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TarnTest";
  EXPECT_EQ(Value(Client({"reg-get", key, "Type"}).out, "value"), "1");
  EXPECT_EQ(Value(Client({"reg-get", key, "Start"}).out, "value"), "3");
  EXPECT_EQ(Value(Client({"reg-get", key, "ErrorControl"}).out, "value"), "1");
  // The image file was never written: the start fails and the service stays stopped.
  Result start = Client({"sc-start", "TarnTest"});
  EXPECT_NE(Value(start.out, "error"), "0") << start.out;
  EXPECT_EQ(Value(Client({"sc-query", "TarnTest"}).out, "state"), "1");
  EXPECT_EQ(Value(Client({"sc-stop", "TarnTest"}).out, "error"), "1062");
  EXPECT_EQ(Value(Admin({"services"}).out, "TarnTest"),
            "stopped\tkernel\tdemand\t\\??\\C:\\Windows\\System32\\drivers\\Missing.sys");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
    EXPECT_EQ(Value(Client({"--as-uid", "65534", "sc-create", "Other", path}).out, "error"), "5")
        << "only the machine's administrators change services";
  }
  ASSERT_EQ(Admin({"stop"}).rc, 0);
  EXPECT_EQ(Value(Client({"sc-query", "TarnTest"}).out, "state"), "1") << "the record survives the reboot";
  EXPECT_EQ(Value(Client({"sc-delete", "TarnTest"}).out, "error"), "0");
  EXPECT_EQ(Value(Client({"sc-query", "TarnTest"}).out, "error"), "1060");
  EXPECT_EQ(Value(Admin({"services"}).out, "TarnTest"), "");
}

class RamDiskService : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
  }
  // The driver file written and its service created and started.
  void StartRamDisk();
  // Whether the driver's log says it holds a request (looked for up to 30 s:
  // a hang guard, not a timing).
  bool DriverHoldsARequest() {
    for (int i = 0; i < 600; ++i) {
      if (Admin({"log"}).out.find("RAMDISK holding a request") != std::string::npos) return true;
      ::usleep(50 * 1000);
    }
    return false;
  }
};

constexpr const char* kDrivers = "C:\\Windows\\System32\\drivers\\";
const std::string kParameters = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TarnRam\\Parameters";
// Control codes of the RAM-disk test driver: a request its worker holds until
// a release arrives, and the release itself (answered at once).
const std::string kHold = std::to_string(0x8000U << 16 | 0x900U << 2);
const std::string kRelease = std::to_string(0x8000U << 16 | 0x901U << 2);

void RamDiskService::StartRamDisk() {
  const std::string dosPath = std::string(kDrivers) + "TarnRam.sys";
  ASSERT_EQ(Value(Client({"copy-in", kRamDisk, "\\??\\" + dosPath}).out, "status"), kSuccess);
  ASSERT_EQ(Value(Client({"sc-create", "TarnRam", dosPath}).out, "error"), "0");
  ASSERT_EQ(Value(Client({"sc-start", "TarnRam"}).out, "error"), "0");
}

// Large reads of a disk (the RAM disk) return exactly what one whole read
// returns, whole (the default) and in chunks (TARNVALE_PIPELINED_DISK_READS=1);
// a large write to it goes to the driver once all of its bytes are in the
// window.
TEST_F(RamDiskService, LargeDiskTransfersInChunksDoWhatOneTransferDoes) {
  const std::size_t kiB = 1024, miB = 1024 * kiB, size = 4 * miB;
  ASSERT_EQ(Value(Client({"reg-set", kParameters, "DiskSize", std::to_string(size)}).out, "status"), kSuccess);
  StartRamDisk();
  const std::string disk = "\\Device\\TarnRamDisk0";
  for (bool pipelined : {true, false}) {
    if (!pipelined) ::setenv("TARNVALE_PIPELINED_WRITES", "0", 1);
    Result w = Client({"write-range", disk, "0", std::to_string(size)});
    ::unsetenv("TARNVALE_PIPELINED_WRITES");
    ASSERT_EQ(Value(w.out, "status"), kSuccess) << w.out;
    EXPECT_EQ(Value(w.out, "count"), std::to_string(size));
    EXPECT_EQ(Value(w.out, "position"), std::to_string(size));
  }
  auto fnv = [](std::size_t from, std::size_t n) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = from; i < from + n; ++i)
      h = (h ^ static_cast<unsigned char>((i * 13 + i / 4096 + 1) & 0xFF)) * 1099511628211ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return std::string(text);
  };
  struct Case {
    std::size_t offset, length;
  } cases[] = {{0, miB}, {12345, 1000 * kiB}, {3 * miB, miB}, {0, size}, {size - 512 * kiB, 512 * kiB}};
  for (const char* mode : {"chunks", "followed", "whole"}) {
    if (std::string(mode) == "chunks") ::setenv("TARNVALE_PIPELINED_DISK_READS", "1", 1);
    if (std::string(mode) == "whole") ::setenv("TARNVALE_PIPELINED_READS", "0", 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length) + " " + mode);
      Result r = Client({"read-range", disk, std::to_string(c.offset), std::to_string(c.length)});
      EXPECT_EQ(Value(r.out, "status"), kSuccess) << r.out;
      EXPECT_EQ(Value(r.out, "count"), std::to_string(c.length));
      EXPECT_EQ(Value(r.out, "hash"), fnv(c.offset, c.length));
      EXPECT_EQ(Value(r.out, "position"), std::to_string(c.offset + c.length));
    }
    ::unsetenv("TARNVALE_PIPELINED_DISK_READS");
    ::unsetenv("TARNVALE_PIPELINED_READS");
  }
}

// A request the RAM-disk driver holds is still running in the machine when
// its client dies: the process's objects live until the request ends.
TEST_F(RamDiskService, ClientKilledMidRequestLosesItsObjectsAndTheMachineGoesOn) {
  StartRamDisk();
  HeldTool a({kClient, "mutex-then-ioctl", "TarnKilledMutex", "\\Device\\TarnRamDisk0", kHold});
  ASSERT_EQ(Value(a.ReadLine() + "\n", "status"), kSuccess);
  ASSERT_EQ(a.ReadLine(), "ready");
  const std::string machine = Value(Admin({"status"}).out, "pid");
  ASSERT_FALSE(machine.empty());
  ASSERT_TRUE(DriverHoldsARequest());
  a.Kill(SIGKILL);
  a.Wait();
  // The stuck request holds up nobody else.
  EXPECT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);
  EXPECT_EQ(Value(Client({"mutex", "TarnKilledMutex"}).out, "status"), kNameExists) << "still in its request";
  // Let the request finish: the machine finds its client gone and ends its process.
  EXPECT_EQ(Value(Client({"ioctl", "\\Device\\TarnRamDisk0", kRelease}).out, "status"), kSuccess);
  ASSERT_TRUE(WaitForClients(0));
  EXPECT_EQ(Value(Client({"mutex", "TarnKilledMutex"}).out, "status"), kSuccess);
  EXPECT_EQ(Value(Admin({"status"}).out, "pid"), machine);
}

// A call waiting on the ring (a request the driver holds) when the machine
// dies fails with STATUS_PORT_DISCONNECTED, as a call on a lane does: the
// ring's watch socket ends with the machine. The next client starts a new one.
TEST_F(RamDiskService, ACallWaitingOnTheRingFailsWhenTheMachineDies) {
  StartRamDisk();
  HeldTool a({kClient, "--ring", "always", "mutex-then-ioctl", "TarnRingMutex", "\\Device\\TarnRamDisk0", kHold});
  ASSERT_EQ(Value(a.ReadLine() + "\n", "status"), kSuccess);
  ASSERT_EQ(a.ReadLine(), "ready");
  const std::string machine = Value(Admin({"status"}).out, "pid");
  ASSERT_FALSE(machine.empty());
  ASSERT_TRUE(DriverHoldsARequest());
  ASSERT_EQ(::kill(std::stoi(machine), SIGKILL), 0);
  ASSERT_TRUE(machine_.AwaitEnd());
  const std::string out = a.ReadRest();
  EXPECT_EQ(Value(out, "status"), "0xC0000037") << out;
  EXPECT_EQ(a.Wait(), 0);
  // The next client starts a machine anew.
  EXPECT_EQ(Value(Client({"peer"}).out, "status"), kSuccess);
}

// One thread's request held in the driver does not hold up the other
// threads of its process: the release is sent on a lane of its own.
// By default the held request (made while no other call runs) keeps the
// first lane and the release, made while it is held, goes through the ring;
// with every call on the ring, the held request keeps one of the process's
// takers and the release finds another; without the ring (TARNVALE_RING=0)
// the release opens a second lane; with a ring of one entry, which the held
// request keeps, the release finds the ring full and goes over the first
// lane.
TEST_F(RamDiskService, AReleaseGoesOutWhileTheSameProcessHasARequestHeld) {
  StartRamDisk();
  struct Case {
    const char* ring;
    bool always;
    const char* lanes;
    const char* overflowed;
  };
  for (const Case& c : {Case{nullptr, false, "1", "0"}, Case{nullptr, true, "1", "0"}, Case{"0", false, "2", "0"},
                        Case{"1", true, "1", "1"}}) {
    SCOPED_TRACE(std::string("ring ") + (c.ring ? c.ring : "on") + (c.always ? " always" : ""));
    ToolEnvironment env;
    if (c.ring != nullptr) env.emplace_back("TARNVALE_RING", c.ring);
    std::vector<std::string> args = {kClient, "lanes-hold", "\\Device\\TarnRamDisk0", kHold, kRelease};
    if (c.always) args.insert(args.begin() + 1, {"--ring", "always"});
    HeldTool a(args, env);
    ASSERT_EQ(Value(a.ReadLine() + "\n", "status"), kSuccess);
    ASSERT_EQ(a.ReadLine(), "ready");
    ASSERT_TRUE(DriverHoldsARequest());
    a.Write("\n");
    const std::string out = a.ReadRest();
    EXPECT_EQ(Value(out, "release"), kSuccess) << out;
    EXPECT_EQ(Value(out, "hold"), kSuccess) << out;
    EXPECT_EQ(Value(out, "lanes"), c.lanes) << out;
    EXPECT_EQ(Value(out, "overflowed"), c.overflowed) << out;
    EXPECT_EQ(a.Wait(), 0);
  }
}

// A request posted on the ring that no taker takes (every taker of the
// process held; here the machine runs none, TARNVALE_RING_TAKERS=0) is taken
// back by its caller after a while asleep and sent over a lane, and gets its
// right reply: the reads, writes and queries of two threads check every
// byte, and a held request and its release (each taken back, as is the
// open before them; the release then on a second lane) both end well. No
// call is answered on the ring.
TEST_F(RamDiskService, ARingEntryNoTakerTakesIsTakenBackAndSentOverALane) {
  ::setenv("TARNVALE_RING_TAKERS", "0", 1);
  StartRamDisk();
  ::unsetenv("TARNVALE_RING_TAKERS");
  EXPECT_EQ(Value(Admin({"status"}).out, "takers"), "0");

  Result mix = Client({"--ring", "always", "lanes-mix", "\\??\\C:", "2", "8"});
  EXPECT_EQ(Value(mix.out, "status"), kSuccess) << mix.out;
  EXPECT_EQ(Value(mix.out, "errors"), "0") << mix.out;
  EXPECT_EQ(Value(mix.out, "ring"), "0") << mix.out;
  EXPECT_GT(std::atol(Value(mix.out, "overflowed").c_str()), 0) << mix.out;

  HeldTool a({kClient, "--ring", "always", "lanes-hold", "\\Device\\TarnRamDisk0", kHold, kRelease});
  ASSERT_EQ(Value(a.ReadLine() + "\n", "status"), kSuccess);
  ASSERT_EQ(a.ReadLine(), "ready");
  ASSERT_TRUE(DriverHoldsARequest());
  a.Write("\n");
  const std::string out = a.ReadRest();
  EXPECT_EQ(Value(out, "hold"), kSuccess) << out;
  EXPECT_EQ(Value(out, "release"), kSuccess) << out;
  EXPECT_EQ(Value(out, "ring"), "0") << out;
  EXPECT_EQ(Value(out, "overflowed"), "3") << out;  // the open, the hold and the release
  EXPECT_EQ(Value(out, "lanes"), "2") << out;
  EXPECT_EQ(a.Wait(), 0);
}

// The status counts every process's connections (lanes) and its ring's
// takers: with a request held on the ring, the taker that serves it (which
// started another before it served) beside the status command's own.
// Under load a caller may take its entry back before a taker comes (the
// request then goes over a lane): the tool's count says whether every call
// was answered on the ring; when one was not, only the bounds are checked.
TEST_F(RamDiskService, TheStatusCountsLanesAndRingTakers) {
  StartRamDisk();
  HeldTool a({kClient, "--ring", "always", "lanes-hold", "\\Device\\TarnRamDisk0", kHold, kRelease});
  ASSERT_EQ(Value(a.ReadLine() + "\n", "status"), kSuccess);
  ASSERT_EQ(a.ReadLine(), "ready");
  ASSERT_TRUE(DriverHoldsARequest());
  // Once the machine has ended the sessions of the commands before (the
  // held tool's is the one left), the counts are the tool's and the status
  // command's own.
  ASSERT_TRUE(WaitForClients(1));
  const std::string held = Admin({"status"}).out;
  // The held tool's idle taker goes to sleep (hang guard only).
  std::string asleep;
  for (int i = 0; i < 600 && asleep.empty(); ++i) {
    const std::string status = Admin({"status"}).out;
    if (std::atoi(Value(status, "takers_asleep").c_str()) >= 1) asleep = status;
    else ::usleep(50 * 1000);
  }
  a.Write("\n");
  const std::string out = a.ReadRest();
  ASSERT_EQ(Value(out, "release"), kSuccess) << out;
  ASSERT_EQ(a.Wait(), 0);
  EXPECT_EQ(Value(held, "clients"), "2") << held;
  EXPECT_EQ(Value(held, "lanes"), "2") << held;
  if (Value(out, "overflowed") == "0") {
    EXPECT_EQ(Value(held, "takers_serving"), "1") << held;
    // The serving taker, one looking (started by the last that took an
    // entry while no other looked: the open's taker may not yet have come
    // back when the hold was taken, which starts one more), and the status
    // command's own: at most one taker per call on the ring.
    const int takers = std::atoi(Value(held, "takers").c_str());
    EXPECT_GE(takers, 3) << held;
    EXPECT_LE(takers, 4) << held;
  } else {
    EXPECT_LE(std::atoi(Value(held, "takers_serving").c_str()), 1) << held << out;
    EXPECT_GE(std::atoi(Value(held, "takers").c_str()), 2) << held << out;
  }
  EXPECT_FALSE(asleep.empty()) << "no taker went to sleep";
  EXPECT_LE(std::atoi(Value(asleep, "takers_asleep").c_str()), std::atoi(Value(asleep, "takers").c_str()));
}

// A lane other than the first that goes away fails the call on it and
// nothing else: the next call opens another, and the process (its handle,
// its held request) lives on.
TEST_F(RamDiskService, ALostLaneFailsOnlyTheCallOnIt) {
  StartRamDisk();
  // On the socket: a request posted to a lane whose socket this side shut
  // down could still be served while the machine's thread spins. Without
  // the ring, whose calls take no lane.
  HeldTool a({kClient, "lanes-lost", "\\Device\\TarnRamDisk0", kHold, kRelease},
             {{"TARNVALE_DOORBELLS", "0"}, {"TARNVALE_RING", "0"}});
  ASSERT_EQ(Value(a.ReadLine() + "\n", "status"), kSuccess);
  ASSERT_EQ(a.ReadLine(), "ready");
  ASSERT_TRUE(DriverHoldsARequest());
  a.Write("\n");
  const std::string out = a.ReadRest();
  EXPECT_EQ(Value(out, "first"), kSuccess) << out;
  EXPECT_EQ(Value(out, "ended"), "1") << out;
  EXPECT_EQ(Value(out, "lost"), "0xC0000037") << out;
  EXPECT_EQ(Value(out, "after"), kSuccess) << out;
  EXPECT_EQ(Value(out, "release"), kSuccess) << out;
  EXPECT_EQ(Value(out, "hold"), kSuccess) << out;
  EXPECT_EQ(a.Wait(), 0);
}

TEST_F(RamDiskService, LifecycleFromTheWrittenImageFile) {
  const std::string dosPath = std::string(kDrivers) + "TarnRam.sys";
  // Written through the client API into the machine's drivers folder, as the
  // front-end writes its driver file; the service loads that very file.
  ASSERT_EQ(Value(Client({"copy-in", kRamDisk, "\\??\\" + dosPath}).out, "status"), kSuccess);
  ASSERT_TRUE(fs::exists(root_ / "drive_c" / "Windows" / "System32" / "drivers" / "TarnRam.sys"));
  EXPECT_EQ(Value(Client({"sc-start", "TarnRam"}).out, "error"), "1060");
  // Parameters written before the service exists, as the front-end may.
  ASSERT_EQ(Value(Client({"reg-set", kParameters, "Devices", "2"}).out, "status"), kSuccess);
  ASSERT_EQ(Value(Client({"reg-set", kParameters, "LeakBlocks", "2"}).out, "status"), kSuccess);
  EXPECT_EQ(Value(Client({"sc-query", "TarnRam"}).out, "error"), "1060");
  EXPECT_EQ(Value(Client({"sc-create", "TarnRam", dosPath}).out, "error"), "0");
  EXPECT_EQ(Value(Client({"sc-create", "TarnRam", dosPath}).out, "error"), "1073");
  EXPECT_EQ(Value(Client({"sc-query", "TarnRam"}).out, "state"), "1");
  Result start = Client({"sc-start", "TarnRam"});
  ASSERT_EQ(Value(start.out, "error"), "0") << start.out << Admin({"log"}).out;
  EXPECT_EQ(Value(Client({"sc-start", "TarnRam"}).out, "error"), "1056");
  EXPECT_EQ(Value(Client({"sc-query", "TarnRam"}).out, "state"), "4");
  EXPECT_EQ(Value(Admin({"services"}).out, "TarnRam"),
            "running\tkernel\tdemand\t\\??\\C:\\Windows\\System32\\drivers\\TarnRam.sys");
  EXPECT_NE(Admin({"namespace"}).out.find("\\Device\\TarnRamDisk1"), std::string::npos);

  // IRPs from two clients at once: one waits in the driver on device 0, the
  // other reads and writes device 1 meanwhile, a third lets the first go.
  HeldTool held({kClient, "ioctl", "\\Device\\TarnRamDisk0", kHold});
  ASSERT_EQ(held.ReadLine(), "opened");
  Result io = Client({"volume-io", "\\Device\\TarnRamDisk1", "4096", "ramdisk bytes"});
  EXPECT_EQ(Value(io.out, "data"), "ramdisk bytes") << io.out;
  EXPECT_EQ(Value(Client({"ioctl", "\\Device\\TarnRamDisk0", kRelease}).out, "status"), kSuccess);
  EXPECT_EQ(Value(held.ReadLine() + "\n", "status"), kSuccess);
  EXPECT_EQ(held.Wait(), 0);

  // A letter bound to a driver device reads and writes through the driver.
  ASSERT_EQ(Value(Client({"dos-define", "R:", "\\Device\\TarnRamDisk1"}).out, "status"), kSuccess);
  EXPECT_EQ(Value(Admin({"drives"}).out, "R:"), "fixed\t\\Device\\TarnRamDisk1");
  EXPECT_EQ(Admin({"read", "R:", "4096", "13"}).out, "ramdisk bytes");
  ASSERT_EQ(Admin({"write", "R:", "4100"}, "DISK").rc, 0);
  EXPECT_EQ(Admin({"read", "R:", "4096", "13"}).out, "ramdDISKbytes");

  // Stop unloads the driver; its devices go and its leaks are reported.
  Result stop = Client({"sc-stop", "TarnRam"});
  ASSERT_EQ(Value(stop.out, "error"), "0") << stop.out;
  EXPECT_EQ(Value(stop.out, "state"), "1");
  EXPECT_EQ(Value(Client({"sc-stop", "TarnRam"}).out, "error"), "1062");
  std::string after = Admin({"namespace"}).out;
  EXPECT_EQ(after.find("\\Device\\TarnRamDisk0\tDevice"), std::string::npos) << after;
  EXPECT_EQ(after.find("\\Device\\TarnRamDisk1\tDevice"), std::string::npos) << after;
  std::string log = Admin({"log"}).out;
  EXPECT_NE(log.find("RAMDISK unload OK"), std::string::npos) << log;
  EXPECT_NE(log.find("with tag 'Leak'"), std::string::npos) << log;
  // Started again from the same file, it runs again.
  EXPECT_EQ(Value(Client({"sc-start", "TarnRam"}).out, "error"), "0");
  EXPECT_EQ(Value(Client({"sc-stop", "TarnRam"}).out, "error"), "0");
  EXPECT_EQ(Value(Client({"sc-delete", "TarnRam"}).out, "error"), "0");
  EXPECT_EQ(Value(Client({"sc-query", "TarnRam"}).out, "error"), "1060");
}

TEST_F(RamDiskService, AFailingDriverEntryFailsTheStartWithItsStatus) {
  const std::string dosPath = std::string(kDrivers) + "TarnRam.sys";
  ASSERT_EQ(Value(Client({"copy-in", kRamDisk, "\\??\\" + dosPath}).out, "status"), kSuccess);
  ASSERT_EQ(Value(Client({"sc-create", "TarnRam", dosPath}).out, "error"), "0");
  ASSERT_EQ(Value(Client({"reg-set", kParameters, "FailEntry", "0xC000009A"}).out, "status"), kSuccess);
  Result start = Client({"sc-start", "TarnRam"});
  EXPECT_EQ(Value(start.out, "error"), "1450");  // ERROR_NO_SYSTEM_RESOURCES
  EXPECT_EQ(Value(start.out, "nt"), "0xC000009A");
  EXPECT_EQ(Value(Client({"sc-query", "TarnRam"}).out, "state"), "1");
  EXPECT_EQ(Admin({"namespace"}).out.find("\\Device\\TarnRamDisk"), std::string::npos);
}

// The error of a failed start is the Win32 error of DriverEntry's status as
// the user-mode API maps every status (a status with no closer error is
// ERROR_MR_MID_NOT_FOUND, a Win32 error carried in a status is itself).
TEST_F(RamDiskService, AFailedStartReportsTheWin32ErrorOfAnyStatus) {
  const std::string dosPath = std::string(kDrivers) + "TarnRam.sys";
  ASSERT_EQ(Value(Client({"copy-in", kRamDisk, "\\??\\" + dosPath}).out, "status"), kSuccess);
  ASSERT_EQ(Value(Client({"sc-create", "TarnRam", dosPath}).out, "error"), "0");
  const struct {
    const char* status;
    const char* error;
  } cases[] = {
      {"0xC000000E", "2"},     // STATUS_NO_SUCH_DEVICE: ERROR_FILE_NOT_FOUND
      {"0xC0000185", "1117"},  // STATUS_IO_DEVICE_ERROR: ERROR_IO_DEVICE
      {"0xC000007A", "127"},   // STATUS_PROCEDURE_NOT_FOUND: ERROR_PROC_NOT_FOUND
      {"0xC0070015", "21"},    // ERROR_NOT_READY carried in a status
      {"0xC0FE0001", "317"},   // no Win32 error for it: ERROR_MR_MID_NOT_FOUND
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Value(Client({"reg-set", kParameters, "FailEntry", c.status}).out, "status"), kSuccess);
    Result start = Client({"sc-start", "TarnRam"});
    EXPECT_EQ(Value(start.out, "error"), c.error) << c.status;
    EXPECT_EQ(Value(start.out, "nt"), c.status);
  }
}

TEST_F(RamDiskService, AnImageOfTheOtherArchitectureIsRefused) {
  const std::string dosPath = std::string(kDrivers) + "TarnRam32.sys";
  ASSERT_EQ(Value(Client({"copy-in", kRamDiskX86, "\\??\\" + dosPath}).out, "status"), kSuccess);
  ASSERT_EQ(Value(Client({"sc-create", "TarnRam32", dosPath}).out, "error"), "0");
  EXPECT_EQ(Value(Client({"sc-start", "TarnRam32"}).out, "error"), "193");  // ERROR_BAD_EXE_FORMAT
  EXPECT_EQ(Value(Client({"sc-query", "TarnRam32"}).out, "state"), "1");
}

// An automatic-start driver starts with the machine; a running service
// marked for deletion goes once it is stopped.
TEST_F(RamDiskService, AutoStartAtBootAndDeletionOfARunningService) {
  const std::string dosPath = std::string(kDrivers) + "TarnRam.sys";
  ASSERT_EQ(Value(Client({"copy-in", kRamDisk, "\\??\\" + dosPath}).out, "status"), kSuccess);
  ASSERT_EQ(Value(Client({"sc-create", "TarnRam", dosPath, "2"}).out, "error"), "0");
  EXPECT_EQ(Value(Client({"sc-query", "TarnRam"}).out, "state"), "1") << "created, not started";
  ASSERT_EQ(Admin({"stop"}).rc, 0);
  ASSERT_EQ(Admin({"start"}).rc, 0);
  EXPECT_EQ(Value(Client({"sc-query", "TarnRam"}).out, "state"), "4") << Admin({"log"}).out;

  EXPECT_EQ(Value(Client({"sc-delete", "TarnRam"}).out, "error"), "0");
  EXPECT_EQ(Value(Client({"sc-delete", "TarnRam"}).out, "error"), "1072");
  EXPECT_EQ(Value(Client({"sc-create", "TarnRam", dosPath}).out, "error"), "1072");
  EXPECT_EQ(Value(Admin({"services"}).out, "TarnRam").rfind("running,deleting\t", 0), 0u);
  EXPECT_EQ(Value(Client({"sc-stop", "TarnRam"}).out, "error"), "0");
  EXPECT_EQ(Value(Client({"sc-query", "TarnRam"}).out, "error"), "1060");
  EXPECT_EQ(Value(Client({"sc-create", "TarnRam", dosPath}).out, "error"), "0") << "the name is free again";
}

// A clean shutdown stops the running driver's service: its unload runs.
TEST_F(RamDiskService, StopUnloadsRunningDrivers) {
  const std::string dosPath = std::string(kDrivers) + "TarnRam.sys";
  ASSERT_EQ(Value(Client({"copy-in", kRamDisk, "\\??\\" + dosPath}).out, "status"), kSuccess);
  ASSERT_EQ(Value(Client({"sc-create", "TarnRam", dosPath}).out, "error"), "0");
  ASSERT_EQ(Value(Client({"sc-start", "TarnRam"}).out, "error"), "0");
  ASSERT_EQ(Admin({"stop"}).rc, 0);
  const std::string log = machine_.RootFile("debug.log");
  EXPECT_NE(log.find("RAMDISK unload OK"), std::string::npos) << log;
  // After the reboot the service is there but not running.
  EXPECT_EQ(Value(Client({"sc-query", "TarnRam"}).out, "state"), "1");
}

// A hang-up (the terminal or session of a machine started by hand is gone)
// and a termination shut down as cleanly as a stop: the drivers unload.
TEST_F(RamDiskService, HangUpAndTerminationShutDownCleanly) {
  for (int sig : {SIGHUP, SIGTERM}) {
    StartRamDisk();
    const std::string pid = Value(Admin({"status"}).out, "pid");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::kill(std::stoi(pid), sig), 0);
    ASSERT_TRUE(machine_.AwaitEnd()) << sig;
    const std::string log = machine_.RootFile("debug.log");
    EXPECT_NE(log.find("RAMDISK unload OK"), std::string::npos) << sig << log;
    EXPECT_NE(log.find("machine: shut down"), std::string::npos) << sig << log;
    EXPECT_FALSE(fs::exists(root_ / "machine.sock")) << sig;
    fs::remove(root_ / "debug.log");
    EXPECT_EQ(Value(Client({"sc-delete", "TarnRam"}).out, "error"), "0");
  }
}

TEST_F(RamDiskService, ADriverWithoutAnUnloadRoutineCannotBeStopped) {
  const std::string dosPath = std::string(kDrivers) + "TarnRam.sys";
  ASSERT_EQ(Value(Client({"copy-in", kRamDisk, "\\??\\" + dosPath}).out, "status"), kSuccess);
  ASSERT_EQ(Value(Client({"reg-set", kParameters, "NoUnload", "1"}).out, "status"), kSuccess);
  ASSERT_EQ(Value(Client({"sc-create", "TarnRam", dosPath}).out, "error"), "0");
  ASSERT_EQ(Value(Client({"sc-start", "TarnRam"}).out, "error"), "0");
  EXPECT_EQ(Value(Client({"sc-stop", "TarnRam"}).out, "error"), "1052");  // ERROR_INVALID_SERVICE_CONTROL
  EXPECT_EQ(Value(Client({"sc-query", "TarnRam"}).out, "state"), "4");
  // A shutdown leaves such a driver in place and still ends.
  EXPECT_EQ(Admin({"stop"}).rc, 0);
}

}  // namespace
