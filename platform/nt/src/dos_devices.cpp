// Drive-letter (DOS device) definitions. Each name in "\??" is a symbolic
// link whose targets form a stack, newest first; the newest is the one in
// force, and removing it brings the one underneath back:
//
//   "\??\X:"  targets: [ "\Device\TarnDisk\TarnDisk0",   <- in force
//                        "",                             <- pushed empty
//                        "\Device\HarddiskVolume3" ]     <- the volume's own
//
// SYSTEM and administrators define the global names. An ordinary user's
// definitions go to that user's own directory, which only that user's
// lookups see, in front of the global names: a user can never redirect
// another user's letters.
#include <cstring>
#include <set>

#include "kernel_names.h"
#include "kernel_namespace.h"
#include "kernel_objects.h"
#include "kernel_security.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {

namespace {

// A DOS device name is one name in \?? (a drive letter and a colon, a
// device such as "COM1"); 255 characters is the most a name of one path
// component may have, and keeps the name table's keys small.
bool ValidDosName(std::u16string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char16_t c : name)
    if (c == u'\\' || c == u'/' || c == 0) return false;
  return true;
}

std::shared_ptr<SymbolicLink> FindLinkIn(Namespace& ns, Directory* dir, std::u16string_view dosName) {
  if (!dir) return nullptr;
  auto& children = dir->children.in(ns);
  auto it = children.find(UpperName(dosName));
  if (it == children.end() || it->second->kind != ObjectKind::SymbolicLink) return nullptr;
  return std::static_pointer_cast<SymbolicLink>(it->second);
}

std::shared_ptr<SymbolicLink> FindLink(Namespace& ns, std::u16string_view dosName) {
  return FindLinkIn(ns, ns.DosDevices(), dosName);
}

// The directory the calling thread's definitions go to.
Directory* OwnDirectory(Namespace& ns, bool create) {
  if (auto user = LocalDosDevicesUser()) return ns.LocalDosDevices(*user, create);
  return ns.DosDevices();
}

// The link the calling thread sees for a name: its own, else the global one.
std::shared_ptr<SymbolicLink> VisibleLink(Namespace& ns, std::u16string_view dosName) {
  if (LocalDosDevicesUser())
    if (auto mine = FindLinkIn(ns, OwnDirectory(ns, false), dosName)) return mine;
  return FindLink(ns, dosName);
}

// A DOS path as DefineDosDevice without DDD_RAW_TARGET_PATH reads it.
std::u16string NtTargetOf(std::u16string_view target) {
  if (target.empty()) return {};
  if (target.size() >= 2 && target[0] == u'\\' && target[1] == u'\\') return u"\\??\\UNC\\" + std::u16string(target.substr(2));
  return u"\\??\\" + std::u16string(target);
}

}  // namespace

NTSTATUS PushDosDefinition(std::u16string_view dosName, std::u16string_view target) {
  if (!ValidDosName(dosName)) return STATUS_OBJECT_NAME_INVALID;
  return Names().with([&](Namespace& ns) {
    Directory* dir = OwnDirectory(ns, true);
    if (auto link = FindLinkIn(ns, dir, dosName)) {
      auto& targets = link->targets.in(ns);
      targets.insert(targets.begin(), std::u16string(target));
      return STATUS_SUCCESS;
    }
    auto link = std::make_shared<SymbolicLink>(std::u16string(target));
    if (dir == ns.DosDevices()) return ns.Insert(u"\\??\\" + std::u16string(dosName), link, true);
    if (!dir) return STATUS_INSUFFICIENT_RESOURCES;
    link->naming.in(ns) = Naming{std::u16string(dosName), dir, true};
    dir->children.in(ns)[UpperName(dosName)] = link;
    return STATUS_SUCCESS;
  });
}

