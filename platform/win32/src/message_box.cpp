// message_box.cpp: MessageBoxA in its three forms.
//
//   TARNVALE_MESSAGEBOX=record:FILE   every box is appended to FILE as one line
//       <buttons>\t<title>\t<text>\t<answer>
//     buttons: OK, OKCANCEL, ABORTRETRYIGNORE, YESNOCANCEL, YESNO, RETRYCANCEL;
//     title: empty for the system's default title (no caption given);
//     answer: OK, CANCEL, ABORT, RETRY, IGNORE, YES or NO;
//     a backslash, tab, carriage return or line feed inside the title or
//     text is written as \\, \t, \r or \n, so that a box is always one line.
//   a window hook (TarnSetMessageBoxHook, set by the class library in window
//     mode) shows a real dialog;
//   otherwise the title and text go to standard error.
// Without a hook, questions are answered from TARNVALE_ANSWERS: a
// comma-separated list of yes/no (also ok/cancel/abort/retry/ignore),
// consumed in order within the process; when it runs out the answer is the
// negative one (No, or Cancel).
#include <windows.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <tarnwin32.h>

#include "text.h"

using namespace tarn::win32;

namespace {

std::atomic<TarnMessageBoxHook> g_hook{nullptr};
std::mutex g_answers_mutex;
size_t g_next_answer = 0;

const char* ButtonsName(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return "OKCANCEL";
    case MB_ABORTRETRYIGNORE: return "ABORTRETRYIGNORE";
    case MB_YESNOCANCEL: return "YESNOCANCEL";
    case MB_YESNO: return "YESNO";
    case MB_RETRYCANCEL: return "RETRYCANCEL";
    default: return "OK";
  }
}

const char* AnswerName(int id) {
  switch (id) {
    case IDOK: return "OK";
    case IDCANCEL: return "CANCEL";
    case IDABORT: return "ABORT";
    case IDRETRY: return "RETRY";
    case IDIGNORE: return "IGNORE";
    case IDYES: return "YES";
    case IDNO: return "NO";
    default: return "";
  }
}

std::string NextScriptedAnswer() {
  std::lock_guard lock(g_answers_mutex);
  const char* env = std::getenv("TARNVALE_ANSWERS");
  std::vector<std::string> answers;
  std::string cur;
  for (const char* p = env ? env : ""; ; ++p) {
    if (*p == ',' || *p == '\0') {
      std::string t;
      for (char c : cur)
        if (c != ' ' && c != '\t') t.push_back(FoldLower(c));
      answers.push_back(t);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur.push_back(*p);
    }
  }
  if (!env || !*env || g_next_answer >= answers.size()) return {};
  return answers[g_next_answer++];
}

// The answer for a box without a window: OK boxes need none.
int ScriptedAnswer(UINT type) {
  const UINT buttons = type & MB_TYPEMASK;
  if (buttons == MB_OK) return IDOK;
  const std::string a = NextScriptedAnswer();
  switch (buttons) {
    case MB_YESNO:
      return a == "yes" ? IDYES : IDNO;
    case MB_YESNOCANCEL:
      return a == "yes" ? IDYES : a == "no" ? IDNO : IDCANCEL;
    case MB_OKCANCEL:
      return (a == "ok" || a == "yes") ? IDOK : IDCANCEL;
    case MB_RETRYCANCEL:
      return (a == "retry" || a == "yes") ? IDRETRY : IDCANCEL;
    case MB_ABORTRETRYIGNORE:
      return a == "retry" ? IDRETRY : a == "ignore" ? IDIGNORE : IDABORT;
    default:
      return IDOK;
  }
}

std::string Escape(const char* s) {
  std::string out;
  for (; s && *s; ++s) {
    switch (*s) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(*s);
    }
  }
  return out;
}

}  // namespace

extern "C" TarnMessageBoxHook TarnSetMessageBoxHook(TarnMessageBoxHook hook) { return g_hook.exchange(hook); }

extern "C" int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  const char* mode = std::getenv("TARNVALE_MESSAGEBOX");
  std::string record_file;
  if (mode && std::string_view(mode).rfind("record:", 0) == 0) record_file = mode + 7;

  if (!record_file.empty()) {
    const int answer = ScriptedAnswer(uType);
    const std::string line = std::string(ButtonsName(uType)) + "\t" + Escape(lpCaption) + "\t" + Escape(lpText) +
                             "\t" + AnswerName(answer) + "\n";
    // One write on an append-only descriptor: records of several processes
    // do not interleave.
    const int fd = open(record_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 0;  // Windows gives 0 when no box could be shown
    const ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    return n == static_cast<ssize_t>(line.size()) ? answer : 0;
  }
  if (TarnMessageBoxHook hook = g_hook.load()) return hook(hWnd, lpText, lpCaption, uType);

  const int answer = ScriptedAnswer(uType);
  std::fprintf(stderr, "[%s] %s\n", lpCaption ? lpCaption : "Error", lpText ? lpText : "");
  if ((uType & MB_TYPEMASK) != MB_OK) std::fprintf(stderr, "  -> %s\n", AnswerName(answer));
  std::fflush(stderr);
  return answer;
}

namespace {
std::atomic<int> g_screen_cx{1024}, g_screen_cy{768};
}

extern "C" void TarnSetScreenSize(int cx, int cy) {
  if (cx > 0) g_screen_cx = cx;
  if (cy > 0) g_screen_cy = cy;
}

extern "C" int WINAPI GetSystemMetrics(int nIndex) {
  switch (nIndex) {
    case SM_CXSCREEN: return g_screen_cx;
    case SM_CYSCREEN: return g_screen_cy;
    default: return 0;
  }
}
