// Splitting a text into fields at a separator character and at TAB.
#include "fields.h"

#include <cstring>

namespace {

// Counting and lookup both advance by the same step (skip breaks, skip a field, skip breaks), so
// the numbers they give agree.
bool IsBreak(char c, char separator)
{
    return c == separator || c == '\t';
}

const char* SkipBreaks(const char* p, char separator)
{
    while (*p != '\0' && IsBreak(*p, separator))
        ++p;
    return p;
}

const char* SkipField(const char* p, char separator)
{
    while (*p != '\0' && !IsBreak(*p, separator))
        ++p;
    return p;
}

} // namespace

int FieldCount(const char* text, char separator)
{
    int n = 0;
    const char* p = text;
    while (*p != '\0') {
        p = SkipBreaks(p, separator);
        p = SkipField(p, separator);
        // Trailing breaks go here, so "a;b;" stays at two fields: the loop then meets the
        // terminator.
        p = SkipBreaks(p, separator);
        ++n;
    }
    return n;
}

bool GetField(const char* text, char* out, int index, char separator, std::size_t outSize)
{
    // Keeps outSize - 1 below from wrapping.
    if (outSize == 0)
        return true;
    int k = 0;
    const char* p = text;
    while (*p != '\0') {
        const char* start = SkipBreaks(p, separator);
        const char* end = SkipField(start, separator);
        std::size_t n = static_cast<std::size_t>(end - start);
        if (n > outSize - 1)
            n = outSize - 1;
        // Fields passed on the way are copied too, which is how an index beyond the end leaves the
        // last one in out.
        std::memcpy(out, start, n);
        out[n] = '\0';
        p = SkipBreaks(end, separator);
        ++k;
        if (k == index)
            return true;
    }
    return true;
}
