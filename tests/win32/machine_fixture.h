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
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "probe_runner.h"
#include "test_machine.h"

namespace tarn::win32::test {

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<TestMachine>(MACHINE_EXE);
    ASSERT_TRUE(machine_->Ready());
    root_ = machine_->Root();
    ASSERT_EQ(TarnConnect(), STATUS_SUCCESS);
  }
  void TearDown() override {
    TarnDisconnect();
    machine_.reset();  // stops the machine and removes its root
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

  // Writes the driver image into the drivers folder and starts it as the
  // service "TarnDisk"; false (with the reason recorded) when it does not start.
  bool StartDriver(const std::string& image_file) {
    const std::string image = ReadHost(image_file);
    if (image.empty()) return false;
    const char* path = "C:\\Windows\\System32\\drivers\\TarnDisk.Sys";
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    const BOOL wrote = WriteFile(f, image.data(), static_cast<DWORD>(image.size()), &n, nullptr);
    CloseHandle(f);
    if (!wrote || n != image.size()) return false;
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return false;
    SC_HANDLE svc = CreateServiceA(scm, "TarnDisk", "TarnDisk", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path, "", nullptr, nullptr, nullptr,
                                   nullptr);
    const BOOL started = svc && StartServiceA(svc, 0, nullptr);
    const DWORD error = GetLastError();
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    SetLastError(error);
    return started;
  }

  std::unique_ptr<TestMachine> machine_;
  std::string root_;
};

}  // namespace tarn::win32::test
