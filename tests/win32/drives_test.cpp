// Drive letters through a machine: definition stacks, the drive type of
// each kind of letter, free space, and lock / dismount / unlock of volumes.
#include "machine_fixture.h"

namespace tarn::win32::test {
namespace {

using DrivesTest = MachineTest;

// The definitions of a name as a list, newest first (empty strings kept).
std::vector<std::string> Definitions(const char* name) {
  // The reply is a run of NUL-terminated strings with one extra NUL at the end, and n counts every
  // byte of it. Stopping at i + 1 < n leaves out only that final NUL, so an empty definition is
  // still listed: a lone empty one gives n = 2 and yields one "" entry.
  char buf[1024];
  const DWORD n = QueryDosDeviceA(name, buf, sizeof buf);
  std::vector<std::string> out;
  // A failed query gives an empty list, so a caller that indexes the result relies on the name
  // being defined.
  if (n == 0) return out;
  for (DWORD i = 0; i + 1 < n;) {
    out.emplace_back(buf + i);
    i += static_cast<DWORD>(out.back().size()) + 1;
  }
  return out;
}

// The steps share one stack under Q: and each depends on what the previous ones left there, so
// their order matters.
TEST_F(DrivesTest, DefinitionStacks) {
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "Q:", "\\Device\\TarnDisk\\TarnDisk0"));
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "Q:", "\\Device\\TarnDisk\\TarnDisk1"));
  EXPECT_EQ(Definitions("Q:"),
            (std::vector<std::string>{"\\Device\\TarnDisk\\TarnDisk1", "\\Device\\TarnDisk\\TarnDisk0"}));
  // The empty definition goes on top: the letter then opens nothing.
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "Q:", ""));
  char buf[1024];
  // The string comparison sees only the text before the first NUL, which is the newest definition.
  // The two older ones are still stacked beneath it.
  ASSERT_GT(QueryDosDeviceA("Q:", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(GetDriveTypeA("Q:\\"), UINT(DRIVE_NO_ROOT_DIR));
  // Removing without a target takes off the newest.
  ASSERT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "Q:", nullptr));
  EXPECT_EQ(Definitions("Q:")[0], "\\Device\\TarnDisk\\TarnDisk1");
  // An exact match removes an older one.
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, "Q:",
                               "\\Device\\TarnDisk\\TarnDisk0"));
  // TarnDisk1 was on top and survives, so the removal went by target and not by position.
  EXPECT_EQ(Definitions("Q:"), (std::vector<std::string>{"\\Device\\TarnDisk\\TarnDisk1"}));
  // All names: Q: is among them.
  std::vector<char> all(65536);
  const DWORD n = QueryDosDeviceA(nullptr, all.data(), static_cast<DWORD>(all.size()));
  ASSERT_GT(n, 0u);
  bool found = false;
  // Here an empty string does mark the end, unlike in Definitions, because the list holds names.
  // The test on n comes first and keeps the index inside the bytes returned.
  for (DWORD i = 0; i < n && all[i];) {
    const std::string name = all.data() + i;
    found |= name == "Q:";
    i += static_cast<DWORD>(name.size()) + 1;
  }
  EXPECT_TRUE(found);
  // This takes off the last definition, so the name itself disappears: the query then finds
  // nothing and a further removal fails.
  ASSERT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "Q:", nullptr));
  EXPECT_EQ(QueryDosDeviceA("Q:", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "Q:", nullptr));
}

