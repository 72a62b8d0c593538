// The base of every kernel object and the two kinds the namespace is built
// of (directories and symbolic links).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel_guarded.h"

namespace tarn::kernel {

enum class ObjectKind { Directory, SymbolicLink, Device, Driver, File, Key, Mutant, Thread, Token, Process };

struct Directory;
struct DeviceNode;
struct DriverImage;
struct FileObj;
struct ThreadObj;
struct Token;
class Namespace;  // the namespace lock's state (kernel_namespace.h)

// Where an object sits in the namespace; the namespace lock keeps it.
struct Naming {
  std::u16string name;          // leaf name, as created
  Directory* parent = nullptr;  // none: the object has no name
  bool permanent = false;
};

// Base of every kernel object. Named objects sit in one Directory; a
// non-permanent named object leaves its directory with its last handle.
struct Object : std::enable_shared_from_this<Object> {
  explicit Object(ObjectKind k) : kind(k) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const ObjectKind kind;
  LockedBy<Namespace, Naming> naming;
  std::atomic<long> handleCount{0};

  // Called once the last handle has gone, outside every table lock.
  virtual void LastHandleClosed() {}
  // What drivers see of the object (PVOID from ObReferenceObjectByHandle).
  virtual void* Body() { return this; }
};
using ObjectRef = std::shared_ptr<Object>;

struct Directory : Object {
  Directory() : Object(ObjectKind::Directory) {}
  LockedBy<Namespace, std::map<std::u16string, ObjectRef>> children;  // key: upper-cased name
};

struct SymbolicLink : Object {
  explicit SymbolicLink(std::u16string target)
      : Object(ObjectKind::SymbolicLink), targets(std::vector<std::u16string>{std::move(target)}) {}
  LockedBy<Namespace, std::vector<std::u16string>> targets;  // newest first; targets[0] is in force
};

}  // namespace tarn::kernel
