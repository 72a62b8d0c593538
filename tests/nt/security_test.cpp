// Client identities: a client's opens, and a driver's opens while it
// impersonates a client, use that client's rights on the host.
#include <sys/stat.h>
#include <unistd.h>

#include "driver_support.h"
#include "ramdisk/ramdisk.h"

namespace tk = tarn::kernel;
using namespace nttest;

class SecurityTest : public KernelTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take other identities";
    KernelTest::SetUp();
    secret_ = tmp_ / "secret";
    WriteHostFile(secret_, "root only");
    chmod(secret_.c_str(), 0600);
    open_ = tmp_ / "open";
    WriteHostFile(open_, "anyone");
    chmod(open_.c_str(), 0644);
  }
  std::filesystem::path secret_, open_;
  static constexpr uid_t kNobody = 65534;
};

TEST_F(SecurityTest, ClientOpensUseTheClientsIdentity) {
  auto nobody = NewClient(kNobody, kNobody), root = NewClient();
  struct Case {
    tk::ProcessRef* who;
    std::filesystem::path* file;
    NTSTATUS want;
  } cases[] = {
      {&nobody, &secret_, STATUS_ACCESS_DENIED},
      {&nobody, &open_, STATUS_SUCCESS},
      {&root, &secret_, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    tk::ProcessScope s(*c.who);
    HANDLE h = nullptr;
    EXPECT_EQ(Open(U("\\??\\" + c.file->string()), GENERIC_READ, FILE_SHARE_READ, &h), c.want) << *c.file;
    if (h) Close(h);
  }
  // The serving thread is itself again after the scope.
  HANDLE h = nullptr;
  EXPECT_EQ(Open(U("\\??\\" + secret_.string()), GENERIC_READ, FILE_SHARE_READ, &h), STATUS_SUCCESS);
  Close(h);
}

TEST_F(SecurityTest, DriverImpersonatingAClientHasOnlyItsRights) {
  InstallDriver(cdir_, TARN_RAMDISK_X64, u"RamDisk", {});
  ASSERT_EQ(Load(u"RamDisk"), STATUS_SUCCESS);
  // An administrator whose host identity is nobody (as the machine's own
  // user is when the machine runs as that user): it may use the device, and
  // the files it names are opened with nobody's rights.
  auto nobody = NewClient(kNobody, kNobody, true), root = NewClient();
  struct Case {
    tk::ProcessRef* who;
    NTSTATUS want;
  } cases[] = {{&nobody, STATUS_ACCESS_DENIED}, {&root, STATUS_SUCCESS}, {&nobody, STATUS_ACCESS_DENIED}};
  for (const Case& c : cases) {
    tk::ProcessScope s(*c.who);
    HANDLE h = nullptr;
    ASSERT_EQ(Open(u"\\Device\\TarnRamDisk0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &h),
              STATUS_SUCCESS);
    std::string name = "\\??\\" + secret_.string();
    EXPECT_EQ(Ioctl(h, IOCTL_RAMDISK_OPEN_FILE, name.data(), static_cast<ULONG>(name.size())), c.want);
    Close(h);
  }
  // Between attaches the worker runs as the machine again: the driver's
  // own (kernel) opens are not limited by the last client.
  Attributes a(U("\\??\\" + secret_.string()));
  HANDLE h = nullptr;
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(ZwCreateFile(&h, GENERIC_READ, a.get(), &io, nullptr, 0, FILE_SHARE_READ, FILE_OPEN, 0, nullptr, 0),
            STATUS_SUCCESS);
  ZwClose(h);
  EXPECT_EQ(Unload(u"RamDisk"), STATUS_SUCCESS);
  EXPECT_EQ(tk::PoolLeaksAtLastUnload(u"RamDisk"), 0u);
}

TEST_F(SecurityTest, MachineHiveAndDriversNeedAnAdministrator) {
  InstallDriver(cdir_, TARN_RAMDISK_X64, u"RamDisk", {});
  auto nobody = NewClient(kNobody, kNobody);
  {
    tk::ProcessScope s(nobody);
    EXPECT_EQ(SetDword(kServices + u"Evil", u"Type", 1), STATUS_ACCESS_DENIED);
    EXPECT_EQ(SetDword(u"\\Registry\\User\\.DEFAULT\\Mine", u"V", 1), STATUS_SUCCESS);
    EXPECT_EQ(Load(u"RamDisk"), STATUS_PRIVILEGE_NOT_HELD);
  }
  ASSERT_EQ(Load(u"RamDisk"), STATUS_SUCCESS);
  tk::ProcessScope s(nobody);
  EXPECT_EQ(Unload(u"RamDisk"), STATUS_PRIVILEGE_NOT_HELD);
}

// Storage devices carry the default security descriptor of Windows: SYSTEM
// and administrators may do anything, an ordinary user may ask what a
// device is but may not read or write it. Files on a volume stay the host
// file system's business; the folder modes play no part in the decision.
TEST_F(SecurityTest, OrdinaryUsersGetNoDataAccessToStorageDevices) {
  InstallDriver(cdir_, TARN_RAMDISK_X64, u"RamDisk", {});
  ASSERT_EQ(Load(u"RamDisk"), STATUS_SUCCESS);
  WriteHostFile(cdir_ / "public.txt", "readable");
  chmod((cdir_ / "public.txt").c_str(), 0644);
  auto user = NewClient(kNobody, kNobody), admin = NewClient(kNobody, kNobody, true), root = NewClient();
  struct Case {
    const char16_t* name;
    ACCESS_MASK access;
    NTSTATUS user;  // what an ordinary user gets; administrators and root succeed
  } cases[] = {
      {u"\\Device\\TarnRamDisk0", GENERIC_READ, STATUS_ACCESS_DENIED},
      {u"\\Device\\TarnRamDisk0", GENERIC_WRITE, STATUS_ACCESS_DENIED},
      {u"\\Device\\TarnRamDisk0", FILE_READ_DATA | SYNCHRONIZE, STATUS_ACCESS_DENIED},
      {u"\\Device\\TarnRamDisk0", MAXIMUM_ALLOWED, STATUS_ACCESS_DENIED},
      {u"\\Device\\TarnRamDisk0", FILE_READ_ATTRIBUTES | SYNCHRONIZE, STATUS_SUCCESS},
      {u"\\??\\C:", GENERIC_READ, STATUS_ACCESS_DENIED},  // the raw system volume
      {u"\\??\\C:", FILE_READ_ATTRIBUTES, STATUS_SUCCESS},
      {u"\\??\\C:\\public.txt", GENERIC_READ, STATUS_SUCCESS},  // a file on it
  };
  for (const Case& c : cases) {
    for (auto* who : {&user, &admin, &root}) {
      tk::ProcessScope s(*who);
      HANDLE h = nullptr;
      NTSTATUS want = who == &user ? c.user : STATUS_SUCCESS;
      EXPECT_EQ(Open(c.name, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, &h), want)
          << (who == &user ? "user " : "admin ") << tk::Utf8(c.name) << " " << std::hex << c.access;
      if (h) Close(h);
    }
  }
  EXPECT_EQ(Unload(u"RamDisk"), STATUS_SUCCESS);
}
