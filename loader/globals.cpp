// Process-wide state of the front-end.
#include "globals.h"

#include <cstring>

#include <tarnproto.h>

// Defines the shared state with its starting values and recognises the driver's drive letters by
// comparing a fixed-length prefix.
bool WriteDriverFile = true;
bool ReadOnlyMount = false;
char SettingsPath[kPathSize] = {};
std::uint64_t ExtendedBase = 0;
unsigned SectorShift = 0;

bool IsDriverDefinition(const char* definition)
{
    return std::strncmp(definition, TARN_DISK_DEVICE_PREFIX, TARN_DISK_DEVICE_PREFIX_LENGTH) == 0;
}
