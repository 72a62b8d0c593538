// Loading and unloading driver images (NtLoadDriver / NtUnloadDriver). The
// service key names the image (ImagePath, or System32\drivers\<name>.sys);
// the file is checked for its architecture mark, loaded with dlopen, and its
// DriverEntry runs on a system thread. An unload runs the driver's unload
// routine, then removes what the driver left: devices, and pool blocks,
// which are reported in the debug log with their tags.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "kernel_devices.h"
#include "kernel_guarded.h"
#include "kernel_identity.h"
#include "kernel_image_mark.h"
#include "kernel_io.h"
#include "kernel_log.h"
#include "kernel_names.h"
#include "kernel_namespace.h"
#include "kernel_pool.h"
#include "kernel_process.h"
#include "kernel_registry.h"
#include "kernel_share.h"
#include "kernel_state.h"
#include "kernel_threads.h"
#include "ntddk.h"
#include "ntsyscall.h"
#include "tarn/kernel.h"
#include "tarn/status_codes.h"

namespace tarn::kernel {
namespace {

// Held for a whole load or unload: one at a time.
struct Loader {
  std::map<std::u16string, std::shared_ptr<DriverImage>> loaded;  // key: upper-cased service name
  std::map<std::u16string, size_t> lastLeaks;
};
Guarded<Loader>& L() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* l = new Guarded<Loader>();
  return *l;
}

const char* ArchName(uint16_t m) {
  return m == IMAGE_FILE_MACHINE_I386 ? "x86" : m == IMAGE_FILE_MACHINE_AMD64 ? "x64" : "unknown";
}

std::u16string LeafOf(std::u16string_view key) {
  while (!key.empty() && key.back() == u'\\') key.remove_suffix(1);
  size_t slash = key.rfind(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? key : key.substr(slash + 1));
}

std::u16string NtImageName(std::u16string path) {
  while (!path.empty() && path.back() == 0) path.pop_back();
  if (StartsWithNoCase(path, u"%SystemRoot%\\")) return u"\\SystemRoot\\" + path.substr(13);
  if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') return u"\\??\\" + path;
  if (!path.empty() && path[0] == u'\\') return path;
  return u"\\SystemRoot\\" + path;
}

bool ReadWholeFile(const std::filesystem::path& p, std::vector<uint8_t>& out, NTSTATUS& st) {
  MachineIdentityScope machine;
  // Not blocking: a FIFO as image path must not hold the loader; it is
  // refused below as any file that is not a regular one.
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    st = errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : vocab::StatusFromErrno(errno);
    return false;
  }
  struct stat s {};
  // The whole image is read into memory to be checked and loaded: 256 MiB
  // is many times any driver (a sanitizer build's included) and keeps an
  // image path that names a huge file from taking the machine's memory.
  if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || s.st_size > (256 << 20)) {
    close(fd);
    st = STATUS_INVALID_IMAGE_FORMAT;
    return false;
  }
  out.resize(static_cast<size_t>(s.st_size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(done);
  return true;
}

// A driver's code runs as the machine's user: the image and every folder
// above it must be that user's or root's and writable by no one else (a
// sticky folder such as /tmp excepted), or another user could swap the code
// between this check and the load. `host` becomes the path without links,
// which is what is loaded.
NTSTATUS CheckImageTrusted(const std::u16string& service, std::filesystem::path& host) {
  MachineIdentityScope machine;
  char* real = realpath(host.c_str(), nullptr);
  if (!real) return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : vocab::StatusFromErrno(errno);
  host = real;
  std::free(real);
  for (std::string p = host.string();;) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return vocab::StatusFromErrno(errno);
    bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
    if ((st.st_uid != 0 && st.st_uid != MachineIdentity().uid) || othersWrite) {
      LogPrintf("\nKERNEL: %s: not loaded: %s is not the machine's user's alone (owner uid %u, mode %04o)\n",
                Utf16ToUtf8(service).c_str(), p.c_str(), static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777));
      return STATUS_ACCESS_DENIED;
    }
    if (p == "/") return STATUS_SUCCESS;
    std::size_t slash = p.rfind('/');
    p = slash == 0 ? std::string("/") : p.substr(0, slash);
  }
}

