// The registry: the driver-side query, the key services, and the text form
// that survives a restart.
#include <cstring>

#include "driver_support.h"

namespace tk = tarn::kernel;
using namespace nttest;

// Checks the registry through the driver-side query, the key services and the saved text. The
// tests set up their keys under the services key, then read them back by the route under test and
// compare both status and data. The last test also goes through Reboot, once with the registry as
// it was and once with a text file it has damaged itself.
class RegistryTest : public KernelTest {};

// Runs one query over a table of paths, names and flags. The second row spells the path and name
// in other letter case and must still find 30. The two "Missing" rows differ only in REQUIRED,
// which decides between an error and a success that leaves the output alone.
TEST_F(RegistryTest, QueryRegistryValuesDirectAndRequired) {
  const std::u16string key = kServices + u"Probe\\Parameters";
  ASSERT_EQ(SetDword(key, u"NumberOfDevices", 30), STATUS_SUCCESS);
  ASSERT_EQ(SetString(key, u"Name", u"disk"), STATUS_SUCCESS);
  struct Case {
    const char16_t* path;
    const char16_t* value;
    ULONG flags;
    NTSTATUS want;
    ULONG expect;
  } cases[] = {
      {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Probe\\Parameters", u"NumberOfDevices",
       RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, STATUS_SUCCESS, 30},
      {u"\\Registry\\Machine\\system\\currentcontrolset\\services\\PROBE\\parameters", u"numberofdevices",
       RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, STATUS_SUCCESS, 30},
      {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Probe\\Parameters", u"Missing",
       RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, STATUS_OBJECT_NAME_NOT_FOUND, 4},
      {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Probe\\Parameters", u"Missing",
       RTL_QUERY_REGISTRY_DIRECT, STATUS_SUCCESS, 4},
      {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Nobody\\Parameters", u"NumberOfDevices",
       RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, STATUS_OBJECT_NAME_NOT_FOUND, 4},
  };
  for (const Case& c : cases) {
    // Differs from the stored 30, so a query that finds nothing must leave exactly this 4 behind.
    ULONG value = 4;
    RTL_QUERY_REGISTRY_TABLE table[2];
    memset(table, 0, sizeof table);
    table[0].Flags = c.flags;
    table[0].Name = const_cast<PWSTR>(c.value);
    table[0].EntryContext = &value;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, c.path, table, nullptr, nullptr), c.want)
        << tk::Utf8(c.value);
    EXPECT_EQ(value, c.expect) << tk::Utf8(c.value);
  }
  // A string into a counted string the query allocates.
  UNICODE_STRING s{};
  RTL_QUERY_REGISTRY_TABLE t[2];
  memset(t, 0, sizeof t);
  t[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  t[0].Name = const_cast<PWSTR>(u"Name");
  t[0].EntryContext = &s;
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Probe\\Parameters", t, nullptr, nullptr), STATUS_SUCCESS);
  // Length counts bytes: "disk" takes 8, which makes 4 characters.
  EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"disk");
  RtlFreeUnicodeString(&s);
}

