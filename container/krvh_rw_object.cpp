// KRVH_IMG_RW as a whole: creation over an open host file, flush and destroy,
// and the do-nothing operations of the KRVH_BASE_RW interface.
#include "krvh_internal.h"

#include <new>

LONG KRVH_BASE_RW::Write(void*, ULONG, ULONG, const void*, LONG bytes) { return -bytes; }
LONG KRVH_BASE_RW::Read(void*, ULONG, ULONG, void*, LONG bytes) { return -bytes; }

// What an open container holds: the six table slots, the header and table 0,
// and nothing that grows with the disk.
static_assert(sizeof(KRVH_IMG_RW) - sizeof(KRVH_LOCK) <= 6 * sizeof(KRVH_TABLE_SLOT) + 64);
static_assert(sizeof(KRVH_OBJ_IMG) <= KRVH_HEADER_BYTES + 4 * KRVH_TABLE0_ENTRIES + 64);

namespace {

void FreeImage(KRVH_OBJ_IMG* image) {
    image->KRVH_OBJ_IMG::~KRVH_OBJ_IMG();
    KrvhFree(image);
}

}  // namespace

KRVH_IMG_RW* KRVH_Img_Create(KRVH_FILE file, ULONG base, ULONG limit, ULONG flags, LONG* result) {
    LONG ignored;
    if (result == nullptr) result = &ignored;
    *result = KRVH_OPEN_NO_MEMORY;
    void* imageMemory = KrvhAlloc(sizeof(KRVH_OBJ_IMG));
    if (imageMemory == nullptr) {
        KrvhDebugText("\nKRVH_Img_Create: pObj_Img Is NULL");
        return nullptr;
    }
    auto* image = new (imageMemory) KRVH_OBJ_IMG();
    *result = image->Create(file, base, limit + 1, flags);
    if (*result < 0) {
        FreeImage(image);
        return nullptr;
    }
    void* rwMemory = KrvhAlloc(sizeof(KRVH_IMG_RW));
    if (rwMemory == nullptr) {
        KrvhDebugText("\nKRVH_Img_Create: pImg_RW Is NULL");
        *result = KRVH_OPEN_NO_MEMORY;
        FreeImage(image);
        return nullptr;
    }
    auto* rw = new (rwMemory) KRVH_IMG_RW();
    KrvhLockInit(&rw->Lock);
    rw->ImageIndex = 0;
    rw->ZeroFill = 0;
    rw->Bind(image);
    return rw;
}

// The tables reach stable storage before the header that may name them
// (the ModifyTag map's head), and the header before the flush returns.
LONG KRVH_IMG_RW::Flush() {
    KrvhLockAcquire(&Lock);
    LONG result = FlushTables();
    KrvhLockRelease(&Lock);
    if (result != 0) return -1;
    Image->AcquireAllocationLock();
    result = Image->FlushHost();
    if (result == 0) result = Image->KRVH_Header_Write();
    if (result == 0) result = Image->FlushHost();
    Image->ReleaseAllocationLock();
    return result;
}

LONG KRVH_IMG_RW::FlushBuffers() {
    KrvhLockAcquire(&Lock);
    LONG result = FlushTables();
    KrvhLockRelease(&Lock);
    return result == 0 ? Image->FlushHost() : -1;
}

LONG KRVH_Img_Destroy(KRVH_IMG_RW* rw) {
    if (rw == nullptr) return 0;
    const LONG result = rw->Flush();
    FreeImage(rw->Image);
    KrvhLockDelete(&rw->Lock);
    rw->KRVH_IMG_RW::~KRVH_IMG_RW();
    KrvhFree(rw);
    return result;
}
