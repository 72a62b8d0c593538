// The object namespace (object_namespace.cpp) and the DOS device
// definitions in it (dos_devices.cpp).
//
//   \                       root directory
//   ├── Device              device objects (HarddiskVolumeN, driver devices)
//   ├── Driver              one object per loaded driver image
//   ├── ??                  DOS device links: "C:", "X:" (each a stack of
//   │                       definitions, newest in force)
//   ├── DosDevices  ──►  \??
//   ├── GLOBAL??    ──►  \??
//   ├── SystemRoot  ──►  \Device\HarddiskVolume1\Windows
//   └── BaseNamedObjects    named mutants of client processes
#pragma once

#include <memory>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <string_view>

#include "kernel_objects.h"
#include "ntddk.h"

namespace tarn::kernel {

std::recursive_mutex& NamespaceLock();
[[nodiscard]] std::shared_ptr<Directory> RootDirectory();

struct LookupResult {
  ObjectRef object;          // the object found (a device when remaining is set)
  std::u16string remaining;  // the part of the name below a device, "" or "\..."
};
// What a lookup does with a symbolic link that is the last part of the name:
// follows it to its target, or stops at the link itself.
enum class LastLink { Follow, Open };
// Resolves an absolute name, following symbolic links on the way (the last
// one as `lastLink` says). Stops at a device and hands back the rest of the name.
[[nodiscard]] NTSTATUS LookupObject(std::u16string_view name, LastLink lastLink, LookupResult& out);
// Resolves a name relative to an optional directory handle's object.
[[nodiscard]] NTSTATUS ResolveAttributes(POBJECT_ATTRIBUTES oa, bool kernelCaller, std::u16string& fullName);
// Opens a handle to a named object that must be of the given kind (with
// LastLink::Open, a symbolic link itself rather than its target).
[[nodiscard]] NTSTATUS OpenByName(bool kernelCaller, ObjectKind kind, LastLink lastLink, PHANDLE Handle,
                                  ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
// Inserts a new named object; STATUS_OBJECT_NAME_COLLISION when taken (the
// existing object is returned in existing).
[[nodiscard]] NTSTATUS InsertObject(std::u16string_view fullName, const ObjectRef& obj, bool permanent,
                                    ObjectRef* existing = nullptr);
void RemoveFromNamespace(Object& obj);  // takes the namespace lock
std::u16string FullNameOf(const Object& obj);
void BuildBaseNamespace();
void ClearNamespace();

// Pushes a definition onto a DOS device's stack (the newest is in force):
// the global one, or the calling thread's own for an ordinary user.
[[nodiscard]] NTSTATUS PushDosDefinition(std::u16string_view dosName, std::u16string_view target);
// The global DOS devices ("\??"), and one ordinary user's own, which that
// user's lookups of "\??" see first (made on first use when create).
Directory* DosDevicesDirectory();
Directory* LocalDosDevicesDirectory(uid_t uid, bool create);

}  // namespace tarn::kernel
