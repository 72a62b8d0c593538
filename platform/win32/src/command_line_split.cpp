// command_line_split.cpp: Windows command-line splitting.
#include "command_line_split.h"

namespace tarn::win32 {

namespace {
// Cuts a command line into the program name and its arguments. SplitCommandLine takes the name by
// simpler rules, in which a backslash is an ordinary character, then hands the rest to
// SplitArguments, which handles quotes and backslashes. An unclosed quote is no error and runs to
// the end of the line.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::vector<std::string> SplitArguments(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      if (line[i] == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          // Three backslashes and a quote give one backslash and a literal quote; two give one
          // backslash and leave the quote to toggle quoting on the next pass.
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // Inside quotes, a doubled quote adds one literal quote and quoting goes on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(line[i++]);
    }
    // Reached even when arg is empty, so "" yields an empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i >= line.size()) return {};
  std::string program;
  if (line[i] == '"') {
    const size_t close = line.find('"', i + 1);
    program = std::string(line.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !IsBlank(line[i])) program.push_back(line[i++]);
  }
  std::vector<std::string> out{program};
  for (auto& a : SplitArguments(line.substr(i))) out.push_back(std::move(a));
  return out;
}

}  // namespace tarn::win32
