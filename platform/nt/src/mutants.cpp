// Mutants (named mutexes of client processes): created or opened by name in
// \BaseNamedObjects; owned by a process; a named mutant lives as long as a
// handle to it, so it dies with the last process that has one. A process
// that ends while owning one abandons it.
#include "kernel_guarded.h"
#include "kernel_handles.h"
#include "kernel_names.h"
#include "kernel_namespace.h"
#include "kernel_objects.h"
#include "kernel_process.h"
#include "kernel_security.h"
#include "ntddk.h"
#include "ntsyscall.h"
#include "tarn/kernel.h"

namespace tarn::kernel {
namespace {

// Who owns a mutant and how many times over.
struct Ownership {
  ULONG ownerPid = 0;
  LONG count = 0;
  bool abandoned = false;
};

struct Mutant : Object {
  Mutant() : Object(ObjectKind::Mutant) {}
  Guarded<Ownership> ownership;
};

// Every mutant, so that an ending process can abandon the ones it owns.
using MutantList = std::vector<std::weak_ptr<Mutant>>;
Guarded<MutantList>& Mutants() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* m = new Guarded<MutantList>();
  return *m;
}

void Remember(const std::shared_ptr<Mutant>& m) {
  Mutants().with([&](MutantList& all) {
    std::erase_if(all, [](const std::weak_ptr<Mutant>& w) { return w.expired(); });
    all.push_back(m);
  });
}

// An ordinary user names its mutants in \BaseNamedObjects only: elsewhere a
// name would take a drive letter, a driver's or a device's name from the
// administrators (the namespace's other directories are theirs, as on
// Windows).
bool MayNameMutantAt(std::u16string_view fullName) {
  if (ActsAsAdministrator()) return true;
  constexpr std::u16string_view kNamedObjects = u"\\BaseNamedObjects\\";
  if (!StartsWithNoCase(fullName, kNamedObjects)) return false;
  std::u16string_view leaf = fullName.substr(kNamedObjects.size());
  while (!leaf.empty() && leaf.back() == u'\\') leaf.remove_suffix(1);
  return leaf.find(u'\\') == std::u16string_view::npos;
}

}  // namespace

void AbandonMutantsOf(Process& p) {
  Mutants().with([&](MutantList& all) {
    for (auto& w : all)
      if (auto m = w.lock())
        m->ownership.with([&](Ownership& o) {
          if (o.ownerPid == p.pid) o = Ownership{0, 0, true};
        });
  });
}

NTSTATUS NtCreateMutant(PHANDLE MutantHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                        BOOLEAN InitialOwner) {
  if (!MutantHandle) return STATUS_ACCESS_VIOLATION;
  auto m = std::make_shared<Mutant>();
  const ULONG me = CurrentProcess().pid;
  if (!ObjectAttributes || !ObjectAttributes->ObjectName || !ObjectAttributes->ObjectName->Length) {
    if (InitialOwner) m->ownership.with([&](Ownership& o) { o = Ownership{me, 1, false}; });
    Remember(m);
    return InsertHandle(m, DesiredAccess, false, MutantHandle);
  }
  std::u16string name;
  NTSTATUS st = ResolveAttributes(ObjectAttributes, false, name);
  if (!NT_SUCCESS(st)) return st;
  if (!MayNameMutantAt(name)) return STATUS_ACCESS_DENIED;
  ObjectRef unnamed;  // dropped after the lock
  return Names().with([&](Namespace& ns) {
    ObjectRef existing;
    NTSTATUS inserted = ns.Insert(name, m, false, &existing);
    if (inserted == STATUS_OBJECT_NAME_COLLISION) {
      if (existing->kind != ObjectKind::Mutant) return STATUS_OBJECT_TYPE_MISMATCH;
      if (!(ObjectAttributes->Attributes & OBJ_OPENIF)) return STATUS_OBJECT_NAME_COLLISION;
      NTSTATUS opened = InsertHandle(existing, DesiredAccess, false, MutantHandle);
      return NT_SUCCESS(opened) ? STATUS_OBJECT_NAME_EXISTS : opened;
    }
    if (!NT_SUCCESS(inserted)) return inserted;
    if (InitialOwner) m->ownership.with([&](Ownership& o) { o = Ownership{me, 1, false}; });
    Remember(m);
    NTSTATUS opened = InsertHandle(m, DesiredAccess, false, MutantHandle);
    if (!NT_SUCCESS(opened)) unnamed = ns.Remove(*m);
    return opened;
  });
}

NTSTATUS NtOpenMutant(PHANDLE MutantHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  return OpenByName(false, ObjectKind::Mutant, LastLink::Follow, MutantHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS NtReleaseMutant(HANDLE MutantHandle, PLONG PreviousCount) {
  HandleEntry e;
  NTSTATUS st = ReferenceHandle(MutantHandle, false, e);
  if (!NT_SUCCESS(st)) return st;
  if (e.object->kind != ObjectKind::Mutant) return STATUS_OBJECT_TYPE_MISMATCH;
  const ULONG me = CurrentProcess().pid;
  return static_cast<Mutant&>(*e.object).ownership.with([&](Ownership& o) {
    if (o.ownerPid != me || o.count <= 0) return STATUS_MUTANT_NOT_OWNED;
    if (PreviousCount) *PreviousCount = 1 - o.count;
    if (--o.count == 0) o.ownerPid = 0;
    return STATUS_SUCCESS;
  });
}

}  // namespace tarn::kernel
