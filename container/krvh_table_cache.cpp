// KRVH_IMG_NODE: the write-back table cache (two slots per level, the victim
// alternating on every miss) and the four-level block map walk with
// allocation on demand. A table that cannot be written back stays dirty and
// in its slot; an entry that names an impossible place is damage, never
// followed.
#include "krvh_internal.h"

namespace {

const char* const kLevelNames[] = {"table 0", "level-1 table", "level-2 table", "leaf table"};

}  // namespace

void KRVH_IMG_NODE::Bind(KRVH_OBJ_IMG* image) {
    Image = image;
    for (auto& level : Slots) {
        for (auto& slot : level) {
            slot.Dirty = 0;
            slot.Sector = 0;
        }
    }
    NextVictim[0] = NextVictim[1] = NextVictim[2] = 0;
    LookupFault = FALSE;
}

KRVH_TABLE_SLOT* KRVH_IMG_NODE::GetTable(ULONG level, ULONG sector, ULONG newSector) {
    KRVH_TABLE_SLOT* pair = Slots[level];
    if (pair[0].Sector == sector) return &pair[0];
    if (pair[1].Sector == sector) return &pair[1];
    KRVH_TABLE_SLOT* victim = &pair[NextVictim[level]];
    if (victim->Dirty && WriteBack(victim) != 0) return nullptr;
    NextVictim[level] ^= 1;
    if (newSector != 0) {
        // Dirty at once: its parent names it already, so it reaches the
        // file even when the allocation below it then fails.
        std::memset(victim->Data, 0, KRVH_TABLE_BYTES);
        victim->Dirty = 1;
    } else {
        // Zeroed first: a table past the end of a truncated file then reads
        // as empty, never as the entries of the table this slot held before
        // (the front-end side reports a short read as complete).
        std::memset(victim->Data, 0, KRVH_TABLE_BYTES);
        (void)Image->ReadSectors(sector, victim->Data, KRVH_TABLE_BYTES);
    }
    victim->Sector = sector;
    return victim;
}

ULONG KRVH_IMG_NODE::GetEntry(BOOLEAN allocate, KRVH_TABLE_SLOT* slot, ULONG index, ULONG* newSector) {
    *newSector = 0;
    ULONG e = KrvhLoadU32(slot->Data, index);
    if (e != 0 || !allocate) return e;
    Image->AcquireAllocationLock();
    e = Image->KRVH_Header_Offset(KRVH_ALLOC_TABLE);
    Image->ReleaseAllocationLock();
    if (e != 0) {
        *newSector = e;
        KrvhStoreU32(slot->Data, index, e);
        slot->Dirty = 1;
    }
    return e;
}

namespace {

// A table named by an entry must lie in [16, Used) on the 8-sector grid and
// must not be one of the tables above it on the path.
bool TableIsValid(const KRVH_OBJ_IMG* image, ULONG sector, const KRVH_TABLE_SLOT* a, const KRVH_TABLE_SLOT* b) {
    if (!image->PlaceIsValid(sector, KRVH_TABLE_SECTORS)) return false;
    return (a == nullptr || a->Sector != sector) && (b == nullptr || b->Sector != sector);
}

// A data block must lie in [16, Used) on the grid and overlap no table the
// cache holds (those of its path among them).
bool BlockIsValid(const KRVH_OBJ_IMG* image, ULONG sector, const KRVH_TABLE_SLOT (&slots)[3][2]) {
    if (!image->PlaceIsValid(sector, KRVH_BLOCK_SECTORS)) return false;
    for (const auto& level : slots) {
        for (const auto& slot : level) {
            if (slot.Sector != 0 && slot.Sector >= sector && slot.Sector < sector + KRVH_BLOCK_SECTORS) return false;
        }
    }
    return true;
}

}  // namespace

