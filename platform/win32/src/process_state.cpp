// process_state.cpp: current directories, WOW64 and redirection.
#include "process_state.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

#include <tarnclient.h>

namespace tarn::win32 {

namespace {

std::mutex g_dirs_mutex;
bool g_dirs_ready = false;
CurrentDirectories g_dirs;

thread_local bool t_redirection_on = true;

// The process starts in the host's current directory, named as a host path.
void EnsureDirs() {
  if (g_dirs_ready) return;
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) != nullptr) {
    g_dirs.current = buf;
  } else {
    g_dirs.current = "/";
  }
  g_dirs_ready = true;
}

}  // namespace

CurrentDirectories GetCurrentDirectories() {
  std::lock_guard lock(g_dirs_mutex);
  EnsureDirs();
  return g_dirs;
}

void SetCurrentDirectoryPath(const std::string& full) {
  std::lock_guard lock(g_dirs_mutex);
  EnsureDirs();
  if (const char old = DriveOf(g_dirs.current)) g_dirs.per_drive[old] = g_dirs.current;
  g_dirs.current = full;
  if (const char now = DriveOf(full)) g_dirs.per_drive[now] = full;
}

bool ProcessIsWow64() {
  // Asked once the machine answers; a process's bitness does not change.
  static std::atomic<int> known{-1};
  int v = known.load(std::memory_order_acquire);
  if (v < 0) {
    TARN_PROCESS_INFORMATION info{};
    if (!NT_SUCCESS(TarnQueryProcessInformation(&info))) return false;
    v = info.Wow64 ? 1 : 0;
    known.store(v, std::memory_order_release);
  }
  return v == 1;
}

bool ThreadRedirectionOn() { return t_redirection_on; }
void SetThreadRedirection(bool on) { t_redirection_on = on; }

ResolvedPath ResolveFileName(std::string_view name) {
  ResolvedPath r = ResolvePath(name, GetCurrentDirectories());
  if (r.error != ERROR_SUCCESS || !ThreadRedirectionOn()) return r;
  // The redirection works on the kernel's name, so "\\?\C:\Windows\System32"
  // and "\??\C:\..." are redirected as the plain drive path is.
  const bool drive = r.kind == PathKind::kDrive;
  const bool nt_drive = (r.kind == PathKind::kDevice || r.kind == PathKind::kNt) && DriveOf(r.nt.substr(4)) != 0;
  if ((drive || nt_drive) && ProcessIsWow64()) {
    const std::string path = r.nt.substr(4);  // "\??\" + a drive path
    const std::string redirected = RedirectForWow64(path, kWindowsDirectory);
    if (redirected != path) r.nt = "\\??\\" + redirected;
  }
  return r;
}

}  // namespace tarn::win32
