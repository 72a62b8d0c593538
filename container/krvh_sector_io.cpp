// Sector reads and writes of KRVH_IMG_RW: requests are cut at block
// boundaries, each piece looks its block up under the lock, and runs that are
// contiguous in the file go to the host in one transfer after the lock is
// released. Unwritten sectors read as zeros when ZeroFill is on.
#include "krvh_internal.h"

namespace {

// The piece loop shared by Write and Read: one piece per block (the first
// from the request's sector within its block), each piece handing back how
// many bytes it did; a piece may do more than its block when the following
// blocks lie next to it in the file.
template <typename Piece, typename Buffer>
LONG PieceLoop(ULONG imageIndex, ULONG sectorLow, ULONG sectorHigh, Buffer buffer, LONG bytes, Piece piece) {
    LONG done = 0;
    ULONG block = BlockNumber(imageIndex, sectorLow, sectorHigh);
    ULONG sector = sectorLow;  // reduced to the sector within the block below
    if (bytes <= 0) return 0;
    for (;;) {
        sector %= KRVH_BLOCK_SECTORS;
        const LONG length = PieceLength(sector, bytes);
        const LONG result = piece(sector, block, buffer, length, bytes);
        if (result == 0) return done != 0 ? done : -bytes;
        if (result < 0) return done != 0 ? done : result;
        done += result;
        bytes -= result;
        if (bytes <= 0) return done;
        buffer += result;
        sector += static_cast<ULONG>(result) / KRVH_SECTOR_BYTES;
        block += sector / KRVH_BLOCK_SECTORS;
    }
}

// At most one block's bytes of what is left.
LONG UpToABlock(LONG rest) {
    return rest < static_cast<LONG>(KRVH_BLOCK_BYTES) ? rest : static_cast<LONG>(KRVH_BLOCK_BYTES);
}

}  // namespace

LONG KRVH_IMG_RW::Write(void* ctx, ULONG sectorLow, ULONG sectorHigh, const void* buffer, LONG bytes) {
    return PieceLoop(ImageIndex, sectorLow, sectorHigh, static_cast<const UCHAR*>(buffer), bytes,
                     [&](ULONG sector, ULONG block, const UCHAR* at, LONG length, LONG remaining) {
                         return WriteBlock(ctx, sector, block, at, length, remaining);
                     });
}

LONG KRVH_IMG_RW::Read(void* ctx, ULONG sectorLow, ULONG sectorHigh, void* buffer, LONG bytes) {
    return PieceLoop(ImageIndex, sectorLow, sectorHigh, static_cast<UCHAR*>(buffer), bytes,
                     [&](ULONG sector, ULONG block, UCHAR* at, LONG length, LONG remaining) {
                         return ReadBlock(ctx, sector, block, at, length, remaining);
                     });
}

void KRVH_IMG_RW::MarkWritten(KRVH_BLOCK_ENTRY* entry, ULONG sector, ULONG block, LONG bytes) {
    KRVH_TABLE_SLOT* slot = LeafSlotOf(entry);
    const ULONG tag = Image->Header.ModifyTag;
    if (slot != nullptr && !slot->Dirty && entry->ModifyTag == tag &&
        PresentRun(entry->Bitmap, sector, bytes) == bytes) {
        return;  // unchanged: the table stays clean
    }
    SetPresent(entry->Bitmap, sector, bytes);
    entry->ModifyTag = tag;
    if (slot != nullptr) slot->Dirty = 1;
}

LONG KRVH_IMG_RW::WriteBlock(void* ctx, ULONG sector, ULONG block, const void* buffer, LONG length, LONG remaining) {
    LONG result;
    ULONG dataSector = 0;
    KrvhLockAcquire(&Lock);
    KRVH_BLOCK_ENTRY* entry = LookupBlock(TRUE, block);
    if (entry == nullptr) {
        result = -length;
    } else {
        MarkWritten(entry, sector, block, length);
        dataSector = entry->DataSector + sector;
        while (length < remaining) {
            block += 1;
            entry = LookupBlock(TRUE, block);  // allocated even if the run stops here
            if (entry == nullptr || entry->DataSector != dataSector + static_cast<ULONG>(length) / KRVH_SECTOR_BYTES)
                break;
            const LONG step = UpToABlock(remaining - length);
            MarkWritten(entry, 0, block, step);
            length += step;
        }
        result = length;
    }
    KrvhLockRelease(&Lock);
    if (result <= 0) return result;
    return Image->WriteSectors(dataSector, buffer, result);
}

LONG KRVH_IMG_RW::ReadBlock(void* ctx, ULONG sector, ULONG block, void* buffer, LONG length, LONG remaining) {
    KrvhLockAcquire(&Lock);
    KRVH_BLOCK_ENTRY* entry = LookupBlock(FALSE, block);
    if (entry == nullptr && LookupFault) {
        // A table that cannot be written back or is damaged: nothing is
        // known of these sectors, so they are not read as zeros.
        KrvhLockRelease(&Lock);
        return -length;
    }
    if (entry != nullptr) {
        LONG present = PresentRun(entry->Bitmap, sector, length);
        if (present > 0) {
            const ULONG dataSector = entry->DataSector + sector;
            if (present == length) present = ExtendPresent(dataSector, block, length, remaining);
            KrvhLockRelease(&Lock);
            return Image->ReadSectors(dataSector, buffer, present);
        }
    }
    const LONG absent = SpanAbsent(entry, sector, block, length, remaining);
    KrvhLockRelease(&Lock);
    if (ZeroFill == 0 && Image->Header.ReadLimitBlock <= block) return -absent;
    std::memset(buffer, 0, static_cast<std::size_t>(absent));
    return absent;
}

LONG KRVH_IMG_RW::ExtendPresent(ULONG dataSector, ULONG block, LONG done, LONG remaining) {
    while (done < remaining) {
        block += 1;
        KRVH_BLOCK_ENTRY* entry = LookupBlock(FALSE, block);
        // A fault ends the run here; the next piece meets it again.
        if (entry == nullptr || entry->DataSector != dataSector + static_cast<ULONG>(done) / KRVH_SECTOR_BYTES) break;
        const LONG step = UpToABlock(remaining - done);
        const LONG present = PresentRun(entry->Bitmap, 0, step);
        done += present;
        if (present != step) break;
    }
    return done;
}

LONG KRVH_IMG_RW::SpanAbsent(KRVH_BLOCK_ENTRY* entry, ULONG sector, ULONG block, LONG first, LONG remaining) {
    // The first piece, [sector, sector + first) of the block: all of it when
    // the block was never written (no entry), else its unwritten run.
    LONG done = first;
    if (entry != nullptr) {
        done = AbsentRun(entry->Bitmap, sector, first);
        if (done != first) return done;
    }
    while (done < remaining) {
        block += 1;
        const LONG step = UpToABlock(remaining - done);
        entry = LookupBlock(FALSE, block);
        if (entry == nullptr && LookupFault) return done;  // the next piece meets the fault again
        if (entry == nullptr) {
            done += step;
            continue;
        }
        const LONG absent = AbsentRun(entry->Bitmap, 0, step);
        done += absent;
        if (absent != step) return done;
    }
    return done;
}
