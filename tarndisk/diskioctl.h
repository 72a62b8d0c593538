// The disk control codes that a TarnDisk device answers and the layouts of
// their replies come from ntddk.h under their documented names; this header
// pins the sizes, which are what the device reports as information.
#ifndef TARNVALE_TARNDISK_DISKIOCTL_H
#define TARNVALE_TARNDISK_DISKIOCTL_H

#include <ntddk.h>

static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(sizeof(PARTITION_INFORMATION) == 32);
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);
static_assert(sizeof(VERIFY_INFORMATION) == 16);

#endif  // TARNVALE_TARNDISK_DISKIOCTL_H
