// Several threads at once through the namespace, the registry and the share
// records, each lock's data touched from every side: what is left at the
// end must be exactly what the calls promise. A ThreadSanitizer build judges
// the locking itself (a field reached without its lock is a reported race).
// And a file object outlives its last handle while a call still runs
// through it.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

namespace tk = tarn::kernel;
using namespace nttest;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 60;

// What one thread saw go wrong: the steps that failed, each once.
class Steps {
 public:
  void Expect(bool ok, const char* step) {
    if (!ok && failed_.find(step) == std::string::npos) failed_ += std::string(step) + "; ";
  }
  const std::string& Failed() const { return failed_; }

 private:
  std::string failed_;
};

class LocksTest : public KernelTest {
 protected:
  // Runs body(steps, thread, round) on kThreads threads at once; gives back
  // the steps that failed on any of them.
  template <typename Body>
  std::string RunTogether(Body body) {
    std::atomic<int> ready{0};
    std::vector<Steps> steps(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int r = 0; r < kRounds; ++r) body(steps[t], t, r);
      });
    for (auto& th : threads) th.join();
    std::string failed;
    for (const Steps& s : steps) failed += s.Failed();
    return failed;
  }
};

std::u16string N(const char16_t* prefix, int n) { return prefix + U(std::to_string(n)); }

}  // namespace

TEST_F(LocksTest, NamesComeAndGoUnderContention) {
  std::string failed = RunTogether([&](Steps& steps, int t, int r) {
    // One temporary name shared by all threads: created by one, opened by
    // the others, gone with the last handle.
    Attributes shared(u"\\BaseNamedObjects\\Shared", OBJ_OPENIF);
    HANDLE m = nullptr;
    NTSTATUS st = tk::NtCreateMutant(&m, MUTANT_ALL_ACCESS, shared.get(), FALSE);
    steps.Expect(st == STATUS_SUCCESS || st == STATUS_OBJECT_NAME_EXISTS, "create the shared mutant");
    if (!NT_SUCCESS(st)) return;
    HANDLE again = nullptr;
    st = tk::NtOpenMutant(&again, MUTANT_ALL_ACCESS, shared.get());
    steps.Expect(st == STATUS_SUCCESS, "open the shared mutant by name while holding it");
    if (NT_SUCCESS(st)) steps.Expect(tk::NtClose(again) == STATUS_SUCCESS, "close the second handle");
    steps.Expect(tk::NtClose(m) == STATUS_SUCCESS, "close the first handle");
    // A directory of the thread's own below a permanent one, and a link.
    Attributes dir(N(u"\\Device\\Locks", t) + N(u"_", r));
    HANDLE d = nullptr;
    steps.Expect(ZwCreateDirectoryObject(&d, DIRECTORY_ALL_ACCESS, dir.get()) == STATUS_SUCCESS, "create a directory");
    Name link(N(u"\\DosDevices\\Lock", t)), target(dir.name.text);
    steps.Expect(IoCreateSymbolicLink(link.get(), target.get()) == STATUS_SUCCESS, "create a link");
    steps.Expect(tk::DumpNamespace().find(tk::Utf8(dir.name.text) + "\tDirectory") != std::string::npos,
                 "list the directory");
    steps.Expect(IoDeleteSymbolicLink(link.get()) == STATUS_SUCCESS, "delete the link");
    steps.Expect(ZwClose(d) == STATUS_SUCCESS, "close the directory");
    // DOS definitions pushed and taken away on a name every thread shares.
    std::u16string device = N(u"\\Device\\Target", t);
    steps.Expect(Define(DDD_RAW_TARGET_PATH, u"Q:", &device) == STATUS_SUCCESS, "push a definition");
    steps.Expect(!Query(u"Q:").empty(), "query the definitions");
    steps.Expect(Define(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, u"Q:", &device) ==
                     STATUS_SUCCESS,
                 "remove the definition pushed");
  });
  EXPECT_EQ(failed, "");
  // Nothing named is left behind.
  Attributes shared(u"\\BaseNamedObjects\\Shared");
  HANDLE m = nullptr;
  EXPECT_EQ(tk::NtOpenMutant(&m, MUTANT_ALL_ACCESS, shared.get()), STATUS_OBJECT_NAME_NOT_FOUND);
  const std::string names = tk::DumpNamespace();
  EXPECT_EQ(names.find("\\Device\\Locks"), std::string::npos);
  EXPECT_EQ(names.find("\\??\\Lock"), std::string::npos);
  EXPECT_TRUE(Query(u"Q:").empty());
}