NTSTATUS DefineDosDevice(ULONG Flags, PCUNICODE_STRING DeviceName, PCUNICODE_STRING TargetPath) {
  if (!NT_SUCCESS(CheckUnicodeString(DeviceName))) return STATUS_INVALID_PARAMETER;
  if (TargetPath && !NT_SUCCESS(CheckUnicodeString(TargetPath))) return STATUS_INVALID_PARAMETER;
  if (Flags & ~(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_NO_BROADCAST_SYSTEM |
                DDD_LUID_BROADCAST_DRIVE))
    return STATUS_INVALID_PARAMETER;
  std::u16string name = FromUnicodeString(DeviceName);
  if (!ValidDosName(name)) return STATUS_OBJECT_NAME_INVALID;
  std::u16string target = FromUnicodeString(TargetPath);
  if (!(Flags & DDD_RAW_TARGET_PATH)) target = NtTargetOf(target);
  if (!(Flags & DDD_REMOVE_DEFINITION)) {
    if (Flags & DDD_EXACT_MATCH_ON_REMOVE) return STATUS_INVALID_PARAMETER;
    return PushDosDefinition(name, target);
  }
  ObjectRef unnamed;  // dropped after the lock
  return Names().with([&](Namespace& ns) {
    auto link = FindLinkIn(ns, OwnDirectory(ns, false), name);
    if (!link) {
      // Only administrators take global definitions away.
      if (LocalDosDevicesUser() && FindLink(ns, name)) return STATUS_ACCESS_DENIED;
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto& t = link->targets.in(ns);
    auto match = t.end();
    if (target.empty()) {
      match = t.begin();
    } else {
      for (auto it = t.begin(); it != t.end(); ++it) {
        bool hit = (Flags & DDD_EXACT_MATCH_ON_REMOVE) ? EqualNoCase(*it, target) : StartsWithNoCase(*it, target);
        if (hit) {
          match = it;
          break;
        }
      }
    }
    if (match == t.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    t.erase(match);
    if (t.empty()) unnamed = ns.Remove(*link);
    return STATUS_SUCCESS;
  });
}

NTSTATUS QueryDosDevice(PCUNICODE_STRING DeviceName, PWSTR Buffer, ULONG BufferChars, PULONG ReturnedChars) {
  std::vector<std::u16string> items;
  NTSTATUS st = Names().with([&](Namespace& ns) {
    if (DeviceName && DeviceName->Length) {
      if (!NT_SUCCESS(CheckUnicodeString(DeviceName))) return STATUS_INVALID_PARAMETER;
      auto link = VisibleLink(ns, FromUnicodeString(DeviceName));
      if (!link) return STATUS_OBJECT_NAME_NOT_FOUND;
      items = link->targets.in(ns);
    } else {
      // Every name the caller sees: its own, then the global ones it does
      // not hide.
      std::set<std::u16string> seen;
      for (Directory* dir : {LocalDosDevicesUser() ? OwnDirectory(ns, false) : nullptr, ns.DosDevices()}) {
        if (!dir) continue;
        for (auto& [key, obj] : dir->children.in(ns))
          if (obj->kind == ObjectKind::SymbolicLink && seen.insert(key).second) items.push_back(obj->naming.in(ns).name);
      }
    }
    return STATUS_SUCCESS;
  });
  if (!NT_SUCCESS(st)) return st;
  size_t need = 1;
  for (auto& s : items) need += s.size() + 1;
  if (ReturnedChars) *ReturnedChars = static_cast<ULONG>(need);
  if (!Buffer || BufferChars < need) return STATUS_BUFFER_TOO_SMALL;
  size_t pos = 0;
  for (auto& s : items) {
    memcpy(Buffer + pos, s.data(), s.size() * sizeof(WCHAR));
    pos += s.size();
    Buffer[pos++] = 0;
  }
  Buffer[pos] = 0;
  return STATUS_SUCCESS;
}

std::vector<DriveRecord> ListDrives() {
  std::vector<DriveRecord> out;
  for (WCHAR l = u'C'; l <= u'Z'; ++l) {
    std::u16string name(1, l);
    name.push_back(u':');
    std::vector<std::u16string> defs;
    const bool defined = Names().with([&](Namespace& ns) {
      auto link = FindLink(ns, name);
      if (link) defs = link->targets.in(ns);
      return link != nullptr;
    });
    if (!defined) continue;
    out.push_back(DriveRecord{l, GetDriveType(l), std::move(defs)});
  }
  return out;
}

}  // namespace tarn::kernel
