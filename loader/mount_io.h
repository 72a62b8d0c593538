// What the mount walk needs of the system, as plain functions. The
// front-end links the Win32 implementations (image_file.cpp, attach.cpp,
// drive_scan.cpp, messages.cpp); the partition-walk tests and the fuzz
// target link a recording stand-in instead, so the walk runs without a
// machine.
#pragma once

#include <cstdint>

#include <tarnproto.h>

struct ImageFile;  // an open image: raw file or container

// Opens the image for reading; nullptr when it cannot be opened, with
// *damaged set when it is a container whose header or table 0 cannot be
// right (never taken for a raw image, which a mount would write over).
[[nodiscard]] ImageFile* OpenImageFile(const char* path, bool* damaged);
// Reads image sector `sector` into 512 bytes: the number of bytes read
// (512 when whole), or -1 when the read failed.
[[nodiscard]] int ReadImageSector(ImageFile* image, std::uint64_t sector, std::uint8_t* buffer);
void CloseImageFile(ImageFile* image);
// The number of image sectors: whole 512-byte sectors of a raw file, the
// virtual disk's size for a container.
[[nodiscard]] std::uint64_t ImageSectorCount(ImageFile* image);

// A letter is free only when the open of its volume fails because nothing
// usable is defined there: no definition, an empty one (as a same-letter
// takeover leaves on top), or one naming no object. A sharing violation,
// an access denied or any other failure means a live volume that some
// holder keeps: defining over it would send its data elsewhere.
[[nodiscard]] bool LetterIsFree(char letter);

[[nodiscard]] int CountDriverDrives();
[[nodiscard]] int NeededDeviceCount();
// The lowest driver device that holds no image: each device's link
// "\\.\TarnDisk%u" is opened and asked what it holds; an empty device
// answers "no media". The first number that has no link (beyond
// the devices the driver made) when every device holds one.
[[nodiscard]] std::uint32_t FirstFreeDevice();

// 0 done; -1 the letter is in use; -2 defining the letter failed; -3 the
// defined letter cannot be opened; -4 the driver refused the attach.
[[nodiscard]] int MountAtLetter(std::uint32_t device, TARN_DISK_OPEN_RECORD* record, char letter);

// A message box without owner and caption, OK only.
void ShowMessage(const char* text);
