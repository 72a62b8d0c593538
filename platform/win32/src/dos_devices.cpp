// dos_devices.cpp: drive letters: the per-name definition stacks the
// machine keeps (DefineDosDeviceA, QueryDosDeviceA), the drive type behind a
// letter and the space of a volume.
#include <windows.h>

#include <ntsyscall.h>
#include <tarnclient.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "nt_name.h"
#include "process_state.h"
#include "status_map.h"
#include "text.h"

using namespace tarn::win32;

namespace {

// Answers drive letter questions by turning the caller's narrow strings into UTF-16 names or NT
// paths, asking the kernel, and putting the answer back into Win32 form. Definitions go straight
// to the machine through the Tarn client calls, with no copy kept here. The drive type and free
// space calls share one pattern: open the volume or directory through OpenForQuery, query volume
// information on the handle, close it, then judge the status. Failures become a last error along
// with the function's own failure value.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A DOS device name (a drive letter and a colon, a device such as "COM1"):
// Windows refuses names of MAX_PATH characters or more.
constexpr size_t kMaxDeviceName = MAX_PATH;

// Plain ASCII ranges, so the answer does not hang on the locale and the bytes of a multi-byte
// UTF-8 character are not taken for letters.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The letter of a root "X:", "X:\" or "X:/"; 0 for anything else.
char RootLetter(std::string_view root) {
  // The length test comes first, so indexes 0 and 1 exist when they are read. "C:" and "C:\" pass,
  // while "C:\dir" has six characters and gives 0.
  if (root.size() < 2 || root.size() > 3 || !IsLetter(root[0]) || root[1] != ':') return 0;
  if (root.size() == 3 && root[2] != '\\' && root[2] != '/') return 0;
  return FoldUpper(root[0]);
}

// Opens with the least access a query needs, so a volume others are using can still be asked.
// SYNCHRONIZE has to go with FILE_SYNCHRONOUS_IO_NONALERT, or NT refuses the open. On success the
// caller owns the handle and must close it.
NTSTATUS OpenForQuery(const std::string& nt_name, ULONG options, HANDLE* h) {
  NtName name(nt_name);
  IO_STATUS_BLOCK iosb{};
  return NtOpenFile(h, FILE_READ_ATTRIBUTES | SYNCHRONIZE, name.attributes(), &iosb, kShareAll,
                    options | FILE_SYNCHRONOUS_IO_NONALERT);
}

}  // namespace

extern "C" BOOL WINAPI DefineDosDeviceA(DWORD dwFlags, LPCSTR lpDeviceName, LPCSTR lpTargetPath) {
  if (lpDeviceName == nullptr || *lpDeviceName == '\0') return Fail(ERROR_INVALID_PARAMETER);
  if (std::strlen(lpDeviceName) >= kMaxDeviceName) return Fail(ERROR_FILENAME_EXCED_RANGE);
  // Any bit outside these five flags refuses the call before the machine is asked.
  if (dwFlags & ~static_cast<DWORD>(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE |
                                    DDD_NO_BROADCAST_SYSTEM | DDD_LUID_BROADCAST_DRIVE))
    return Fail(ERROR_INVALID_PARAMETER);
  // The longest target let through is 32766 bytes, counted in the caller's encoding before the
  // conversion.
  if (lpTargetPath && std::strlen(lpTargetPath) >= 32767) return Fail(ERROR_FILENAME_EXCED_RANGE);
  // Without DDD_REMOVE_DEFINITION a missing target is the empty definition.
  if (!(dwFlags & DDD_REMOVE_DEFINITION) && lpTargetPath == nullptr) lpTargetPath = "";
  const std::u16string name = Utf8ToUtf16(lpDeviceName);
  std::u16string target;
  if (lpTargetPath) target = Utf8ToUtf16(lpTargetPath);
  // A null target still reaches the machine as null, which by now can happen only with
  // DDD_REMOVE_DEFINITION. An empty target is passed as a real empty string, so the two stay
  // distinct.
  const NTSTATUS s = TarnDefineDosDevice(dwFlags, name.c_str(), lpTargetPath ? target.c_str() : nullptr);
  return NT_SUCCESS(s) ? TRUE : FailStatus(s);
}

