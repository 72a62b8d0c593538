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

KRVH_IMG_RW* KRVH_Img_Create(KRVH_FILE file, ULONG base, ULONG limit, ULONG flags) {
    void* imageMemory = KrvhAlloc(sizeof(KRVH_OBJ_IMG));
    if (imageMemory == nullptr) {
        KrvhDebugText("\nKRVH_Img_Create: pObj_Img Is NULL");
        return nullptr;
    }
    auto* image = new (imageMemory) KRVH_OBJ_IMG();
    if (image->Create(file, base, limit + 1, flags) < 0) {
        FreeImage(image);
        return nullptr;
    }
    void* rwMemory = KrvhAlloc(sizeof(KRVH_IMG_RW));
    if (rwMemory == nullptr) {
        KrvhDebugText("\nKRVH_Img_Create: pImg_RW Is NULL");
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

void KRVH_IMG_RW::Flush() {
    KrvhLockAcquire(&Lock);
    FlushTables();
    KrvhLockRelease(&Lock);
    Image->AcquireAllocationLock();
    Image->KRVH_Header_Write();
    Image->ReleaseAllocationLock();
}

LONG KRVH_Img_Destroy(KRVH_IMG_RW* rw) {
    if (rw == nullptr) return 0;
    rw->Flush();
    FreeImage(rw->Image);
    KrvhLockDelete(&rw->Lock);
    rw->KRVH_IMG_RW::~KRVH_IMG_RW();
    KrvhFree(rw);
    return 0;
}