TEST_F(RegistryTest, KeysEnumerateAndRefuseDeletingParents) {
  // "B" is created before "a", yet the list must come back as a, B. Neither creation order nor
  // plain character codes (B is 0x42, a is 0x61) would give that, only an order that ignores case.
  ASSERT_EQ(SetDword(kServices + u"Tree\\B", u"x", 1), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(kServices + u"Tree\\a", u"y", 2), STATUS_SUCCESS);
  Attributes a(kServices + u"Tree");
  HANDLE h = nullptr;
  ASSERT_EQ(tk::NtOpenKey(&h, KEY_ALL_ACCESS, a.get()), STATUS_SUCCESS);
  std::vector<std::u16string> names;
  // The loop has no bound of its own: the status for no more entries ends it, and any other
  // failure leaves the test.
  for (ULONG i = 0;; ++i) {
    alignas(8) unsigned char buf[256];
    ULONG len = 0;
    NTSTATUS st = tk::NtEnumerateKey(h, i, KeyBasicInformation, buf, sizeof buf, &len);
    if (st == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(st, STATUS_SUCCESS);
    auto* kb = reinterpret_cast<KEY_BASIC_INFORMATION*>(buf);
    // The name is not terminated, and its length is in bytes, hence the division by 2.
    names.emplace_back(kb->Name, kb->NameLength / 2);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"B"}));
  // The handle has full access, so the refusal comes from the two subkeys and not from missing
  // rights.
  EXPECT_EQ(tk::NtDeleteKey(h), STATUS_CANNOT_DELETE);
  Close(h);
  // Short buffers: nothing below the fixed part, the rest cut with an overflow.
  Attributes b(kServices + u"Tree\\B");
  ASSERT_EQ(tk::NtOpenKey(&h, KEY_READ, b.get()), STATUS_SUCCESS);
  Name x(u"x");
  alignas(8) unsigned char buf[64];
  ULONG len = 0;
  // The fixed part is three ULONGs, 12 bytes, and the DWORD adds 4. A 4-byte buffer cannot hold
  // the fixed part, but the needed length of 16 is still reported.
  EXPECT_EQ(tk::NtQueryValueKey(h, x.get(), KeyValuePartialInformation, buf, 4, &len), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  // 14 bytes hold the fixed part and 2 of the 4 data bytes, so this is an overflow and not a
  // refusal.
  EXPECT_EQ(tk::NtQueryValueKey(h, x.get(), KeyValuePartialInformation, buf, 14, &len), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(tk::NtQueryValueKey(h, x.get(), KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf)->Data[0], 1);
  ULONG one = 1;
  EXPECT_EQ(tk::NtSetValueKey(h, x.get(), 0, REG_DWORD, &one, 4), STATUS_ACCESS_DENIED);  // opened for reading
  Close(h);
}

TEST_F(RegistryTest, TextFormSurvivesARestartExactly) {
  // Quotes, a closing bracket and a percent sign in the key name test the escaping of the text
  // form.
  const std::u16string key = kServices + u"Odd \"name\" ]%\\Sub";
  ASSERT_EQ(SetString(key, u"Path", u"C:\\dir\\\u4e2d \"q\"\n"), STATUS_SUCCESS);
  ASSERT_EQ(SetString(key, u"", u"default", REG_EXPAND_SZ), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(key, u"Number", 0xDEADBEEF), STATUS_SUCCESS);
  const char16_t multi[] = u"one\0two\0";
  // The length is given because a string built from the pointer alone would stop at the first null
  // and keep just "one".
  ASSERT_EQ(SetString(key, u"Multi", std::u16string(multi, 8), REG_MULTI_SZ), STATUS_SUCCESS);
  // Odd-sized "string" data must come back byte for byte.
  {
    Attributes a(key);
    HANDLE h = nullptr;
    ASSERT_EQ(tk::NtOpenKey(&h, KEY_ALL_ACCESS, a.get()), STATUS_SUCCESS);
    Name n(u"Raw");
    // Three bytes are not a whole number of UTF-16 units, so saving this value as text would lose
    // or add a byte.
    char odd[3] = {'a', 0, 'b'};
    ASSERT_EQ(tk::NtSetValueKey(h, n.get(), 0, REG_SZ, odd, 3), STATUS_SUCCESS);
    Close(h);
  }
  std::string before = tk::RegistryText();
  Reboot();
  EXPECT_EQ(tk::RegistryText(), before);
  EXPECT_NE(ReadHostFile(root_ / "registry.txt").find("\"Number\"=dword:deadbeef"), std::string::npos);
  // A damaged file loads what it can.
  WriteHostFile(root_ / "registry.txt", "[\\Registry\\Machine\\SOFTWARE\\Good]\n\"v\"=dword:1\ngarbage\n\"w\"=dword:zz\n[broken\n");
  Reboot();
  // The file said dword:1 and the text now shows eight digits, so the value was parsed and written
  // anew, in spite of the bad lines after it.
  EXPECT_NE(tk::RegistryText().find("\"v\"=dword:00000001"), std::string::npos);
}
