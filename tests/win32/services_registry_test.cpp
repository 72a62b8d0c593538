// The service control manager and the registry through a machine: the
// calls and the error codes the front-end relies on.
#include "machine_fixture.h"

namespace tarn::win32::test {
namespace {

using ServicesTest = MachineTest;
using RegistryTest = MachineTest;

// The steps build on each other: the service must exist before a second creation can clash, and
// must be stopped for the stop request to fail. GetLastError is read straight after each failing
// call, since a later call may overwrite it.
TEST_F(ServicesTest, CallsAndErrorCodes) {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr) << GetLastError();
  const char* path = "C:\\Windows\\System32\\drivers\\Missing.Sys";
  SC_HANDLE svc = CreateServiceA(scm, "Missing", "Missing", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path, "", nullptr, nullptr, nullptr,
                                 nullptr);
  ASSERT_NE(svc, nullptr) << GetLastError();
  // The name is taken while the first service exists, so the second creation yields a null handle
  // and not another handle to the same service.
  EXPECT_EQ(CreateServiceA(scm, "Missing", "Missing", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path, "", nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_EXISTS));

  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(svc, &status));
  EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
  EXPECT_EQ(status.dwServiceType, DWORD(SERVICE_KERNEL_DRIVER));
  // Creation accepted the path without the file being there, so its absence shows only at the
  // start. The check asks for some error code and does not fix which one.
  EXPECT_FALSE(StartServiceA(svc, 0, nullptr));  // no driver file
  EXPECT_NE(GetLastError(), DWORD(ERROR_SUCCESS));
  // The failed start left the service stopped, so there is nothing to stop and the request gives
  // 1062.
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));

  EXPECT_EQ(OpenServiceA(scm, "NoSuchService", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
  SC_HANDLE again = OpenServiceA(scm, "missing", SERVICE_QUERY_STATUS);  // names without case
  EXPECT_NE(again, nullptr);
  if (again) {
    EXPECT_TRUE(CloseServiceHandle(again));
  }

  // The deletion works through the open handle and therefore comes before the close.
  EXPECT_TRUE(DeleteService(svc));
  EXPECT_TRUE(CloseServiceHandle(svc));
  EXPECT_TRUE(CloseServiceHandle(scm));
  // A null handle is refused with an error code by the closing call and by the query alike.
  EXPECT_FALSE(CloseServiceHandle(nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(QueryServiceStatus(nullptr, &status));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// Service names compare without case as the registry keys that hold them
// do, Latin-1 letters included: "Lücke" is "LÜCKE".
TEST_F(ServicesTest, NamesFoldLatinLettersAsTheirKeysDo) {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr) << GetLastError();
  const char* path = "C:\\Windows\\System32\\drivers\\Luecke.sys";
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, the "c" of "cke" would become part of \xBC. The same holds for the "C" after \x9C
  // below.
  const char* name = "L\xC3\xBC" "cke";  // UTF-8, the machine's code page
  SC_HANDLE svc = CreateServiceA(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                 SERVICE_ERROR_NORMAL, path, "", nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << GetLastError();
  // The two spellings differ in their second UTF-8 byte, BC against 9C, so a fold of ASCII letters
  // alone would not find the service.
  SC_HANDLE upper = OpenServiceA(scm, "L\xC3\x9C" "CKE", SERVICE_QUERY_STATUS);
  EXPECT_NE(upper, nullptr) << GetLastError();
  if (upper) {
    EXPECT_TRUE(CloseServiceHandle(upper));
  }
  // The display name differs on purpose, so the clash can come only from the folded service name.
  EXPECT_EQ(CreateServiceA(scm, "L\xC3\x9C" "CKE", "other", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path, "", nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_EXISTS));
  EXPECT_TRUE(DeleteService(svc));
  EXPECT_TRUE(CloseServiceHandle(svc));
  EXPECT_TRUE(CloseServiceHandle(scm));
}

// A real driver: started once, a second start is 1056, a stop unloads it.
TEST_F(ServicesTest, DriverStartsOnceAndStops) {
  // The rest of the test needs this call to leave a service named TarnDisk registered and running.
  ASSERT_TRUE(StartDriver(TARNDISK_IMAGE)) << GetLastError();
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = OpenServiceA(scm, "TarnDisk", SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  EXPECT_FALSE(StartServiceA(svc, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));
  // A second connection to the manager sees the same services, so the name clashes there too, even
  // with another driver path.
  SC_HANDLE scm2 = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  EXPECT_EQ(CreateServiceA(scm2, "TarnDisk", "TarnDisk", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "C:\\x.sys", "", nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_EXISTS));
  CloseServiceHandle(scm2);
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(svc, &status));
  EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_RUNNING));
  EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  // The state is queried afresh, so the check rests on what the manager now holds. It is read once
  // without waiting, so the stop must be complete when ControlService returns.
  ASSERT_TRUE(QueryServiceStatus(svc, &status));
  EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

// One key is created, written, reopened in other case, read and deleted. The variables key, type
// and size are reused throughout, so each step depends on what the call before it left in them.
TEST_F(RegistryTest, KeysAndValues) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TarnDisk\\Parameters", 0,
                            nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  // This holds only if the machine starts without a Parameters key for TarnDisk.
  EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
  const DWORD devices = 6;
  ASSERT_EQ(RegSetValueExA(key, "NumberOfDevices", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&devices), 4),
            ERROR_SUCCESS);
  const char text[] = "镜像 image";
  // sizeof counts the closing zero, which is stored with the text. In UTF-8 that makes 6 bytes for
  // the two Chinese characters, 6 for " image" and 1 for the zero: 13 in all, the size expected by
  // the queries below.
  ASSERT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The handle value is still in key, but the first close ended its use, so a second close must
  // fail.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\tarndisk\\parameters", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, value = 0, size = sizeof value;
  ASSERT_EQ(RegQueryValueExA(key, "NumberOfDevices", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_DWORD));
  EXPECT_EQ(value, 6u);
  // The size alone, then too small a buffer: the size needed, nothing written.
  size = 0;
  ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, DWORD(sizeof text));
  // The filler makes a partial copy visible: a first byte written by the refused call would
  // replace the '#'.
  char small[4] = {'#', '#', '#', '#'};
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, DWORD(sizeof text));
  EXPECT_EQ(small[0], '#');
  char back[64];
  // size is the buffer's capacity on entry and the data's size on return. It still holds 13 from
  // the refused call and must be set again.
  size = sizeof back;
  ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(back), &size), ERROR_SUCCESS);
  EXPECT_STREQ(back, text);
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A value name may have at most 16,383 characters. One of 20,000 is refused as a bad parameter
  // and not reported as merely missing.
  EXPECT_EQ(RegQueryValueExA(key, std::string(20000, 'v').c_str(), nullptr, &type, nullptr, &size),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteValueA(key, "Name"), ERROR_ACCESS_DENIED);  // opened for reading only
  RegCloseKey(key);
  // Deleting a value needs KEY_SET_VALUE; KEY_READ stays for the query that confirms the deletion.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TarnDisk\\Parameters", 0,
                          KEY_READ | KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "Name"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);

  // key still holds the closed handle from above, so the null check below proves that a failed
  // open clears it.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NoSuchKey", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  // A single key name is limited to 255 characters, so 300 is a bad parameter and not a missing
  // key.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\" + std::string(300, 'k')).c_str(), 0, KEY_READ, &key),
            ERROR_INVALID_PARAMETER);
  // Each pass adds two characters to the first 8, so the loop ends at exactly 40,000 after 19,996
  // passes. Every added name is one character long, so the refusal must come from the path as a
  // whole.
  std::string deep = "SOFTWARE";
  while (deep.size() < 40000) deep += "\\k";
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, deep.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  // No call in this test returned this handle value; it must be answered with an error and not
  // used as a pointer.
  EXPECT_EQ(RegSetValueExA(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234)), "x", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&devices), 4),
            ERROR_INVALID_HANDLE);
  // The key still holds NumberOfDevices; values do not prevent a key's deletion.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TarnDisk\\Parameters"),
            ERROR_SUCCESS);
}

}  // namespace
}  // namespace tarn::win32::test

namespace tarn::win32::test {
namespace {

using RightsTest = MachineTest;

// The machine decides who is an administrator: root and the machine's own
// user are; another host user may read the registry and connect to the
// service manager, but not write HKEY_LOCAL_MACHINE or control services.
TEST_F(RightsTest, OnlyAdministratorsWriteTheMachineKeysAndControlServices) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  // The other user must be able to enter and read the machine's directory, or the probe could fail
  // for that reason alone. Write permission stays with the owner.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
  // The four numbers are the results of a registry write, a registry read, connecting to the
  // service manager and opening it for all access; 0 means success.
  EXPECT_EQ(RunProgram({WIN32_PROBE, "rights"}).out, "0 0 0 0\n");
  // The probe gives up its groups, group id and user id before it runs "rights". With access
  // denied being 5, the expected line is "5 0 0 5".
  EXPECT_EQ(RunProgram({WIN32_PROBE, "as-user", "65534", "rights"}).out,
            std::to_string(ERROR_ACCESS_DENIED) + " 0 0 " + std::to_string(ERROR_ACCESS_DENIED) + "\n");
}

}  // namespace
}  // namespace tarn::win32::test