extern "C" DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax) {
  if (lpDeviceName && std::strlen(lpDeviceName) >= kMaxDeviceName) return FailWith(ERROR_FILENAME_EXCED_RANGE, 0u);
  // A null buffer with size 0 gets past this test. It ends in ERROR_INSUFFICIENT_BUFFER further
  // down, because the finished list has at least two characters.
  if (lpTargetPath == nullptr && ucchMax != 0) return FailWith(ERROR_INVALID_PARAMETER, 0u);
  std::u16string name;
  if (lpDeviceName && *lpDeviceName) name = Utf8ToUtf16(lpDeviceName);
  // A null or empty device name both become a null name for the machine.
  const WCHAR* wname = (lpDeviceName && *lpDeviceName) ? name.c_str() : nullptr;

  // Ask with room to spare, growing when the machine says the list is longer.
  std::vector<WCHAR> wide(1024);
  ULONG returned = 0;
  NTSTATUS s;
  for (;;) {
    s = TarnQueryDosDevice(wname, wide.data(), static_cast<ULONG>(wide.size()), &returned);
    // Stops on success, on any other error, or once a buffer of 1048576 characters has been tried.
    // In that last case the status is still STATUS_BUFFER_TOO_SMALL, an error, so the call fails
    // below instead of looping on.
    if (s != STATUS_BUFFER_TOO_SMALL || wide.size() >= (1u << 20)) break;
    // Doubling guarantees progress even if the reported length is no larger than the buffer. From
    // 1024, a report of 5000 gives max(2048, 5002) = 5002.
    wide.resize(std::max<size_t>(wide.size() * 2, returned + 2));
  }
  if (!NT_SUCCESS(s)) return FailWith(Win32ErrorFromStatus(s), 0u);
  // Keeps the walk below inside the buffer whatever length was reported.
  if (returned > wide.size()) returned = static_cast<ULONG>(wide.size());

  // The same list in the ANSI code page, string by string, every NUL kept
  // where it was (an empty definition in force shows as an empty string).
  std::string list;
  size_t i = 0;
  // Each turn converts one string and steps over its NUL. For "A", NUL, NUL with returned = 3, the
  // first turn adds "A" and a NUL, the second an empty string and its NUL, and i ends at 3. The
  // padding after the loop then has nothing to add, while an empty list is padded to two NULs.
  while (i < returned) {
    size_t j = i;
    while (j < returned && wide[j] != 0) ++j;
    list += Utf16ToUtf8(std::u16string_view(wide.data() + i, j - i));
    if (j < returned) list.push_back('\0');
    i = j + 1;
  }
  while (list.size() < 2 || list[list.size() - 1] != '\0' || list[list.size() - 2] != '\0') list.push_back('\0');
  // Compared after conversion, since the byte count can differ from the UTF-16 count: one "é" is
  // one unit there and two bytes here. Nothing is written when the list does not fit.
  if (list.size() > ucchMax) return FailWith(ERROR_INSUFFICIENT_BUFFER, 0u);
  std::memcpy(lpTargetPath, list.data(), list.size());
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(list.size());
}

extern "C" UINT WINAPI GetDriveTypeA(LPCSTR lpRootPathName) {
  std::string root;
  if (lpRootPathName == nullptr) {
    const auto dirs = GetCurrentDirectories();
    // Without a root the current directory decides; one with no drive letter counts as the host's
    // root.
    if (const char d = DriveOf(dirs.current)) root = std::string(1, d) + ":\\";
    else root = "/";
  } else {
    root = lpRootPathName;
  }
  if (root == "/") return DRIVE_FIXED;  // the host's root
  const char letter = RootLetter(root);
  if (!letter) return DRIVE_NO_ROOT_DIR;

  HANDLE h = nullptr;
  // No trailing backslash, so the open names the volume itself and not its root directory.
  const NTSTATUS s = OpenForQuery(std::string("\\??\\") + letter + ":", 0, &h);
  if (!NT_SUCCESS(s)) {
    switch (s) {
      case STATUS_OBJECT_NAME_NOT_FOUND:  // no definition, or an empty one
      case STATUS_OBJECT_PATH_NOT_FOUND:
      case STATUS_OBJECT_NAME_INVALID:
      case STATUS_NO_SUCH_DEVICE:
      case STATUS_DEVICE_DOES_NOT_EXIST:
        return DRIVE_NO_ROOT_DIR;
      default:
        return DRIVE_UNKNOWN;
    }
  }
  FILE_FS_DEVICE_INFORMATION info{};
  IO_STATUS_BLOCK iosb{};
  const NTSTATUS q = NtQueryVolumeInformationFile(h, &iosb, &info, sizeof info, FileFsDeviceInformation);
  // Closed before the status is looked at, so that no return below leaks the handle.
  NtClose(h);
  if (!NT_SUCCESS(q)) return DRIVE_UNKNOWN;
  // Tested ahead of the device type, so a remote disk is reported as DRIVE_REMOTE and not as
  // fixed.
  if (info.Characteristics & FILE_REMOTE_DEVICE) return DRIVE_REMOTE;
  switch (info.DeviceType) {
    case FILE_DEVICE_CD_ROM:
    case FILE_DEVICE_CD_ROM_FILE_SYSTEM:
      return DRIVE_CDROM;
    case FILE_DEVICE_NETWORK:
    case FILE_DEVICE_NETWORK_FILE_SYSTEM:
      return DRIVE_REMOTE;
    case FILE_DEVICE_DISK:
    case FILE_DEVICE_DISK_FILE_SYSTEM:
    case FILE_DEVICE_FILE_SYSTEM:
    case FILE_DEVICE_MASS_STORAGE:
      // These types cover both fixed and removable drives; the media bit tells them apart.
      return (info.Characteristics & FILE_REMOVABLE_MEDIA) ? DRIVE_REMOVABLE : DRIVE_FIXED;
    case FILE_DEVICE_VIRTUAL_DISK:
      return DRIVE_RAMDISK;
    default:
      return DRIVE_UNKNOWN;
  }
}

