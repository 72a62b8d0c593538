// The registry: an in-memory tree of keys under "\Registry" ("Machine",
// "User"), with the key services (Nt*Key) and the driver-side queries
// (RtlQueryRegistryValues, RtlWriteRegistryValue). Names compare without
// case; subkeys enumerate in name order, values in the order they were
// first set. Non-volatile changes are saved at once when a registry file is
// set (see registry_text.cpp).
#include <cstring>

#include "kernel_access.h"
#include "kernel_handles.h"
#include "kernel_identity.h"
#include "kernel_log.h"
#include "kernel_names.h"
#include "kernel_namespace.h"
#include "kernel_objects.h"
#include "kernel_pool.h"
#include "kernel_process.h"
#include "kernel_registry.h"
#include "ntddk.h"
#include "ntsyscall.h"
#include "tarn/kernel.h"

namespace tarn::kernel {

// What the registry lock keeps of a key.
struct KeyState {
  // Ownership runs downwards: the parent's subkeys map holds the shared reference to a child,
  // while this raw pointer only leads back up and keeps nothing alive. It is null for the root and
  // for a key that NtDeleteKey has detached.
  KeyNode* parent = nullptr;
  // The map is ordered by the upper-cased name, which gives both the lookup without case and the
  // enumeration order. The spelling used at creation survives in KeyNode::name.
  std::map<std::u16string, KeyRef> subkeys;  // key: upper-cased name
  std::vector<RegValue> values;
  // Set once by NtDeleteKey and not cleared again. Handles may still refer to the node afterwards,
  // so code that reaches a key through a handle has to test this flag.
  bool deleted = false;
  LARGE_INTEGER lastWrite{};
};

// One key of the tree. The name and the volatile flag are const, so they can be read without the
// registry lock; everything that changes sits in state, which is reached only by passing the
// locked Registry to in().
struct KeyNode {
  KeyNode(std::u16string n, bool v) : name(std::move(n)), isVolatile(v) {}
  const std::u16string name;
  const bool isVolatile;
  LockedBy<Registry, KeyState> state;
};

namespace {

// The object behind a key handle. It shares ownership of the node, so a key deleted through one
// handle stays in memory while another handle still refers to it.
struct KeyObj : Object {
  KeyObj() : Object(ObjectKind::Key) {}
  KeyRef key;
};

void Touch(Registry& r, KeyNode& k) { KeQuerySystemTime(&k.state.in(r).lastWrite); }

// Cuts a path at backslashes and drops empty parts, so doubled, leading and trailing separators do
// not matter: "\Registry\\Machine\" gives "Registry" and "Machine". Callers can therefore join a
// root ending in a backslash with a path that begins with one.
std::vector<std::u16string> Split(std::u16string_view path) {
  std::vector<std::u16string> parts;
  size_t pos = 0;
  while (pos < path.size()) {
    while (pos < path.size() && path[pos] == u'\\') ++pos;
    size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > pos) parts.emplace_back(path.substr(pos, end - pos));
    pos = end;
  }
  return parts;
}

// Returns null when there is no such subkey. The name is upper-cased first because the map is
// keyed that way; a lookup with the raw spelling would miss.
KeyRef Child(Registry& r, KeyNode& k, std::u16string_view name) {
  auto& subkeys = k.state.in(r).subkeys;
  auto it = subkeys.find(UpperName(name));
  return it == subkeys.end() ? nullptr : it->second;
}

// Climbs the parent pointers and puts each name in front: for SOFTWARE the string grows from
// "\SOFTWARE" to "\Machine\SOFTWARE" to "\Registry\Machine\SOFTWARE", a form that Registry::Open
// accepts. A deleted key has lost its parent, so only its own name comes out.
std::u16string PathOf(Registry& r, const KeyNode& k) {
  std::u16string p;
  for (const KeyNode* n = &k; n; n = n->state.in(r).parent) p = u"\\" + n->name + p;
  return p;
}

// True for the root itself and for the keys directly below it, such as Machine and User.
// NtDeleteKey uses it to keep these fixed keys in place. A detached key also counts, since it has
// no parent.
bool IsHiveRoot(Registry& r, const KeyNode& k) {
  const KeyNode* parent = k.state.in(r).parent;
  return !parent || !parent->state.in(r).parent;
}

ACCESS_MASK MapKeyAccess(ACCESS_MASK a) {
  return MapGenericAccess(a, {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS});
}

// Writes below \Registry\Machine need an administrator: root, the machine's
// own user, or the kernel itself.
bool MayWriteMachine(Registry& r, const KeyNode& k) {
  // The decision rests on the calling process, not on the handle: a handle opened with write
  // access still fails here when the process is not an administrator.
  const Process& p = CurrentProcess();
  if (p.system || p.identity.uid == 0 || p.identity.uid == MachineIdentity().uid) return true;
  auto parentOf = [&](const KeyNode* n) { return n->state.in(r).parent; };
  // Climb until the parent of top is the root, which leaves top at the hive. From
  // \Registry\Machine\SOFTWARE\X it moves to SOFTWARE and then Machine, where the parent has no
  // parent and the loop stops. For the root itself top stays put and the test below lets the write
  // through.
  const KeyNode* top = &k;
  while (parentOf(top) && parentOf(parentOf(top))) top = parentOf(top);
  return !(parentOf(top) && EqualNoCase(top->name, u"Machine"));
}

// Turns a handle into a key reference for the services below. It checks in turn that the handle
// resolves, that it names a key, that all bits in need were granted, and that the key is not
// deleted. The lock is released on return, so a caller that must rely on the key still being there
// has to test deleted again under its own lock.
NTSTATUS GetKey(HANDLE h, bool kernelCaller, ACCESS_MASK need, KeyRef& out) {
  HandleEntry e;
  NTSTATUS st = ReferenceHandle(h, kernelCaller, e);
  if (!NT_SUCCESS(st)) return st;
  if (e.object->kind != ObjectKind::Key) return STATUS_OBJECT_TYPE_MISMATCH;
  // All needed bits must be present, not just one of them. A need of 0, as KeyPathOf passes for a
  // root directory, accepts whatever access the handle has.
  if ((e.access & need) != need) return STATUS_ACCESS_DENIED;
  out = static_cast<KeyObj&>(*e.object).key;
  if (Keys().with([&](Registry& r) { return out->state.in(r).deleted; })) return STATUS_KEY_DELETED;
  return STATUS_SUCCESS;
}

// Builds the full path to open from the object attributes. With a root directory the base key's
// path is put in front, so a relative open is resolved again from the top by name. An empty
// relative name leaves a trailing backslash, which Split ignores, and so opens the base key
// itself.
NTSTATUS KeyPathOf(POBJECT_ATTRIBUTES oa, bool kernelCaller, std::u16string& path) {
  if (!oa || !oa->ObjectName || !NT_SUCCESS(CheckUnicodeString(oa->ObjectName))) return STATUS_INVALID_PARAMETER;
  std::u16string name = FromUnicodeString(oa->ObjectName);
  // UNICODE_STRING is counted and may hold a zero character. Such a name would be cut short
  // wherever it is later treated as a terminated string, so it is refused here.
  if (name.find(u'\0') != std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;
  if (oa->RootDirectory) {
    KeyRef base;
    NTSTATUS st = GetKey(oa->RootDirectory, kernelCaller, 0, base);
    if (!NT_SUCCESS(st)) return st;
    path = Keys().with([&](Registry& r) { return PathOf(r, *base); }) + u"\\" + name;
    return STATUS_SUCCESS;
  }
  path = std::move(name);
  return STATUS_SUCCESS;
}

// Fills one of the KEY_VALUE_* layouts; the Windows rules for short
// buffers: below the fixed part nothing, else as much as fits and
// STATUS_BUFFER_OVERFLOW.
NTSTATUS FillValue(const RegValue& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID buf, ULONG len, PULONG result) {
  ULONG nameBytes = static_cast<ULONG>(v.name.size() * sizeof(WCHAR));
  ULONG dataBytes = static_cast<ULONG>(v.data.size());
  std::vector<uint8_t> out;
  ULONG fixed = 0;
  // Each case builds the complete answer in out first, so that the size report and the truncation
  // at the end are the same for every layout. The header is copied only up to fixed, because the
  // variable part begins inside the structure's declared trailing array.
  switch (cls) {
    case KeyValueBasicInformation: {
      fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      out.resize(fixed + nameBytes);
      KEY_VALUE_BASIC_INFORMATION h{0, v.type, nameBytes, {0}};
      memcpy(out.data(), &h, fixed);
      memcpy(out.data() + fixed, v.name.data(), nameBytes);
      break;
    }
    case KeyValueFullInformation: {
      fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      // The data follows the name at the next multiple of 8. For the name "Type" the fixed part is
      // 20 bytes and the name 8, so (20 + 8 + 7) & ~7 gives an offset of 32 and leaves 4 zero
      // bytes between them.
      ULONG dataOffset = (fixed + nameBytes + 7) & ~7u;
      out.resize(dataOffset + dataBytes);
      KEY_VALUE_FULL_INFORMATION h{0, v.type, dataOffset, dataBytes, nameBytes, {0}};
      memcpy(out.data(), &h, fixed);
      memcpy(out.data() + fixed, v.name.data(), nameBytes);
      if (dataBytes) memcpy(out.data() + dataOffset, v.data.data(), dataBytes);
      break;
    }
    case KeyValuePartialInformation: {
      fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      out.resize(fixed + dataBytes);
      KEY_VALUE_PARTIAL_INFORMATION h{0, v.type, dataBytes, {0}};
      memcpy(out.data(), &h, fixed);
      if (dataBytes) memcpy(out.data() + fixed, v.data.data(), dataBytes);
      break;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // The full size is reported before the length check, so a caller can ask with a short or null
  // buffer, read the size, and call again with enough room.
  if (result) *result = static_cast<ULONG>(out.size());
  if (len < fixed || !buf) return STATUS_BUFFER_TOO_SMALL;
  memcpy(buf, out.data(), std::min<size_t>(len, out.size()));
  return len < out.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

// The single way to the registry: with() runs a function that receives the Registry, and that
// reference is what state.in() asks for. Code already inside such a function should use the
// Registry it was given and not come back here.
Guarded<Registry>& Keys() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* k = new Guarded<Registry>();
  return *k;
}

// Replaces the whole tree with a fresh one holding just the standard keys. KeyRefs taken from the
// old tree are not moved over; they go on pointing at the old nodes. The path of the registry file
// is left as it is, and nothing is saved.
void Registry::Reset() {
  // The root and the hives are linked by hand because Open refuses to create anything at the hive
  // level. They must exist before the Open calls below, which fail without a root.
  root_ = std::make_shared<KeyNode>(u"Registry", false);
  for (const char16_t* hive : {u"Machine", u"User"}) {
    auto k = std::make_shared<KeyNode>(hive, false);
    k->state.in(*this).parent = root_.get();
    root_->state.in(*this).subkeys.emplace(UpperName(hive), k);
  }
  for (auto p : {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services",
                 u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control", u"\\Registry\\Machine\\SOFTWARE",
                 u"\\Registry\\User\\.DEFAULT"}) {
    KeyRef k;
    (void)Open(p, KeyOpen::Create, k, nullptr);
  }
  // HARDWARE is volatile, and Open passes that on to every key created below it, so this branch is
  // not written to the registry file and starts empty after a reset.
  KeyRef hw;
  (void)Open(u"\\Registry\\Machine\\HARDWARE", KeyOpen::CreateVolatile, hw, nullptr);
}

// After this Open answers STATUS_DEVICE_NOT_READY and Walk visits nothing. Clearing the file path
// as well matters: a later Changed would otherwise write an empty registry over the saved one.
void Registry::Drop() {
  root_.reset();
  file_.clear();
}

// Writes the whole registry, not just the change, while the caller holds the lock. That is why it
// calls SerializeKeys with this Registry rather than SerializeRegistry, which would take the lock
// again. A failed save is only logged; the change in memory stands and its caller still reports
// success.
void Registry::Changed() {
  if (file_.empty()) return;
  NTSTATUS st = WriteRegistryFile(file_, SerializeKeys(*this));
  if (!NT_SUCCESS(st)) LogPrintf("\nKERNEL: the registry could not be saved: %08X\n", static_cast<unsigned>(st));
}

// Walks from the root one part at a time. In the create modes each missing key on the way is made,
// so opening "...\Services\A\B" may add both A and B. If a later part is refused, keys already
// added stay in the tree and out is not set.
NTSTATUS Registry::Open(std::u16string_view path, KeyOpen how, KeyRef& out, bool* created) {
  const bool create = how != KeyOpen::Existing;
  const bool isVolatile = how == KeyOpen::CreateVolatile;
  auto parts = Split(path);
  if (parts.empty() || !EqualNoCase(parts[0], u"Registry") || path.empty() || path[0] != u'\\')
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  if (!root_) return STATUS_DEVICE_NOT_READY;
  KeyRef cur = root_;
  if (created) *created = false;
  // Part 0 is "Registry", already matched to the root, so the walk starts at 1. The path
  // "\Registry" alone skips the loop and returns the root.
  for (size_t i = 1; i < parts.size(); ++i) {
    // Windows' limit for a key name, which the registry file and its
    // readers may rely on.
    if (parts[i].size() > 255) return STATUS_OBJECT_NAME_INVALID;
    KeyRef next = Child(*this, *cur, parts[i]);
    if (!next) {
      // An existing key needs no write permission, even in the create modes; only the step that
      // really adds a key goes on to the checks below.
      if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;  // the registry says so for any missing part
      if (i < 2) return STATUS_ACCESS_DENIED;  // the hives are fixed
      if (!MayWriteMachine(*this, *cur)) return STATUS_ACCESS_DENIED;
      // A key below a volatile key is volatile too, whatever the caller asked for. Walk relies on
      // this when it skips a whole branch at its first volatile key.
      next = std::make_shared<KeyNode>(parts[i], isVolatile || cur->isVolatile);
      next->state.in(*this).parent = cur.get();
      Touch(*this, *next);
      cur->state.in(*this).subkeys.emplace(UpperName(parts[i]), next);
      // Once one key has been created every later part is missing as well, so a true value here
      // means that the final key is new, not merely one of its ancestors.
      if (created) *created = true;
    }
    cur = next;
  }
  out = cur;
  return STATUS_SUCCESS;
}

bool Registry::GetValue(const KeyRef& key, std::u16string_view name, RegValue& out) {
  for (auto& v : key->state.in(*this).values)
    if (EqualNoCase(v.name, name)) {
      out = v;
      return true;
    }
  return false;
}

// Swaps in a complete list without touching the write time or saving. The loader uses it while it
// rebuilds the tree from text, when a save per key would be wasted.
void Registry::ReplaceValues(const KeyRef& key, std::vector<RegValue> values) {
  key->state.in(*this).values = std::move(values);
}

// Visits the non-volatile keys depth first, each parent before its children and siblings in
// upper-cased name order. The callback runs under the lock and must not change the tree, since the
// loop is iterating over the live maps.
void Registry::Walk(const std::function<void(const std::u16string& path, const std::vector<RegValue>& values)>& fn) {
  std::function<void(const KeyNode&, const std::u16string&)> walk = [&](const KeyNode& k, const std::u16string& p) {
    if (k.isVolatile) return;
    const KeyState& state = k.state.in(*this);
    fn(p, state.values);
    for (auto& [n, c] : state.subkeys) walk(*c, p + u"\\" + c->name);
  };
  if (root_) walk(*root_, u"\\Registry");
}

void ResetRegistry() {
  Keys().with([](Registry& r) { r.Reset(); });
}

void SetRegistryFile(const std::filesystem::path& file) {
  Keys().with([&](Registry& r) { r.SetFile(file); });
}

void RegistryChanged() {
  Keys().with([](Registry& r) { r.Changed(); });
}

void DropRegistry() {
  Keys().with([](Registry& r) { r.Drop(); });
}

NTSTATUS RegistryOpen(std::u16string_view path, KeyOpen how, KeyRef& out, bool* created) {
  return Keys().with([&](Registry& r) { return r.Open(path, how, out, created); });
}

bool RegistryGetValue(const KeyRef& key, std::u16string_view name, RegValue& out) {
  return Keys().with([&](Registry& r) { return r.GetValue(key, name, out); });
}

// Shared by NtSetValueKey and RtlWriteRegistryValue. Setting an existing name keeps its place in
// the list and its first spelling and replaces only type and data; a new name goes to the end. The
// checks, the change and the save all happen under one lock, so no other change can slip in
// between.
static NTSTATUS SetValue(const KeyRef& key, std::u16string_view name, ULONG type, const void* data, size_t size) {
  // A value is kept in memory and written out with the whole registry on
  // every change: 16 MiB is far above any value the programs store and
  // bounds what one call can make the machine hold.
  if (size > (16u << 20)) return STATUS_INSUFFICIENT_RESOURCES;
  return Keys().with([&](Registry& r) {
    KeyState& state = key->state.in(r);
    if (state.deleted) return STATUS_KEY_DELETED;
    if (!MayWriteMachine(r, *key)) return STATUS_ACCESS_DENIED;
    // The pointer is into the vector, so for a new value it is taken only after push_back, which
    // may move the elements.
    RegValue* slot = nullptr;
    for (auto& v : state.values)
      if (EqualNoCase(v.name, name)) slot = &v;
    if (!slot) {
      state.values.push_back(RegValue{std::u16string(name), type, {}});
      slot = &state.values.back();
    }
    slot->type = type;
    slot->data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    Touch(r, *key);
    if (!key->isVolatile) r.Changed();
    return STATUS_SUCCESS;
  });
}

// ---- the key services ------------------------------------------------------

static NTSTATUS CreateKey(bool kernelCaller, PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                          POBJECT_ATTRIBUTES ObjectAttributes, PULONG Disposition, KeyOpen how) {
  // The common body of NtCreateKey and NtOpenKey. The path is resolved first, then the key is
  // opened or created under the lock, and last a handle is made for it. If inserting the handle
  // fails, a key that was just created remains.
  if (!KeyHandle) return STATUS_ACCESS_VIOLATION;
  std::u16string path;
  NTSTATUS st = KeyPathOf(ObjectAttributes, kernelCaller, path);
  if (!NT_SUCCESS(st)) return st;
  KeyRef key;
  bool created = false;
  st = Keys().with([&](Registry& r) {
    NTSTATUS opened = r.Open(path, how, key, &created);
    // Saving happens in the same locked step as the creation, and only for a new non-volatile key;
    // opening an existing key does not write the file.
    if (NT_SUCCESS(opened) && created && !key->isVolatile) r.Changed();
    return opened;
  });
  if (!NT_SUCCESS(st)) return st;
  if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  auto obj = std::make_shared<KeyObj>();
  obj->key = key;
  return InsertHandle(obj, MapKeyAccess(DesiredAccess), kernelCaller, KeyHandle);
}

NTSTATUS NtCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  // Only the volatile bit of CreateOptions has an effect here; TitleIndex and Class are not used.
  // The option counts only for new keys, as an existing key keeps the volatility it was created
  // with.
  const KeyOpen how = (CreateOptions & REG_OPTION_VOLATILE) != 0 ? KeyOpen::CreateVolatile : KeyOpen::Create;
  return CreateKey(false, KeyHandle, DesiredAccess, ObjectAttributes, Disposition, how);
}

NTSTATUS NtOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  return CreateKey(false, KeyHandle, DesiredAccess, ObjectAttributes, nullptr, KeyOpen::Existing);
}

NTSTATUS NtSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
  KeyRef key;
  NTSTATUS st = GetKey(KeyHandle, false, KEY_SET_VALUE, key);
  if (!NT_SUCCESS(st)) return st;
  if (ValueName && !NT_SUCCESS(CheckUnicodeString(ValueName))) return STATUS_INVALID_PARAMETER;
  // A null pointer is accepted only together with size 0, which stores an empty value.
  if (DataSize && !Data) return STATUS_ACCESS_VIOLATION;
  return SetValue(key, FromUnicodeString(ValueName), Type, Data, DataSize);
}

NTSTATUS NtQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  KeyRef key;
  NTSTATUS st = GetKey(KeyHandle, false, KEY_QUERY_VALUE, key);
  if (!NT_SUCCESS(st)) return st;
  if (ValueName && !NT_SUCCESS(CheckUnicodeString(ValueName))) return STATUS_INVALID_PARAMETER;
  RegValue v;
  // The value is copied out under the lock and formatted after it, so FillValue works on a private
  // copy that a concurrent change cannot disturb.
  if (!RegistryGetValue(key, FromUnicodeString(ValueName), v)) return STATUS_OBJECT_NAME_NOT_FOUND;
  return FillValue(v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS NtEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  KeyRef key;
  NTSTATUS st = GetKey(KeyHandle, false, KEY_QUERY_VALUE, key);
  if (!NT_SUCCESS(st)) return st;
  RegValue v;
  // Index is a position in the current list, not a lasting identity. Deleting value 0 moves value
  // 1 into its place, so a caller that deletes while enumerating should ask for index 0 again.
  const bool found = Keys().with([&](Registry& r) {
    auto& values = key->state.in(r).values;
    if (Index >= values.size()) return false;
    v = values[Index];
    return true;
  });
  if (!found) return STATUS_NO_MORE_ENTRIES;
  return FillValue(v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS NtEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength) {
  KeyRef key;
  NTSTATUS st = GetKey(KeyHandle, false, KEY_ENUMERATE_SUB_KEYS, key);
  if (!NT_SUCCESS(st)) return st;
  std::u16string name;
  LARGE_INTEGER when{};
  const bool found = Keys().with([&](Registry& r) {
    auto& subkeys = key->state.in(r).subkeys;
    if (Index >= subkeys.size()) return false;
    auto it = subkeys.begin();
    // Map iterators only step one at a time, so each call costs time in proportion to Index. The
    // name and time are copied out here because another thread may delete the subkey once the lock
    // is gone.
    std::advance(it, Index);
    name = it->second->name;
    when = it->second->state.in(r).lastWrite;
    return true;
  });
  if (!found) return STATUS_NO_MORE_ENTRIES;
  ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  std::vector<uint8_t> out;
  ULONG fixed;
  if (KeyInformationClass == KeyBasicInformation) {
    fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    out.resize(fixed + nameBytes);
    KEY_BASIC_INFORMATION h{when, 0, nameBytes, {0}};
    memcpy(out.data(), &h, fixed);
  } else if (KeyInformationClass == KeyNodeInformation) {
    fixed = offsetof(KEY_NODE_INFORMATION, Name);
    out.resize(fixed + nameBytes);
    // Keys here carry no class string: its length is 0 and its offset is -1, marking it as absent.
    KEY_NODE_INFORMATION h{when, 0, static_cast<ULONG>(-1), 0, nameBytes, {0}};
    memcpy(out.data(), &h, fixed);
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  memcpy(out.data() + fixed, name.data(), nameBytes);
  if (ResultLength) *ResultLength = static_cast<ULONG>(out.size());
  if (Length < fixed || !KeyInformation) return STATUS_BUFFER_TOO_SMALL;
  memcpy(KeyInformation, out.data(), std::min<size_t>(Length, out.size()));
  return Length < out.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS NtDeleteKey(HANDLE KeyHandle) {
  KeyRef key;
  NTSTATUS st = GetKey(KeyHandle, false, DELETE, key);
  if (!NT_SUCCESS(st)) return st;
  return Keys().with([&](Registry& r) {
    KeyState& state = key->state.in(r);
    // Asked again under the lock: another handle may have deleted it since.
    if (state.deleted) return STATUS_KEY_DELETED;
    // Only a leaf can go. Subkeys must be deleted first, which also means that no child is left
    // with a parent pointer to a removed node.
    if (!state.subkeys.empty() || IsHiveRoot(r, *key) || !state.parent) return STATUS_CANNOT_DELETE;
    if (!MayWriteMachine(r, *key)) return STATUS_ACCESS_DENIED;
    // This drops the tree's reference, but the local KeyRef keeps the node alive for the lines
    // that follow. The parent is needed for the erase, so the link is cleared only afterwards.
    state.parent->state.in(r).subkeys.erase(UpperName(key->name));
    state.parent = nullptr;
    state.deleted = true;
    if (!key->isVolatile) r.Changed();
    return STATUS_SUCCESS;
  });
}

NTSTATUS NtDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  KeyRef key;
  NTSTATUS st = GetKey(KeyHandle, false, KEY_SET_VALUE, key);
  if (!NT_SUCCESS(st)) return st;
  if (ValueName && !NT_SUCCESS(CheckUnicodeString(ValueName))) return STATUS_INVALID_PARAMETER;
  std::u16string name = FromUnicodeString(ValueName);
  return Keys().with([&](Registry& r) {
    if (!MayWriteMachine(r, *key)) return STATUS_ACCESS_DENIED;
    auto& vs = key->state.in(r).values;
    // Names are unique within a key because SetValue reuses a matching slot, so the search can
    // stop at the first hit. It also has to, as the erase invalidates the iterator.
    for (auto it = vs.begin(); it != vs.end(); ++it)
      if (EqualNoCase(it->name, name)) {
        vs.erase(it);
        Touch(r, *key);
        if (!key->isVolatile) r.Changed();
        return STATUS_SUCCESS;
      }
    return STATUS_OBJECT_NAME_NOT_FOUND;
  });
}

// ---- driver-side queries ------------------------------------------------------

static std::u16string RelativeRoot(ULONG relativeTo) {
  // Only the low 16 bits select a root; flags are carried above them. The absolute case adds
  // nothing, so the caller's path must itself begin with \Registry. The "?" stands for an unknown
  // selector, which both callers turn into STATUS_INVALID_PARAMETER.
  switch (relativeTo & 0xFFFF) {
    case RTL_REGISTRY_ABSOLUTE: return u"";
    case RTL_REGISTRY_SERVICES: return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
    case RTL_REGISTRY_CONTROL: return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\";
    case RTL_REGISTRY_WINDOWS_NT: return u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\";
    case RTL_REGISTRY_DEVICEMAP: return u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\";
    case RTL_REGISTRY_USER: return u"\\Registry\\User\\.DEFAULT\\";
    default: return u"?";
  }
}

// Stores a value the way RTL_QUERY_REGISTRY_DIRECT does.
static NTSTATUS StoreDirect(ULONG type, const uint8_t* data, ULONG size, PVOID entryContext) {
  if (!entryContext) return STATUS_INVALID_PARAMETER;
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    auto* us = static_cast<PUNICODE_STRING>(entryContext);
    // An odd last byte is dropped, then all trailing zero characters go, since one terminator is
    // added back below. The 6 bytes of "ab" with its terminator shrink to 4, giving Length 4 and
    // needing room for 6. A REG_MULTI_SZ keeps its zeros because they are part of the list.
    size_t bytes = size & ~1u;
    if (type != REG_MULTI_SZ)
      while (bytes >= 2 && data[bytes - 2] == 0 && data[bytes - 1] == 0) bytes -= 2;
    // With its terminator the text must fit a UNICODE_STRING, whose byte
    // counts are USHORTs (0xFFFE, the largest even value).
    if (bytes + 2 > 0xFFFE) return STATUS_BUFFER_TOO_SMALL;
    // A null Buffer asks for one to be allocated from paged pool, and it is left to the driver in
    // the UNICODE_STRING. A buffer the driver supplied is filled only if text and terminator fit
    // its MaximumLength.
    if (!us->Buffer) {
      us->Buffer = static_cast<PWSTR>(PoolAllocate(PagedPool, bytes + 2, kKernelTag, CurrentThreadState().driver));
      if (!us->Buffer) return STATUS_NO_MEMORY;
      us->MaximumLength = static_cast<USHORT>(bytes + 2);
    } else if (bytes + 2 > us->MaximumLength) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(us->Buffer, data, bytes);
    us->Buffer[bytes / 2] = 0;
    us->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
  }
  if (size <= sizeof(ULONG)) {
    // The target is cleared as a full ULONG first, so a value of 1 to 3 bytes leaves no old bytes
    // behind: the single byte 05 reads back as 5 on a little-endian machine.
    memset(entryContext, 0, sizeof(ULONG));
    memcpy(entryContext, data, size);
    return STATUS_SUCCESS;
  }
  // Larger values: the buffer starts with its signed size; negative means
  // data only, positive means length, type, then data.
  LONG declared;
  memcpy(&declared, entryContext, sizeof declared);
  if (declared < 0) {
    // A declared size of -16 takes up to 16 bytes of data. The negation is done in 64 bits because
    // the smallest LONG has no positive counterpart in 32.
    if (static_cast<ULONG>(-static_cast<int64_t>(declared)) < size) return STATUS_BUFFER_TOO_SMALL;
    memcpy(entryContext, data, size);
  } else {
    // Two ULONGs of header come out of the declared size, so 16 leaves room for 8 bytes of data
    // and a 9-byte value is refused.
    if (static_cast<ULONG>(declared) < size + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    auto* p = static_cast<ULONG*>(entryContext);
    p[0] = size;
    p[1] = type;
    memcpy(p + 2, data, size);
  }
  return STATUS_SUCCESS;
}

}  // namespace tarn::kernel

using namespace tarn::kernel;

extern "C" {

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment) {
  if (!QueryTable) return STATUS_INVALID_PARAMETER;
  if (RelativeTo & RTL_REGISTRY_HANDLE) return STATUS_NOT_IMPLEMENTED;
  std::u16string root = RelativeRoot(RelativeTo);
  if (root == u"?" || !Path) return STATUS_INVALID_PARAMETER;
  std::u16string path = root + std::u16string(Path);
  KeyRef top;
  NTSTATUS st = RegistryOpen(path, KeyOpen::Existing, top, nullptr);
  if (!NT_SUCCESS(st)) return st;
  KeyRef cur = top;
  // The table has no count: it ends at the first entry with neither a routine nor a name. Entries
  // run in order, and cur carries the key chosen by one entry over to the following ones.
  for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable; e->QueryRoutine || e->Name; ++e) {
    if (e->Flags & RTL_QUERY_REGISTRY_TOPKEY) cur = top;
    if (e->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      if (!e->Name) return STATUS_INVALID_PARAMETER;
      KeyRef sub;
      st = Keys().with([&](Registry& r) {
        // The subkey is looked up below top, not below cur, so successive subkey entries name
        // siblings and do not nest.
        return r.Open(PathOf(r, *top) + u"\\" + std::u16string(e->Name), KeyOpen::Existing, sub, nullptr);
      });
      if (!NT_SUCCESS(st)) {
        if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) return st;
        continue;
      }
      cur = sub;
      if (!e->QueryRoutine) continue;
    }
    std::vector<RegValue> values;
    if (e->Name && !(e->Flags & RTL_QUERY_REGISTRY_NOVALUE)) {
      RegValue v;
      if (RegistryGetValue(cur, e->Name, v)) {
        values.push_back(std::move(v));
      } else if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
      } else if (e->DefaultType != REG_NONE && (e->DefaultData || !e->DefaultLength)) {
        RegValue d{e->Name, e->DefaultType, {}};
        ULONG n = e->DefaultLength;
        // A string default may leave its length at 0, and then it is measured up to and including
        // the terminator. n counts bytes: for "ab" it goes 0, 2, 4 and the last step makes it 6.
        if (!n && e->DefaultData && (e->DefaultType == REG_SZ || e->DefaultType == REG_EXPAND_SZ)) {
          const WCHAR* s = static_cast<const WCHAR*>(e->DefaultData);
          while (s[n / 2]) n += 2;
          n += 2;
        }
        if (e->DefaultData) d.data.assign(static_cast<uint8_t*>(e->DefaultData), static_cast<uint8_t*>(e->DefaultData) + n);
        values.push_back(std::move(d));
      }
    } else if (e->QueryRoutine) {
      // The list is copied so that the query routines run without the registry lock and do not see
      // the list change under them while the loop goes through it.
      values = Keys().with([&](Registry& r) { return cur->state.in(r).values; });
    }
    for (auto& v : values) {
      // For this check the expected type is carried in the upper bits of DefaultType, hence the
      // shift before the comparison.
      if ((e->Flags & RTL_QUERY_REGISTRY_TYPECHECK) && (e->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) != v.type)
        return STATUS_OBJECT_TYPE_MISMATCH;
      if (e->Flags & RTL_QUERY_REGISTRY_DIRECT) {
        st = StoreDirect(v.type, v.data.data(), static_cast<ULONG>(v.data.size()), e->EntryContext);
      } else if (e->QueryRoutine) {
        // The routine receives a terminated, writable copy of the name that lives only for this
        // call, so a routine that wants to keep the name has to copy it. Empty data is passed as a
        // null pointer with length 0.
        std::u16string name = v.name;
        st = e->QueryRoutine(name.data(), v.type, v.data.empty() ? nullptr : v.data.data(),
                             static_cast<ULONG>(v.data.size()), Context, e->EntryContext);
      }
      // A failing routine or a target that is too small ends the whole query; later entries are
      // not processed, while results already stored stay with the caller.
      if (!NT_SUCCESS(st)) return st;
    }
    if ((e->Flags & RTL_QUERY_REGISTRY_DELETE) && e->Name) {
      Keys().with([&](Registry& r) {
        auto& vs = cur->state.in(r).values;
        for (auto it = vs.begin(); it != vs.end(); ++it)
          if (EqualNoCase(it->name, e->Name)) {
            vs.erase(it);
            r.Changed();
            break;
          }
      });
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
  std::u16string root = RelativeRoot(RelativeTo);
  if (root == u"?" || !Path) return STATUS_INVALID_PARAMETER;
  KeyRef key;
  NTSTATUS st = RegistryOpen(root + std::u16string(Path), KeyOpen::Existing, key, nullptr);
  if (!NT_SUCCESS(st)) return st;
  if (ValueLength && !ValueData) return STATUS_INVALID_PARAMETER;
  // A null name means the key's default value, which is stored under the empty name. The key
  // itself must already exist, and SetValue applies the same permission and size limits as for
  // NtSetValueKey.
  return SetValue(key, ValueName ? std::u16string_view(ValueName) : std::u16string_view(), ValueType, ValueData,
                  ValueLength);
}

}  // extern "C"
