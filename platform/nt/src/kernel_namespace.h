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

#include <map>
#include <memory>
#include <sys/types.h>
#include <string>
#include <string_view>

#include "kernel_guarded.h"
#include "kernel_objects.h"
#include "ntddk.h"

namespace tarn::kernel {

struct LookupResult {
  ObjectRef object;          // the object found (a device when remaining is set)
  std::u16string remaining;  // the part of the name below a device, "" or "\..."
};
// What a lookup does with a symbolic link that is the last part of the name:
// follows it to its target, or stops at the link itself.
enum class LastLink { Follow, Open };

// The namespace lock's state: the tree from the root, the DOS devices, each
// ordinary user's own DOS devices, and through LockedBy<Namespace, ...>
// every object's Naming, every directory's children, every link's targets
// and every driver's device list. Held only as the value of Names().
class Namespace {
 public:
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // Resolves an absolute name, following symbolic links on the way (the last
  // one as `lastLink` says). Stops at a device and hands back the rest of
  // the name.
  [[nodiscard]] NTSTATUS Lookup(std::u16string_view name, LastLink lastLink, LookupResult& out);
  // Inserts a new named object; STATUS_OBJECT_NAME_COLLISION when taken (the
  // existing object is returned in existing).
  [[nodiscard]] NTSTATUS Insert(std::u16string_view fullName, const ObjectRef& obj, bool permanent,
                                ObjectRef* existing = nullptr);
  // Takes the object out of its directory. Hands back the directory's
  // reference, for the caller to drop once the lock is gone.
  [[nodiscard]] ObjectRef Remove(Object& obj);
  std::u16string FullName(const Object& obj);
  // The global DOS devices ("\??"), and one ordinary user's own, which that
  // user's lookups of "\??" see first (made on first use when create).
  Directory* DosDevices() { return dosDevices_; }
  Directory* LocalDosDevices(uid_t uid, bool create);
  // A new tree with the base directories and links (at boot).
  void Build();
  // Every name gone (at shutdown); the objects stay alive but nameless.
  void Clear();
  // Every name in the tree, one line each (path, kind, target or driver).
  std::string Dump();

 private:
  friend class Guarded<Namespace>;
  Namespace();

  std::shared_ptr<Directory> root_;
  Directory* dosDevices_ = nullptr;
  // Each ordinary user's own DOS devices, looked at before the global ones
  // for that user only (a logon session's DosDevices on Windows). They sit
  // outside the tree: no one else can reach them by any name.
  std::map<uid_t, std::shared_ptr<Directory>> localDosDevices_;
};
// The namespace lock with the state it owns.
Guarded<Namespace>& Names();

// Each of these takes the namespace lock for the call.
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
void RemoveFromNamespace(Object& obj);
std::u16string FullNameOf(const Object& obj);
void BuildBaseNamespace();
void ClearNamespace();

// Pushes a definition onto a DOS device's stack (the newest is in force):
// the global one, or the calling thread's own for an ordinary user.
[[nodiscard]] NTSTATUS PushDosDefinition(std::u16string_view dosName, std::u16string_view target);

}  // namespace tarn::kernel
