// Device objects and driver images (devices.cpp, driver_loader.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_objects.h"
#include "ntddk.h"

namespace tarn::kernel {

struct VolumeRec;
class OpenState;
class Namespace;

// What the I/O lock keeps of a device.
struct DeviceUse {
  long openCount = 0;           // every file object on this device or volume
  FileObj* lockedBy = nullptr;  // FSCTL_LOCK_VOLUME holder
  bool dismounted = false;
};

struct DeviceNode : Object {
  DeviceNode() : Object(ObjectKind::Device) {}
  ~DeviceNode() override;
  DEVICE_OBJECT device{};
  void* extension = nullptr;
  DriverImage* driver = nullptr;
  std::shared_ptr<DriverImage> driverRef;  // keeps the driver object alive
  std::atomic<bool> deleted{false};
  bool exclusive = false;
  // The device's security descriptor, as Windows gives a device by default:
  // SYSTEM and Administrators are granted every access; everyone else only
  // what this mask holds. Storage devices (disks, volumes, CD-ROMs) grant
  // ordinary users no data access, so raw sectors stay the administrators'.
  ACCESS_MASK everyoneAccess = FILE_ALL_ACCESS;
  VolumeRec* volume = nullptr;  // built-in volume behind this device
  LockedBy<OpenState, DeviceUse> use;
  // Requests that may change the device's bytes (writes, and controls that
  // need write access) sent to its driver so far: a cache over the bytes
  // (the host view's) is good for as long as no one else's came.
  std::atomic<uint64_t> changes{0};
};
[[nodiscard]] std::shared_ptr<DeviceNode> DeviceFromObject(PDEVICE_OBJECT d);
// What the default security descriptor of a device of this type grants a
// token that is no administrator.
ACCESS_MASK DefaultEveryoneAccess(DEVICE_TYPE type);

struct DriverImage : Object {
  DriverImage() : Object(ObjectKind::Driver) {}
  DRIVER_OBJECT object{};
  DRIVER_EXTENSION extension{};
  std::u16string serviceName;
  std::u16string serviceKey;  // the registry path handed to DriverEntry
  UNICODE_STRING registryPath{};  // over serviceKey, kept for the driver's lifetime
  std::u16string driverName;  // "\Driver\<service>"
  std::filesystem::path image;
  // While loaded the image file is open for reading, shared for reading only,
  // as a mapped image is on Windows: rewriting it is a sharing violation.
  std::string imageShareKey;
  void* dl = nullptr;
  bool builtIn = false;
  std::atomic<bool> unloading{false};
  std::atomic<int> inFlight{0};
  std::mutex flightLock;
  std::condition_variable flightDone;
  // The driver's devices, as DRIVER_OBJECT::DeviceObject chains them (that
  // chain is the driver's to read; the kernel changes it under the
  // namespace lock too).
  LockedBy<Namespace, std::vector<std::shared_ptr<DeviceNode>>> devices;
};
// Enters a dispatch routine of the device's driver; false when the driver
// is going away.
[[nodiscard]] bool EnterDriver(DriverImage* d);
void LeaveDriver(DriverImage* d);
[[nodiscard]] std::shared_ptr<DriverImage> CreateBuiltInDriver(std::u16string_view name);
void UnloadAllDrivers();
NTSTATUS DefaultDispatch(PDEVICE_OBJECT, PIRP);
[[nodiscard]] NTSTATUS CreateDeviceNode(DriverImage* driver, ULONG extSize, PCUNICODE_STRING name, DEVICE_TYPE type,
                                        ULONG characteristics, BOOLEAN exclusive, std::shared_ptr<DeviceNode>& out);
void DeleteDeviceNode(const std::shared_ptr<DeviceNode>& dev);

}  // namespace tarn::kernel
