// The object namespace: directories, symbolic links and name lookup, and
// the Zw/Io routines over them. Names are compared without case. A lookup
// follows symbolic links by rewriting the name and starting again at the
// root; it stops at a device and hands the rest of the name to whoever
// opens the device (a volume's files, a driver's create routine).
#include <cstring>
#include <utility>

#include "kernel_devices.h"
#include "kernel_handles.h"
#include "kernel_names.h"
#include "kernel_namespace.h"
#include "kernel_objects.h"
#include "kernel_security.h"
#include "ntddk.h"
#include "ntsyscall.h"
#include "tarn/kernel.h"

namespace tarn::kernel {
namespace {

// Links followed in one lookup: a longer chain is taken for a loop of links
// (\A -> \B -> \A) and fails instead of spinning.
constexpr int kMaxReparse = 32;

// Next component of name starting at pos: skips separators (a doubled
// backslash counts as one), returns [begin, end) of the component.
bool NextComponent(std::u16string_view name, size_t& pos, size_t& begin, size_t& end) {
  while (pos < name.size() && name[pos] == u'\\') ++pos;
  // Nothing but separators was left, so begin and end keep their old values and the caller must
  // not use them. A true result means a component of at least one character, which is why Lookup
  // may read comp[0] unchecked.
  if (pos >= name.size()) return false;
  begin = pos;
  while (pos < name.size() && name[pos] != u'\\') ++pos;
  end = pos;
  return true;
}

// Takes pos by value, so the caller's cursor stays where it was. Trailing separators do not count:
// after A in "\A\\" the answer is false.
bool MoreComponents(std::u16string_view name, size_t pos) {
  while (pos < name.size() && name[pos] == u'\\') ++pos;
  return pos < name.size();
}

const char* KindWord(ObjectKind k) {
  switch (k) {
    case ObjectKind::Directory: return "Directory";
    case ObjectKind::SymbolicLink: return "SymbolicLink";
    case ObjectKind::Device: return "Device";
    case ObjectKind::Driver: return "Driver";
    case ObjectKind::File: return "File";
    case ObjectKind::Key: return "Key";
    case ObjectKind::Mutant: return "Mutant";
    case ObjectKind::Thread: return "Thread";
    case ObjectKind::Token: return "Token";
    case ObjectKind::Process: return "Process";
  }
  return "Object";
}

}  // namespace

extern std::shared_ptr<DeviceNode> HostRootDevice();  // volumes.cpp

Guarded<Namespace>& Names() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* n = new Guarded<Namespace>();
  return *n;
}

// The root exists before Build runs, so an early lookup of "\" finds an empty directory instead of
// a null pointer.
Namespace::Namespace() : root_(std::make_shared<Directory>()) {}

