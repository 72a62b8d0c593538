// TarnDisk's use of the container layer (see container_io.h).
#include "container_io.h"

#include "krvh.h"

KRVH_IMG_RW* TarnDiskContainerAttach(HANDLE FileHandle, BOOLEAN Writable, NTSTATUS* Status)
{
    *Status = STATUS_SUCCESS;
    LONG Result = 0;
    KRVH_IMG_RW* Container = KRVH_Img_Create(FileHandle, 0, 0, KRVH_FLAG_MOUNT | KRVH_FLAG_EXISTING, &Result);
    if (Container == NULL) {
        // Only a file that is not a container is served raw: a container
        // that cannot be opened is refused, as raw writes would land over
        // its tables.
        if (Result == KRVH_OPEN_DAMAGED) {
            DbgPrint("\nKRV TarnDisk: the container's header or table 0 is damaged; not attached");
            *Status = STATUS_DISK_CORRUPT_ERROR;
        } else if (Result != KRVH_OPEN_NOT_CONTAINER) {
            DbgPrint("\nKRV TarnDisk: no memory to open the container; not attached");
            *Status = STATUS_INSUFFICIENT_RESOURCES;
        }
        return NULL;
    }
    if (Writable) (void)Container->Image->NewModifyTag();
    Container->ZeroFill = 1;
    return Container;
}

namespace {

NTSTATUS TarnDiskFaultStatus(KRVH_IMG_RW* Container)
{
    return Container->Image->LastFault == KRVH_FAULT_DAMAGED ? STATUS_DISK_CORRUPT_ERROR : STATUS_IO_DEVICE_ERROR;
}

}  // namespace

NTSTATUS TarnDiskContainerDetach(KRVH_IMG_RW* Container, BOOLEAN Writable)
{
    // The writer state carries the container layer's own pool tag.
    auto* Writer = Writable ? static_cast<KRVH_MAP_WRITER*>(KrvhAlloc(sizeof(KRVH_MAP_WRITER))) : NULL;
    if (Writer != NULL) {
        const LONG Map = BuildModifyTagMap(Writer, Container);
        KrvhFree(Writer);
        // A map table that cannot be written fails the detach like a table;
        // a map that finds no space is skipped, as before.
        if (Map == -4) {
            DbgPrint("\nKRV TarnDisk: the ModifyTag map cannot be written; the image stays attached");
            return STATUS_IO_DEVICE_ERROR;
        }
    }
    if (Container->Flush() != 0) {
        DbgPrint("\nKRV TarnDisk: the container's tables or header cannot be written; the image stays attached");
        return TarnDiskFaultStatus(Container);
    }
    (void)KRVH_Img_Destroy(Container);
    return STATUS_SUCCESS;
}

VOID TarnDiskContainerDiscard(KRVH_IMG_RW* Container)
{
    DbgPrint("\nKRV TarnDisk: the container is closed without its last write-back; what it held is lost");
    (void)KRVH_Img_Destroy(Container);
}

NTSTATUS TarnDiskContainerFlush(KRVH_IMG_RW* Container)
{
    if (Container->FlushBuffers() == 0) return STATUS_SUCCESS;
    DbgPrint("\nKRV TarnDisk: flush of the container failed");
    return TarnDiskFaultStatus(Container);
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
    if (Container->Image->LastFault != KRVH_FAULT_NONE) return TarnDiskFaultStatus(Container);
    if (IsWrite && TarnDiskContainerFull(Container)) return STATUS_DISK_FULL;
    return STATUS_UNSUCCESSFUL;
}
