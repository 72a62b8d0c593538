// The KRVMDISK container library: the image object (header, allocator,
// table 0), the table cache and block map, sector reads and writes, and the
// ModifyTag map writer. One code base for every side; see krvh_host.h.
//
//   KRVH_BASE_RW            Write, Read                       (interface)
//        ^
//   KRVH_IMG_RW  ---------- KRVH_IMG_NODE (table cache, 3 levels x 2 slots)
//     lock, ZeroFill            |
//     WriteBlock, ReadBlock     v owns
//                           KRVH_OBJ_IMG (file, header, table 0, allocator)
#pragma once

#include "krvh_format.h"
#include "krvh_host.h"

// Open flags of KRVH_OBJ_IMG::Create / KRVH_Img_Create.
constexpr ULONG KRVH_FLAG_CREATE = 1;    // write a new header whatever the file holds
constexpr ULONG KRVH_FLAG_MOUNT = 2;     // no allocation limit; new generation unless EXISTING
constexpr ULONG KRVH_FLAG_EXISTING = 4;  // the file must hold a valid header

// Why the last lookup or allocation failed (KRVH_OBJ_IMG::LastFault): a
// host write or flush failed, or a table entry names a place no table or
// block can be. A failure without a fault is a full allocator.
constexpr LONG KRVH_FAULT_NONE = 0;
constexpr LONG KRVH_FAULT_HOST = -1;
constexpr LONG KRVH_FAULT_DAMAGED = -2;

// The Used on disk grows by half of itself, at least this many sectors
// (32 MiB) and at most KRVH_COVER_STEP_MAX (8 GiB): a sequential 1 GiB write
// adds ten header writes. The sectors of a step not yet used lie past the
// end of the file and cost nothing; a crash leaks them (a hole in the file
// once it grows past them), at most one step of the 2 TiB a container spans.
constexpr ULONG KRVH_COVER_STEP = 1u << 16;
constexpr ULONG KRVH_COVER_STEP_MAX = 1u << 24;

// Allocation kinds of KRVH_Header_Offset.
constexpr ULONG KRVH_ALLOC_QUERY = 0;  // the current Used, nothing allocated
constexpr ULONG KRVH_ALLOC_TABLE = 1;  // 8 sectors, counted in TableSecs
constexpr ULONG KRVH_ALLOC_BLOCK = 2;  // 128 sectors

class KRVH_OBJ_IMG {
public:
    KRVH_OBJ_IMG();

    // Results: posix/driver side the bytes transferred (0 on failure);
    // front-end side the requested count, or its negation on failure.
    virtual LONG ReadSectors(ULONG sector, void* buffer, LONG bytes);
    virtual LONG WriteSectors(ULONG sector, const void* buffer, LONG bytes);

    [[nodiscard]] LONG Create(KRVH_FILE file, ULONG base, ULONG limit, ULONG flags);
    void KRVH_Header_New(ULONG size);
    [[nodiscard]] LONG KRVH_Header_Read();
    LONG NewModifyTag();
    [[nodiscard]] LONG LoadTable0();
    [[nodiscard]] ULONG Table0Entry(BOOLEAN allocate, ULONG index, ULONG* newSector);
    [[nodiscard]] ULONG KRVH_Header_Offset(ULONG kind);  // caller holds the allocation lock
    [[nodiscard]] ULONG HeaderChecksum() const;
    // Writes the header as it stands (exact Used) when it changed: 0, or -1
    // when the write failed (the header stays changed). Caller holds the
    // allocation lock.
    [[nodiscard]] LONG KRVH_Header_Write();

