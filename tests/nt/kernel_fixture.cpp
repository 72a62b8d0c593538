// The per-test kernel and helpers.
#include "kernel_fixture.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace nttest {

namespace tk = tarn::kernel;

// Starts and stops a kernel around each test and wraps its system services in short calls that
// take UTF-16 names. SetUp lays out the temporary root and ends in BootKernel, which Reboot also
// uses, so settings held in the fixture's fields carry over to the next boot. The call wrappers
// build their name and status blocks on the stack and hand back the service's status unchanged,
// leaving the test to judge it.
std::u16string U(const std::string& utf8) { return tk::Utf16(utf8); }

void KernelTest::SetUp() {
  dir_ = std::make_unique<TempDir>();
  ASSERT_FALSE(dir_->Path().empty());
  root_ = dir_->Path();
  // Other users (impersonation tests) must be able to reach files below.
  std::filesystem::permissions(root_, std::filesystem::perms(0755));
  cdir_ = root_ / "drive_c";
  tmp_ = root_ / "host";
  std::filesystem::create_directories(tmp_);
  std::filesystem::permissions(tmp_, std::filesystem::perms(0777));
  BootKernel();
}

void KernelTest::BootKernel() {
  tk::BootConfig cfg;
  cfg.machineRoot = root_;
  cfg.systemVolumeDir = cdir_;
  cfg.registryFile = root_ / "registry.txt";
  cfg.debugLogFile = root_ / "debug.log";
  cfg.debugLogLimit = debugLogLimit_;
  cfg.architecture = arch_;
  ASSERT_EQ(tk::Boot(cfg), STATUS_SUCCESS);
}

// The kernel keeps its registry file and debug log under the root, so it is shut down before the
// directory is removed.
void KernelTest::TearDown() {
  tk::Shutdown();
  dir_.reset();
}

// BootKernel reads debugLogLimit_ afresh, so a test can change it and then call this to apply it.
void KernelTest::Reboot(tk::Architecture arch) {
  tk::Shutdown();
  arch_ = arch;
  BootKernel();
}

NTSTATUS KernelTest::Open(const std::u16string& name, ACCESS_MASK access, ULONG share, HANDLE* h, ULONG disposition,
                          ULONG options) {
  Attributes a(name);
  IO_STATUS_BLOCK io{};
  return tk::NtCreateFile(h, access, a.get(), &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition, options,
                          nullptr, 0);
}

NTSTATUS KernelTest::Read(HANDLE h, void* buf, ULONG len, LONGLONG offset, ULONG_PTR* done) {
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER off;
  off.QuadPart = offset;
  NTSTATUS st = tk::NtReadFile(h, nullptr, nullptr, nullptr, &io, buf, len, &off, nullptr);
  // The block starts zeroed, so a call that fails without filling it reports 0 bytes.
  if (done) *done = io.Information;
  return st;
}

NTSTATUS KernelTest::Write(HANDLE h, const void* buf, ULONG len, LONGLONG offset, ULONG_PTR* done) {
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER off;
  off.QuadPart = offset;
  NTSTATUS st = tk::NtWriteFile(h, nullptr, nullptr, nullptr, &io, const_cast<void*>(buf), len, &off, nullptr);
  if (done) *done = io.Information;
  return st;
}

NTSTATUS KernelTest::Ioctl(HANDLE h, ULONG code, void* in, ULONG inLen, void* out, ULONG outLen, ULONG_PTR* done) {
  IO_STATUS_BLOCK io{};
  NTSTATUS st = tk::NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &io, code, in, inLen, out, outLen);
  if (done) *done = io.Information;
  return st;
}

NTSTATUS KernelTest::Fsctl(HANDLE h, ULONG code) {
  IO_STATUS_BLOCK io{};
  return tk::NtFsControlFile(h, nullptr, nullptr, nullptr, &io, code, nullptr, 0, nullptr, 0);
}

NTSTATUS KernelTest::Define(ULONG flags, const std::u16string& name, const std::u16string* target) {
  Name n(name);
  // A null target must reach the service as null, and a Name cannot be built from one.
  if (!target) return tk::DefineDosDevice(flags, n.get(), nullptr);
  Name t(*target);
  return tk::DefineDosDevice(flags, n.get(), t.get());
}

std::vector<std::u16string> KernelTest::Query(const std::u16string& name) {
  Name n(name);
  std::vector<WCHAR> buf(4096);
  ULONG got = 0;
  // A failure also gives an empty list, so callers cannot tell it from a name without definitions.
  if (tk::QueryDosDevice(n.get(), buf.data(), static_cast<ULONG>(buf.size()), &got) != STATUS_SUCCESS) return {};
  std::vector<std::u16string> out;
  size_t pos = 0;
  // The strings stand one after another, each with its terminator, and an extra null ends the
  // list. For "AB", null, null, got is 4: the first pass moves pos to 3, and 3 + 1 < 4 ends the
  // loop.
  while (pos + 1 < got) {
    std::u16string s(buf.data() + pos);
    out.push_back(s);
    pos += s.size() + 1;
  }
  return out;
}

void KernelTest::WriteHostFile(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the caller goes on.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string KernelTest::ReadHostFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

tk::ProcessRef KernelTest::NewClient(uid_t uid, gid_t gid, bool administrator) {
  tk::Identity id;
  // User and group fall back separately: NewClient(1000) pairs uid 1000 with the test process's
  // own group.
  id.uid = uid == 0 ? getuid() : uid;
  id.gid = gid == 0 ? getgid() : gid;
  id.pid = getpid();
  id.administrator = administrator;
  return tk::CreateClientProcess(id, true);
}

}  // namespace nttest
