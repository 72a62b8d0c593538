// Presence-bitmap runs: counted a byte at a time with a nibble table of
// trailing one bits, and set a 32-bit word at a time.
#include "krvh_internal.h"

namespace {

// Number of low-order one bits of a nibble.
constexpr UCHAR kLowOnes[16] = {0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4};

ULONG LowOnes(UCHAR value) {
    ULONG n = kLowOnes[value & 0xF];
    if (n == 4) n += kLowOnes[value >> 4];
    return n;
}

LONG Run(const UCHAR* bitmap, ULONG start, LONG bytes, UCHAR invert) {
    if (bytes <= 0 || start >= KRVH_BLOCK_SECTORS) return 0;
    ULONG n = static_cast<ULONG>(bytes) / KRVH_SECTOR_BYTES;
    // Bits past the end of the bitmap do not exist; the run cannot reach them.
    if (n > KRVH_BLOCK_SECTORS - start) n = KRVH_BLOCK_SECTORS - start;
    ULONG count = 0;
    ULONG index = start / 8;
    ULONG shift = start % 8;
    while (count < n) {
        const UCHAR bits = static_cast<UCHAR>((bitmap[index] ^ invert) >> shift);
        const ULONG room = 8 - shift;
        ULONG ones = LowOnes(bits);
        if (ones > room) ones = room;
        if (ones > n - count) ones = n - count;
        count += ones;
        if (ones < room) break;  // a clear bit (or the limit) ends the run
        ++index;
        shift = 0;
    }
    return static_cast<LONG>(count * KRVH_SECTOR_BYTES);
}

}  // namespace

LONG PresentRun(const UCHAR* bitmap, ULONG start, LONG bytes) { return Run(bitmap, start, bytes, 0x00); }

LONG AbsentRun(const UCHAR* bitmap, ULONG start, LONG bytes) { return Run(bitmap, start, bytes, 0xFF); }

void SetPresent(UCHAR* bitmap, ULONG start, LONG bytes) {
    if (bytes <= 0 || start >= KRVH_BLOCK_SECTORS) return;
    ULONG n = static_cast<ULONG>(bytes) / KRVH_SECTOR_BYTES;
    if (n > KRVH_BLOCK_SECTORS - start) n = KRVH_BLOCK_SECTORS - start;
    ULONG word = start / 32;
    const ULONG offset = start % 32;
    auto orWord = [bitmap](ULONG w, ULONG mask) {
        ULONG value = KrvhLoadU32(bitmap, w);
        KrvhStoreU32(bitmap, w, value | mask);
    };
    if (n == 0) return;
    const ULONG k = (32 - offset < n) ? 32 - offset : n;
    const ULONG first = (k == 32) ? 0xFFFFFFFFu : ((1u << k) - 1) << offset;
    orWord(word++, first);
    n -= k;
    for (; n >= 32; n -= 32) orWord(word++, 0xFFFFFFFFu);
    if (n > 0) orWord(word, (1u << n) - 1);
}