// Removes what a driver leaves behind after its unload (or its failed
// DriverEntry); the image itself goes only when none of its threads runs.
size_t Dismantle(const std::shared_ptr<DriverImage>& image) {
  image->unloading = true;
  std::vector<std::shared_ptr<DeviceNode>> left = Names().with([&](Namespace& ns) { return image->devices.in(ns); });
  for (auto& d : left) {
    LogPrintf("\nKERNEL: driver %s left device %s; deleted\n", Utf16ToUtf8(image->serviceName).c_str(),
              Utf16ToUtf8(FullNameOf(*d)).c_str());
    DeleteDeviceNode(d);
  }
  WaitForDriverThreads(image.get());
  // A thread that outlived the wait may still use its driver's pool.
  size_t leaks = PoolReportLeaks(image.get(), LiveDriverThreads(image.get()) == 0);
  if (image->dl) {
    if (LiveDriverThreads(image.get()) == 0) {
      dlclose(image->dl);
    } else {
      LogPrintf("\nKERNEL: driver %s still runs threads; its image stays mapped\n",
                Utf16ToUtf8(image->serviceName).c_str());
    }
    image->dl = nullptr;
  }
  if (!image->imageShareKey.empty()) {
    Opens().with([&](OpenState& opens) {
      opens.RemoveShare(image->imageShareKey, FILE_READ_DATA | FILE_EXECUTE, FILE_SHARE_READ, nullptr);
    });
    image->imageShareKey.clear();
  }
  RemoveFromNamespace(*image);
  return leaks;
}

// Loading and unloading drivers is for administrators (SeLoadDriverPrivilege
// on Windows): the kernel itself, root, or the machine's own user.
bool MayLoadDrivers() {
  const Process& p = CurrentProcess();
  return p.system || p.identity.uid == 0 || p.identity.uid == MachineIdentity().uid;
}

}  // namespace

NTSTATUS NtLoadDriver(PUNICODE_STRING DriverServiceName) {
  if (!NT_SUCCESS(CheckUnicodeString(DriverServiceName)) || !DriverServiceName->Length) return STATUS_INVALID_PARAMETER;
  if (!KernelState().booted) return STATUS_DEVICE_NOT_READY;
  if (!MayLoadDrivers()) return STATUS_PRIVILEGE_NOT_HELD;
  std::u16string keyName = FromUnicodeString(DriverServiceName);
  KeyRef key;
  NTSTATUS st = RegistryOpen(keyName, KeyOpen::Existing, key, nullptr);
  if (!NT_SUCCESS(st)) return st;
  std::u16string service = LeafOf(keyName);
  auto l = L().lock();
  if (l->loaded.count(UpperName(service))) return STATUS_IMAGE_ALREADY_LOADED;

  std::u16string imagePath = u"System32\\drivers\\" + service + u".sys";
  RegValue v;
  if (RegistryGetValue(key, u"ImagePath", v) && (v.type == REG_SZ || v.type == REG_EXPAND_SZ) && v.data.size() >= 2)
    imagePath.assign(reinterpret_cast<const char16_t*>(v.data.data()), v.data.size() / 2);
  std::u16string ntName = NtImageName(imagePath);
  std::filesystem::path host = HostPathOf(ntName);
  if (host.empty()) {
    LogPrintf("\nKERNEL: %s: image %s is not on a local volume\n", Utf16ToUtf8(service).c_str(), Utf16ToUtf8(ntName).c_str());
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  st = CheckImageTrusted(service, host);
  if (!NT_SUCCESS(st)) return st;
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(host, bytes, st)) return st;
  ImageMark mark;
  st = ReadImageMark(bytes.data(), bytes.size(), mark);
  bytes.clear();
  if (!NT_SUCCESS(st) || !mark.hasMark || !mark.hasEntry) {
    LogPrintf("\nKERNEL: %s: %s is not a driver image\n", Utf16ToUtf8(service).c_str(), host.c_str());
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  uint16_t want = KernelState().architecture == Architecture::x86 ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_AMD64;
  if (mark.machine != want) {
    LogPrintf("\nKERNEL: %s: the image is built for %s, the machine is %s\n", Utf16ToUtf8(service).c_str(),
              ArchName(mark.machine), ArchName(want));
    return STATUS_INVALID_IMAGE_FORMAT;
  }

  auto image = std::make_shared<DriverImage>();
  image->serviceName = service;
  image->serviceKey = keyName;
  image->driverName = u"\\Driver\\" + service;
  image->image = host;
  image->registryPath.Buffer = image->serviceKey.data();
  image->registryPath.Length = static_cast<USHORT>(image->serviceKey.size() * sizeof(WCHAR));
  image->registryPath.MaximumLength = image->registryPath.Length;
  DRIVER_OBJECT& o = image->object;
  o.Type = 4;
  o.Size = sizeof(DRIVER_OBJECT);
  o.DriverSection = image.get();
  o.DriverExtension = &image->extension;
  o.DriverName.Buffer = image->driverName.data();
  o.DriverName.Length = o.DriverName.MaximumLength = static_cast<USHORT>(image->driverName.size() * sizeof(WCHAR));
  image->extension.DriverObject = &o;
  image->extension.ServiceKeyName.Buffer = image->serviceName.data();
  image->extension.ServiceKeyName.Length = image->extension.ServiceKeyName.MaximumLength =
      static_cast<USHORT>(image->serviceName.size() * sizeof(WCHAR));
  for (auto& f : o.MajorFunction) f = DefaultDispatch;
  st = InsertObject(image->driverName, image, true);
  if (st == STATUS_OBJECT_NAME_COLLISION) return STATUS_IMAGE_ALREADY_LOADED;
  if (!NT_SUCCESS(st)) return st;

  struct stat imageStat {};
  if (stat(host.c_str(), &imageStat) == 0) {
    std::string shareKey = "F:" + std::to_string(imageStat.st_dev) + ":" + std::to_string(imageStat.st_ino);
    if (Opens().with([&](OpenState& opens) {
          return opens.CheckAndAddShare(shareKey, FILE_READ_DATA | FILE_EXECUTE, FILE_SHARE_READ);
        }))
      image->imageShareKey = shareKey;
  }

  NTSTATUS entryStatus = STATUS_SUCCESS;
  RunOnSystemThread(image.get(), [&] {
    image->dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!image->dl) {
      const char* why = dlerror();
      LogPrintf("\nKERNEL: %s: cannot load %s: %s\n", Utf16ToUtf8(service).c_str(), host.c_str(), why ? why : "?");
      entryStatus = why && strstr(why, "undefined symbol") ? STATUS_PROCEDURE_NOT_FOUND : STATUS_INVALID_IMAGE_FORMAT;
      return;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image->dl, "DriverEntry"));
    if (!entry) {
      entryStatus = STATUS_INVALID_IMAGE_FORMAT;
      return;
    }
    o.DriverInit = entry;
    entryStatus = entry(&o, &image->registryPath);
  });
  if (!NT_SUCCESS(entryStatus)) {
    LogPrintf("\nKERNEL: %s: DriverEntry failed with %08X\n", Utf16ToUtf8(service).c_str(),
              static_cast<unsigned>(entryStatus));
    l->lastLeaks[UpperName(service)] = Dismantle(image);
    return entryStatus;
  }
  Names().with([&](Namespace& ns) {
    for (auto& d : image->devices.in(ns)) d->device.Flags &= ~DO_DEVICE_INITIALIZING;
  });
  l->loaded[UpperName(service)] = image;
  return STATUS_SUCCESS;
}

