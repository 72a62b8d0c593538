// processes.cpp: CreateProcessA and ShellExecuteExA start host programs.
// Windows programs map to host programs:
//   - the browser ("C:\Program Files\Internet Explorer\IEXPLORE.EXE", also
//     under "Program Files (x86)") -> the host's URL opener:
//     $TARNVALE_URL_OPENER, else xdg-open;
//   - any other Windows program listed in the machine's settings file
//     "programs.ini" (in the machine root), section [Programs]:
//     <Windows program path>=<host program>;
//   - a host path ("/usr/bin/x") is run as it is.
// ShellExecuteExA also opens URLs (with the URL opener), host files and
// folders, and drives: "C:" is the host folder of the machine's C: volume,
// a driver drive the folder the machine's host view shows it in, another
// letter the folder given in section [Drives] of "programs.ini"
// (X=<host folder>); these go to $TARNVALE_FILE_OPENER, else the host view's
// $TARNVALE_HOST_OPENER, else the URL opener.
// Arguments always travel as an argument vector, never through a shell.
#include <windows.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tarnclient.h>

#include "command_line_split.h"
#include "handle_table.h"
#include "status_map.h"
#include "text.h"

extern char** environ;

using namespace tarn::win32;

namespace tarn::win32 {

namespace {
std::mutex g_children_mutex;
std::vector<pid_t> g_unwaited;

void ReapFinished() {
  std::lock_guard lock(g_children_mutex);
  for (auto it = g_unwaited.begin(); it != g_unwaited.end();) {
    int status;
    const pid_t r = waitpid(*it, &status, WNOHANG);
    if (r == *it || (r < 0 && errno == ECHILD)) it = g_unwaited.erase(it);
    else ++it;
  }
}
}  // namespace

void ForgetChild(pid_t pid) {
  std::lock_guard lock(g_children_mutex);
  g_unwaited.push_back(pid);
}

}  // namespace tarn::win32

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

std::string UrlOpener() { return Env("TARNVALE_URL_OPENER", "xdg-open"); }
std::string FileOpener() {
  return Env("TARNVALE_FILE_OPENER", Env("TARNVALE_HOST_OPENER", UrlOpener().c_str()).c_str());
}

std::string SettingsFile() {
  char root[MAX_PATH * 4];
  const ULONG n = TarnGetMachineRoot(root, sizeof root);
  if (n == 0 || n >= sizeof root) return {};
  return std::string(root) + "/programs.ini";
}

std::optional<std::string> Setting(const char* section, const std::string& key) {
  const std::string file = SettingsFile();
  if (file.empty()) return std::nullopt;
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return std::nullopt;  // no settings file: nothing mapped
  char value[MAX_PATH * 4];
  GetPrivateProfileStringA(section, key.c_str(), "", value, sizeof value, file.c_str());
  if (!value[0]) return std::nullopt;
  return std::string(value);
}

// The host program for a Windows program name, or nullopt.
std::optional<std::string> HostProgram(const std::string& program) {
  static constexpr const char* kBrowsers[] = {
      "C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE",
      "C:\\Program Files (x86)\\Internet Explorer\\IEXPLORE.EXE",
  };
  for (const char* b : kBrowsers)
    if (EqualNoCase(program, b)) return UrlOpener();
  if (auto mapped = Setting("Programs", program)) return mapped;
  if (!program.empty() && program[0] == '/') return program;
  return std::nullopt;
}

// Starts argv[0] (a path, or a name looked up on PATH); the child's pid or an error.
DWORD Spawn(const std::vector<std::string>& argv, const char* directory, pid_t* pid) {
  ReapFinished();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (directory) posix_spawn_file_actions_addchdir_np(&actions, directory);
  const bool search = argv[0].find('/') == std::string::npos;
  const int r = search ? posix_spawnp(pid, args[0], &actions, nullptr, args.data(), environ)
                       : posix_spawn(pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r == 0) return ERROR_SUCCESS;
  switch (r) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

bool IsUrl(const std::string& s) {
  const size_t colon = s.find(':');
  if (colon == std::string::npos || colon < 2) return false;  // "C:" is a drive, not a scheme
  for (size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
      return false;
  }
  return true;
}

std::optional<std::string> DriveFolder(char letter) {
  letter = FoldUpper(letter);
  if (letter == 'C') {
    char dir[MAX_PATH * 4];
    const ULONG n = TarnGetSystemDriveDirectory(dir, sizeof dir);
    if (n > 0 && n < sizeof dir) return std::string(dir);
  }
  // A driver drive is shown by the machine's host view: its file system
  // mounted on the host, or the folder of drive files.
  char shown[MAX_PATH * 4];
  if (letter >= 'C' && letter <= 'Z' && NT_SUCCESS(TarnShowDriveOnHost(letter, shown, sizeof shown)))
    return std::string(shown);
  return Setting("Drives", std::string(1, letter));
}

}  // namespace

