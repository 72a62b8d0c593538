// scm.h - the service control manager (the services.exe role). Services
// live in the registry under HKLM\SYSTEM\CurrentControlSet\Services\<name>;
// starting one loads its driver with NtLoadDriver, stopping it unloads the
// driver with NtUnloadDriver. Results are Win32 error codes.
//
// Each client process has its own table of manager and service handles
// (ScHandles); the manager itself is shared by all of them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ntdef.h"

namespace tarn::machine {

struct ServiceStatus {
  std::uint32_t type = 0, state = 0, controlsAccepted = 0, win32Exit = 0, specificExit = 0, checkPoint = 0,
                waitHint = 0;
};

struct CreateServiceArgs {
  std::u16string name, display, path, group;
  bool nullName = false, nullPath = false;
  std::uint32_t access = 0, type = 0, start = 0, errorControl = 0;
  bool wantTag = false;
  std::u16string dependencies, startName, password;
};

class ScHandles;

class ServiceManager {
 public:
  // Stops every running service whose driver can unload (clean shutdown).
  void StopAll();
  // "name\tstate\ttype\tstart\timage" lines for the admin command.
  [[nodiscard]] std::string ServicesText();
  // Starts the services marked to start with the system (boot, system and
  // automatic start), in name order; failures go to the debug log.
  void StartAutoStartServices();

 private:
  friend class ScHandles;
  std::uint32_t Create(const CreateServiceArgs& a, std::u16string& canonicalName);
  std::uint32_t Exists(const std::u16string& name, std::u16string& canonicalName);
  std::uint32_t Start(const std::u16string& name, NTSTATUS& status);
  std::uint32_t Control(const std::u16string& name, std::uint32_t control, ServiceStatus& s);
  std::uint32_t Query(const std::u16string& name, ServiceStatus& s);
  std::uint32_t Delete(const std::u16string& name);
  void HandleOpened(const std::u16string& name);
  void HandleClosed(const std::u16string& name);

  std::mutex mu_;  // one service operation at a time, as the real manager's lock
  std::set<std::u16string> markedForDelete_;  // upper-cased names
  std::map<std::u16string, int> openHandles_;  // upper-cased name -> count
  std::map<std::u16string, std::uint32_t> lastExit_;  // upper-cased name -> Win32 result of the last start
};

// One client's handles on the manager. Handles are small tagged numbers,
// never valid NT handles, so a mix-up is caught.
class ScHandles {
 public:
  ScHandles(ServiceManager& manager, bool admin) : manager_(manager), admin_(admin) {}
  ~ScHandles();
  ScHandles(const ScHandles&) = delete;
  ScHandles& operator=(const ScHandles&) = delete;

  std::uint32_t OpenManager(const std::optional<std::u16string>& machine, const std::optional<std::u16string>& db,
                            std::uint32_t access, std::uint64_t& handle);
  std::uint32_t CreateService(std::uint64_t manager, const CreateServiceArgs& a, std::uint64_t& handle);
  std::uint32_t OpenService(std::uint64_t manager, const std::optional<std::u16string>& name, std::uint32_t access,
                            std::uint64_t& handle);
  std::uint32_t Start(std::uint64_t service, NTSTATUS& status);
  std::uint32_t Query(std::uint64_t service, ServiceStatus& s);
  std::uint32_t Control(std::uint64_t service, std::uint32_t control, ServiceStatus& s);
  std::uint32_t Delete(std::uint64_t service);
  std::uint32_t Close(std::uint64_t handle);

 private:
  struct Entry {
    bool isManager = false;
    std::uint32_t access = 0;
    std::u16string name;  // service name as stored
  };
  // What a handle must stand for to be found.
  enum class HandleOf { Manager, Service };
  Entry* Find(std::uint64_t handle, HandleOf kind);
  // The name of the service a service handle stands for, when the handle
  // grants right: 0, or the Win32 error (invalid handle, access denied).
  [[nodiscard]] std::uint32_t ServiceName(std::uint64_t service, std::uint32_t right, std::u16string& name);
  std::uint64_t Add(Entry e);

  ServiceManager& manager_;
  bool admin_;
  std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
};

}  // namespace tarn::machine
