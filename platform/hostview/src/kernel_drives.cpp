// The host view's drives, reached through the kernel like any client's: a
// kernel-side process of the view opens "\??\X:" with NtCreateFile and every
// transfer is an NtReadFile or NtWriteFile on that handle, so it travels the
// I/O manager and the driver's queue.
//
// Which letters are drives: those whose definition in force begins with one
// of the device prefixes the machine named and whose volume reports a length (an empty device
// refuses the length query). The answer is kept per letter for as long as
// the letter's definition stays the same and no volume lock intervened
// (Invalidate, from the lock hook: every attach and detach locks first), so
// that listing the folder does not open the volumes again and again; a
// handle of ours, however short, would make a concurrent lock fail. Empty
// devices are not remembered: their attach may follow at any moment.
#include "kernel_drives.h"

#include <cerrno>
#include <cstring>
#include <atomic>
#include <map>
#include <optional>
#include <mutex>
#include <unistd.h>

#define TARN_NTSYSCALL_KERNEL 1
#include "ntddk.h"
#include "ntsyscall.h"
#include "request_depth.h"
#include "tarn/kernel.h"
#include "tarn/status_codes.h"

namespace tarn::hostview {
namespace {

std::u16string VolumeName(char letter) {
  std::u16string name = u"\\??\\X:";
  name[4] = static_cast<char16_t>(letter);
  return name;
}

// A volume handle in the view's process; closes in the same process.
class KernelVolume final : public VolumeHandle {
 public:
  struct Counters {
    RequestDepth& depth;
    std::atomic<uint64_t>& ownChanges;  // the view's writes of the drive that came back
  };
  KernelVolume(kernel::ProcessRef process, HANDLE handle, uint64_t length, bool writable, bool writeProtected,
               bool cacheGood, Counters counters)
      : process_(std::move(process)), handle_(handle), length_(length), writable_(writable),
        writeProtected_(writeProtected), cacheGood_(cacheGood), depth_(counters.depth),
        ownChanges_(counters.ownChanges) {}
  ~KernelVolume() override {
    kernel::ProcessScope scope(process_);
    (void)kernel::NtClose(handle_);
  }

  ssize_t ReadAligned(uint64_t offset, void* buffer, size_t length) override {
    kernel::ProcessScope scope(process_);
    RequestDepth::InFlight counted(depth_);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    NTSTATUS status = kernel::NtReadFile(handle_, nullptr, nullptr, nullptr, &iosb, buffer,
                                         static_cast<ULONG>(length), &position, nullptr);
    if (status == STATUS_END_OF_FILE) return 0;
    if (!NT_SUCCESS(status)) return -vocab::ErrnoFromStatus(status);
    return static_cast<ssize_t>(std::min<ULONG_PTR>(iosb.Information, length));
  }

  ssize_t WriteAligned(uint64_t offset, const void* buffer, size_t length) override {
    kernel::ProcessScope scope(process_);
    RequestDepth::InFlight counted(depth_);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    NTSTATUS status = kernel::NtWriteFile(handle_, nullptr, nullptr, nullptr, &iosb,
                                          const_cast<void*>(buffer), static_cast<ULONG>(length),
                                          &position, nullptr);
    // Counted after the kernel counted it (on its way in), so that an open
    // meanwhile takes it for another's and drops the cache: safe either way.
    ownChanges_.fetch_add(1, std::memory_order_relaxed);
    if (!NT_SUCCESS(status)) return -vocab::ErrnoFromStatus(status);
    return static_cast<ssize_t>(std::min<ULONG_PTR>(iosb.Information, length));
  }

  int Flush() override {
    if (!writable_) return 0;  // nothing written through this handle
    kernel::ProcessScope scope(process_);
    RequestDepth::InFlight counted(depth_);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = kernel::NtFlushBuffersFile(handle_, &iosb);
    return NT_SUCCESS(status) ? 0 : -vocab::ErrnoFromStatus(status);
  }

  uint64_t Length() const override { return length_; }
  bool Writable() const override { return writable_; }
  bool WriteProtected() const override { return writeProtected_; }
  bool CacheStillGood() const override { return cacheGood_; }

