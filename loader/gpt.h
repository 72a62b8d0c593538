// The GUID partition table of a disk whose partition table sector holds a
// protective entry (type 0xEE): its header at LBA 1 (or the backup at the
// last LBA), checked with its CRC-32s and bounds, and its entries.
//
//   LBA 0  protective (or hybrid) partition table sector
//   LBA 1  header: "EFI PART", header size, header CRC, my LBA, alternate
//          LBA, first/last usable LBA, disk GUID, entry array LBA, entry
//          count, entry size, entry array CRC
//   LBA 2… entry array: type GUID (zero: unused), partition GUID, first
//          LBA, last LBA (inclusive), attributes, name
//   …      usable sectors
//   last   backup entry array, then the backup header at the last LBA
#pragma once

#include <cstddef>
#include <cstdint>

struct ImageFile;

inline constexpr std::uint8_t kProtectiveType = 0xEE;
// Header bounds: at least the 92 bytes UEFI defines, at most one sector;
// entries of 128 × 2^n bytes up to 4 KB; the entry array at most 1 MB.
inline constexpr std::uint32_t kGptMinHeaderSize = 92;
inline constexpr std::uint32_t kGptMinEntrySize = 128;
inline constexpr std::uint32_t kGptMaxEntrySize = 4096;
inline constexpr std::uint64_t kGptMaxArrayBytes = 1u << 20;

struct GptHeader {
    std::uint64_t myLba = 0;
    std::uint64_t firstUsable = 0;
    std::uint64_t lastUsable = 0;
    std::uint64_t entriesLba = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t entrySize = 0;
    std::uint32_t entriesCrc = 0;
};

// Whether one of the four entries of the table sector is a protective
// entry: the disk is then a GPT disk (a hybrid one when the others hold
// data partitions too) and its partition table entries are not mounted.
[[nodiscard]] bool HasProtectiveEntry(const std::uint8_t* table);

// Checks a header sector read from disk LBA `lba` of a disk of
// `diskSectors` sectors. nullptr when it is sound, else what is wrong.
[[nodiscard]] const char* CheckGptHeader(const std::uint8_t* sector, std::uint64_t lba, std::uint64_t diskSectors,
                                         GptHeader& out);

// Mounts every used entry of the GUID partition table of the open image
// in entry order, from the next free letter. `shift` is the number of
// image sectors before the disk's LBA 0. False when no sound header was
// found (nothing is mounted then).
bool MountGptPartitions(const char* letterText, ImageFile* image, unsigned shift, const char* path);
