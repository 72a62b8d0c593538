// machine.h - the machine process: boots the kernel from the machine root's
// settings, serves clients until asked to stop, then shuts down cleanly
// (running drivers' services are stopped, so their unload routines run).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "scm.h"
#include "server.h"
#include "settings.h"

namespace tarn::machine {

class Machine {
 public:
  // Runs the whole life of the machine for `root`; reports readiness ("R")
  // or the reason it cannot run ("E...") on readyFd when it is >= 0.
  // Returns the process exit code.
  int Serve(const std::string& root, int readyFd);

  // For sessions.
  [[nodiscard]] ServiceManager& Services() { return scm_; }
  [[nodiscard]] bool IsAdmin(uid_t uid) const;
  // Whether a client of host user uid may connect: a machine that cannot
  // take on other users' host identities (not run by root) would open host
  // files for them with its own user's rights.
  [[nodiscard]] bool Serves(uid_t uid) const;
  [[nodiscard]] bool X64() const { return settings_.x64; }
  void RequestShutdown();
  [[nodiscard]] std::string StatusText() const;
  [[nodiscard]] std::string DrivesText() const;
  // Adds a volume now and to the settings. 0 or an NTSTATUS, with a
  // one-line message either way.
  [[nodiscard]] std::uint32_t AddVolume(const std::u16string& letter, const std::u16string& type,
                                        const std::u16string& kind, const std::string& path, std::string& message);

 private:
  std::string root_;
  Settings settings_;
  std::mutex settingsMu_;
  ServiceManager scm_;
  std::unique_ptr<Server> server_;
};

}  // namespace tarn::machine
