// Installing the RAM-disk driver image as a service of the test kernel.
#pragma once

#include <map>

#include "kernel_fixture.h"

namespace nttest {

inline const std::u16string kServices = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";

// Writes a REG_DWORD or REG_SZ/EXPAND_SZ value under an absolute key,
// creating the key.
NTSTATUS SetDword(const std::u16string& key, const std::u16string& name, ULONG value);
NTSTATUS SetString(const std::u16string& key, const std::u16string& name, const std::u16string& value,
                   ULONG type = REG_SZ);

// Copies an image into C:\Windows\System32\drivers\<service>.sys and
// registers the service with its parameters.
void InstallDriver(const std::filesystem::path& systemVolume, const std::filesystem::path& image,
                   const std::u16string& service, const std::map<std::u16string, ULONG>& parameters);
NTSTATUS Load(const std::u16string& service);
NTSTATUS Unload(const std::u16string& service);

}  // namespace nttest
