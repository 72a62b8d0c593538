// TarnDisk's use of the container layer (see container_io.h).
#include "container_io.h"

#include "krvh.h"

KRVH_IMG_RW* TarnDiskContainerAttach(HANDLE FileHandle)
{
    KRVH_IMG_RW* Container = KRVH_Img_Create(FileHandle, 0, 0, KRVH_FLAG_MOUNT | KRVH_FLAG_EXISTING);
    if (Container == NULL) return NULL;
    (void)Container->Image->NewModifyTag();
    Container->ZeroFill = 1;
    return Container;
}

VOID TarnDiskContainerDetach(KRVH_IMG_RW* Container)
{
    // The writer state carries the container layer's own pool tag.
    auto* Writer = static_cast<KRVH_MAP_WRITER*>(KrvhAlloc(sizeof(KRVH_MAP_WRITER)));
    if (Writer != NULL) {
        (void)BuildModifyTagMap(Writer, Container);
        KrvhFree(Writer);
    }
    (void)KRVH_Img_Destroy(Container);
}

namespace {

// Whether the allocator can no longer hand out a data block.
bool TarnDiskContainerFull(KRVH_IMG_RW* Container)
{
    KRVH_OBJ_IMG* Image = Container->Image;
    Image->AcquireAllocationLock();
    const ULONGLONG Used = Image->Header.Used;
    const ULONGLONG Limit = Image->Total_Secs;
    Image->ReleaseAllocationLock();
    return Used + KRVH_BLOCK_SECTORS > Limit;
}

}  // namespace

NTSTATUS TarnDiskContainerTransfer(KRVH_IMG_RW* Container, bool IsWrite, ULONGLONG Sector, PVOID Buffer, ULONG Length)
{
    const ULONG Low = (ULONG)Sector;
    const ULONG High = (ULONG)(Sector >> 32);
    const LONG Done = IsWrite ? Container->Write(NULL, Low, High, Buffer, (LONG)Length)
                              : Container->Read(NULL, Low, High, Buffer, (LONG)Length);
    if (Done == (LONG)Length) return STATUS_SUCCESS;
    if (IsWrite && TarnDiskContainerFull(Container)) return STATUS_DISK_FULL;
    return STATUS_UNSUCCESSFUL;
}