    // The ordering rule of the container: nothing at or past the Used of the
    // header on disk is ever written or referenced, and no table with the
    // current ModifyTag is written before a header that carries it. Before
    // that would happen, the header is written with Used grown in steps past
    // end and the host file is flushed. 0, or -1 (LastFault set). Caller
    // holds the allocation lock.
    [[nodiscard]] LONG CoverHeader(ULONG end);
    // A table, table 0 or map table written under that rule, its result
    // checked: 0, or -1 (LastFault set). WriteMetadataLocked: the caller
    // holds the allocation lock.
    [[nodiscard]] LONG WriteMetadata(ULONG sector, const void* data, LONG bytes);
    [[nodiscard]] LONG WriteMetadataLocked(ULONG sector, const void* data, LONG bytes);
    // Whether sector could hold a table or block of sectors sectors:
    // from sector 16 on, on the 8-sector grid, ending at or below Used.
    [[nodiscard]] BOOLEAN PlaceIsValid(ULONG sector, ULONG sectors) const;
    // Used on the grid and every table 0 entry a valid place (after LoadTable0).
    [[nodiscard]] BOOLEAN Table0IsSound();

    void AcquireAllocationLock();
    void ReleaseAllocationLock();

    KRVH_FILE File;
    ULONG Base;
    ULONG Total_Secs;
    volatile LONG AllocationLock;
    KRVH_HEADER Header;
    ULONG Table0[KRVH_TABLE0_ENTRIES];
    ULONG HeaderChanges;
    ULONG DiskUsed;  // Used of the header last put on stable storage (0: none yet)
    ULONG DiskTag;   // its ModifyTag
    LONG LastFault;  // KRVH_FAULT_*, of the last failure
    volatile LONG Unflushed;  // 1 once anything was written since the last host flush
    ULONG CoverStep;          // least growth of the Used on disk, in sectors (KRVH_COVER_STEP)

    // A host flush when anything was written since the last one: 0, or -1.
    [[nodiscard]] LONG FlushHost();
};

// One cached table. Sector 0 marks an empty slot (no table lives there).
struct KRVH_TABLE_SLOT {
    ULONG Dirty;
    ULONG Sector;
    alignas(8) UCHAR Data[KRVH_TABLE_BYTES];
};

class KRVH_IMG_NODE {
public:
    void Bind(KRVH_OBJ_IMG* image);
    [[nodiscard]] KRVH_TABLE_SLOT* GetTable(ULONG level, ULONG sector, ULONG newSector);
    [[nodiscard]] ULONG GetEntry(BOOLEAN allocate, KRVH_TABLE_SLOT* slot, ULONG index, ULONG* newSector);
    // The entry is valid while the caller holds the KRVH_IMG_RW lock and until
    // its next LookupBlock.
    // Also none when a table cannot be written back or is damaged: Image's
    // LastFault then says which, and LookupFault is set until the next lookup.
    [[nodiscard]] KRVH_BLOCK_ENTRY* LookupBlock(BOOLEAN allocate, ULONG block);
    // 0, or -1 when a table could not be written (it stays dirty).
    [[nodiscard]] LONG FlushTables();
    [[nodiscard]] LONG WriteBack(KRVH_TABLE_SLOT* slot);
    // The leaf slot whose table holds entry (entry came from LookupBlock).
    [[nodiscard]] KRVH_TABLE_SLOT* LeafSlotOf(const KRVH_BLOCK_ENTRY* entry);

    KRVH_OBJ_IMG* Image;
    KRVH_TABLE_SLOT Slots[3][2];  // level 0: level-1 tables, 1: level-2, 2: leaf tables
    UCHAR NextVictim[3];
    BOOLEAN LookupFault;  // the last LookupBlock failed for a fault, not for absence or space
};

class KRVH_BASE_RW {
public:
    // bytes done; a negative count when nothing could be done; 0 for bytes <= 0
    virtual LONG Write(void* ctx, ULONG sectorLow, ULONG sectorHigh, const void* buffer, LONG bytes);
    virtual LONG Read(void* ctx, ULONG sectorLow, ULONG sectorHigh, void* buffer, LONG bytes);
};

