// Driver installation and service control: the driver file that fits the
// machine, the kernel-driver service "TarnDisk", its device count, its start.
#pragma once

// Always true. A refused registry write raises ERegistryException (the
// class library's registry error): the caller's operation is abandoned.
bool InstallDriver(int deviceCount);

[[nodiscard]] bool IsWow64();
bool SetFsRedirection(bool on);
bool WriteDriverImage(const char* resourceName, const char* filePath);
bool CreateDriverService(const char* serviceName, const char* displayName, const char* path, const char* group);
void StartDriverService(const char* serviceName);
void StopDriverService(const char* serviceName);

// "%s\System32\drivers\TarnDisk.Sys" with the Windows folder, into out.
void DriverFilePath(char* out, unsigned size);