 private:
  kernel::ProcessRef process_;
  HANDLE handle_;
  uint64_t length_;
  bool writable_;
  bool writeProtected_;
  bool cacheGood_;
  RequestDepth& depth_;
  std::atomic<uint64_t>& ownChanges_;
};

class KernelDrives final : public DriveAccess {
 public:
  KernelDrives(kernel::ProcessRef process, std::vector<std::u16string> drivePrefixes)
      : process_(std::move(process)), drivePrefixes_(std::move(drivePrefixes)) {}
  ~KernelDrives() override { kernel::DestroyClientProcess(process_); }

  std::vector<DriveEntry> ListDrives() override {
    std::vector<DriveEntry> drives;
    for (const kernel::DriveRecord& record : kernel::ListDrives()) {
      char letter = static_cast<char>(record.letter);
      DriveEntry entry;
      if (Known(letter, record, &entry)) drives.push_back(entry);
    }
    return drives;
  }

  bool FindDrive(char letter, DriveEntry* entry) override {
    for (const kernel::DriveRecord& record : kernel::ListDrives()) {
      if (record.letter == static_cast<WCHAR>(letter)) return Known(letter, record, entry);
    }
    Forget(letter);
    return false;
  }

  int Open(char letter, bool writable, std::unique_ptr<VolumeHandle>* volume) override {
    DriveEntry entry;
    if (!FindDrive(letter, &entry)) return -ENOENT;
    HANDLE handle = nullptr;
    NTSTATUS status = OpenVolume(letter, writable, &handle);
    if (!NT_SUCCESS(status)) return -vocab::ErrnoFromStatus(status);
    uint64_t length = 0;
    status = QueryLength(handle, &length);
    if (!NT_SUCCESS(status) || length == 0) {
      kernel::ProcessScope scope(process_);
      (void)kernel::NtClose(handle);
      Forget(letter);
      return NT_SUCCESS(status) ? -ENOENT : -vocab::ErrnoFromStatus(status);
    }
    const bool writeProtected = writable && QueryWriteProtected(handle);
    const bool cacheGood = Remember(letter, length, handle);
    *volume = std::make_unique<KernelVolume>(
        process_, handle, length, writable, writeProtected, cacheGood,
        KernelVolume::Counters{depth_[letter - 'A'], ownChanges_[letter - 'A']});
    return 0;
  }

  void Invalidate(char letter) override { Forget(letter); }

  DepthFigures TakeDepth(char letter) override {
    return letter >= 'A' && letter <= 'Z' ? depth_[letter - 'A'].Take() : DepthFigures{};
  }

 private:
  struct Cached {
    std::u16string definition;
    uint64_t length = 0;
    // The device's changes not made by the view, as the last open saw them;
    // none yet: the host keeps nothing of this drive that can be trusted.
    std::optional<uint64_t> othersChanges;
  };

  NTSTATUS OpenVolume(char letter, bool writable, HANDLE* handle) {
    kernel::ProcessScope scope(process_);
    std::u16string name = VolumeName(letter);
    UNICODE_STRING uname{};
    uname.Buffer = name.data();
    uname.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    uname.MaximumLength = uname.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &uname, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    ACCESS_MASK access = GENERIC_READ | SYNCHRONIZE | (writable ? GENERIC_WRITE : 0);
    return kernel::NtCreateFile(handle, access, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  }

  NTSTATUS QueryLength(HANDLE handle, uint64_t* length) {
    kernel::ProcessScope scope(process_);
    GET_LENGTH_INFORMATION info{};
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = kernel::NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &iosb,
                                                    IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info,
                                                    sizeof info);
    if (NT_SUCCESS(status)) *length = info.Length.QuadPart > 0 ? static_cast<uint64_t>(info.Length.QuadPart) : 0;
    return status;
  }

  bool QueryWriteProtected(HANDLE handle) {
    kernel::ProcessScope scope(process_);
    IO_STATUS_BLOCK iosb{};
    return kernel::NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &iosb, IOCTL_DISK_IS_WRITABLE, nullptr, 0,
                                         nullptr, 0) == STATUS_MEDIA_WRITE_PROTECTED;
  }