static NTSTATUS Unload(const std::u16string& service, bool force) {
  auto l = L().lock();
  auto it = l->loaded.find(UpperName(service));
  if (it == l->loaded.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto image = it->second;
  PDRIVER_UNLOAD unload = image->object.DriverUnload;
  if (!unload && !force) return STATUS_INVALID_DEVICE_REQUEST;
  if (!unload) {
    // Shutting down with a driver that cannot unload: nothing of it runs
    // again, but its code stays mapped for threads it may still have.
    image->unloading = true;
    LogPrintf("\nKERNEL: driver %s has no unload routine; left in place\n", Utf16ToUtf8(service).c_str());
    l->loaded.erase(it);
    return STATUS_SUCCESS;
  }
  image->unloading = true;
  {
    std::unique_lock lk(image->flightLock);
    image->flightDone.wait(lk, [&] { return image->inFlight.load() == 0; });
  }
  RunOnSystemThread(image.get(), [&] { unload(&image->object); });
  l->lastLeaks[UpperName(service)] = Dismantle(image);
  l->loaded.erase(it);
  return STATUS_SUCCESS;
}

NTSTATUS NtUnloadDriver(PUNICODE_STRING DriverServiceName) {
  if (!NT_SUCCESS(CheckUnicodeString(DriverServiceName)) || !DriverServiceName->Length) return STATUS_INVALID_PARAMETER;
  if (!MayLoadDrivers()) return STATUS_PRIVILEGE_NOT_HELD;
  return Unload(LeafOf(FromUnicodeString(DriverServiceName)), false);
}

void UnloadAllDrivers() {
  std::vector<std::u16string> names;
  {
    auto l = L().lock();
    for (auto& [k, img] : l->loaded) names.push_back(img->serviceName);
  }
  for (auto& n : names) (void)Unload(n, true);
  auto l = L().lock();
  l->lastLeaks.clear();
}

std::vector<DriverInfo> ListDrivers() {
  auto l = L().lock();
  std::vector<DriverInfo> out;
  for (auto& entry : l->loaded) {
    const std::shared_ptr<DriverImage>& img = entry.second;
    size_t devices = Names().with([&](Namespace& ns) { return img->devices.in(ns).size(); });
    out.push_back(DriverInfo{img->serviceName, img->image, devices, img->object.DriverUnload != nullptr});
  }
  return out;
}

size_t PoolLeaksAtLastUnload(std::u16string_view serviceName) {
  auto l = L().lock();
  auto it = l->lastLeaks.find(UpperName(serviceName));
  return it == l->lastLeaks.end() ? 0 : it->second;
}

size_t PoolBlocksHeld(std::u16string_view serviceName) {
  auto l = L().lock();
  auto it = l->loaded.find(UpperName(serviceName));
  return it == l->loaded.end() ? 0 : PoolBlocksOf(it->second.get());
}

}  // namespace tarn::kernel
