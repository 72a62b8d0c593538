// Scans of the drive letters C to Z: which letters the driver serves, which
// are free, whether an image is already mounted, and the drive list rows.
// Nothing is remembered between scans.
#pragma once

#include <cstddef>

#include "mount_io.h"

inline constexpr char kFirstScannedLetter = 'C';
inline constexpr char kLastScannedLetter = 'Z';

// The drive list caption of a letter: "%c:" and five ideographic spaces.
inline constexpr char kDriveCaptionFormat[] = "%c:\u3000\u3000\u3000\u3000\u3000";

// Drive type of "L:\" is fixed, removable or CD-ROM.
[[nodiscard]] bool IsLocalDriveType(char letter);
// Reads the definition of "L:" into a zero-filled buffer of size bytes;
// false when it cannot be read.
bool ReadLetterDefinition(char letter, char* buffer, std::size_t size);
// A local drive type whose definition begins with the driver's prefix.
[[nodiscard]] bool IsDriverDrive(char letter);

// Whether "\\.\L:" opens for reading.
[[nodiscard]] bool VolumeOpens(char letter);
// LetterIsFree, CountDriverDrives and NeededDeviceCount are declared with
// what the mount walk needs of the system (mount_io.h).
[[nodiscard]] bool IsImageLoaded(const char* path);
// 0 when the name was copied into out (260 bytes, zero-filled by the
// caller), -1 otherwise.
int QueryImageName(char letter, char* out);
void FillDriveList();
