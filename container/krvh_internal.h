// Shared helpers of the container sources: table-word access, block numbers,
// and the presence-bitmap run functions.
#pragma once

#include "krvh.h"

#include <cstring>

inline ULONG KrvhLoadU32(const UCHAR* table, ULONG index) {
    ULONG value;
    std::memcpy(&value, table + index * 4, 4);
    return value;
}

inline void KrvhStoreU32(UCHAR* table, ULONG index, ULONG value) { std::memcpy(table + index * 4, &value, 4); }

inline KRVH_BLOCK_ENTRY* KrvhLeafEntry(KRVH_TABLE_SLOT* leaf, ULONG index) {
    return reinterpret_cast<KRVH_BLOCK_ENTRY*>(leaf->Data) + index;
}

// ((image index x 16 + high 4 bits) << 25) | (low >> 7)
inline ULONG BlockNumber(ULONG imageIndex, ULONG sectorLow, ULONG sectorHigh) {
    return ((imageIndex * 16 + (sectorHigh & 0xF)) << 25) | (sectorLow >> 7);
}

// The part of bytes that lies in the block from sector s on.
inline LONG PieceLength(ULONG s, LONG bytes) {
    const LONG rest = static_cast<LONG>((KRVH_BLOCK_SECTORS - s) * KRVH_SECTOR_BYTES);
    return bytes < rest ? bytes : rest;
}

// Bytes of the run of set (PresentRun) or clear (AbsentRun) bits from start,
// at most bytes / 512 sectors; the bitmap is 16 bytes (128 bits).
[[nodiscard]] LONG PresentRun(const UCHAR* bitmap, ULONG start, LONG bytes);
[[nodiscard]] LONG AbsentRun(const UCHAR* bitmap, ULONG start, LONG bytes);
// Sets bytes / 512 bits from start.
void SetPresent(UCHAR* bitmap, ULONG start, LONG bytes);