NTSTATUS Namespace::Lookup(std::u16string_view name, LastLink lastLink, LookupResult& out) {
  if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  std::u16string path(name);
  // Set by "\GLOBAL??": the next name of "\??" is the global one, whoever asks.
  bool globalName = false;
  // The bound is inclusive: 33 passes allow 32 rewrites and one last pass to finish the name. A
  // 33rd rewrite leaves the loop and fails below.
  for (int reparse = 0; reparse <= kMaxReparse; ++reparse) {
    ObjectRef cur = root_;
    size_t pos = 0, b = 0, e = 0;
    bool restarted = false;
    while (NextComponent(path, pos, b, e)) {
      std::u16string_view comp(path.data() + b, e - b);
      bool last = !MoreComponents(path, pos);
      // A component is still to be resolved, but the object reached is not a directory and has
      // nothing below it, as with a name that goes on after a mutant.
      if (cur->kind != ObjectKind::Directory) return STATUS_OBJECT_PATH_NOT_FOUND;
      auto* dir = static_cast<Directory*>(cur.get());
      if (dir == dosDevices_ && comp[0] == u'/') {
        // "\??\/host/path": a host path, served by the host root volume.
        auto host = HostRootDevice();
        if (!host) return STATUS_OBJECT_PATH_NOT_FOUND;
        std::u16string rest(path.substr(b));
        for (auto& c : rest)
          if (c == u'/') c = u'\\';
        out.object = host;
        out.remaining = rest;
        return STATUS_SUCCESS;
      }
      // Children are keyed by the upper-case name, which makes the comparison caseless; the
      // spelling given at creation is kept in Naming.
      const std::u16string key = UpperName(comp);
      ObjectRef child;
      if (dir == dosDevices_ && !std::exchange(globalName, false)) {
        if (auto user = LocalDosDevicesUser()) {
          auto own = localDosDevices_.find(*user);
          if (own != localDosDevices_.end()) {
            auto& mine = own->second->children.in(*this);
            auto it = mine.find(key);
            if (it != mine.end()) child = it->second;
          }
        }
      }
      if (!child) {
        auto& children = dir->children.in(*this);
        auto it = children.find(key);
        // Only a name with nothing after it is a missing name; "\??\W:\" with no
        // W: is a missing path, even though only a separator follows.
        if (it == children.end()) return e == path.size() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        child = it->second;
      }
      // A link in the middle of a name is followed whatever the caller asked; lastLink decides
      // only about the final component. With LastLink::Open the final link itself becomes the
      // result.
      if (child->kind == ObjectKind::SymbolicLink && (!last || lastLink == LastLink::Follow)) {
        auto& targets = static_cast<SymbolicLink*>(child.get())->targets.in(*this);
        if (targets.empty() || targets[0].empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        // Assigned at each link, not just set, so following any other link clears a leftover flag.
        // dir and key still describe the link here, before path is replaced.
        globalName = dir == root_.get() && key == u"GLOBAL??";
        std::u16string next = targets[0];
        next.append(path.substr(e));
        path = std::move(next);
        // Targets must be absolute, because the next pass starts at the root and has no directory
        // to resolve a relative one against.
        if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_PATH_NOT_FOUND;
        restarted = true;
        break;
      }
      if (child->kind == ObjectKind::Device) {
        out.object = child;
        // The rest begins with its separator, and even a lone trailing one is kept: "\Device\X\"
        // leaves "\" while "\Device\X" leaves nothing. Callers that want the device itself test
        // for an empty remainder.
        out.remaining = MoreComponents(path, e) || (e < path.size()) ? std::u16string(path.substr(e)) : u"";
        return STATUS_SUCCESS;
      }
      cur = child;
    }
    // All components were consumed, so cur is the named object: the root for "\", otherwise the
    // last child found, possibly a link that was not to be followed.
    if (!restarted) {
      out.object = cur;
      out.remaining.clear();
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_PATH_NOT_FOUND;
}

// Climbs the parent pointers and puts each name in front. The root has no parent and needs its own
// case; any other object without a parent yields an empty string.
std::u16string Namespace::FullName(const Object& obj) {
  if (&obj == root_.get()) return u"\\";
  std::u16string path;
  for (const Object* o = &obj; o && o->naming.in(*this).parent; o = o->naming.in(*this).parent)
    path = u"\\" + o->naming.in(*this).name + path;
  return path;
}

// Turns the attributes into one absolute name and writes fullName only on success. Callers run it
// before entering Names().with, because the RootDirectory branch takes that lock itself through
// FullNameOf.
NTSTATUS ResolveAttributes(POBJECT_ATTRIBUTES oa, bool kernelCaller, std::u16string& fullName) {
  if (!oa || !oa->ObjectName) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = CheckUnicodeString(oa->ObjectName);
  if (!NT_SUCCESS(st)) return st;
  std::u16string name = FromUnicodeString(oa->ObjectName);
  // The string is counted, not terminated, so a null character can sit inside it and has to be
  // looked for.
  if (name.find(u'\0') != std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;
  if (oa->RootDirectory) {
    HandleEntry e;
    st = ReferenceHandle(oa->RootDirectory, kernelCaller, e);
    if (!NT_SUCCESS(st)) return st;
    if (e.object->kind != ObjectKind::Directory) return STATUS_OBJECT_TYPE_MISMATCH;
    if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    std::u16string base = FullNameOf(*e.object);
    // The root's name already ends in a separator; other directories need one: "\BaseNamedObjects"
    // and "M" give "\BaseNamedObjects\M".
    if (base != u"\\") base += u"\\";
    fullName = base + name;
    return STATUS_SUCCESS;
  }
  if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  fullName = std::move(name);
  return STATUS_SUCCESS;
}

// Checks everything before changing anything, so a failure leaves obj and the tree as they were.
// For "\Device\Foo\" end drops from 12 to 11, slash is 7, the leaf is "Foo" and the parent
// "\Device".
NTSTATUS Namespace::Insert(std::u16string_view fullName, const ObjectRef& obj, bool permanent, ObjectRef* existing) {
  if (fullName.empty() || fullName[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  size_t end = fullName.size();
  while (end > 1 && fullName[end - 1] == u'\\') --end;
  size_t slash = fullName.rfind(u'\\', end - 1);
  std::u16string_view leaf = fullName.substr(slash + 1, end - slash - 1);
  // A name made of backslashes alone, such as "\", ends up here: the root cannot be inserted.
  if (leaf.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::u16string parentName = slash == 0 ? std::u16string(1, u'\\') : std::u16string(fullName.substr(0, slash));
  LookupResult parent;
  NTSTATUS st = Lookup(parentName, LastLink::Follow, parent);
  // Lookup reports a missing last component as a missing name, but here that component is the new
  // object's parent, so for the caller it is the path that is missing.
  if (st == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (!NT_SUCCESS(st)) return st;
  // A parent path that runs into a device is refused, since names below a device belong to whoever
  // opens it.
  if (parent.object->kind != ObjectKind::Directory || !parent.remaining.empty()) return STATUS_OBJECT_TYPE_MISMATCH;
  auto* dir = static_cast<Directory*>(parent.object.get());
  if (dir == dosDevices_ && leaf[0] == u'/') return STATUS_OBJECT_NAME_INVALID;
  std::u16string key = UpperName(leaf);
  auto& children = dir->children.in(*this);
  auto it = children.find(key);
  if (it != children.end()) {
    if (existing) *existing = it->second;
    return STATUS_OBJECT_NAME_COLLISION;
  }
  // parent is a plain pointer that does not keep the directory alive. Remove and Clear therefore
  // reset it in the children before they empty a directory.
  obj->naming.in(*this) = Naming{std::u16string(leaf), dir, permanent};
  children.emplace(std::move(key), obj);
  return STATUS_SUCCESS;
}

// Hands back the reference the directory held, or null if there was none. The caller should let it
// go after leaving the lock, as RemoveFromNamespace does, so that an object losing its last
// reference is not destroyed while the lock is held.
ObjectRef Namespace::Remove(Object& obj) {
  Naming& naming = obj.naming.in(*this);
  if (!naming.parent) return nullptr;
  ObjectRef kept;
  auto& kids = naming.parent->children.in(*this);
  auto it = kids.find(UpperName(naming.name));
  // Erases the entry only if it is this very object, so another object under the same key keeps
  // its name.
  if (it != kids.end() && it->second.get() == &obj) {
    kept = std::move(it->second);
    kids.erase(it);
  }
  naming.parent = nullptr;
  if (obj.kind == ObjectKind::Directory) {
    // Objects below a vanished directory stay alive but nameless.
    auto& below = static_cast<Directory&>(obj).children.in(*this);
    for (auto& [k, child] : below) child->naming.in(*this).parent = nullptr;
    below.clear();
  }
  return kept;
}

void Namespace::Build() {
  root_ = std::make_shared<Directory>();
  auto mkdir = [&](std::u16string_view name) {
    auto d = std::make_shared<Directory>();
    (void)Insert(name, d, true);
    return d.get();
  };
  auto mklink = [&](std::u16string_view name, std::u16string target) {
    (void)Insert(name, std::make_shared<SymbolicLink>(std::move(target)), true);
  };
  mkdir(u"\\Device");
  mkdir(u"\\Driver");
  mkdir(u"\\BaseNamedObjects");
  dosDevices_ = mkdir(u"\\??");
  mklink(u"\\DosDevices", u"\\??");
  // Has the same target as "\DosDevices"; the difference lies in Lookup, which recognises this
  // link by its key and skips the user's own names once.
  mklink(u"\\GLOBAL??", u"\\??");
  mklink(u"\\??\\GLOBALROOT", u"\\");
}

// Leaves an empty root, so Build must run again before the base directories can be found. The
// per-user directories are not reachable from the root and are emptied separately.
void Namespace::Clear() {
  std::shared_ptr<Directory> old = std::exchange(root_, std::make_shared<Directory>());
  dosDevices_ = nullptr;
  for (auto& [uid, local] : localDosDevices_) {
    auto& children = local->children.in(*this);
    for (auto& [k, child] : children) child->naming.in(*this).parent = nullptr;
    children.clear();
  }
  localDosDevices_.clear();
  // First pass: resets the parent pointers of the whole old tree while every directory in it is
  // still alive. Nothing is erased yet, so plain pointers on the stack are enough.
  std::vector<Directory*> stack{old.get()};
  while (!stack.empty()) {
    Directory* d = stack.back();
    stack.pop_back();
    for (auto& [k, child] : d->children.in(*this)) {
      child->naming.in(*this).parent = nullptr;
      if (child->kind == ObjectKind::Directory) stack.push_back(static_cast<Directory*>(child.get()));
    }
  }
  // Second pass: drops the entries. Subdirectories are pushed as shared pointers before
  // children.clear(), which may release the last other reference to them.
  std::vector<std::shared_ptr<Directory>> dirs{old};
  while (!dirs.empty()) {
    auto d = dirs.back();
    dirs.pop_back();
    auto& children = d->children.in(*this);
    for (auto& [k, child] : children)
      if (child->kind == ObjectKind::Directory) dirs.push_back(std::static_pointer_cast<Directory>(child));
    children.clear();
  }
}

// The map owns the directory, so the returned pointer is borrowed and holds until Clear. Without
// create, a user who has no directory yet gets null.
Directory* Namespace::LocalDosDevices(uid_t uid, bool create) {
  auto it = localDosDevices_.find(uid);
  if (it != localDosDevices_.end()) return it->second.get();
  if (!create) return nullptr;
  auto dir = std::make_shared<Directory>();
  Directory* raw = dir.get();
  localDosDevices_.emplace(uid, std::move(dir));
  return raw;
}

// Writes one line per object: path, tab, kind, and for links and devices another tab with the
// target or driver name. Links are printed but not followed, so GLOBALROOT, which points back at
// the root, causes no endless walk. Per-user directories hang outside the root and do not appear.
std::string Namespace::Dump() {
  std::string out;
  std::function<void(const Directory&, const std::u16string&)> walk = [&](const Directory& d, const std::u16string& base) {
    for (auto& [key, child] : d.children.in(*this)) {
      std::u16string path = base + u"\\" + child->naming.in(*this).name;
      out += Utf16ToUtf8(path);
      out += '\t';
      out += KindWord(child->kind);
      if (child->kind == ObjectKind::SymbolicLink) {
        auto& targets = static_cast<SymbolicLink&>(*child).targets.in(*this);
        out += '\t';
        out += targets.empty() ? std::string() : Utf16ToUtf8(targets[0]);
      } else if (child->kind == ObjectKind::Device) {
        auto& dev = static_cast<DeviceNode&>(*child);
        out += '\t';
        out += dev.driver ? Utf16ToUtf8(dev.driver->driverName) : std::string("?");
      }
      out += '\n';
      if (child->kind == ObjectKind::Directory) walk(static_cast<Directory&>(*child), path);
    }
  };
  walk(*root_, u"");
  return out;
}

// ---- the same, each under the namespace lock --------------------------------

NTSTATUS LookupObject(std::u16string_view name, LastLink lastLink, LookupResult& out) {
  return Names().with([&](Namespace& ns) { return ns.Lookup(name, lastLink, out); });
}

NTSTATUS InsertObject(std::u16string_view fullName, const ObjectRef& obj, bool permanent, ObjectRef* existing) {
  return Names().with([&](Namespace& ns) { return ns.Insert(fullName, obj, permanent, existing); });
}

void RemoveFromNamespace(Object& obj) {
  ObjectRef kept = Names().with([&](Namespace& ns) { return ns.Remove(obj); });
}

std::u16string FullNameOf(const Object& obj) {
  return Names().with([&](Namespace& ns) { return ns.FullName(obj); });
}

void BuildBaseNamespace() {
  Names().with([](Namespace& ns) { ns.Build(); });
}

void ClearNamespace() {
  Names().with([](Namespace& ns) { ns.Clear(); });
}

std::string DumpNamespace() {
  return Names().with([](Namespace& ns) { return ns.Dump(); });
}

// Lookup and InsertHandle share one hold of the lock. DropHandleRef tests the handle count under
// the same lock before it removes a name, so an object opened here in the meantime keeps its name.
NTSTATUS OpenByName(bool kernelCaller, ObjectKind kind, LastLink lastLink, PHANDLE Handle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes) {
  if (!Handle) return STATUS_ACCESS_VIOLATION;
  std::u16string name;
  NTSTATUS st = ResolveAttributes(ObjectAttributes, kernelCaller, name);
  if (!NT_SUCCESS(st)) return st;
  return Names().with([&](Namespace& ns) {
    LookupResult r;
    NTSTATUS found = ns.Lookup(name, lastLink, r);
    if (!NT_SUCCESS(found)) return found;
    // A nonempty remainder means the name went on past a device, so the device found is not the
    // object that was named.
    if (r.object->kind != kind || !r.remaining.empty()) return STATUS_OBJECT_TYPE_MISMATCH;
    return InsertHandle(r.object, DesiredAccess, kernelCaller, Handle);
  });
}

}  // namespace tarn::kernel

using namespace tarn::kernel;

namespace {

NTSTATUS CreateDirectory(bool kernelCaller, PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                         POBJECT_ATTRIBUTES ObjectAttributes) {
  if (!DirectoryHandle) return STATUS_ACCESS_VIOLATION;
  std::u16string name;
  NTSTATUS st = ResolveAttributes(ObjectAttributes, kernelCaller, name);
  if (!NT_SUCCESS(st)) return st;
  auto dir = std::make_shared<Directory>();
  ObjectRef unnamed;  // dropped after the lock
  return Names().with([&](Namespace& ns) {
    ObjectRef existing;
    // ObjectAttributes cannot be null here, since ResolveAttributes has already refused that.
    NTSTATUS inserted = ns.Insert(name, dir, (ObjectAttributes->Attributes & OBJ_PERMANENT) != 0, &existing);
    if (inserted == STATUS_OBJECT_NAME_COLLISION && (ObjectAttributes->Attributes & OBJ_OPENIF)) {
      if (existing->kind != ObjectKind::Directory) return STATUS_OBJECT_TYPE_MISMATCH;
      NTSTATUS opened = InsertHandle(existing, DesiredAccess, kernelCaller, DirectoryHandle);
      // STATUS_OBJECT_NAME_EXISTS counts as success for NT_SUCCESS; it tells the caller that the
      // directory was opened, not created.
      return NT_SUCCESS(opened) ? STATUS_OBJECT_NAME_EXISTS : opened;
    }
    if (!NT_SUCCESS(inserted)) return inserted;
    NTSTATUS opened = InsertHandle(dir, DesiredAccess, kernelCaller, DirectoryHandle);
    // Without a handle there would be no last close to take the name away again, so it is
    // withdrawn at once.
    if (!NT_SUCCESS(opened)) unnamed = ns.Remove(*dir);
    return opened;
  });
}

NTSTATUS QueryLink(bool kernelCaller, HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
  HandleEntry e;
  NTSTATUS st = ReferenceHandle(LinkHandle, kernelCaller, e);
  if (!NT_SUCCESS(st)) return st;
  if (e.object->kind != ObjectKind::SymbolicLink) return STATUS_OBJECT_TYPE_MISMATCH;
  if (!LinkTarget) return STATUS_ACCESS_VIOLATION;
  // The target is copied under the lock and written to the caller's buffer afterwards, so the lock
  // is not held during that write.
  std::u16string target = Names().with([&](Namespace& ns) {
    auto& targets = static_cast<SymbolicLink&>(*e.object).targets.in(ns);
    return targets.empty() ? std::u16string() : targets[0];
  });
  size_t bytes = target.size() * sizeof(WCHAR);
  if (ReturnedLength) *ReturnedLength = static_cast<ULONG>(bytes + sizeof(WCHAR));
  if (bytes > LinkTarget->MaximumLength || (bytes && !LinkTarget->Buffer)) return STATUS_BUFFER_TOO_SMALL;
  if (bytes) memcpy(LinkTarget->Buffer, target.data(), bytes);
  LinkTarget->Length = static_cast<USHORT>(bytes);
  if (bytes + sizeof(WCHAR) <= LinkTarget->MaximumLength) LinkTarget->Buffer[target.size()] = 0;
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS ZwCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes) {
  return CreateDirectory(true, DirectoryHandle, DesiredAccess, ObjectAttributes);
}

// Clears the permanent mark, so that the last close removes the name through DropHandleRef. The
// removal here covers the case where another thread closed the last handle after ReferenceHandle
// but before the lock was taken.
NTSTATUS ZwMakeTemporaryObject(HANDLE Handle) {
  HandleEntry e;
  NTSTATUS st = ReferenceHandle(Handle, true, e);
  if (!NT_SUCCESS(st)) return st;
  ObjectRef unnamed = Names().with([&](Namespace& ns) {
    Naming& naming = e.object->naming.in(ns);
    naming.permanent = false;
    return e.object->handleCount == 0 && naming.parent ? ns.Remove(*e.object) : nullptr;
  });
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) { return CloseHandleOf(Handle, true); }

// The target is stored unchecked and resolved at each lookup, so the link may be made before its
// device. It is permanent, since no handle is opened that could keep it.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  if (!NT_SUCCESS(CheckUnicodeString(SymbolicLinkName)) || !NT_SUCCESS(CheckUnicodeString(DeviceName)))
    return STATUS_INVALID_PARAMETER;
  return InsertObject(FromUnicodeString(SymbolicLinkName), std::make_shared<SymbolicLink>(FromUnicodeString(DeviceName)),
                      true);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  if (!NT_SUCCESS(CheckUnicodeString(SymbolicLinkName))) return STATUS_INVALID_PARAMETER;
  ObjectRef unnamed;  // dropped after the lock
  return Names().with([&](Namespace& ns) {
    LookupResult r;
    NTSTATUS st = ns.Lookup(FromUnicodeString(SymbolicLinkName), LastLink::Open, r);
    if (!NT_SUCCESS(st)) return st;
    if (r.object->kind != ObjectKind::SymbolicLink || !r.remaining.empty()) return STATUS_OBJECT_TYPE_MISMATCH;
    unnamed = ns.Remove(*r.object);
    return STATUS_SUCCESS;
  });
}

}  // extern "C"

namespace tarn::kernel {

NTSTATUS NtOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  return OpenByName(false, ObjectKind::SymbolicLink, LastLink::Open, LinkHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS NtQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
  return QueryLink(false, LinkHandle, LinkTarget, ReturnedLength);
}

// Passes false for kernelCaller, so a kernel handle is refused unless the current process is
// System.
NTSTATUS NtClose(HANDLE Handle) { return CloseHandleOf(Handle, false); }

}  // namespace tarn::kernel
