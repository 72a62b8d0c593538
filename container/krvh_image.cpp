// KRVH_OBJ_IMG: the host file binding, the header and its checksum, the
// sequential allocator with its spin lock, table 0, and the ordering of
// metadata writes that keeps a crash from leaving two owners of a sector.
//
//   allocation past the Used on disk:  header (Used grown a step) -> flush -> use
//   table write, new ModifyTag:        header (this ModifyTag)     -> flush -> write
//
// So the header on disk always covers every sector that anything on disk
// names or that was ever written: after a crash the next open allocates
// past all of it (what lies between is leaked, never handed out twice), and
// a table that was referenced but never written reads as empty.
#include "krvh_internal.h"

KRVH_OBJ_IMG::KRVH_OBJ_IMG()
    : File(), Base(0), Total_Secs(0), AllocationLock(0), Header(), Table0(), HeaderChanges(0), DiskUsed(0),
      DiskTag(0), LastFault(KRVH_FAULT_NONE), Unflushed(0), CoverStep(KRVH_COVER_STEP) {}

LONG KRVH_OBJ_IMG::ReadSectors(ULONG sector, void* buffer, LONG bytes) {
    const std::uint64_t position = static_cast<std::uint64_t>(Base + sector) * KRVH_SECTOR_BYTES;
    return KrvhHostRead(File, position, buffer, bytes);
}

LONG KRVH_OBJ_IMG::WriteSectors(ULONG sector, const void* buffer, LONG bytes) {
    const std::uint64_t position = static_cast<std::uint64_t>(Base + sector) * KRVH_SECTOR_BYTES;
    const LONG done = KrvhHostWrite(File, position, buffer, bytes);
    // Set once the write is done, failed or not: a flush running while it
    // was on its way (another drive's) may have cleared the mark already,
    // and a flush asked for after this write returned must still reach the host.
    __atomic_store_n(&Unflushed, 1, __ATOMIC_RELEASE);
    return done;
}

LONG KRVH_OBJ_IMG::FlushHost() {
    // Cleared first: a write that lands meanwhile sets it again for the next flush.
    if (__atomic_exchange_n(&Unflushed, 0, __ATOMIC_ACQ_REL) == 0) return 0;
    if (KrvhHostFlush(File) == 0) return 0;
    __atomic_store_n(&Unflushed, 1, __ATOMIC_RELEASE);
    LastFault = KRVH_FAULT_HOST;
    return -1;
}

LONG KRVH_OBJ_IMG::Create(KRVH_FILE file, ULONG base, ULONG limit, ULONG flags) {
    KrvhDebugValue("\nKRVH_OBJ_IMG::Create=", base);
    KrvhDebugValue(",", limit);
    KrvhDebugValue("Flag=", flags);
    File = file;
    Base = base;
    Total_Secs = (flags & KRVH_FLAG_MOUNT) ? KRVH_NO_LIMIT : limit;
    HeaderChanges = 0;
    // Nothing valid is on disk for a new header: its first use writes it.
    DiskUsed = 0;
    DiskTag = 0;
    if (flags & KRVH_FLAG_CREATE) {
        KRVH_Header_New(limit);
    } else if (KRVH_Header_Read() != 0) {
        if (flags & KRVH_FLAG_EXISTING) return -1;
        KRVH_Header_New(limit);
    } else {
        DiskUsed = Header.Used;
        DiskTag = Header.ModifyTag;
        if ((flags & KRVH_FLAG_MOUNT) && !(flags & KRVH_FLAG_EXISTING)) {
            if (NewModifyTag() != 0) return -2;
        }
    }
    AllocationLock = 0;
    const LONG loaded = LoadTable0();
    if (loaded != 0) return loaded;
    return Table0IsSound() ? 0 : -3;
}

BOOLEAN KRVH_OBJ_IMG::Table0IsSound() {
    const ULONG used = Header.Used;
    // Used starts at 8 and grows by 8 or 128; table 0 exists from 16 on.
    if (used < 16 || used % KRVH_TABLE_SECTORS != 0) {
        KrvhDebugValue("\nKRVH_Header: Damaged Used=", used);
        return FALSE;
    }
    for (ULONG i = 0; i < KRVH_TABLE0_ENTRIES; ++i) {
        if (Table0[i] != 0 && !PlaceIsValid(Table0[i], KRVH_TABLE_SECTORS)) {
            KrvhDebugValue("\nKRVH_Table: Damaged table 0 Entry=", i);
            KrvhDebugValue("Names=", Table0[i]);
            return FALSE;
        }
    }
    return TRUE;
}

