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

// The volume path of a drive letter ("\\.\L:"): what the controls of a
// drive are sent to and what the scans open.
inline constexpr char kVolumePathFormat[] = "\\\\.\\%c:";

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

// True when the first TARN_DISK_DEVICE_PREFIX_LENGTH (25) characters of a
// drive-letter definition are the driver's device prefix; the device number
// after them is not looked at.
[[nodiscard]] bool IsDriverDefinition(const char* definition);
