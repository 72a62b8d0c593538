// Sector reads and writes of KRVH_IMG_RW: requests are cut at block
// boundaries, each piece looks its block up under the lock, and runs that are
// contiguous in the file go to the host in one transfer after the lock is
// released. Unwritten sectors read as zeros when ZeroFill is on.
#include "krvh_internal.h"

namespace {

// The piece loop shared by Write and Read.
template <typename Piece, typename Buffer>
LONG PieceLoop(ULONG imageIndex, ULONG sectorLow, ULONG sectorHigh, Buffer buffer, LONG bytes, Piece piece) {
    LONG done = 0;
    ULONG b = BlockNumber(imageIndex, sectorLow, sectorHigh);
    ULONG s = sectorLow;
    if (bytes <= 0) return 0;
    for (;;) {
        s %= KRVH_BLOCK_SECTORS;
        const LONG len = PieceLength(s, bytes);
        const LONG r = piece(s, b, buffer, len, bytes);
        if (r == 0) return done != 0 ? done : -bytes;
        if (r < 0) return done != 0 ? done : r;
        done += r;
        bytes -= r;
        if (bytes <= 0) return done;
        buffer += r;
        s += static_cast<ULONG>(r) / KRVH_SECTOR_BYTES;
        b += s >> 7;
    }
}

}  // namespace

LONG KRVH_IMG_RW::Write(void* ctx, ULONG sectorLow, ULONG sectorHigh, const void* buffer, LONG bytes) {
    return PieceLoop(ImageIndex, sectorLow, sectorHigh, static_cast<const UCHAR*>(buffer), bytes,
                     [&](ULONG s, ULONG b, const UCHAR* at, LONG len, LONG remaining) {
                         return WriteBlock(ctx, s, b, at, len, remaining);
                     });
}

LONG KRVH_IMG_RW::Read(void* ctx, ULONG sectorLow, ULONG sectorHigh, void* buffer, LONG bytes) {
    return PieceLoop(ImageIndex, sectorLow, sectorHigh, static_cast<UCHAR*>(buffer), bytes,
                     [&](ULONG s, ULONG b, UCHAR* at, LONG len, LONG remaining) {
                         return ReadBlock(ctx, s, b, at, len, remaining);
                     });
}

void KRVH_IMG_RW::MarkWritten(KRVH_BLOCK_ENTRY* entry, ULONG s, ULONG b, LONG bytes) {
    KRVH_TABLE_SLOT* slot = LeafSlotOf(entry);
    const ULONG tag = Image->Header.ModifyTag;
    if (slot != nullptr && !slot->Dirty && entry->ModifyTag == tag && PresentRun(entry->Bitmap, s, bytes) == bytes) {
        return;  // unchanged: the table stays clean
    }
    SetPresent(entry->Bitmap, s, bytes);
    entry->ModifyTag = tag;
    if (slot != nullptr) slot->Dirty = 1;
}

LONG KRVH_IMG_RW::WriteBlock(void* ctx, ULONG s, ULONG b, const void* buffer, LONG len, LONG remaining) {
    LONG result;
    ULONG p = 0;
    KrvhLockAcquire(&Lock);
    KRVH_BLOCK_ENTRY* entry = LookupBlock(TRUE, b);
    if (entry == nullptr) {
        result = -len;
    } else {
        MarkWritten(entry, s, b, len);
        p = entry->DataSector + s;
        while (len < remaining) {
            b += 1;
            entry = LookupBlock(TRUE, b);  // allocated even if the run stops here
            if (entry == nullptr || entry->DataSector != p + static_cast<ULONG>(len) / KRVH_SECTOR_BYTES) break;
            const LONG rest = remaining - len;
            const LONG d = rest < static_cast<LONG>(KRVH_BLOCK_BYTES) ? rest : static_cast<LONG>(KRVH_BLOCK_BYTES);
            MarkWritten(entry, 0, b, d);
            len += d;
        }
        result = len;
    }
    KrvhLockRelease(&Lock);
    if (result <= 0) return result;
    return Image->WriteSectors(p, buffer, result);
}

LONG KRVH_IMG_RW::ReadBlock(void* ctx, ULONG s, ULONG b, void* buffer, LONG len, LONG remaining) {
    KrvhLockAcquire(&Lock);
    KRVH_BLOCK_ENTRY* entry = LookupBlock(FALSE, b);
    if (entry == nullptr && LookupFault) {
        // A table that cannot be written back or is damaged: nothing is
        // known of these sectors, so they are not read as zeros.
        KrvhLockRelease(&Lock);
        return -len;
    }
    if (entry != nullptr) {
        LONG n = PresentRun(entry->Bitmap, s, len);
        if (n > 0) {
            const ULONG p = entry->DataSector + s;
            if (n == len) n = ExtendPresent(p, b, len, remaining);
            KrvhLockRelease(&Lock);
            return Image->ReadSectors(p, buffer, n);
        }
        len = -len;  // measure the unwritten run in this entry first
    }
    const LONG a = SpanAbsent(entry, s, b, len, remaining);
    KrvhLockRelease(&Lock);
    if (ZeroFill == 0 && Image->Header.ReadLimitBlock <= b) return -a;
    std::memset(buffer, 0, static_cast<std::size_t>(a));
    return a;
}

LONG KRVH_IMG_RW::ExtendPresent(ULONG p, ULONG b, LONG c, LONG remaining) {
    while (c < remaining) {
        b += 1;
        KRVH_BLOCK_ENTRY* entry = LookupBlock(FALSE, b);
        // A fault ends the run here; the next piece meets it again.
        if (entry == nullptr || entry->DataSector != p + static_cast<ULONG>(c) / KRVH_SECTOR_BYTES) break;
        const LONG rest = remaining - c;
        const LONG e = rest < static_cast<LONG>(KRVH_BLOCK_BYTES) ? rest : static_cast<LONG>(KRVH_BLOCK_BYTES);
        const LONG f = PresentRun(entry->Bitmap, 0, e);
        c += f;
        if (f != e) break;
    }
    return c;
}

LONG KRVH_IMG_RW::SpanAbsent(KRVH_BLOCK_ENTRY* entry, ULONG s, ULONG b, LONG c, LONG remaining) {
    for (;;) {
        if (c >= remaining) return c;
        LONG d;
        if (c < 0) {
            d = -c;
            c = 0;
        } else {
            s = 0;
            b += 1;
            const LONG rest = remaining - c;
            d = rest < static_cast<LONG>(KRVH_BLOCK_BYTES) ? rest : static_cast<LONG>(KRVH_BLOCK_BYTES);
            entry = LookupBlock(FALSE, b);
            if (entry == nullptr && LookupFault) return c;  // the next piece meets the fault again
            if (entry == nullptr) {
                c += d;
                continue;
            }
        }
        const LONG e = AbsentRun(entry->Bitmap, s, d);
        c += e;
        if (e != d) return c;
    }
}
