// KRVH_IMG_NODE: the write-back table cache (two slots per level, the victim
// alternating on every miss) and the four-level block map walk with
// allocation on demand.
#include "krvh_internal.h"

void KRVH_IMG_NODE::Bind(KRVH_OBJ_IMG* image) {
    Image = image;
    for (auto& level : Slots) {
        for (auto& slot : level) {
            slot.Dirty = 0;
            slot.Sector = 0;
        }
    }
    NextVictim[0] = NextVictim[1] = NextVictim[2] = 0;
}

KRVH_TABLE_SLOT* KRVH_IMG_NODE::GetTable(ULONG level, ULONG sector, ULONG newSector) {
    KRVH_TABLE_SLOT* pair = Slots[level];
    if (pair[0].Sector == sector) return &pair[0];
    if (pair[1].Sector == sector) return &pair[1];
    KRVH_TABLE_SLOT* victim = &pair[NextVictim[level]];
    NextVictim[level] ^= 1;
    if (victim->Dirty) {
        victim->Dirty = 0;
        (void)Image->WriteSectors(victim->Sector, victim->Data, KRVH_TABLE_BYTES);
    }
    if (newSector != 0) {
        std::memset(victim->Data, 0, KRVH_TABLE_BYTES);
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

KRVH_BLOCK_ENTRY* KRVH_IMG_NODE::LookupBlock(BOOLEAN allocate, ULONG block) {
    ULONG fresh = 0;
    ULONG t = Image->Table0Entry(allocate, block >> 25, &fresh);
    if (t == 0) return nullptr;
    KRVH_TABLE_SLOT* upper = GetTable(0, t, fresh);
    t = GetEntry(allocate, upper, (block >> 17) & 0x3FF, &fresh);
    if (t == 0) return nullptr;
    KRVH_TABLE_SLOT* middle = GetTable(1, t, fresh);
    t = GetEntry(allocate, middle, (block >> 7) & 0x3FF, &fresh);
    if (t == 0) return nullptr;
    KRVH_TABLE_SLOT* leaf = GetTable(2, t, fresh);
    KRVH_BLOCK_ENTRY* entry = KrvhLeafEntry(leaf, block & 0x7F);
    if (entry->DataSector != 0) return entry;
    if (!allocate) return nullptr;
    Image->AcquireAllocationLock();
    const ULONG data = Image->KRVH_Header_Offset(KRVH_ALLOC_BLOCK);
    Image->ReleaseAllocationLock();
    if (data == 0) return nullptr;
    entry->DataSector = data;
    leaf->Dirty = 1;
    return entry;
}

void KRVH_IMG_NODE::FlushTables() {
    for (auto& level : Slots) {
        for (auto& slot : level) {
            if (slot.Dirty) {
                slot.Dirty = 0;
                (void)Image->WriteSectors(slot.Sector, slot.Data, KRVH_TABLE_BYTES);
            }
        }
    }
}

KRVH_TABLE_SLOT* KRVH_IMG_NODE::LeafSlotOf(const KRVH_BLOCK_ENTRY* entry) {
    const auto* at = reinterpret_cast<const UCHAR*>(entry);
    for (auto& slot : Slots[2]) {
        if (at >= slot.Data && at < slot.Data + KRVH_TABLE_BYTES) return &slot;
    }
    return nullptr;
}
