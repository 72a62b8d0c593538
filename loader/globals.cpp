// Process-wide state of the front-end.
#include "globals.h"

#include <cstring>

bool WriteDriverFile = true;
bool ReadOnlyMount = false;
char SettingsPath[kPathSize] = {};
std::uint64_t ExtendedBase = 0;
unsigned SectorShift = 0;

bool IsDriverDefinition(const char* definition)
{
    return std::strncmp(definition, kDriverDevicePrefix, kDriverDevicePrefixLength) == 0;
}
