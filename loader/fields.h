// Splitting a text into fields at a separator character and at TAB.
// Used for the command line's eject list, the settings file's values and
// section [DiskInfo]. Fields are numbered from 1; runs of separators count
// as one, so empty fields are skipped.
#pragma once

#include <cstddef>

#include "globals.h"

// The number of fields in text; 0 for an empty text, 1 for a text of
// separators only.
[[nodiscard]] int FieldCount(const char* text, char separator);

// Copies field number index into out and terminates it. An index beyond the
// last field, or below 1, leaves the last field in out; an empty text leaves
// out unchanged. A field longer than outSize - 1 bytes is cut. Always true.
bool GetField(const char* text, char* out, int index, char separator,
              std::size_t outSize = kPathSize);
