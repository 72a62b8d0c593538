// The settings file autorun.ini in the current directory: section [Auto],
// the mounts saved from the drive list and redone when the window opens.
#pragma once

// SettingsPath = current directory + "\autorun.ini". False (and
// SettingsPath empty) when the directory is too long for the buffer.
bool SetSettingsPath();

void SaveAutoMounts(const char* path);
void LoadAutoMounts(const char* path);

// Whether a file exists at path.
[[nodiscard]] bool FileExists(const char* path);
