// The in-process fixture of the host-view tests (see view_fixture.h).
#include "view_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "tarn/hostview.h"
#include "tarn/kernel.h"
#include "tarnproto.h"
#include "run_tool.h"

namespace hostview_test {
namespace {

// Guards g_log, which the view's log callback appends to and Log() copies out.
std::mutex g_logMutex;
std::vector<std::string> g_log;

// Borrows the text's buffer without copying, so the string must outlive the result; callers keep
// it in a named local. Length counts bytes and leaves out the terminator: "M:" gives 4.
UNICODE_STRING Counted(const std::u16string& text) {
  UNICODE_STRING s;
  s.Buffer = const_cast<char16_t*>(text.c_str());
  s.Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
  s.MaximumLength = s.Length;
  return s;
}

std::u16string DriveName(char letter) { return std::u16string{static_cast<char16_t>(letter), u':'}; }
std::u16string VolumeName(char letter) { return u"\\??\\" + DriveName(letter); }

}  // namespace

// The kernel is started before the client and the view that work on it. The log is emptied before
// the view starts, so lines of an earlier fixture go and those of this start stay.
ViewMachine::ViewMachine() {
  machine_.Start(4);
  client_ = std::make_unique<tarndisk_test::Client>();
  {
    std::lock_guard lock(g_logMutex);
    g_log.clear();
  }
  tarn::hostview::Config config;
  config.folder = Drives();
  config.driveDevicePrefixes = {tarn::kernel::Utf16(TARN_DISK_DEVICE_PREFIX)};
  config.opener = "true";  // no desktop here: the opener only has to run
  config.log = [](const std::string& line) {
    std::lock_guard lock(g_logMutex);
    g_log.push_back(line);
  };
  running_ = tarn::hostview::Start(config);
  // With no view running there is no mount to list for the end of the run.
  if (running_)
    listing_ = std::make_unique<TestListing>(std::vector<std::pair<std::string, std::string>>{
        {"mount", Drives().string()}, {"folder", Scratch().parent_path().string()}});
}

// The view stops while the kernel and the client still exist, and its listing is dropped only
// after that; machine_, declared first, is destroyed last.
ViewMachine::~ViewMachine() {
  tarn::hostview::Stop();
  listing_.reset();
  client_.reset();
}

std::vector<std::string> ViewMachine::Log() const {
  std::lock_guard lock(g_logMutex);
  return g_log;
}

// The letter is defined as the client's process. DDD_RAW_TARGET_PATH has the target taken as a
// device name as it stands, not as a DOS path.
NTSTATUS ViewMachine::DefineOnly(char letter, ULONG device) {
  tarn::kernel::ProcessScope scope(client_->Process());
  std::u16string name = DriveName(letter);
  std::u16string target = tarndisk_test::DeviceName(device);
  UNICODE_STRING uname = Counted(name), utarget = Counted(target);
  return tarn::kernel::DefineDosDevice(DDD_RAW_TARGET_PATH, &uname, &utarget);
}

NTSTATUS ViewMachine::Mount(char letter, ULONG device, const fs::path& image, uint64_t offset, uint64_t length,
                            bool readOnly) {
  NTSTATUS status = DefineOnly(letter, device);
  if (!NT_SUCCESS(status)) return status;
  HANDLE volume = nullptr;
  status = client_->Open(VolumeName(letter), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &volume);
  if (NT_SUCCESS(status)) {
    IO_STATUS_BLOCK iosb{};
    {
      tarn::kernel::ProcessScope scope(client_->Process());
      status = tarn::kernel::NtFsControlFile(volume, nullptr, nullptr, nullptr, &iosb, FSCTL_LOCK_VOLUME, nullptr,
                                             0, nullptr, 0);
    }
    if (NT_SUCCESS(status)) {
      // Attach takes the length before the offset, the reverse of Mount.
      status = client_->Attach(volume, static_cast<LONGLONG>(length), static_cast<LONGLONG>(offset), readOnly,
                               tarndisk_test::ObjectName(image));
    }
    (void)client_->Close(volume);
  }
  // Whether the open, the lock or the attach failed, the letter is taken away again, so that a
  // failed Mount leaves no drive without an image; status still holds the first failure.
  if (!NT_SUCCESS(status)) {
    tarn::kernel::ProcessScope scope(client_->Process());
    std::u16string name = DriveName(letter);
    UNICODE_STRING uname = Counted(name);
    (void)tarn::kernel::DefineDosDevice(DDD_REMOVE_DEFINITION, &uname, nullptr);
  }
  return status;
}

// With -2 or -3 the letter stays defined and the handle is closed, so the eject can be tried again
// once the drive is free. With -6 the image is already detached.
int ViewMachine::Eject(char letter) {
  HANDLE volume = nullptr;
  if (!NT_SUCCESS(client_->Open(VolumeName(letter), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &volume))) {
    return -1;
  }
  auto fsctl = [&](ULONG code) {
    tarn::kernel::ProcessScope scope(client_->Process());
    IO_STATUS_BLOCK iosb{};
    return tarn::kernel::NtFsControlFile(volume, nullptr, nullptr, nullptr, &iosb, code, nullptr, 0, nullptr, 0);
  };
  int result = 0;
  if (!NT_SUCCESS(fsctl(FSCTL_LOCK_VOLUME))) {
    result = -2;
  } else if (!NT_SUCCESS(client_->Detach(volume))) {
    result = -3;
  } else {
    (void)fsctl(FSCTL_DISMOUNT_VOLUME);
    (void)fsctl(FSCTL_UNLOCK_VOLUME);
    tarn::kernel::ProcessScope scope(client_->Process());
    std::u16string name = DriveName(letter);
    UNICODE_STRING uname = Counted(name);
    if (!NT_SUCCESS(tarn::kernel::DefineDosDevice(DDD_REMOVE_DEFINITION, &uname, nullptr))) result = -6;
  }
  (void)client_->Close(volume);
  return result;
}

std::vector<std::string> ViewMachine::Listing() const {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list through ec, not an exception.
  for (const auto& entry : fs::directory_iterator(Drives(), ec)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, and the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hostview_test
