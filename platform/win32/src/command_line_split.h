// command_line_split.h: a Windows command line split into an argument
// vector by the rules of the C runtime: blanks separate, double quotes
// group, 2n backslashes before a quote give n backslashes, 2n+1 give n and
// a literal quote, "" inside quotes is a literal quote. The program name
// (the first argument) takes quotes only, no backslash escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn::win32 {

std::vector<std::string> SplitCommandLine(std::string_view line);
// Arguments only (no program name), as in ShellExecute's parameters.
std::vector<std::string> SplitArguments(std::string_view line);

}  // namespace tarn::win32