  // Whether the letter of `record` is an attached driver drive, from the
  // cache when its definition is unchanged, else by asking the volume.
  bool Known(char letter, const kernel::DriveRecord& record, DriveEntry* entry) {
    if (letter < 'C' || letter > 'Z' || record.definitions.empty() ||
        !IsDriveDefinition(record.definitions.front())) {
      Forget(letter);
      return false;
    }
    const std::u16string& definition = record.definitions.front();
    {
      std::lock_guard lock(mutex_);
      auto it = cache_.find(letter);
      if (it != cache_.end() && it->second.definition == definition) {
        *entry = DriveEntry{letter, it->second.length};
        return true;
      }
    }
    HANDLE handle = nullptr;
    NTSTATUS status = OpenVolume(letter, false, &handle);
    // A locked volume (an attach or a detach under way) is not an answer.
    if (!NT_SUCCESS(status)) return false;
    uint64_t length = 0;
    status = QueryLength(handle, &length);
    {
      kernel::ProcessScope scope(process_);
      (void)kernel::NtClose(handle);
    }
    // Only an attached drive is remembered: an empty device is asked again,
    // since its attach may follow at once.
    if (!NT_SUCCESS(status) || length == 0) return false;
    {
      std::lock_guard lock(mutex_);
      cache_[letter] = Cached{definition, length, std::nullopt};
    }
    *entry = DriveEntry{letter, length};
    return true;
  }

  bool IsDriveDefinition(const std::u16string& definition) const {
    for (const std::u16string& prefix : drivePrefixes_)
      if (!prefix.empty() && definition.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  // Keeps the length an open found, and says whether what the host kept of
  // the drive's bytes is still good (see VolumeHandle::CacheStillGood).
  bool Remember(char letter, uint64_t length, HANDLE handle) {
    uint64_t changes;
    {
      kernel::ProcessScope scope(process_);
      changes = kernel::DeviceChangeCount(handle);
    }
    const uint64_t others = changes - ownChanges_[letter - 'A'].load(std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    auto it = cache_.find(letter);
    if (it == cache_.end()) return false;
    const bool good = it->second.length == length && it->second.othersChanges == others;
    it->second.length = length;
    it->second.othersChanges = others;
    return good;
  }

  void Forget(char letter) {
    std::lock_guard lock(mutex_);
    cache_.erase(letter);
  }

  kernel::ProcessRef process_;
  const std::vector<std::u16string> drivePrefixes_;
  std::mutex mutex_;
  std::map<char, Cached> cache_;
  RequestDepth depth_[26];
  std::atomic<uint64_t> ownChanges_[26] = {};
};

}  // namespace

std::vector<char> LettersOfDevice(std::u16string_view deviceName) {
  std::vector<char> letters;
  for (const kernel::DriveRecord& record : kernel::ListDrives()) {
    if (record.letter >= u'C' && record.letter <= u'Z' && !record.definitions.empty() &&
        record.definitions.front() == deviceName) {
      letters.push_back(static_cast<char>(record.letter));
    }
  }
  return letters;
}

void ObserveVolumeLocks(void (*observer)(std::u16string_view deviceName)) {
  kernel::SetVolumeLockObserver(observer);
}

std::unique_ptr<DriveAccess> MakeKernelDriveAccess(std::vector<std::u16string> drivePrefixes, std::string* error) {
  if (!kernel::IsBooted()) {
    *error = "the kernel is not booted";
    return nullptr;
  }
  kernel::Identity identity;
  identity.uid = geteuid();
  identity.gid = getegid();
  identity.pid = getpid();
  identity.administrator = true;  // the machine's own user, serving raw drives
  kernel::ProcessRef process = kernel::CreateClientProcess(identity, false);
  if (!process) {
    *error = "no kernel process for the host view";
    return nullptr;
  }
  return std::make_unique<KernelDrives>(std::move(process), std::move(drivePrefixes));
}

}  // namespace tarn::hostview
