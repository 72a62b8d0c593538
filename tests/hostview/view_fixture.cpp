// Fixtures of the host-view tests (see view_fixture.h).
#include "view_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "tarn/hostview.h"
#include "tool_run.h"

namespace hostview_test {
namespace {

std::mutex g_logMutex;
std::vector<std::string> g_log;

UNICODE_STRING Counted(const std::u16string& text) {
  UNICODE_STRING s;
  s.Buffer = const_cast<char16_t*>(text.c_str());
  s.Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
  s.MaximumLength = s.Length;
  return s;
}

std::u16string DriveName(char letter) { return std::u16string{static_cast<char16_t>(letter), u':'}; }
std::u16string VolumeName(char letter) { return u"\\??\\" + DriveName(letter); }

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void MustRun(const std::vector<std::string>& argv, const std::string& input = "") {
  ToolResult r = RunTool(argv, input);
  ASSERT_EQ(r.exitCode, 0) << argv[0] << ": " << r.err;
}

}  // namespace

DiskImage MakeDisk(const fs::path& dir, const std::string& name, bool extFirst) {
  DiskImage disk;
  disk.path = dir / name;
  // 40 MiB: FAT16 of 16 MiB and ext4 of 22 MiB, the first from sector 2048.
  const uint64_t fatSectors = 32768, extSectors = 45056;
  uint64_t fatStart = extFirst ? 2048 + extSectors : 2048;
  uint64_t extStart = extFirst ? 2048 : 2048 + fatSectors;
  disk.fatOffset = fatStart * 512;
  disk.fatLength = fatSectors * 512;
  disk.extOffset = extStart * 512;
  disk.extLength = extSectors * 512;
  std::string fatLine = "start=" + std::to_string(fatStart) + ", size=" + std::to_string(fatSectors) + ", type=6\n";
  std::string extLine = "start=" + std::to_string(extStart) + ", size=" + std::to_string(extSectors) + ", type=83\n";
  fs::path fat = dir / (name + ".fat"), ext = dir / (name + ".ext"), extTree = dir / "ext-tree";
  fs::create_directories(extTree);
  WriteFile(dir / "hello.txt", kFatText);
  WriteFile(extTree / "notes.txt", kExtText);

  MustRun({"truncate", "-s", "40M", disk.path.string()});
  MustRun({"sfdisk", "--quiet", disk.path.string()}, "label: dos\n" + (extFirst ? extLine + fatLine : fatLine + extLine));
  MustRun({"truncate", "-s", std::to_string(disk.fatLength), fat.string()});
  MustRun({"mkfs.vfat", "-F", "16", "-n", "TARNFAT", fat.string()});
  MustRun({"mcopy", "-i", fat.string(), (dir / "hello.txt").string(), "::HELLO.TXT"});
  MustRun({"truncate", "-s", std::to_string(disk.extLength), ext.string()});
  MustRun({"mkfs.ext4", "-q", "-F", "-L", "tarnext", "-d", extTree.string(), ext.string()});
  MustRun({"dd", "if=" + fat.string(), "of=" + disk.path.string(), "bs=512",
           "seek=" + std::to_string(disk.fatOffset / 512), "conv=notrunc,sparse", "status=none"});
  MustRun({"dd", "if=" + ext.string(), "of=" + disk.path.string(), "bs=512",
           "seek=" + std::to_string(disk.extOffset / 512), "conv=notrunc,sparse", "status=none"});
  fs::remove(fat);
  fs::remove(ext);
  return disk;
}

bool ToContainer(const fs::path& raw, const fs::path& container) {
  return RunTool({KRVIMG_TOOL, "convert", "--to", "krv", raw.string(), container.string()}).exitCode == 0;
}

bool ToRaw(const fs::path& container, const fs::path& raw) {
  return RunTool({KRVIMG_TOOL, "convert", "--to", "raw", "--force", container.string(), raw.string()}).exitCode == 0;
}

unsigned char PatternByte(uint64_t offset) {
  return static_cast<unsigned char>((offset * 7 + (offset >> 9) * 13) & 0xFF);
}

void MakePattern(const fs::path& path, uint64_t bytes) {
  std::vector<unsigned char> data(bytes);
  for (uint64_t i = 0; i < bytes; ++i) data[i] = PatternByte(i);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

ViewMachine::ViewMachine() {
  machine_.Start(4);
  client_ = std::make_unique<tarndisk_test::Client>();
  {
    std::lock_guard lock(g_logMutex);
    g_log.clear();
  }
  tarn::hostview::Config config;
  config.folder = Drives();
  config.opener = "true";  // no desktop here: the opener only has to run
  config.log = [](const std::string& line) {
    std::lock_guard lock(g_logMutex);
    g_log.push_back(line);
  };
  running_ = tarn::hostview::Start(config);
}

ViewMachine::~ViewMachine() {
  tarn::hostview::Stop();
  client_.reset();
}

std::vector<std::string> ViewMachine::Log() const {
  std::lock_guard lock(g_logMutex);
  return g_log;
}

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
      status = client_->Attach(volume, static_cast<LONGLONG>(length), static_cast<LONGLONG>(offset), readOnly,
                               tarndisk_test::ObjectName(image));
    }
    (void)client_->Close(volume);
  }
  if (!NT_SUCCESS(status)) {
    tarn::kernel::ProcessScope scope(client_->Process());
    std::u16string name = DriveName(letter);
    UNICODE_STRING uname = Counted(name);
    (void)tarn::kernel::DefineDosDevice(DDD_REMOVE_DEFINITION, &uname, nullptr);
  }
  return status;
}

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
  for (const auto& entry : fs::directory_iterator(Drives(), ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hostview_test