TEST_F(DrivesTest, QueryHonoursTheBuffer) {
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "R:", "\\Device\\TarnDisk\\TarnDisk0"));
  // The target has 26 characters; its own NUL and the list's closing NUL make 28. The eight '#'
  // bytes beyond that show any write past the stated size.
  const DWORD needed = static_cast<DWORD>(std::strlen("\\Device\\TarnDisk\\TarnDisk0")) + 2;
  std::vector<char> buf(needed + 8, '#');
  EXPECT_EQ(QueryDosDeviceA("R:", buf.data(), needed - 1), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(buf[0], '#');  // nothing written
  EXPECT_EQ(QueryDosDeviceA("R:", buf.data(), needed), needed);
  EXPECT_EQ(buf[needed - 2], '\0');
  EXPECT_EQ(buf[needed - 1], '\0');
  // The first guard byte after an exact fit must be untouched.
  EXPECT_EQ(buf[needed], '#');
  const std::string long_name(300, 'N');
  EXPECT_EQ(QueryDosDeviceA(long_name.c_str(), buf.data(), static_cast<DWORD>(buf.size())), 0u);
  EXPECT_FALSE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, long_name.c_str(), "\\Device\\X"));
  EXPECT_FALSE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, nullptr, "\\Device\\X"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(DrivesTest, DriveTypesFollowTheDevice) {
  // All four letters share this one host folder, so only the --type argument can account for the
  // different results.
  const auto dir = std::filesystem::path(root_) / "vol";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* letter;
    const char* type;
    UINT expected;
  } cases[] = {{"F:", "fixed", DRIVE_FIXED},
               {"G:", "removable", DRIVE_REMOVABLE},
               {"H:", "cdrom", DRIVE_CDROM},
               {"N:", "remote", DRIVE_REMOTE}};
  for (const auto& c : cases) {
    // The output of the command is dropped; a volume that was not added shows up as a wrong type
    // in the next check.
    Admin({"add-volume", c.letter, "--type", c.type, "--dir", dir.string()});
    EXPECT_EQ(GetDriveTypeA((std::string(c.letter) + "\\").c_str()), c.expected) << c.letter;
  }
  EXPECT_EQ(GetDriveTypeA("C:\\"), UINT(DRIVE_FIXED));
  // Lower case and a missing trailing backslash are both accepted for a root.
  EXPECT_EQ(GetDriveTypeA("c:"), UINT(DRIVE_FIXED));
  EXPECT_EQ(GetDriveTypeA("W:\\"), UINT(DRIVE_NO_ROOT_DIR));        // no definition
  EXPECT_EQ(GetDriveTypeA("C:\\Windows"), UINT(DRIVE_NO_ROOT_DIR)); // not a root
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "V:", "\\Device\\NoSuchDevice"));
  EXPECT_EQ(GetDriveTypeA("V:\\"), UINT(DRIVE_NO_ROOT_DIR));        // a definition that leads nowhere

  ULARGE_INTEGER avail{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &avail, &total, &free)) << GetLastError();
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(free.QuadPart, total.QuadPart);
  EXPECT_FALSE(GetDiskFreeSpaceExA("W:\\", &avail, &total, &free));
}

TEST_F(DrivesTest, LockDismountUnlockThroughDeviceIoControl) {
  const auto image = std::filesystem::path(root_) / "disk.img";
  WriteHost(image, std::string(1 << 20, '\0'));
  Admin({"add-volume", "K:", "--type", "fixed", "--file", image.string()});
  const DWORD rw = GENERIC_READ | GENERIC_WRITE, share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE v = CreateFileA("\\\\.\\K:", rw, share, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
  ASSERT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
  // A nonzero start value means the zero expected after the lock has to be written by a call.
  DWORD bytes = 99;
  {
    // Another handle on the volume: the lock fails.
    HANDLE other = CreateFileA("\\\\.\\K:", GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    // Without this second handle really open, the refused lock would prove nothing. It has to be
    // closed again before the lock is retried.
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr));
    CloseHandle(other);
  }
  // Lock, dismount and unlock all go through the same handle, which stays open until the sequence
  // is finished.
  EXPECT_TRUE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) << GetLastError();
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(DeviceIoControl(v, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) << GetLastError();
  EXPECT_TRUE(DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) << GetLastError();
  CloseHandle(v);

  // The system volume never locks.
  HANDLE c = CreateFileA("\\\\.\\C:", rw, share, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
  // The test holds no second handle on C:, so the refusal differs from the K: case above, where
  // another open handle was the cause.
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(c, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr));
  CloseHandle(c);
}

}  // namespace
}  // namespace tarn::win32::test