KRVH_BLOCK_ENTRY* KRVH_IMG_NODE::LookupBlock(BOOLEAN allocate, ULONG block) {
    LookupFault = FALSE;
    auto fault = [this, block](LONG code, int level, ULONG from, ULONG at) -> KRVH_BLOCK_ENTRY* {
        LookupFault = TRUE;
        Image->LastFault = code;
        if (code == KRVH_FAULT_DAMAGED) {
            // Where: the table that holds the bad entry, and what it names.
            KrvhDebugText("\nKRVH_Table: Damaged ");
            KrvhDebugText(kLevelNames[level]);
            KrvhDebugValue(" at ", from);
            KrvhDebugValue("Block=", block);
            KrvhDebugValue("Names=", at);
        }
        return nullptr;
    };
    // Before a table is allocated, the slot it will take is made clean: once
    // its parent names it, the new table must have a slot that writes it.
    auto roomFor = [this, allocate](int level, ULONG existing) {
        if (!allocate || existing != 0) return true;
        KRVH_TABLE_SLOT* victim = &Slots[level][NextVictim[level]];
        return !victim->Dirty || WriteBack(victim) == 0;
    };
    ULONG fresh = 0;
    Image->LastFault = KRVH_FAULT_NONE;
    if (!roomFor(0, Image->Table0[(block >> 25) & (KRVH_TABLE0_ENTRIES - 1)])) return fault(KRVH_FAULT_HOST, 0, 8, 0);
    ULONG t = Image->Table0Entry(allocate, block >> 25, &fresh);
    if (t == 0) return Image->LastFault != KRVH_FAULT_NONE ? fault(Image->LastFault, 0, 8, 0) : nullptr;
    if (!TableIsValid(Image, t, nullptr, nullptr)) return fault(KRVH_FAULT_DAMAGED, 0, KRVH_TABLE0_SECTOR, t);
    KRVH_TABLE_SLOT* upper = GetTable(0, t, fresh);
    if (upper == nullptr) return fault(KRVH_FAULT_HOST, 1, t, 0);
    if (!roomFor(1, KrvhLoadU32(upper->Data, (block >> 17) & 0x3FF))) return fault(KRVH_FAULT_HOST, 1, t, 0);
    t = GetEntry(allocate, upper, (block >> 17) & 0x3FF, &fresh);
    if (t == 0) return Image->LastFault != KRVH_FAULT_NONE ? fault(Image->LastFault, 1, upper->Sector, 0) : nullptr;
    if (!TableIsValid(Image, t, upper, nullptr)) return fault(KRVH_FAULT_DAMAGED, 1, upper->Sector, t);
    KRVH_TABLE_SLOT* middle = GetTable(1, t, fresh);
    if (middle == nullptr) return fault(KRVH_FAULT_HOST, 2, t, 0);
    if (!roomFor(2, KrvhLoadU32(middle->Data, (block >> 7) & 0x3FF))) return fault(KRVH_FAULT_HOST, 2, t, 0);
    t = GetEntry(allocate, middle, (block >> 7) & 0x3FF, &fresh);
    if (t == 0) return Image->LastFault != KRVH_FAULT_NONE ? fault(Image->LastFault, 2, middle->Sector, 0) : nullptr;
    if (!TableIsValid(Image, t, upper, middle)) return fault(KRVH_FAULT_DAMAGED, 2, middle->Sector, t);
    KRVH_TABLE_SLOT* leaf = GetTable(2, t, fresh);
    if (leaf == nullptr) return fault(KRVH_FAULT_HOST, 3, t, 0);
    KRVH_BLOCK_ENTRY* entry = KrvhLeafEntry(leaf, block & 0x7F);
    if (entry->DataSector != 0) {
        if (!BlockIsValid(Image, entry->DataSector, Slots)) {
            return fault(KRVH_FAULT_DAMAGED, 3, leaf->Sector, entry->DataSector);
        }
        return entry;
    }
    if (!allocate) return nullptr;
    Image->AcquireAllocationLock();
    const ULONG data = Image->KRVH_Header_Offset(KRVH_ALLOC_BLOCK);
    Image->ReleaseAllocationLock();
    if (data == 0) return Image->LastFault != KRVH_FAULT_NONE ? fault(Image->LastFault, 3, leaf->Sector, 0) : nullptr;
    entry->DataSector = data;
    leaf->Dirty = 1;
    return entry;
}

LONG KRVH_IMG_NODE::WriteBack(KRVH_TABLE_SLOT* slot) {
    if (Image->WriteMetadata(slot->Sector, slot->Data, KRVH_TABLE_BYTES) != 0) return -1;
    slot->Dirty = 0;
    return 0;
}

LONG KRVH_IMG_NODE::FlushTables() {
    for (auto& level : Slots) {
        for (auto& slot : level) {
            if (slot.Dirty && WriteBack(&slot) != 0) return -1;
        }
    }
    return 0;
}

KRVH_TABLE_SLOT* KRVH_IMG_NODE::LeafSlotOf(const KRVH_BLOCK_ENTRY* entry) {
    const auto* at = reinterpret_cast<const UCHAR*>(entry);
    for (auto& slot : Slots[2]) {
        if (at >= slot.Data && at < slot.Data + KRVH_TABLE_BYTES) return &slot;
    }
    return nullptr;
}
