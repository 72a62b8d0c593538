// A booted kernel in a temporary machine root for each test, and small
// helpers to call the system services with UTF-16 names.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ntddk.h"
#include "ntsyscall.h"
#include "tarn/kernel.h"
#include "temp_dir.h"

namespace nttest {

// A counted string over its own storage.
struct Name {
  explicit Name(std::u16string s) : text(std::move(s)) {
    us.Buffer = text.data();
    us.Length = us.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  }
  Name(const Name&) = delete;
  std::u16string text;
  UNICODE_STRING us{};
  PUNICODE_STRING get() { return &us; }
};

struct Attributes {
  explicit Attributes(std::u16string s, ULONG attributes = OBJ_CASE_INSENSITIVE) : name(std::move(s)) {
    InitializeObjectAttributes(&oa, name.get(), attributes, nullptr, nullptr);
  }
  Name name;
  OBJECT_ATTRIBUTES oa{};
  POBJECT_ATTRIBUTES get() { return &oa; }
};

std::u16string U(const std::string& utf8);

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Boots again with the same root (a machine restart).
  void Reboot(tarn::kernel::Architecture arch = tarn::kernel::Architecture::x64);

  // NtCreateFile in the current process.
  NTSTATUS Open(const std::u16string& name, ACCESS_MASK access, ULONG share, HANDLE* h,
                ULONG disposition = FILE_OPEN, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT);
  NTSTATUS Read(HANDLE h, void* buf, ULONG len, LONGLONG offset, ULONG_PTR* done = nullptr);
  NTSTATUS Write(HANDLE h, const void* buf, ULONG len, LONGLONG offset, ULONG_PTR* done = nullptr);
  NTSTATUS Ioctl(HANDLE h, ULONG code, void* in = nullptr, ULONG inLen = 0, void* out = nullptr, ULONG outLen = 0,
                 ULONG_PTR* done = nullptr);
  NTSTATUS Fsctl(HANDLE h, ULONG code);
  void Close(HANDLE h) { EXPECT_EQ(tarn::kernel::NtClose(h), STATUS_SUCCESS); }
  NTSTATUS Define(ULONG flags, const std::u16string& name, const std::u16string* target);
  // QueryDosDevice as a list, newest first; empty when unknown.
  std::vector<std::u16string> Query(const std::u16string& name);
  void WriteHostFile(const std::filesystem::path& p, const std::string& bytes);
  std::string ReadHostFile(const std::filesystem::path& p);

  // A client process of host user uid (0: this process's user); an
  // administrator when asked (root always is).
  tarn::kernel::ProcessRef NewClient(uid_t uid = 0, gid_t gid = 0, bool administrator = false);

  std::unique_ptr<TempDir> dir_;  // the machine root, removed at the end
  std::filesystem::path root_;
  std::filesystem::path cdir_;  // C:
  std::filesystem::path tmp_;   // a scratch directory on the host
  tarn::kernel::Architecture arch_ = tarn::kernel::Architecture::x64;
  size_t debugLogLimit_ = size_t{1} << 20;

 private:
  // Boots the kernel on root_ with arch_ (the first boot and every reboot).
  void BootKernel();
};

}  // namespace nttest
