// Bounded copies and formats into the front-end's fixed buffers.
#include "text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Both helpers leave dst terminated unless size is 0, when they write nothing and return false.
bool CopyText(char* dst, std::size_t size, const char* src)
{
    if (size == 0)
        return false;
    std::size_t n = std::strlen(src);
    bool fits = n < size;
    if (!fits)
        n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return fits;
}

bool FormatText(char* dst, std::size_t size, const char* format, ...)
{
    if (size == 0)
        return false;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(dst, size, format, args);
    va_end(args);
    if (n < 0) {
        dst[0] = '\0';
        return false;
    }
    // vsnprintf returns the uncut length without the terminator: 8 characters in 8 bytes lose one,
    // so n equal to size is a cut.
    return static_cast<std::size_t>(n) < size;
}