extern "C" BOOL WINAPI GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                           PULARGE_INTEGER lpTotalNumberOfBytes,
                                           PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  std::string dir = lpDirectoryName ? lpDirectoryName : "";
  if (dir.empty()) dir = ".";
  const ResolvedPath path = ResolveFileName(dir);
  if (path.error != ERROR_SUCCESS) return Fail(path.error);
  std::string nt = path.nt;
  // The separator makes the path name the directory: without it, a drive root would name the
  // volume device. Host paths take a slash, the others a backslash.
  if (!nt.empty() && nt.back() != '\\' && nt.back() != '/') nt += path.kind == PathKind::kHost ? "/" : "\\";
  HANDLE h = nullptr;
  NTSTATUS s = OpenForQuery(nt, FILE_DIRECTORY_FILE, &h);
  // A full path of at most three characters is a drive root such as "C:\". A failed open of a
  // deeper directory is reported as it is.
  if (!NT_SUCCESS(s) && path.kind == PathKind::kDrive && path.full.size() <= 3) {
    s = OpenForQuery(nt.substr(0, nt.size() - 1), 0, &h);  // a volume without a file system: ask the volume
  }
  if (!NT_SUCCESS(s)) return FailStatus(s);
  FILE_FS_FULL_SIZE_INFORMATION full{};
  IO_STATUS_BLOCK iosb{};
  uint64_t unit = 0, total = 0, caller = 0, free = 0;
  // The full-size query comes first because it tells the caller's share, which quotas may limit,
  // from the space really free.
  s = NtQueryVolumeInformationFile(h, &iosb, &full, sizeof full, FileFsFullSizeInformation);
  if (NT_SUCCESS(s)) {
    // Widened to 64 bits before multiplying. With 8 sectors of 512 bytes a unit is 4096 bytes, and
    // 1000 units come to 4096000.
    unit = uint64_t(full.SectorsPerAllocationUnit) * full.BytesPerSector;
    total = uint64_t(full.TotalAllocationUnits.QuadPart) * unit;
    caller = uint64_t(full.CallerAvailableAllocationUnits.QuadPart) * unit;
    free = uint64_t(full.ActualAvailableAllocationUnits.QuadPart) * unit;
  } else {
    FILE_FS_SIZE_INFORMATION size{};
    s = NtQueryVolumeInformationFile(h, &iosb, &size, sizeof size, FileFsSizeInformation);
    if (NT_SUCCESS(s)) {
      unit = uint64_t(size.SectorsPerAllocationUnit) * size.BytesPerSector;
      total = uint64_t(size.TotalAllocationUnits.QuadPart) * unit;
      // This older query has a single free count, so both free figures get the same value.
      caller = free = uint64_t(size.AvailableAllocationUnits.QuadPart) * unit;
    }
  }
  NtClose(h);
  if (!NT_SUCCESS(s)) return FailStatus(s);
  // Results are stored after both the query and its fallback are settled, so a failed call leaves
  // the caller's variables untouched. Each pointer may be null.
  if (lpFreeBytesAvailableToCaller) lpFreeBytesAvailableToCaller->QuadPart = caller;
  if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = total;
  if (lpTotalNumberOfFreeBytes) lpTotalNumberOfFreeBytes->QuadPart = free;
  return TRUE;
}