void KRVH_OBJ_IMG::KRVH_Header_New(ULONG size) {
    KrvhDebugText("\nKRVH_Header_New");
    std::memset(&Header, 0, sizeof Header);
    Header.HeaderBytes = 78;
    std::memcpy(Header.Magic, "KRVMDISK", 8);
    Header.MagicEnd = 0;
    Header.Size = size;
    Header.CreateTime = KrvhLocalNow();
    Header.ModifyTime = Header.CreateTime;
    Header.FormatWord = 6;
    Header.ModifyTag = 1;
    Header.CmpssFl[0] = KRVH_CMPSSFL_0;
    Header.CmpssFl[1] = KRVH_CMPSSFL_1;
    Header.TableBytes = KRVH_TABLE_BYTES;
    Header.BlockBytes = KRVH_BLOCK_BYTES;
    Header.TableUnit = KRVH_TABLE_SECTORS;
    Header.Used = 8;
    HeaderChanges += 1;
}

LONG KRVH_OBJ_IMG::KRVH_Header_Read() {
    // A short read must not leave bytes of an earlier header behind.
    std::memset(&Header, 0, sizeof Header);
    if (ReadSectors(0, &Header, KRVH_HEADER_BYTES) != static_cast<LONG>(KRVH_HEADER_BYTES)) {
        KrvhDebugText("\nKRVH_Header: Read Error");
        return -1;
    }
    if (Header.CmpssFl[0] != KRVH_CMPSSFL_0 || Header.CmpssFl[1] != KRVH_CMPSSFL_1 ||
        Header.BootSignature == KRVH_BOOT_SIGNATURE) {
        KrvhDebugText("\nKRVH_Header: 'CmpssFl' Make Error");
        return -2;
    }
    KrvhDebugValue("\nKRVH_Header: Size=", Header.Size);
    KrvhDebugValue("Used=", Header.Used);
    KrvhDebugValue("ChkSum=", Header.ChkSum);
    const ULONG real = HeaderChecksum();
    if (real == Header.ChkSum) return 0;
    KrvhDebugValue("Real ChkSum=", real);
    KrvhDebugText("ERROR!");
    return -3;
}

LONG KRVH_OBJ_IMG::NewModifyTag() {
    Header.PrevModifyTime = Header.ModifyTime;
    Header.ModifyTime = KrvhLocalNow();
    Header.ModifyTag = Header.ModifyTag + 1;
    if (Header.ModifyTag == 0) {
        KrvhDebugText("\nKRVH_Header: Need Rebuild All ModifyTag And CreateTime");
        return -1;
    }
    Header.ReadLimitBlock = 0;
    HeaderChanges += 1;
    return 0;
}

LONG KRVH_OBJ_IMG::LoadTable0() {
    std::memset(Table0, 0, sizeof Table0);
    if (KRVH_Header_Offset(KRVH_ALLOC_QUERY) == KRVH_TABLE0_SECTOR) {
        if (KRVH_Header_Offset(KRVH_ALLOC_TABLE) == 0) return -1;
        return WriteMetadataLocked(KRVH_TABLE0_SECTOR, Table0, sizeof Table0);
    }
    // Table 0 was zeroed first. A container whose Used covers table 0 but
    // whose file ends before it is damaged (a truncated file); the front-end
    // side reports every read as complete and cannot tell.
    if (ReadSectors(KRVH_TABLE0_SECTOR, Table0, sizeof Table0) != static_cast<LONG>(sizeof Table0)) {
        KrvhDebugText("\nKRVH_Table: table 0 Read Error");
        return -3;
    }
    return 0;
}

ULONG KRVH_OBJ_IMG::Table0Entry(BOOLEAN allocate, ULONG index, ULONG* newSector) {
    *newSector = 0;
    AcquireAllocationLock();
    ULONG& slot = Table0[index & (KRVH_TABLE0_ENTRIES - 1)];
    ULONG e = slot;
    if (e == 0 && allocate) {
        e = KRVH_Header_Offset(KRVH_ALLOC_TABLE);
        if (e != 0) {
            slot = e;
            if (WriteMetadataLocked(KRVH_TABLE0_SECTOR, Table0, sizeof Table0) != 0) {
                // Table 0 on disk does not name the table: forget it (its
                // sectors are leaked) so that no later write relies on it.
                slot = 0;
                e = 0;
            } else {
                *newSector = e;
            }
        }
    }
    ReleaseAllocationLock();
    return e;
}

