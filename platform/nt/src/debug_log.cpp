// The kernel debug log: DbgPrint output and the kernel's own diagnostics,
// appended to the machine's log file, kept in memory for this boot, and
// passed line by line to an optional sink. Both stores are bounded: memory
// keeps the newest whole lines up to the limit, and the file is rotated to
// "<name>.1" when it would grow past the limit.
//
// Memory keeps the stream twice: as the drivers printed it (DebugLogText,
// what a kernel debugger shows) and as lines (DebugLogLines, the file and the
// sink get the same): a line breaks only at a line feed, so a message made of
// several prints stays one line and one that begins with a line feed starts
// a new one; the kernel's own messages always start a line of their own;
// empty lines are left out, and each line begins with the local time
// ("2026-12-20 18:40:01.123 ").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kernel_guarded.h"
#include "kernel_log.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {
namespace {

// What the log's lock guards.
struct LogBook {
  int fd = -1;
  std::filesystem::path file;
  size_t limit = size_t{1} << 20;
  size_t fileBytes = 0;  // what the open file holds
  std::function<void(std::string_view)> sink;
  std::string text;     // this boot's newest lines, at most `limit` bytes
  std::string lines;    // the same as timestamped lines, at most `limit` bytes
  bool lineOpen = false;  // the last line of `lines` has no line feed yet
  std::string partial;  // the sink's unfinished line
};
struct LogState {
  Guarded<LogBook> book;
  std::atomic<size_t> assertions{0};
};
LogState& Log() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* s = new LogState();
  return *s;
}
// The smallest limit the log takes: it must hold a few whole lines (a
// kernel message is at most 1 KiB, LogPrintf's buffer), or trimming would
// drop a line as soon as it came. The settings accept 4K as the least.
constexpr size_t kMinLimit = 4096;

// The log file is opened without following a symbolic link, so that a link
// planted in place of the log cannot turn the log's writes onto another
// file; a new file is created exclusively.
int OpenLogFile(const std::filesystem::path& file) {
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The log names image files: the machine's user's alone, also when an
  // older machine left it readable by others.
  if ((st.st_mode & 077) != 0) (void)fchmod(fd, 0600);
  return fd;
}

void WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Called before `bytes` more are written.
void RotateIfFull(LogBook& l, size_t bytes) {
  if (l.fd < 0 || l.fileBytes == 0 || l.fileBytes + bytes <= l.limit) return;
  close(l.fd);
  std::filesystem::path old = l.file;
  old += ".1";
  // rename replaces whatever is at the old name, a link included, without
  // following it.
  (void)rename(l.file.c_str(), old.c_str());
  l.fd = OpenLogFile(l.file);
  l.fileBytes = 0;
}

// Keeps the newest whole lines of store within the limit. Drops an eighth of
// the limit more than needed, so that the front is not moved for every line.
void Trim(std::string& store, size_t limit) {
  if (store.size() <= limit) return;
  size_t line = store.find('\n', store.size() - limit + limit / 8);
  store.erase(0, line == std::string::npos ? store.size() - limit : line + 1);
}

std::string Timestamp() {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts {};
  localtime_r(&now.tv_sec, &parts);
  char text[40];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  snprintf(text + n, sizeof text - n, ".%03ld ", now.tv_nsec / 1000000);
  return text;
}

// text as it joins the lines; own: the kernel's own message, which never
// continues a driver's unfinished line.
std::string AsLines(LogBook& l, std::string_view text, bool own) {
  std::string out;
  std::string stamp;
  if (own && l.lineOpen) {
    out += '\n';
    l.lineOpen = false;
  }
  for (char c : text) {
    if (c == '\n') {
      if (l.lineOpen) out += '\n';
      l.lineOpen = false;
      continue;
    }
    if (!l.lineOpen) {
      if (stamp.empty()) stamp = Timestamp();
      out += stamp;
      l.lineOpen = true;
    }
    out += c;
  }
  return out;
}

}  // namespace

