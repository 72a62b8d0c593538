// profile.cpp: the profile (INI) functions. The file is read and written
// through the file API, so it may live on any volume of the machine; a file
// name without any folder names a file in the Windows folder, as on Windows.
// A missing file reads as empty and is created by the first write.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ini_document.h"
#include "process_state.h"
#include "status_map.h"

using namespace tarn::win32;

namespace {

constexpr size_t kMaxFile = 64u << 20;  // larger profile files are refused rather than half read

std::string ProfilePath(LPCSTR file) {
  std::string f = file;
  if (f.find_first_of("\\/:") == std::string::npos) return std::string(kWindowsDirectory) + "\\" + f;
  return f;
}

// The file's text; empty when it does not exist. False on a read error.
bool ReadProfile(LPCSTR file, std::string* text) {
  text->clear();
  HANDLE h = CreateFileA(ProfilePath(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (text->size() + got > kMaxFile) {
      ok = false;
      SetLastError(ERROR_FILE_TOO_LARGE);
      break;
    }
    text->append(buf, got);
  }
  const DWORD e = GetLastError();
  CloseHandle(h);
  SetLastError(e);
  return ok;
}

// Writes bytes at an offset (the handle's pointer is not used).
bool WriteAt(HANDLE h, uint64_t offset, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 20));
    if (!WriteFile(h, data + done, chunk, &wrote, &at)) return false;
    if (wrote == 0) return Fail(ERROR_DISK_FULL);
    done += wrote;
  }
  return true;
}

bool CutAt(HANDLE h, uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

// The file is rewritten in place (the machine offers no rename), in an order
// that never leaves it half written when space runs out:
//
//   old file  |=========== old text ===========|
//   1.        |                                |++ tail of the new text ++|
//             (the only write that needs new space; if it fails, the file is
//              cut back to its old length and keeps its old text)
//   2.        |== new text, overwriting old ===|
//   3.        cut to the new length
bool WriteProfile(LPCSTR file, const std::string& text) {
  const std::string path = ProfilePath(file);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(h, &size) != FALSE;
  const uint64_t old_size = ok ? static_cast<uint64_t>(size.QuadPart) : 0;
  if (ok && text.size() > old_size) {
    ok = WriteAt(h, old_size, text.data() + old_size, text.size() - old_size);
    if (!ok) {
      const DWORD e = GetLastError();
      (void)CutAt(h, old_size);
      CloseHandle(h);
      if (created) DeleteFileA(path.c_str());
      SetLastError(e);
      return false;
    }
  }
  if (ok) ok = WriteAt(h, 0, text.data(), std::min<uint64_t>(old_size, text.size()));
  if (ok) ok = CutAt(h, text.size());
  const DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) SetLastError(e);
  return ok;
}

bool Load(LPCSTR file, IniDocument* doc) {
  std::string text;
  if (!ReadProfile(file, &text)) return false;
  *doc = IniDocument::Parse(text);
  return true;
}

// Windows drops trailing blanks of the default.
std::string TrimmedDefault(LPCSTR def) {
  std::string d = def ? def : "";
  while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.pop_back();
  return d;
}

}  // namespace

extern "C" DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                                 LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
  if (lpReturnedString == nullptr || nSize == 0) return FailWith(ERROR_INVALID_PARAMETER, 0u);
  if (lpFileName == nullptr) return FailWith(ERROR_INVALID_PARAMETER, CopyString("", lpReturnedString, nSize));
  IniDocument doc;
  const bool loaded = Load(lpFileName, &doc);
  if (lpAppName == nullptr) return CopyMultiString(loaded ? doc.SectionNames() : std::vector<std::string>{}, lpReturnedString, nSize);
  if (lpKeyName == nullptr) return CopyMultiString(loaded ? doc.Keys(lpAppName) : std::vector<std::string>{}, lpReturnedString, nSize);
  std::optional<std::string> value = loaded ? doc.Value(lpAppName, lpKeyName) : std::nullopt;
  const std::string text = value ? *value : TrimmedDefault(lpDefault);
  const DWORD n = CopyString(text, lpReturnedString, nSize);
  SetLastError(value ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  return n;
}

extern "C" DWORD WINAPI GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize,
                                                  LPCSTR lpFileName) {
  if (lpReturnedString == nullptr || nSize == 0) return FailWith(ERROR_INVALID_PARAMETER, 0u);
  if (lpAppName == nullptr || lpFileName == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, CopyMultiString({}, lpReturnedString, nSize));
  IniDocument doc;
  if (!Load(lpFileName, &doc)) return CopyMultiString({}, lpReturnedString, nSize);
  return CopyMultiString(doc.SectionLines(lpAppName), lpReturnedString, nSize);
}

extern "C" DWORD WINAPI GetPrivateProfileSectionNamesA(LPSTR lpszReturnBuffer, DWORD nSize, LPCSTR lpFileName) {
  if (lpszReturnBuffer == nullptr || nSize == 0) return FailWith(ERROR_INVALID_PARAMETER, 0u);
  if (lpFileName == nullptr) return FailWith(ERROR_INVALID_PARAMETER, CopyMultiString({}, lpszReturnBuffer, nSize));
  IniDocument doc;
  if (!Load(lpFileName, &doc)) return CopyMultiString({}, lpszReturnBuffer, nSize);
  return CopyMultiString(doc.SectionNames(), lpszReturnBuffer, nSize);
}

extern "C" BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                                  LPCSTR lpFileName) {
  if (lpAppName == nullptr) {
    // All three null: flush the cache. Nothing is cached here.
    if (lpKeyName == nullptr && lpString == nullptr) return TRUE;
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  IniDocument doc;
  if (!Load(lpFileName, &doc)) return FALSE;
  if (lpKeyName == nullptr) {
    if (!doc.EraseSection(lpAppName)) return TRUE;  // nothing to erase: the file stays as it is
  } else if (lpString == nullptr) {
    if (!doc.EraseKey(lpAppName, lpKeyName)) return TRUE;
  } else {
    doc.SetValue(lpAppName, lpKeyName, lpString);
  }
  return WriteProfile(lpFileName, doc.Serialize()) ? TRUE : FALSE;
}

