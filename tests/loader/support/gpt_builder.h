// Crafted GUID partition tables for the walk's tests and the fuzz target:
// a protective partition table sector, the header at LBA 1 with its entry
// array at LBA 2, and the backup array and header at the end of the disk,
// all with correct CRC-32s unless a test breaks them on purpose.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "crc32.h"

struct GptPart {
    std::uint64_t first;
    std::uint64_t last;  // inclusive
};

struct GptFields {
    std::uint32_t headerSize = 92;
    std::uint64_t myLba = 1;
    std::uint64_t alternateLba = 0;
    std::uint64_t firstUsable = 34;
    std::uint64_t lastUsable = 0;
    std::uint64_t entriesLba = 2;
    std::uint32_t entryCount = 128;
    std::uint32_t entrySize = 128;
    std::uint32_t entriesCrc = 0;
};

inline void PutLe(std::uint8_t* p, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes a header sector with a correct header CRC at disk LBA f.myLba.
inline void PutGptHeader(std::vector<std::uint8_t>& image, const GptFields& f)
{
    std::uint8_t* s = image.data() + f.myLba * 512;
    std::memset(s, 0, 512);
    std::memcpy(s, "EFI PART", 8);
    PutLe(s + 8, 0x00010000, 4);
    PutLe(s + 12, f.headerSize, 4);
    PutLe(s + 24, f.myLba, 8);
    PutLe(s + 32, f.alternateLba, 8);
    PutLe(s + 40, f.firstUsable, 8);
    PutLe(s + 48, f.lastUsable, 8);
    s[56] = 0x42;  // disk GUID
    PutLe(s + 72, f.entriesLba, 8);
    PutLe(s + 80, f.entryCount, 4);
    PutLe(s + 84, f.entrySize, 4);
    PutLe(s + 88, f.entriesCrc, 4);
    const std::uint32_t size = f.headerSize <= 512 ? f.headerSize : 512;
    PutLe(s + 16, Crc32(s, size), 4);
}

// A whole disk of `sectors` sectors with the given used entries (in entry
// order, from entry 1) and both copies of the table.
inline std::vector<std::uint8_t> BuildGptDisk(std::uint64_t sectors, const std::vector<GptPart>& parts,
                                              GptFields* primaryOut = nullptr)
{
    std::vector<std::uint8_t> image(sectors * 512, 0);
    std::uint8_t* mbr = image.data();
    mbr[446 + 4] = 0xEE;
    PutLe(mbr + 446 + 8, 1, 4);
    PutLe(mbr + 446 + 12, sectors - 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : sectors - 1, 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    GptFields f;
    f.lastUsable = sectors - 34;
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(f.entryCount) * f.entrySize, 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::uint8_t* e = entries.data() + i * f.entrySize;
        e[0] = 0xAF;                            // type GUID
        e[16] = static_cast<std::uint8_t>(i + 1);  // partition GUID
        PutLe(e + 32, parts[i].first, 8);
        PutLe(e + 40, parts[i].last, 8);
    }
    f.entriesCrc = Crc32(entries.data(), entries.size());
    std::memcpy(image.data() + 2 * 512, entries.data(), entries.size());
    std::memcpy(image.data() + (sectors - 33) * 512, entries.data(), entries.size());

    GptFields backup = f;
    f.alternateLba = sectors - 1;
    backup.myLba = sectors - 1;
    backup.alternateLba = 1;
    backup.entriesLba = sectors - 33;
    PutGptHeader(image, f);
    PutGptHeader(image, backup);
    if (primaryOut != nullptr)
        *primaryOut = f;
    return image;
}
