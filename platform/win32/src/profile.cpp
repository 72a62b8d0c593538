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

bool WriteProfile(LPCSTR file, const std::string& text) {
  HANDLE h = CreateFileA(ProfilePath(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
    if (!WriteFile(h, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      ok = false;
      break;
    }
    done += wrote;
  }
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

extern "C" UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
  char buf[64];
  if (GetPrivateProfileStringA(lpAppName, lpKeyName, "", buf, sizeof buf, lpFileName) == 0)
    return static_cast<UINT>(nDefault);
  // The leading digits count, as with Windows: "12abc" is 12; no digit is 0.
  return static_cast<UINT>(std::strtol(buf, nullptr, 10));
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

extern "C" BOOL WINAPI WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName) {
  if (lpAppName == nullptr || lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  IniDocument doc;
  if (!Load(lpFileName, &doc)) return FALSE;
  if (lpString == nullptr) {
    if (!doc.EraseSection(lpAppName)) return TRUE;
  } else {
    std::vector<std::string> lines;
    for (const char* p = lpString; *p; p += std::strlen(p) + 1) lines.emplace_back(p);
    doc.ReplaceSection(lpAppName, lines);
  }
  return WriteProfile(lpFileName, doc.Serialize()) ? TRUE : FALSE;
}
