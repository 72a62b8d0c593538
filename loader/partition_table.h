// The pieces of a partition table sector that the mount walk reads.
//
//   byte 446 +---------+---------+---------+---------+ 510 511
//            | entry 0 | entry 1 | entry 2 | entry 3 | 55  AA
//            +---------+---------+---------+---------+
//   entry:   +4 type  +8 start sector (u32)  +12 sector count (u32)
//
// The walk addresses an entry by the position of its start field: 454, 470,
// 486, 502; the type is 4 bytes before it and the count 4 bytes after.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kSectorSize = 512;
inline constexpr std::size_t kEntryStartFields[4] = {454, 470, 486, 502};

// The chain of extended boot records is followed for at most this many
// links in one extended partition; a record already visited is never read
// again. Windows shows no more than 24 letters anyway.
inline constexpr int kMaxChainLinks = 128;

[[nodiscard]] inline std::uint32_t ReadLe32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

[[nodiscard]] inline bool HasBootSignature(const std::uint8_t* sector)
{
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

[[nodiscard]] inline std::uint8_t EntryType(const std::uint8_t* sector, int i)
{
    return sector[kEntryStartFields[i] - 4];
}

[[nodiscard]] inline std::uint32_t EntryStart(const std::uint8_t* sector, int i)
{
    return ReadLe32(sector + kEntryStartFields[i]);
}

[[nodiscard]] inline std::uint32_t EntryCount(const std::uint8_t* sector, int i)
{
    return ReadLe32(sector + kEntryStartFields[i] + 4);
}

[[nodiscard]] inline bool IsExtendedType(std::uint8_t type)
{
    return type == 5 || type == 15;
}
