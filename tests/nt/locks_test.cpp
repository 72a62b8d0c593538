// Several threads at once through the namespace, the registry and the share
// records, each lock's data touched from every side: what is left at the
// end must be exactly what the calls promise. A ThreadSanitizer build judges
// the locking itself (a field reached without its lock is a reported race).
#include <atomic>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

namespace tk = tarn::kernel;
using namespace nttest;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 60;

class LocksTest : public KernelTest {
 protected:
  // Runs body(thread, round) on kThreads threads; counts what failed.
  template <typename Body>
  int RunTogether(Body body) {
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int r = 0; r < kRounds; ++r)
          if (!body(t, r)) failures.fetch_add(1);
      });
    for (auto& th : threads) th.join();
    return failures.load();
  }
};

std::u16string N(const char16_t* prefix, int n) { return prefix + U(std::to_string(n)); }

}  // namespace

TEST_F(LocksTest, NamesComeAndGoUnderContention) {
  int failures = RunTogether([&](int t, int r) {
    // One temporary name shared by all threads: created by one, opened by
    // the others, gone with the last handle.
    Attributes shared(u"\\BaseNamedObjects\\Shared", OBJ_OPENIF);
    HANDLE m = nullptr;
    NTSTATUS st = tk::NtCreateMutant(&m, MUTANT_ALL_ACCESS, shared.get(), FALSE);
    if (st != STATUS_SUCCESS && st != STATUS_OBJECT_NAME_EXISTS) return false;
    HANDLE again = nullptr;
    bool ok = tk::NtOpenMutant(&again, MUTANT_ALL_ACCESS, shared.get()) == STATUS_SUCCESS;
    if (ok) ok = tk::NtClose(again) == STATUS_SUCCESS;
    ok = tk::NtClose(m) == STATUS_SUCCESS && ok;
    // A directory of the thread's own below a permanent one, and a link.
    Attributes dir(N(u"\\Device\\Locks", t) + N(u"_", r));
    HANDLE d = nullptr;
    ok = ZwCreateDirectoryObject(&d, DIRECTORY_ALL_ACCESS, dir.get()) == STATUS_SUCCESS && ok;
    Name link(N(u"\\DosDevices\\Lock", t)), target(dir.name.text);
    ok = IoCreateSymbolicLink(link.get(), target.get()) == STATUS_SUCCESS && ok;
    ok = tk::DumpNamespace().find(tk::Utf8(dir.name.text) + "\tDirectory") != std::string::npos && ok;
    ok = IoDeleteSymbolicLink(link.get()) == STATUS_SUCCESS && ok;
    ok = ZwClose(d) == STATUS_SUCCESS && ok;
    // DOS definitions pushed and taken away on a name every thread shares.
    std::u16string device = N(u"\\Device\\Target", t);
    ok = Define(DDD_RAW_TARGET_PATH, u"Q:", &device) == STATUS_SUCCESS && ok;
    ok = !Query(u"Q:").empty() && ok;
    ok = Define(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, u"Q:", &device) ==
             STATUS_SUCCESS &&
         ok;
    return ok;
  });
  EXPECT_EQ(failures, 0);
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
  int failures = RunTogether([&](int t, int r) {
    // Every thread's value in one shared key, saved to the registry file
    // with each change.
    Attributes a(base);
    HANDLE k = nullptr;
    if (tk::NtCreateKey(&k, KEY_ALL_ACCESS, a.get(), 0, nullptr, 0, nullptr) != STATUS_SUCCESS) return false;
    Name value(N(u"Thread", t));
    ULONG data = static_cast<ULONG>(r);
    NTSTATUS st = tk::NtSetValueKey(k, value.get(), 0, REG_DWORD, &data, sizeof data);
    bool ok = st == STATUS_SUCCESS;
    UCHAR info[64];
    ULONG len = 0;
    ok = tk::NtQueryValueKey(k, value.get(), KeyValuePartialInformation, info, sizeof info, &len) ==
             STATUS_SUCCESS &&
         ok;
    ok = tk::NtEnumerateValueKey(k, 0, KeyValueBasicInformation, info, sizeof info, &len) != STATUS_NO_MORE_ENTRIES &&
         ok;
    // One subkey that every thread makes (or opens), writes to and deletes,
    // while the others walk the shared key's subkeys: a key deleted under a
    // handle refuses what the handle asks for.
    Attributes churn(base + u"\\Churn");
    HANDLE c = nullptr;
    ok = tk::NtCreateKey(&c, KEY_ALL_ACCESS, churn.get(), 0, nullptr, 0, nullptr) == STATUS_SUCCESS && ok;
    st = tk::NtSetValueKey(c, value.get(), 0, REG_DWORD, &data, sizeof data);
    ok = (st == STATUS_SUCCESS || st == STATUS_KEY_DELETED) && ok;
    for (ULONG i = 0; tk::NtEnumerateKey(k, i, KeyBasicInformation, info, sizeof info, &len) == STATUS_SUCCESS; ++i) {
    }
    st = tk::NtDeleteKey(c);
    ok = (st == STATUS_SUCCESS || st == STATUS_KEY_DELETED) && ok;
    ok = tk::NtClose(c) == STATUS_SUCCESS && ok;
    ok = tk::NtClose(k) == STATUS_SUCCESS && ok;
    return ok;
  });
  EXPECT_EQ(failures, 0);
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
  int failures = RunTogether([&](int t, int r) {
    // Readers that share everything, and now and then one that shares
    // nothing: whoever comes second gets a sharing violation.
    HANDLE h = nullptr;
    NTSTATUS st = t == 0 && r % 4 == 0 ? Open(name, GENERIC_READ | GENERIC_WRITE, 0, &h)
                                       : Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &h);
    if (st == STATUS_SHARING_VIOLATION) return true;
    if (st != STATUS_SUCCESS) return false;
    char buf[4];
    bool ok = Read(h, buf, sizeof buf, 0) == STATUS_SUCCESS;
    return tk::NtClose(h) == STATUS_SUCCESS && ok;
  });
  EXPECT_EQ(failures, 0);
  // Every open counted was taken away again: the file can be had alone.
  HANDLE h = nullptr;
  ASSERT_EQ(Open(name, GENERIC_READ | GENERIC_WRITE, 0, &h), STATUS_SUCCESS);
  Close(h);
}
