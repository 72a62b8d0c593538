// strings.cpp: the ANSI code page, the lstr* helpers, wsprintfA, error
// message texts (FormatMessageA), the environment and the command line.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "status_map.h"
#include "text.h"

using namespace tarn::win32;

// Compares, formats and looks up ANSI text for the Win32 string calls, writing results straight
// into the caller's buffer. The comparison treats null as an empty string and orders folded
// characters as unsigned bytes, so "ab" against "abc" meets NUL against 'c' and gives -1.
// Formatting hands the work to the C library under a fixed limit, and message lookup goes from an
// error code through a table of English texts to a line ending in CR LF. Nothing is kept between
// calls.
extern "C" int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) {
  a = a ? a : "";
  b = b ? b : "";
  for (;; ++a, ++b) {
    const unsigned char x = static_cast<unsigned char>(FoldLower(*a)), y = static_cast<unsigned char>(FoldLower(*b));
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

extern "C" int wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...) {
  if (!lpOut || !lpFmt) return 0;
  va_list ap;
  va_start(ap, lpFmt);
  // The limit includes the NUL, and the real buffer size is unknown here, so lpOut must have room
  // for whatever the format yields, up to 1024 bytes.
  const int n = std::vsnprintf(lpOut, 1024, lpFmt, ap);  // wsprintf's buffer limit
  va_end(ap);
  if (n < 0) {
    lpOut[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the full text would have had, so a 2000-character result is
  // reported as the 1023 characters actually stored.
  return n > 1023 ? 1023 : n;
}

namespace {
const char* MessageText(DWORD id) {
  switch (id) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough storage is available to process this command.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    // Null marks a code without a text, which FormatMessageA reports as ERROR_MR_MID_NOT_FOUND.
    default: return nullptr;
  }
}
}  // namespace

extern "C" DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                       LPSTR lpBuffer, DWORD nSize, void* Arguments) {
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || lpBuffer == nullptr || nSize == 0)
    return FailWith(ERROR_INVALID_PARAMETER, 0u);
  const char* text = MessageText(dwMessageId);
  if (!text) return FailWith(ERROR_MR_MID_NOT_FOUND, 0u);
  const std::string line = std::string(text) + "\r\n";
  // The NUL needs room but is not counted in the result: "Access is denied." with CR LF is 19
  // characters, needs nSize of at least 20 and returns 19. A shorter buffer is left unwritten.
  if (line.size() + 1 > nSize) return FailWith(ERROR_INSUFFICIENT_BUFFER, 0u);
  std::memcpy(lpBuffer, line.c_str(), line.size() + 1);
  return static_cast<DWORD>(line.size());
}