void LogOpen(const std::filesystem::path& file, size_t limit, std::function<void(std::string_view)> sink) {
  Log().book.with([&](LogBook& l) {
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    l.file = file;
    l.limit = limit < kMinLimit ? kMinLimit : limit;
    l.fileBytes = 0;
    if (!file.empty()) {
      l.fd = OpenLogFile(file);
      struct stat st {};
      if (l.fd >= 0 && fstat(l.fd, &st) == 0) l.fileBytes = static_cast<size_t>(st.st_size);
    }
    l.sink = std::move(sink);
    l.text.clear();
    l.lines.clear();
    l.lineOpen = false;
    l.partial.clear();
    Log().assertions = 0;
  });
}

void LogClose() {
  Log().book.with([](LogBook& l) {
    if (l.sink && !l.partial.empty()) l.sink(l.partial);
    l.partial.clear();
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    l.sink = nullptr;
  });
}

namespace {

void Write(std::string_view raw, bool own) {
  if (raw.empty()) return;
  Log().book.with([&](LogBook& l) {
    l.text.append(raw);
    Trim(l.text, l.limit);
    const std::string text = AsLines(l, raw, own);
    if (text.empty()) return;
    RotateIfFull(l, text.size());
    if (l.fd >= 0) {
      WriteAll(l.fd, text);
      l.fileBytes += text.size();
    }
    l.lines.append(text);
    Trim(l.lines, l.limit);
    if (l.sink) {
      l.partial.append(text);
      size_t pos;
      while ((pos = l.partial.find('\n')) != std::string::npos) {
        l.sink(std::string_view(l.partial).substr(0, pos));
        l.partial.erase(0, pos + 1);
      }
    }
  });
}

}  // namespace

void LogWrite(std::string_view text) { Write(text, true); }

void LogPrintf(const char* fmt, ...) {
  // The kernel's own messages are single lines naming a service, a path
  // or a status; a longer one is cut, never overrun.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  LogWrite(std::string_view(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1));
}

void DebugLog(std::string_view text) { LogWrite(text); }

std::string DebugLogText() {
  return Log().book.with([](const LogBook& l) { return l.text; });
}

std::string DebugLogLines() {
  return Log().book.with([](const LogBook& l) { return l.lines; });
}

size_t AssertionFailures() { return Log().assertions.load(); }

}  // namespace tarn::kernel

using namespace tarn::kernel;

extern "C" {

ULONG DbgPrint(PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  std::string s = FormatNarrow(Format, ap);
  va_end(ap);
  Write(s, false);
  return STATUS_SUCCESS;
}

// A failed assertion of a checked build is logged and counted; the kernel
// goes on as a debugger's "ignore" would, so one driver bug does not take
// every client of the machine down.
VOID RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PCSTR MutableMessage) {
  const char* what = VoidFailedAssertion ? static_cast<const char*>(VoidFailedAssertion) : "?";
  const char* file = VoidFileName ? static_cast<const char*>(VoidFileName) : "?";
  std::string line = "\n*** Assertion failed: ";
  if (MutableMessage) line += std::string(MutableMessage) + " ";
  line += what;
  line += "\n***   Source File: ";
  line += file;
  line += ", line " + std::to_string(LineNumber) + "\n\n";
  Log().assertions++;
  Write(line, true);
}

}  // extern "C"

int swprintf(WCHAR* Buffer, const WCHAR* Format, ...) {
  va_list ap;
  va_start(ap, Format);
  std::u16string s = FormatWide(Format, ap);
  va_end(ap);
  if (!Buffer) return -1;
  memcpy(Buffer, s.data(), s.size() * sizeof(WCHAR));
  Buffer[s.size()] = 0;
  return static_cast<int>(s.size());
}

int _snwprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, ...) {
  va_list ap;
  va_start(ap, Format);
  std::u16string s = FormatWide(Format, ap);
  va_end(ap);
  if (!Buffer) return -1;
  if (s.size() > Count) {
    memcpy(Buffer, s.data(), Count * sizeof(WCHAR));
    return -1;
  }
  memcpy(Buffer, s.data(), s.size() * sizeof(WCHAR));
  if (s.size() < Count) Buffer[s.size()] = 0;
  return static_cast<int>(s.size());
}
