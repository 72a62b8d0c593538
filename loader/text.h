// Bounded copies and formats into the front-end's fixed buffers.
#pragma once

#include <cstddef>

// Copies src into dst (size bytes), cutting it so that the terminator fits.
// Returns false when src had to be cut.
bool CopyText(char* dst, std::size_t size, const char* src);

// snprintf into dst (size bytes); a text that does not fit is cut.
// Returns false when the text had to be cut.
bool FormatText(char* dst, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
