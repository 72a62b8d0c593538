// Device objects (IoCreateDevice / IoDeleteDevice), driver objects' entry
// bookkeeping, and memory descriptor lists.
#include <cstdlib>
#include <cstring>

#include "kernel_devices.h"
#include "kernel_log.h"
#include "kernel_names.h"
#include "kernel_namespace.h"
#include "kernel_pool.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {

// Ties the DRIVER_OBJECT and DEVICE_OBJECT structures that drivers see to the reference-counted
// DriverImage and DeviceNode that contain them. IoCreateDevice finds its image through
// DriverSection and DeviceFromObject finds a node through DeviceObjectExtension; both then check
// that the structure lies inside what they found. A device sits in its driver's NextDevice chain
// and in its devices list, and both change together under the namespace lock. Deletion unlinks it,
// but the node and its extension last until the final reference goes. EnterDriver and LeaveDriver
// bracket use of a driver so that an unload can wait for it to end.
DeviceNode::~DeviceNode() { free(extension); }

ACCESS_MASK DefaultEveryoneAccess(DEVICE_TYPE type) {
  switch (type) {
    case FILE_DEVICE_DISK:
    case FILE_DEVICE_CD_ROM:
    case FILE_DEVICE_VIRTUAL_DISK:
    case FILE_DEVICE_MASS_STORAGE:
    case FILE_DEVICE_DISK_FILE_SYSTEM:
    case FILE_DEVICE_CD_ROM_FILE_SYSTEM:
    case FILE_DEVICE_NETWORK_FILE_SYSTEM:
      // Enough to ask what the device is (drive type, characteristics).
      return FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
    default:
      return FILE_ALL_ACCESS;
  }
}

// The pointer must be null or readable, since the back pointer is read before it can be checked.
// The deleted mark is not looked at, so a deleted device that is still referenced is found too.
std::shared_ptr<DeviceNode> DeviceFromObject(PDEVICE_OBJECT d) {
  if (!d) return nullptr;
  auto* node = static_cast<DeviceNode*>(d->DeviceObjectExtension);
  if (!node || &node->device != d) return nullptr;
  return std::static_pointer_cast<DeviceNode>(node->shared_from_this());
}

bool EnterDriver(DriverImage* d) {
  if (!d) return false;
  if (d->unloading) return false;
  d->inFlight++;
  // Tested again after counting: an unload that began between the first test and the increment may
  // already have seen a count of 0, so this entry is taken back.
  if (d->unloading) {
    LeaveDriver(d);
    return false;
  }
  return true;
}

void LeaveDriver(DriverImage* d) {
  // Only an unload waits for the count to reach 0, and it sets unloading
  // before it looks at the count: a leave that saw no unload was seen by it.
  if (--d->inFlight == 0 && d->unloading) {
    // With the lock held here, a waiter that tests the count under flightLock cannot miss the
    // wakeup between its test and its sleep.
    std::lock_guard g(d->flightLock);
    d->flightDone.notify_all();
  }
}

NTSTATUS DefaultDispatch(PDEVICE_OBJECT, PIRP Irp) {
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  // The status is repeated as a constant because the IRP may be gone once it has been completed.
  return STATUS_INVALID_DEVICE_REQUEST;
}

std::shared_ptr<DriverImage> CreateBuiltInDriver(std::u16string_view name) {
  auto d = std::make_shared<DriverImage>();
  d->builtIn = true;
  d->serviceName = std::u16string(name);
  d->driverName = u"\\Driver\\" + d->serviceName;
  d->object.Type = 4;
  d->object.Size = sizeof(DRIVER_OBJECT);
  // IoCreateDevice accepts a driver object only if this leads back to the image that contains it.
  d->object.DriverSection = d.get();
  d->object.DriverExtension = &d->extension;
  d->extension.DriverObject = &d->object;
  for (auto& f : d->object.MajorFunction) f = DefaultDispatch;
  (void)InsertObject(d->driverName, d, true);
  return d;
}