class KRVH_IMG_RW : public KRVH_IMG_NODE, public KRVH_BASE_RW {
public:
    LONG Write(void* ctx, ULONG sectorLow, ULONG sectorHigh, const void* buffer, LONG bytes) override;
    LONG Read(void* ctx, ULONG sectorLow, ULONG sectorHigh, void* buffer, LONG bytes) override;
    // One piece: `length` bytes from `sector` within block `block`, of the
    // `remaining` bytes the request still has; bytes done, or negative.
    virtual LONG WriteBlock(void* ctx, ULONG sector, ULONG block, const void* buffer, LONG length, LONG remaining);
    virtual LONG ReadBlock(void* ctx, ULONG sector, ULONG block, void* buffer, LONG length, LONG remaining);

    // Tables, header (exact Used), host flush: 0, or -1 with what could not
    // be written still dirty, so that a later Flush retries it.
    [[nodiscard]] LONG Flush();
    // What a flush request needs while the image stays open: the dirty
    // tables, then a host flush. Everything written before it is then on
    // stable storage and reachable from the header on disk. 0, or -1.
    [[nodiscard]] LONG FlushBuffers();
    void MarkWritten(KRVH_BLOCK_ENTRY* entry, ULONG sector, ULONG block, LONG bytes);
    // The run of written sectors that goes on from dataSector in the blocks
    // after `block`, `done` bytes of it already counted: bytes in all.
    [[nodiscard]] LONG ExtendPresent(ULONG dataSector, ULONG block, LONG done, LONG remaining);
    // The run of unwritten sectors from the first piece (`first` bytes from
    // `sector` of `block`, whose entry may be none) on: bytes.
    [[nodiscard]] LONG SpanAbsent(KRVH_BLOCK_ENTRY* entry, ULONG sector, ULONG block, LONG first, LONG remaining);

    KRVH_LOCK Lock;
    ULONG ImageIndex;
    ULONG ZeroFill;
};

// Results of KRVH_OBJ_IMG::Create, also handed out by KRVH_Img_Create.
constexpr LONG KRVH_OPEN_NOT_CONTAINER = -1;  // no valid header (under KRVH_FLAG_EXISTING), or no table 0
constexpr LONG KRVH_OPEN_TAG_WRAP = -2;
constexpr LONG KRVH_OPEN_DAMAGED = -3;        // a valid header whose Used or table 0 cannot be right
constexpr LONG KRVH_OPEN_NO_MEMORY = -4;

// A new read/write object over an open host file, or nullptr when the file
// cannot be opened as asked (or memory runs out); *result (when given) says
// which. limit is increased by one on its way to KRVH_OBJ_IMG::Create. A
// damaged container is refused and nothing is written to it.
[[nodiscard]] KRVH_IMG_RW* KRVH_Img_Create(KRVH_FILE file, ULONG base, ULONG limit, ULONG flags,
                                           LONG* result = nullptr);
// Writes back the dirty tables and the header, frees both objects: 0, or -1
// when that write-back failed (the objects are freed all the same; a caller
// that must not lose them calls Flush first).
LONG KRVH_Img_Destroy(KRVH_IMG_RW* rw);

// Writer state of one map build (4104 bytes, allocated by the caller).
struct KRVH_MAP_WRITER {
    ULONG Position;  // word index of the current pair's count; 1022 before the first step
    ULONG Current;   // container sector of the table in Table; 0 before the first
    ULONG Table[KRVH_MAP_WORDS];
};
static_assert(sizeof(KRVH_MAP_WRITER) == 4104);

// 0; -1, -2, -3 when a map table cannot be allocated or read (by step); -4
// when a map table or a table read on the way cannot be written.
LONG BuildModifyTagMap(KRVH_MAP_WRITER* state, KRVH_IMG_RW* rw);
// 0; -1 no space; -2 unreadable table; -4 a map table could not be written.
LONG MapStep(KRVH_MAP_WRITER* state, KRVH_OBJ_IMG* image, ULONG* link);
// The block's ModifyTag, 0 when it is not allocated.
ULONG BlockModifyTag(KRVH_IMG_NODE* node, ULONG block);
