// handle_table.cpp: the process's user-mode handle records.
#include "handle_table.h"

#include <mutex>
#include <unordered_map>

namespace tarn::win32 {

namespace {

// Keeps one map from handle to entry behind a single mutex. Lookups give out copies, so a change
// to a stored entry has to go through UpdateHandle. A handle made here is the address of a small
// heap object owned by a second map, which keeps that address from being reused while the entry
// exists.
struct OwnObject {
  int unused = 0;
};

std::mutex g_mutex;
std::unordered_map<HANDLE, HandleEntry>& Table() {
  static auto* table = new std::unordered_map<HANDLE, HandleEntry>();  // lives until exit
  return *table;
}
std::unordered_map<HANDLE, std::unique_ptr<OwnObject>>& Own() {
  static auto* own = new std::unordered_map<HANDLE, std::unique_ptr<OwnObject>>();
  return *own;
}

}  // namespace

void AddKernelHandle(HANDLE h, HandleEntry entry) {
  std::lock_guard lock(g_mutex);
  Table()[h] = std::move(entry);
}

HANDLE AddOwnHandle(HandleEntry entry) {
  auto obj = std::make_unique<OwnObject>();
  HANDLE h = obj.get();
  std::lock_guard lock(g_mutex);
  Own()[h] = std::move(obj);
  Table()[h] = std::move(entry);
  return h;
}

std::optional<HandleEntry> FindHandle(HANDLE h) {
  std::lock_guard lock(g_mutex);
  auto it = Table().find(h);
  if (it == Table().end()) return std::nullopt;
  return it->second;
}

// fn runs with g_mutex held; the mutex is not recursive, so fn must not call back into this table.
bool UpdateHandle(HANDLE h, const std::function<void(HandleEntry&)>& fn) {
  std::lock_guard lock(g_mutex);
  auto it = Table().find(h);
  if (it == Table().end()) return false;
  fn(it->second);
  return true;
}

std::optional<HandleEntry> RemoveHandle(HANDLE h) {
  std::lock_guard lock(g_mutex);
  auto it = Table().find(h);
  if (it == Table().end()) return std::nullopt;
  HandleEntry e = std::move(it->second);
  Table().erase(it);
  // Does nothing for a kernel handle, which has no object here.
  Own().erase(h);
  return e;
}

}  // namespace tarn::win32
