// Process-wide state and fixed sizes of the front-end.
#pragma once

#include <cstddef>
#include <cstdint>

// Paths, fields and image names live in buffers of this size (MAX_PATH).
inline constexpr std::size_t kPathSize = 260;
// Drive-letter definitions are read into buffers of this size.
inline constexpr std::size_t kDefinitionSize = 1024;
// Text of message boxes.
inline constexpr std::size_t kMessageSize = 1024;

// Every definition of a driver drive begins with these 25 characters.
inline constexpr char kDriverDevicePrefix[] = "\\Device\\TarnDisk\\TarnDisk";
inline constexpr std::size_t kDriverDevicePrefixLength = 25;
static_assert(sizeof(kDriverDevicePrefix) - 1 == kDriverDevicePrefixLength);

// Cleared by the "debug" switch: the driver file in place is kept and the
// service restarted instead of writing the carried driver image.
extern bool WriteDriverFile;

// Set by the leading option --read-only: the mount form attaches every
// partition read-only (the attach record's ReadOnly 1).
extern bool ReadOnlyMount;

// The settings file: current directory + "\autorun.ini". Empty in the
// eject and mount command forms.
extern char SettingsPath[kPathSize];

// Image sector at which the extended partition of the primary table begins.
extern std::uint64_t ExtendedBase;

// 1 when the partition table was found in image sector 1, else 0.
extern unsigned SectorShift;

// True when the first kDriverDevicePrefixLength characters of a
// drive-letter definition name a driver device.
[[nodiscard]] bool IsDriverDefinition(const char* definition);
