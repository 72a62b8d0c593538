// On-disk structures of a KRVMDISK container: the 1024-byte header, the leaf
// table's 32-byte block entry and the ModifyTag map table. All little-endian,
// packed; sizes and offsets are checked at compile time.
//
//   container sectors
//   0-1    header (1024 bytes)
//   2-7    never written
//   8-15   table 0 (128 x u32 in sector 8)
//   16...  tables (8 sectors) and data blocks (128 sectors), in allocation order
//
//   block number b:  | t0 idx (7) | level-1 idx (10, top 2 = t0 low 2) |
//                    bits 31..25    bits 26..17
//                    | level-2 idx (10) bits 16..7 | leaf idx (7) bits 6..0 |
#pragma once

#include "krvh_types.h"

#include <bit>

static_assert(std::endian::native == std::endian::little, "the container layout is little-endian");

constexpr ULONG KRVH_SECTOR_BYTES = 512;
constexpr ULONG KRVH_TABLE_BYTES = 4096;
constexpr ULONG KRVH_TABLE_SECTORS = 8;
constexpr ULONG KRVH_BLOCK_BYTES = 65536;
constexpr ULONG KRVH_BLOCK_SECTORS = 128;
constexpr ULONG KRVH_TABLE0_SECTOR = 8;
constexpr ULONG KRVH_TABLE0_ENTRIES = 128;
constexpr ULONG KRVH_TABLE_ENTRIES = 1024;
constexpr ULONG KRVH_LEAF_ENTRIES = 128;
constexpr ULONG KRVH_HEADER_BYTES = 1024;
constexpr ULONG KRVH_HEADER_SUM_BYTES = 0x4A;  // bytes summed into ChkSum
constexpr ULONG KRVH_CMPSSFL_0 = 0x73706D43;   // "Cmps"
constexpr ULONG KRVH_CMPSSFL_1 = 0x006C4673;   // "sFl\0"
constexpr USHORT KRVH_BOOT_SIGNATURE = 0xAA55;
constexpr ULONG KRVH_NO_LIMIT = 0xFFFFFFFF;

#pragma pack(push, 1)

struct KRVH_HEADER {
    ULONG HeaderBytes;          // 0x000  78
    char Magic[8];              // 0x004  "KRVMDISK"
    UCHAR MagicEnd;             // 0x00C
    UCHAR Reserved0D;           // 0x00D
    KRVH_TIME PrevModifyTime;   // 0x00E
    KRVH_TIME ModifyTime;       // 0x016
    ULONG Size;                 // 0x01E  virtual disk, sectors
    UCHAR Reserved22[8];        // 0x022
    KRVH_TIME CreateTime;       // 0x02A
    ULONG FormatWord;           // 0x032  6
    UCHAR Reserved36[16];       // 0x036
    ULONG ModifyTag;            // 0x046
    ULONG ChkSum;               // 0x04A
    UCHAR Reserved4E[154];      // 0x04E
    KRVH_TIME MapTime;          // 0x0E8
    ULONG MapHead;              // 0x0F0
    ULONG ReservedF4;           // 0x0F4
    ULONG ReadLimitBlock;       // 0x0F8
    UCHAR ReservedFC[260];      // 0x0FC
    ULONG CmpssFl[2];           // 0x200
    ULONG Reserved208;          // 0x208
    ULONG TableBytes;           // 0x20C  4096
    ULONG BlockBytes;           // 0x210  65536
    ULONG TableUnit;            // 0x214  8
    ULONG Used;                 // 0x218  next free container sector
    ULONG Reserved21C;          // 0x21C
    ULONG TableSecs;            // 0x220
    UCHAR Reserved224[474];     // 0x224
    USHORT BootSignature;       // 0x3FE  never 0xAA55
};

struct KRVH_BLOCK_ENTRY {
    ULONG DataSector;  // 0: not allocated
    ULONG ModifyTag;
    UCHAR Unused[8];
    UCHAR Bitmap[16];  // bit s = sector s written, least significant bit first
};

#pragma pack(pop)

static_assert(sizeof(KRVH_HEADER) == KRVH_HEADER_BYTES);
static_assert(offsetof(KRVH_HEADER, Magic) == 0x004);
static_assert(offsetof(KRVH_HEADER, MagicEnd) == 0x00C);
static_assert(offsetof(KRVH_HEADER, PrevModifyTime) == 0x00E);
static_assert(offsetof(KRVH_HEADER, ModifyTime) == 0x016);
static_assert(offsetof(KRVH_HEADER, Size) == 0x01E);
static_assert(offsetof(KRVH_HEADER, CreateTime) == 0x02A);
static_assert(offsetof(KRVH_HEADER, FormatWord) == 0x032);
static_assert(offsetof(KRVH_HEADER, ModifyTag) == 0x046);
static_assert(offsetof(KRVH_HEADER, ChkSum) == 0x04A);
static_assert(offsetof(KRVH_HEADER, MapTime) == 0x0E8);
static_assert(offsetof(KRVH_HEADER, MapHead) == 0x0F0);
static_assert(offsetof(KRVH_HEADER, ReadLimitBlock) == 0x0F8);
static_assert(offsetof(KRVH_HEADER, CmpssFl) == 0x200);
static_assert(offsetof(KRVH_HEADER, TableBytes) == 0x20C);
static_assert(offsetof(KRVH_HEADER, BlockBytes) == 0x210);
static_assert(offsetof(KRVH_HEADER, TableUnit) == 0x214);
static_assert(offsetof(KRVH_HEADER, Used) == 0x218);
static_assert(offsetof(KRVH_HEADER, TableSecs) == 0x220);
static_assert(offsetof(KRVH_HEADER, BootSignature) == 0x3FE);
static_assert(offsetof(KRVH_HEADER, ChkSum) == KRVH_HEADER_SUM_BYTES);

static_assert(sizeof(KRVH_BLOCK_ENTRY) == 32);
static_assert(offsetof(KRVH_BLOCK_ENTRY, ModifyTag) == 4);
static_assert(offsetof(KRVH_BLOCK_ENTRY, Bitmap) == 16);
static_assert(sizeof(KRVH_BLOCK_ENTRY) * KRVH_LEAF_ENTRIES == KRVH_TABLE_BYTES);

// Map table words: 0 next table, 1 zero, pairs (count, tag) from word 2.
constexpr ULONG KRVH_MAP_WORDS = 1024;
constexpr ULONG KRVH_MAP_PAIRS_PER_TABLE = 511;