ULONG KRVH_OBJ_IMG::KRVH_Header_Offset(ULONG kind) {
    const ULONG u = Header.Used;
    if (kind == KRVH_ALLOC_QUERY) return u;
    const ULONG n = (kind == KRVH_ALLOC_TABLE) ? KRVH_TABLE_SECTORS : KRVH_BLOCK_SECTORS;
    // u + n computed without wrapping: an end past 0xFFFFFFFF fails too.
    if (static_cast<std::uint64_t>(u) + n > Total_Secs) {
        KrvhDebugValue("\nKRVH_Header_Offset: Total_Secs Out=", u);
        KrvhDebugValue("Total_Secs=", Total_Secs);
        return 0;
    }
    if (CoverHeader(u + n) != 0) return 0;
    if (kind == KRVH_ALLOC_TABLE) Header.TableSecs = Header.TableSecs + KRVH_TABLE_SECTORS;
    Header.Used = u + n;
    HeaderChanges += 1;
    return u;
}

namespace {

// The header image with another Used; the checksum does not cover Used.
LONG WriteHeaderImage(KRVH_OBJ_IMG* image, ULONG used) {
    KRVH_HEADER copy = image->Header;
    copy.Used = used;
    copy.ChkSum = image->HeaderChecksum();
    return image->WriteSectors(0, &copy, KRVH_HEADER_BYTES) == static_cast<LONG>(KRVH_HEADER_BYTES) ? 0 : -1;
}

}  // namespace

LONG KRVH_OBJ_IMG::CoverHeader(ULONG end) {
    if (end <= DiskUsed && Header.ModifyTag == DiskTag) return 0;
    ULONG target = DiskUsed > Header.Used ? DiskUsed : Header.Used;
    if (end > target) {
        const std::uint64_t half = end / 2 < KRVH_COVER_STEP_MAX ? end / 2 : KRVH_COVER_STEP_MAX;
        const std::uint64_t step = half > CoverStep ? half : CoverStep;
        std::uint64_t grown = (static_cast<std::uint64_t>(end) + step + 7) & ~std::uint64_t{7};
        const std::uint64_t limit = static_cast<std::uint64_t>(Total_Secs) & ~std::uint64_t{7};
        if (grown > limit) grown = limit;
        target = grown > end ? static_cast<ULONG>(grown) : end;
    }
    if (WriteHeaderImage(this, target) != 0 || FlushHost() != 0) {
        KrvhDebugValue("\nKRVH_Header: Cover Write Error Used=", target);
        LastFault = KRVH_FAULT_HOST;
        return -1;
    }
    DiskUsed = target;
    DiskTag = Header.ModifyTag;
    return 0;
}

LONG KRVH_OBJ_IMG::WriteMetadataLocked(ULONG sector, const void* data, LONG bytes) {
    if (CoverHeader(Header.Used) != 0) return -1;
    if (WriteSectors(sector, data, bytes) != bytes) {
        KrvhDebugValue("\nKRVH_Table: Write Error Sector=", sector);
        LastFault = KRVH_FAULT_HOST;
        return -1;
    }
    return 0;
}

LONG KRVH_OBJ_IMG::WriteMetadata(ULONG sector, const void* data, LONG bytes) {
    AcquireAllocationLock();
    const LONG result = WriteMetadataLocked(sector, data, bytes);
    ReleaseAllocationLock();
    return result;
}

BOOLEAN KRVH_OBJ_IMG::PlaceIsValid(ULONG sector, ULONG sectors) const {
    if (sector < 16 || sector % KRVH_TABLE_SECTORS != 0) return FALSE;
    // Callers hold the KRVH_IMG_RW lock, under which every allocation is made.
    return static_cast<std::uint64_t>(sector) + sectors <= Header.Used;
}

ULONG KRVH_OBJ_IMG::HeaderChecksum() const {
    const auto* bytes = reinterpret_cast<const UCHAR*>(&Header);
    ULONG sum = 0;
    for (ULONG i = 0; i < KRVH_HEADER_SUM_BYTES; ++i) sum += bytes[i];
    return sum == 0 ? 0xFFFFFFFFu : sum;
}

LONG KRVH_OBJ_IMG::KRVH_Header_Write() {
    if (HeaderChanges == 0) return 0;
    Header.ChkSum = HeaderChecksum();
    if (WriteSectors(0, &Header, KRVH_HEADER_BYTES) != static_cast<LONG>(KRVH_HEADER_BYTES)) {
        KrvhDebugText("\nKRVH_Header_Write: Write Error");
        LastFault = KRVH_FAULT_HOST;
        return -1;
    }
    HeaderChanges = 0;
    // Everything the header names was on stable storage before it (Flush);
    // from here on it is the header on disk, with the exact Used.
    DiskUsed = Header.Used;
    DiskTag = Header.ModifyTag;
    KrvhDebugText("\nKRVH_Header_Write");
    return 0;
}

void KRVH_OBJ_IMG::AcquireAllocationLock() {
    while (KrvhCompareExchange(&AllocationLock, 1, 0) != 0) KrvhPause();
}

void KRVH_OBJ_IMG::ReleaseAllocationLock() { __atomic_store_n(&AllocationLock, 0, __ATOMIC_RELEASE); }