// On failure `out` is left alone and the node, with its extension, is freed on return. A null or
// zero-length name makes an unnamed device.
NTSTATUS CreateDeviceNode(DriverImage* driver, ULONG extSize, PCUNICODE_STRING name, DEVICE_TYPE type,
                          ULONG characteristics, BOOLEAN exclusive, std::shared_ptr<DeviceNode>& out) {
  if (!driver) return STATUS_INVALID_PARAMETER;
  if (name && !NT_SUCCESS(CheckUnicodeString(name))) return STATUS_OBJECT_NAME_INVALID;
  auto node = std::make_shared<DeviceNode>();
  if (extSize) {
    node->extension = calloc(1, extSize);
    if (!node->extension) return STATUS_INSUFFICIENT_RESOURCES;
  }
  node->driver = driver;
  // The node holds its driver image, so the raw pointers to the driver stay valid as long as the
  // node does.
  node->driverRef = std::static_pointer_cast<DriverImage>(driver->shared_from_this());
  node->exclusive = exclusive;
  node->everyoneAccess = DefaultEveryoneAccess(type);
  DEVICE_OBJECT& d = node->device;
  d.Type = 3;
  d.Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + (extSize > 0xFFFF ? 0 : extSize));
  d.DriverObject = &driver->object;
  d.Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  d.Characteristics = characteristics;
  d.DeviceExtension = node->extension;
  d.DeviceType = type;
  d.StackSize = 1;
  d.AlignmentRequirement = FILE_BYTE_ALIGNMENT;
  if (type == FILE_DEVICE_DISK || type == FILE_DEVICE_CD_ROM || type == FILE_DEVICE_VIRTUAL_DISK) d.SectorSize = 512;
  d.DeviceObjectExtension = node.get();
  std::u16string fullName = name && name->Length ? FromUnicodeString(name) : std::u16string();
  return Names().with([&](Namespace& ns) {
    if (!fullName.empty()) {
      // The name goes in first, as the only step that can report failure: a collision returns
      // before the chain or the list has changed.
      NTSTATUS st = ns.Insert(fullName, node, true);
      if (!NT_SUCCESS(st)) return st;
      d.Flags |= DO_DEVICE_HAS_NAME;
    }
    // New devices go to the front: after creating A and then B, the chain reads B, A.
    d.NextDevice = driver->object.DeviceObject;
    driver->object.DeviceObject = &d;
    driver->devices.in(ns).push_back(node);
    out = node;
    return STATUS_SUCCESS;
  });
}

void DeleteDeviceNode(const std::shared_ptr<DeviceNode>& dev) {
  // The exchange lets one caller through; a repeated or concurrent delete returns without touching
  // the lists.
  if (dev->deleted.exchange(true)) return;
  ObjectRef unnamed;  // dropped after the lock
  Names().with([&](Namespace& ns) {
    unnamed = ns.Remove(*dev);
    DriverImage* drv = dev->driver;
    // p points at the link itself, so the head needs no special case: removing B from C, B, A
    // makes C's NextDevice point to A.
    for (PDEVICE_OBJECT* p = &drv->object.DeviceObject; *p; p = &(*p)->NextDevice) {
      if (*p == &dev->device) {
        *p = dev->device.NextDevice;
        break;
      }
    }
    auto& v = drv->devices.in(ns);
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The caller's reference keeps the node alive past this erase.
      if (it->get() == dev.get()) {
        v.erase(it);
        break;
      }
    }
  });
}

}  // namespace tarn::kernel

using namespace tarn::kernel;

extern "C" {

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
  if (!DriverObject || !DeviceObject) return STATUS_INVALID_PARAMETER;
  auto* driver = static_cast<DriverImage*>(DriverObject->DriverSection);
  if (!driver || &driver->object != DriverObject) return STATUS_INVALID_PARAMETER;
  std::shared_ptr<DeviceNode> node;
  NTSTATUS st = CreateDeviceNode(driver, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics,
                                 Exclusive, node);
  *DeviceObject = NT_SUCCESS(st) ? &node->device : nullptr;
  return st;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  auto dev = DeviceFromObject(DeviceObject);
  if (!dev) {
    LogPrintf("\nIoDeleteDevice: %p is not a device object\n", static_cast<void*>(DeviceObject));
    return;
  }
  DeleteDeviceNode(dev);
}

// Kernel and clients share one address space: the described pages are
// already addressable, so mapping only records the address.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority) {
  if (!MemoryDescriptorList) return nullptr;
  PMDL m = MemoryDescriptorList;
  // StartVa is the page's base and ByteOffset the position in it: 0x10000 and 0x234 give 0x10234.
  // The access mode, cache type, requested address and priority have no influence.
  m->MappedSystemVa = static_cast<char*>(m->StartVa) + m->ByteOffset;
  m->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return m->MappedSystemVa;
}

}  // extern "C"
