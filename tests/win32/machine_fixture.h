// machine_fixture.h: a machine of the test's own: a fresh machine root in a
// temporary folder, the machine started by the first call, stopped and
// removed at the end. The test process itself is one client process.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <tarnclient.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "probe_runner.h"

namespace tarn::win32::test {

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-w32-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("TARNVALE_MACHINE", root_.c_str(), 1);
    setenv("TARNVALE_MACHINE_EXE", MACHINE_EXE, 1);
    ASSERT_EQ(TarnConnect(), STATUS_SUCCESS);
  }
  void TearDown() override {
    TarnDisconnect();
    RunProgram({MACHINE_EXE, "stop"});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string Admin(std::vector<std::string> args) {
    args.insert(args.begin(), MACHINE_EXE);
    return RunProgram(args).out;
  }
  // The host file behind a path of the C: volume ("Windows/System32/...").
  std::filesystem::path HostC(const std::string& relative) const {
    return std::filesystem::path(root_) / "drive_c" / relative;
  }
  static std::string ReadHost(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void WriteHost(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  std::string root_;
};

}  // namespace tarn::win32::test