extern "C" BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                      LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                      DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                                      LPSTARTUPINFOA lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
  if (lpProcessInformation == nullptr || lpStartupInfo == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::memset(lpProcessInformation, 0, sizeof *lpProcessInformation);
  if (lpApplicationName == nullptr && lpCommandLine == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> argv = SplitCommandLine(lpCommandLine ? lpCommandLine : "");
  std::string program = lpApplicationName ? lpApplicationName : (argv.empty() ? "" : argv[0]);
  if (program.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  if (argv.empty()) argv.push_back(program);
  auto host = HostProgram(program);
  if (!host) return Fail(ERROR_FILE_NOT_FOUND);
  argv[0] = *host;
  // A working folder is honoured when it is a host path.
  const char* directory = (lpCurrentDirectory && lpCurrentDirectory[0] == '/') ? lpCurrentDirectory : nullptr;
  pid_t pid = 0;
  if (DWORD e = Spawn(argv, directory, &pid)) return Fail(e);
  HandleEntry process{HandleKind::kProcess};
  process.pid = pid;
  lpProcessInformation->hProcess = AddOwnHandle(process);
  lpProcessInformation->hThread = AddOwnHandle(HandleEntry{HandleKind::kThread});
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (lpExitCode == nullptr) return Fail(ERROR_NOACCESS);
  if (hProcess == GetCurrentProcess()) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto entry = FindHandle(hProcess);
  if (!entry || entry->kind != HandleKind::kProcess) return Fail(ERROR_INVALID_HANDLE);
  if (!entry->reaped && WaitForSingleObject(hProcess, 0) != WAIT_OBJECT_0) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  entry = FindHandle(hProcess);
  *lpExitCode = static_cast<DWORD>(entry->exit_code);
  return TRUE;
}

namespace {

HINSTANCE InstFor(DWORD error) {
  ULONG_PTR v = 33;  // above 32: success
  switch (error) {
    case ERROR_SUCCESS: break;
    case ERROR_FILE_NOT_FOUND: v = SE_ERR_FNF; break;
    case ERROR_PATH_NOT_FOUND: v = SE_ERR_PNF; break;
    case ERROR_ACCESS_DENIED: v = SE_ERR_ACCESSDENIED; break;
    case ERROR_NOT_ENOUGH_MEMORY: v = SE_ERR_OOM; break;
    default: v = SE_ERR_NOASSOC; break;
  }
  return reinterpret_cast<HINSTANCE>(v);
}

DWORD ShellStart(LPCSTR file, LPCSTR parameters, LPCSTR directory, pid_t* pid) {
  if (file == nullptr || *file == '\0') return ERROR_FILE_NOT_FOUND;
  const std::string target = file;
  std::vector<std::string> args = SplitArguments(parameters ? parameters : "");
  const char* dir = (directory && directory[0] == '/') ? directory : nullptr;
  std::vector<std::string> argv;
  if (IsUrl(target)) {
    argv = {UrlOpener(), target};
  } else if ((target.size() == 2 || target.size() == 3) && target[1] == ':' &&
             (target.size() == 2 || target[2] == '\\' || target[2] == '/')) {
    auto folder = DriveFolder(target[0]);
    if (!folder) return ERROR_PATH_NOT_FOUND;
    argv = {FileOpener(), *folder};
  } else if (auto host = HostProgram(target)) {
    struct stat st;
    const bool runnable = host->find('/') == std::string::npos ||
                          (stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(host->c_str(), X_OK) == 0);
    if (runnable) {
      argv = {*host};
      argv.insert(argv.end(), args.begin(), args.end());
    } else if (stat(host->c_str(), &st) == 0) {
      argv = {FileOpener(), *host};  // a document or folder: open it
    } else {
      return ERROR_FILE_NOT_FOUND;
    }
  } else {
    return ERROR_FILE_NOT_FOUND;
  }
  return Spawn(argv, dir, pid);
}

}  // namespace

extern "C" BOOL WINAPI ShellExecuteExA(SHELLEXECUTEINFOA* pExecInfo) {
  if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOA)) return Fail(ERROR_INVALID_PARAMETER);
  pExecInfo->hProcess = nullptr;
  pid_t pid = 0;
  const DWORD e = ShellStart(pExecInfo->lpFile, pExecInfo->lpParameters, pExecInfo->lpDirectory, &pid);
  pExecInfo->hInstApp = InstFor(e);
  if (e != ERROR_SUCCESS) return Fail(e);
  HandleEntry process{HandleKind::kProcess};
  process.pid = pid;
  if (pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) pExecInfo->hProcess = AddOwnHandle(process);
  else ForgetChild(pid);
  return TRUE;
}

extern "C" HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                                          LPCSTR lpDirectory, INT nShowCmd) {
  pid_t pid = 0;
  const DWORD e = ShellStart(lpFile, lpParameters, lpDirectory, &pid);
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return InstFor(e);
  }
  ForgetChild(pid);
  return InstFor(ERROR_SUCCESS);
}
