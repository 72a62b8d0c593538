// KRVH_OBJ_IMG: the host file binding, the header and its checksum, the
// sequential allocator with its spin lock, and table 0.
#include "krvh_internal.h"

KRVH_OBJ_IMG::KRVH_OBJ_IMG()
    : File(), Base(0), Total_Secs(0), AllocationLock(0), Header(), Table0(), HeaderChanges(0) {}

LONG KRVH_OBJ_IMG::ReadSectors(ULONG sector, void* buffer, LONG bytes) {
    const std::uint64_t position = static_cast<std::uint64_t>(Base + sector) * KRVH_SECTOR_BYTES;
    return KrvhHostRead(File, position, buffer, bytes);
}

LONG KRVH_OBJ_IMG::WriteSectors(ULONG sector, const void* buffer, LONG bytes) {
    const std::uint64_t position = static_cast<std::uint64_t>(Base + sector) * KRVH_SECTOR_BYTES;
    return KrvhHostWrite(File, position, buffer, bytes);
}

LONG KRVH_OBJ_IMG::Create(KRVH_FILE file, ULONG base, ULONG limit, ULONG flags) {
    KrvhDebugValue("\nKRVH_OBJ_IMG::Create=", base);
    KrvhDebugValue(",", limit);
    KrvhDebugValue("Flag=", flags);
    File = file;
    Base = base;
    Total_Secs = (flags & KRVH_FLAG_MOUNT) ? KRVH_NO_LIMIT : limit;
    HeaderChanges = 0;
    if (flags & KRVH_FLAG_CREATE) {
        KRVH_Header_New(limit);
    } else if (KRVH_Header_Read() != 0) {
        if (flags & KRVH_FLAG_EXISTING) return -1;
        KRVH_Header_New(limit);
    } else if ((flags & KRVH_FLAG_MOUNT) && !(flags & KRVH_FLAG_EXISTING)) {
        if (NewModifyTag() != 0) return -2;
    }
    AllocationLock = 0;
    return LoadTable0();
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
        (void)WriteSectors(KRVH_TABLE0_SECTOR, Table0, sizeof Table0);
        return 0;
    }
    // Table 0 was zeroed first, so a short read of a truncated file leaves
    // missing entries empty instead of undefined.
    (void)ReadSectors(KRVH_TABLE0_SECTOR, Table0, sizeof Table0);
    return 0;
}

ULONG KRVH_OBJ_IMG::Table0Entry(BOOLEAN allocate, ULONG index, ULONG* newSector) {
    *newSector = 0;
    AcquireAllocationLock();
    ULONG e = Table0[index & (KRVH_TABLE0_ENTRIES - 1)];
    if (e == 0 && allocate) {
        e = KRVH_Header_Offset(KRVH_ALLOC_TABLE);
        if (e != 0) {
            *newSector = e;
            Table0[index & (KRVH_TABLE0_ENTRIES - 1)] = e;
            (void)WriteSectors(KRVH_TABLE0_SECTOR, Table0, sizeof Table0);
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
    if (kind == KRVH_ALLOC_TABLE) Header.TableSecs = Header.TableSecs + KRVH_TABLE_SECTORS;
    Header.Used = u + n;
    HeaderChanges += 1;
    return u;
}

ULONG KRVH_OBJ_IMG::HeaderChecksum() const {
    const auto* bytes = reinterpret_cast<const UCHAR*>(&Header);
    ULONG sum = 0;
    for (ULONG i = 0; i < KRVH_HEADER_SUM_BYTES; ++i) sum += bytes[i];
    return sum == 0 ? 0xFFFFFFFFu : sum;
}

void KRVH_OBJ_IMG::KRVH_Header_Write() {
    if (HeaderChanges == 0) return;
    HeaderChanges = 0;
    Header.ChkSum = HeaderChecksum();
    (void)WriteSectors(0, &Header, KRVH_HEADER_BYTES);
    KrvhDebugText("\nKRVH_Header_Write");
}

void KRVH_OBJ_IMG::AcquireAllocationLock() {
    while (KrvhCompareExchange(&AllocationLock, 1, 0) != 0) KrvhPause();
}

void KRVH_OBJ_IMG::ReleaseAllocationLock() { __atomic_store_n(&AllocationLock, 0, __ATOMIC_RELEASE); }
