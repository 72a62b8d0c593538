// probe_runner.h: runs a test program as a real child process with extra
// environment variables and collects its standard output and exit status
// (tests/support's RunTool in this folder's terms; a child that keeps
// running is a HeldTool).
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "run_tool.h"

namespace tarn::win32::test {

struct ProbeResult {
  int status = -1;  // exit code, or -1
  std::string out;
};

// Its standard error goes to the test's.
inline ProbeResult RunProgram(const std::vector<std::string>& argv, const ToolEnvironment& env = {}) {
  ToolResult r = RunTool(argv, "", env);
  std::fputs(r.err.c_str(), stderr);
  return {r.exitCode, r.out};
}

}  // namespace tarn::win32::test
