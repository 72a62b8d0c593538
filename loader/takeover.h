// Taking a local volume over through a driver device, at another letter or
// at its own, and giving a letter its saved target back after an eject.
#pragma once

bool TakeOverCommand(const char* volumeText, const char* letterText);
bool SaveDiskInfo(const char* path);
// True when the attach succeeded.
bool TakeOverVolume(const char* volumeText, const char* letterText);
// False when the file or its section [DiskInfo] is missing. device ("L:")
// is upper-cased in place.
bool RestoreDiskInfo(const char* path, char* device);
