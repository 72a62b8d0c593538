// Bad arguments to the system services get an error status and change
// nothing: null or short buffers, malformed counted strings, handles of the
// wrong kind or of nobody.
#include <functional>

#include "driver_support.h"

namespace tk = tarn::kernel;
using namespace nttest;

class ArgumentsTest : public KernelTest {};

// The good handles, strings and buffers are set up first, then a table of calls runs in order
// against them, and a last read checks that the file handle still works and the contents are
// intact.
TEST_F(ArgumentsTest, BadArgumentsGetErrors) {
  WriteHostFile(tmp_ / "f", "data");
  HANDLE file = nullptr, key = nullptr, mutant = nullptr;
  // All three handles are asked for with wide access, so that an expected error comes from the bad
  // argument and not from a missing right.
  ASSERT_EQ(Open(U("\\??\\" + (tmp_ / "f").string()), GENERIC_READ | GENERIC_WRITE, 0, &file), STATUS_SUCCESS);
  Attributes k(u"\\Registry\\User\\.DEFAULT\\Args");
  ASSERT_EQ(tk::NtCreateKey(&key, KEY_ALL_ACCESS, k.get(), 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  // FALSE leaves the new mutant without an owner, which the "release a mutant not owned" case
  // depends on.
  ASSERT_EQ(tk::NtCreateMutant(&mutant, MUTANT_ALL_ACCESS, nullptr, FALSE), STATUS_SUCCESS);
  WCHAR w[] = u"\\??\\C:";
  // Both lengths count bytes. The buffer really holds 14 (six characters and the terminator), so 8
  // bytes could be read from it; the contradiction between 8 and 4 is the sole reason to refuse
  // it.
  UNICODE_STRING longer{8, 4, w};  // Length beyond MaximumLength
  // Here the two lengths agree, which leaves the null buffer as the fault.
  UNICODE_STRING nobuf{8, 8, nullptr};
  IO_STATUS_BLOCK io{};
  char buf[16];
  HANDLE h = nullptr;
  // 0x7FF0 is a multiple of four, as handle values are, but was never handed out here; 6 is not a
  // multiple of four, so it cannot be a handle at all.
  HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t{0x7FF0});
  HANDLE misaligned = reinterpret_cast<HANDLE>(uintptr_t{6});
  // Each call is a lambda that runs later, in the loop, and captures by reference. The cases
  // therefore share io, buf and h, and must not rely on what an earlier case left there.
  struct Case {
    const char* what;
    NTSTATUS want;
    std::function<NTSTATUS()> call;
  } cases[] = {
      {"read without status block", STATUS_ACCESS_VIOLATION,
       [&] { return tk::NtReadFile(file, nullptr, nullptr, nullptr, nullptr, buf, 4, nullptr, nullptr); }},
      {"read into null", STATUS_ACCESS_VIOLATION,
       [&] { return tk::NtReadFile(file, nullptr, nullptr, nullptr, &io, nullptr, 4, nullptr, nullptr); }},
      {"read of a key handle", STATUS_OBJECT_TYPE_MISMATCH,
       [&] { return tk::NtReadFile(key, nullptr, nullptr, nullptr, &io, buf, 4, nullptr, nullptr); }},
      {"read of nobody's handle", STATUS_INVALID_HANDLE,
       [&] { return tk::NtReadFile(bogus, nullptr, nullptr, nullptr, &io, buf, 4, nullptr, nullptr); }},
      {"misaligned handle", STATUS_INVALID_HANDLE, [&] { return tk::NtClose(misaligned); }},
      {"pseudo handle", STATUS_INVALID_HANDLE, [&] { return tk::NtClose(NtCurrentProcess()); }},
      {"control with null input", STATUS_ACCESS_VIOLATION,
       [&] { return tk::NtDeviceIoControlFile(file, nullptr, nullptr, nullptr, &io, 0x70000, nullptr, 8, nullptr, 0); }},
      {"control on a file", STATUS_INVALID_DEVICE_REQUEST,
       [&] { return tk::NtDeviceIoControlFile(file, nullptr, nullptr, nullptr, &io, 0x70000, nullptr, 0, buf, 16); }},
      {"open without attributes", STATUS_INVALID_PARAMETER,
       [&] { return tk::NtCreateFile(&h, GENERIC_READ, nullptr, &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0); }},
      {"open with a bad share mask", STATUS_INVALID_PARAMETER,
       [&] {
         // The name is a good one, so the share mask is what fails: read, write and delete sharing
         // are the bits 1, 2 and 4, and 0x80 is none of them.
         Attributes a(u"\\??\\C:");
         return tk::NtCreateFile(&h, GENERIC_READ, a.get(), &io, nullptr, 0, 0x80, FILE_OPEN, 0, nullptr, 0);
       }},
      {"name longer than its buffer", STATUS_INVALID_PARAMETER,
       [&] {
         // The attributes are filled in by hand to carry the malformed string. They keep a pointer
         // to it, so the string has to live until the call returns.
         OBJECT_ATTRIBUTES oa;
         InitializeObjectAttributes(&oa, &longer, 0, nullptr, nullptr);
         return tk::NtCreateFile(&h, GENERIC_READ, &oa, &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0);
       }},
      {"name without a buffer", STATUS_INVALID_PARAMETER,
       [&] {
         // This one goes through NtOpenKey, so the registry's handling of names is covered as well
         // as the file side.
         OBJECT_ATTRIBUTES oa;
         InitializeObjectAttributes(&oa, &nobuf, 0, nullptr, nullptr);
         return tk::NtOpenKey(&h, KEY_READ, &oa);
       }},
      {"query info too short", STATUS_INFO_LENGTH_MISMATCH,
       [&] { return tk::NtQueryInformationFile(file, &io, buf, 2, FileStandardInformation); }},
      {"unknown info class", STATUS_INVALID_INFO_CLASS,
       [&] { return tk::NtQueryInformationFile(file, &io, buf, 16, static_cast<FILE_INFORMATION_CLASS>(999)); }},
      {"set value from null", STATUS_ACCESS_VIOLATION,
       [&] {
         // The length of 4 matters: it claims four bytes of data behind a null pointer.
         Name n(u"v");
         return tk::NtSetValueKey(key, n.get(), 0, REG_BINARY, nullptr, 4);
       }},
      {"query value into nothing", STATUS_OBJECT_NAME_NOT_FOUND,
       [&] {
         // The lookup of the name decides the result: a missing value is reported as such even
         // though there is no buffer to fill.
         Name n(u"absent");
         ULONG len = 0;
         return tk::NtQueryValueKey(key, n.get(), KeyValuePartialInformation, nullptr, 0, &len);
       }},
      {"unknown value class", STATUS_INVALID_PARAMETER,
       [&] {
         // The value is stored first so that the query has something to find and the class 9
         // remains the one thing wrong.
         Name n(u"v2");
         ULONG one = 1, len = 0;
         (void)tk::NtSetValueKey(key, n.get(), 0, REG_DWORD, &one, 4);
         return tk::NtQueryValueKey(key, n.get(), static_cast<KEY_VALUE_INFORMATION_CLASS>(9), buf, 16, &len);
       }},
      {"release a mutant not owned", STATUS_MUTANT_NOT_OWNED, [&] { return tk::NtReleaseMutant(mutant, nullptr); }},
      {"release a file", STATUS_OBJECT_TYPE_MISMATCH, [&] { return tk::NtReleaseMutant(file, nullptr); }},
      {"define with bad flags", STATUS_INVALID_PARAMETER,
       [&] {
         // 0x1000 lies outside the defined DDD_ flags. The same valid name serves as device and
         // target, so neither is null.
         Name n(u"Q:");
         return tk::DefineDosDevice(0x1000, n.get(), n.get());
       }},
      {"load with an empty name", STATUS_INVALID_PARAMETER,
       [&] {
         UNICODE_STRING e{0, 0, nullptr};
         return tk::NtLoadDriver(&e);
       }},
      {"time into null", STATUS_ACCESS_VIOLATION, [&] { return tk::NtQuerySystemTime(nullptr); }},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the text of the
  // case tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
  // Nothing changed on the way.
  ULONG_PTR n = 0;
  // n starts at 0 and receives the number of bytes read, so the comparison below covers both the
  // count and the contents.
  EXPECT_EQ(Read(file, buf, 4, 0, &n), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "data");
  Close(file);
  Close(key);
  Close(mutant);
}

// A handle on a driver's device outlives the driver: I/O on it fails
// cleanly and its close does not call into the unloaded image.
TEST_F(ArgumentsTest, HandlesOutliveTheirDriver) {
  InstallDriver(cdir_, TARN_RAMDISK_X64, u"RamDisk", {});
  ASSERT_EQ(Load(u"RamDisk"), STATUS_SUCCESS);
  HANDLE h = nullptr;
  ASSERT_EQ(Open(u"\\??\\TarnRamDisk0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &h), STATUS_SUCCESS);
  // The unload has to succeed while h is still open: an open handle does not keep the driver
  // loaded.
  ASSERT_EQ(Unload(u"RamDisk"), STATUS_SUCCESS);
  char buf[512];
  // The error is not STATUS_INVALID_HANDLE, because the handle itself is still good; what is gone
  // is the device behind it.
  EXPECT_EQ(Read(h, buf, sizeof buf, 0), STATUS_NO_SUCH_DEVICE);
  Close(h);
}