TEST_F(LocksTest, KeysAndValuesUnderContention) {
  const std::u16string base = u"\\Registry\\Machine\\SOFTWARE\\Locks";
  std::string failed = RunTogether([&](Steps& steps, int t, int r) {
    // Every thread's value in one shared key, saved to the registry file
    // with each change.
    Attributes a(base);
    HANDLE k = nullptr;
    NTSTATUS st = tk::NtCreateKey(&k, KEY_ALL_ACCESS, a.get(), 0, nullptr, 0, nullptr);
    steps.Expect(st == STATUS_SUCCESS, "create or open the shared key");
    if (!NT_SUCCESS(st)) return;
    Name value(N(u"Thread", t));
    ULONG data = static_cast<ULONG>(r);
    steps.Expect(tk::NtSetValueKey(k, value.get(), 0, REG_DWORD, &data, sizeof data) == STATUS_SUCCESS, "set a value");
    UCHAR info[64];
    ULONG len = 0;
    steps.Expect(tk::NtQueryValueKey(k, value.get(), KeyValuePartialInformation, info, sizeof info, &len) ==
                     STATUS_SUCCESS,
                 "query the value");
    steps.Expect(tk::NtEnumerateValueKey(k, 0, KeyValueBasicInformation, info, sizeof info, &len) !=
                     STATUS_NO_MORE_ENTRIES,
                 "enumerate the values");
    // One subkey that every thread makes (or opens), writes to and deletes,
    // while the others walk the shared key's subkeys: a key deleted under a
    // handle refuses what the handle asks for.
    Attributes churn(base + u"\\Churn");
    HANDLE c = nullptr;
    st = tk::NtCreateKey(&c, KEY_ALL_ACCESS, churn.get(), 0, nullptr, 0, nullptr);
    steps.Expect(st == STATUS_SUCCESS, "create or open the subkey");
    if (NT_SUCCESS(st)) {
      st = tk::NtSetValueKey(c, value.get(), 0, REG_DWORD, &data, sizeof data);
      steps.Expect(st == STATUS_SUCCESS || st == STATUS_KEY_DELETED, "set a value in the subkey");
      for (ULONG i = 0; tk::NtEnumerateKey(k, i, KeyBasicInformation, info, sizeof info, &len) == STATUS_SUCCESS; ++i) {
      }
      st = tk::NtDeleteKey(c);
      steps.Expect(st == STATUS_SUCCESS || st == STATUS_KEY_DELETED, "delete the subkey");
      steps.Expect(tk::NtClose(c) == STATUS_SUCCESS, "close the subkey");
    }
    steps.Expect(tk::NtClose(k) == STATUS_SUCCESS, "close the shared key");
  });
  EXPECT_EQ(failed, "");
  // Each thread's last value, and no subkey: every thread deleted the key it
  // had made or opened. The file holds what the last change saved.
  const std::string text = tk::RegistryText();
  for (int t = 0; t < kThreads; ++t) {
    char line[64];
    snprintf(line, sizeof line, "\"Thread%d\"=dword:%08x\n", t, kRounds - 1);
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("Locks\\Churn"), std::string::npos);
  EXPECT_EQ(ReadHostFile(root_ / "registry.txt"), text);
}

TEST_F(LocksTest, ShareRecordsBalanceUnderContention) {
  WriteHostFile(tmp_ / "shared.bin", "0123456789");
  const std::u16string name = U("\\??\\" + (tmp_ / "shared.bin").string());
  std::string failed = RunTogether([&](Steps& steps, int t, int r) {
    // Readers that share everything, and now and then one that shares
    // nothing: whoever comes second gets a sharing violation.
    HANDLE h = nullptr;
    NTSTATUS st = t == 0 && r % 4 == 0 ? Open(name, GENERIC_READ | GENERIC_WRITE, 0, &h)
                                       : Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &h);
    steps.Expect(st == STATUS_SUCCESS || st == STATUS_SHARING_VIOLATION, "open the file");
    if (st != STATUS_SUCCESS) return;
    char buf[4];
    steps.Expect(Read(h, buf, sizeof buf, 0) == STATUS_SUCCESS, "read the file");
    steps.Expect(tk::NtClose(h) == STATUS_SUCCESS, "close the file");
  });
  EXPECT_EQ(failed, "");
  // Every open counted was taken away again: the file can be had alone.
  HANDLE h = nullptr;
  ASSERT_EQ(Open(name, GENERIC_READ | GENERIC_WRITE, 0, &h), STATUS_SUCCESS);
  Close(h);
}

TEST_F(LocksTest, AHandleClosedDuringItsReadNeverReadsAnotherFile) {
  constexpr size_t kPiece = 4096;
  WriteHostFile(tmp_ / "first.bin", std::string(2 * kPiece, 'A'));
  WriteHostFile(tmp_ / "second.bin", std::string(2 * kPiece, 'B'));
  const std::u16string first = U("\\??\\" + (tmp_ / "first.bin").string());
  const std::u16string second = U("\\??\\" + (tmp_ / "second.bin").string());
  HANDLE h = nullptr;
  ASSERT_EQ(Open(first, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &h), STATUS_SUCCESS);
  // A read in two pieces that stops after the first one until its handle
  // has been closed and another file opened (which may take the host
  // descriptor's number): the second piece is still the first file's.
  struct Pause : tk::TransferPacer {
    std::atomic<bool> paused{false}, resume{false};
    void BytesReady(std::size_t) override {
      if (paused.exchange(true)) return;
      while (!resume.load()) std::this_thread::yield();
    }
  } pause;
  std::string buf(2 * kPiece, '\0');
  IO_STATUS_BLOCK iosb{};
  NTSTATUS st = STATUS_PENDING;
  std::thread reader([&] {
    LARGE_INTEGER at{};
    st = tk::NtReadFilePaced(h, &iosb, buf.data(), static_cast<ULONG>(buf.size()), &at, kPiece, /*disks=*/false, pause);
  });
  while (!pause.paused.load()) std::this_thread::yield();
  Close(h);
  HANDLE other = nullptr;
  ASSERT_EQ(Open(second, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &other), STATUS_SUCCESS);
  pause.resume = true;
  reader.join();
  Close(other);
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, buf.size());
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 'A'), static_cast<std::ptrdiff_t>(buf.size()));
}
