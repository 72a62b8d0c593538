// The ModifyTag map writer: a run-length list of the ModifyTag of every block,
// written into a chain of 4 KiB map tables reached from MapHead. An existing
// chain is reused table by table; tables are appended only when the list grew.
//
//   MapHead -> [next | 0 | n1 t1 | n2 t2 | ... 511 pairs] -> [next | 0 | ... | 0 0]
#include "krvh_internal.h"

namespace {

constexpr ULONG kFirstPair = 2;
constexpr ULONG kBeforeFirstStep = 1022;

bool IsTablePosition(const KRVH_OBJ_IMG* image, ULONG sector) {
    return sector >= 16 && sector % KRVH_TABLE_SECTORS == 0 &&
           static_cast<std::uint64_t>(sector) + KRVH_TABLE_SECTORS <= image->Header.Used;
}

// Blocks from b on that share one tag, and that tag: a whole absent subtree
// (table 0 entry, level-1 or level-2 entry empty) counts at once, since each
// of its blocks would give tag 0; an allocated leaf entry counts alone. 0
// when a table on the way cannot be had (a dirty one it replaces cannot be
// written back); a damaged entry counts as an absent subtree.
ULONG BlocksWithSameTag(KRVH_IMG_NODE* node, ULONG b, ULONG* tag) {
    *tag = 0;
    ULONG fresh = 0;
    KRVH_OBJ_IMG* image = node->Image;
    ULONG t = image->Table0Entry(FALSE, b >> 25, &fresh);
    if (t == 0 || !image->PlaceIsValid(t, KRVH_TABLE_SECTORS)) return (1u << 25) - (b & ((1u << 25) - 1));
    KRVH_TABLE_SLOT* upper = node->GetTable(0, t, 0);
    if (upper == nullptr) return 0;
    t = node->GetEntry(FALSE, upper, (b >> 17) & 0x3FF, &fresh);
    if (t == 0 || !image->PlaceIsValid(t, KRVH_TABLE_SECTORS)) return (1u << 17) - (b & ((1u << 17) - 1));
    KRVH_TABLE_SLOT* middle = node->GetTable(1, t, 0);
    if (middle == nullptr) return 0;
    t = node->GetEntry(FALSE, middle, (b >> 7) & 0x3FF, &fresh);
    if (t == 0 || !image->PlaceIsValid(t, KRVH_TABLE_SECTORS)) return KRVH_LEAF_ENTRIES - (b & 0x7F);
    KRVH_TABLE_SLOT* leaf = node->GetTable(2, t, 0);
    if (leaf == nullptr) return 0;
    const KRVH_BLOCK_ENTRY* entry = KrvhLeafEntry(leaf, b & 0x7F);
    if (entry->DataSector != 0) *tag = entry->ModifyTag;
    return 1;
}

}  // namespace

ULONG BlockModifyTag(KRVH_IMG_NODE* node, ULONG block) {
    const KRVH_BLOCK_ENTRY* entry = node->LookupBlock(FALSE, block);
    return entry == nullptr ? 0 : entry->ModifyTag;
}

LONG MapStep(KRVH_MAP_WRITER* state, KRVH_OBJ_IMG* image, ULONG* link) {
    state->Position += 2;
    while (state->Position >= KRVH_MAP_WORDS) {
        const ULONG existing = *link;
        // A link that cannot name a map table (inside the header or table 0,
        // past Used, off the 8-sector grid) would have the map written over
        // other structures; it is treated as an unreadable table.
        if (existing != 0 && !IsTablePosition(image, existing)) return -2;
        if (existing == 0) {
            const ULONG sector = image->KRVH_Header_Offset(KRVH_ALLOC_TABLE);
            if (sector == 0) return -1;
            *link = sector;
        }
        if (state->Current != 0 && image->WriteMetadata(state->Current, state->Table, KRVH_TABLE_BYTES) != 0) {
            return -4;
        }
        state->Current = *link;
        state->Table[0] = 0;
        state->Table[1] = 0;
        if (existing != 0) {
            // Whatever a short read does not cover belongs to no table.
            std::memset(state->Table, 0, KRVH_TABLE_BYTES);
            if (image->ReadSectors(state->Current, state->Table, KRVH_TABLE_BYTES) <= 0) return -2;
        }
        state->Position = kFirstPair;
    }
    state->Table[state->Position] = 0;
    state->Table[state->Position + 1] = 0;
    return 0;
}

namespace {

LONG BuildMap(KRVH_MAP_WRITER* state, KRVH_IMG_RW* rw);

}  // namespace

LONG BuildModifyTagMap(KRVH_MAP_WRITER* state, KRVH_IMG_RW* rw) {
    const ULONG head = rw->Image->Header.MapHead;
    const LONG result = BuildMap(state, rw);
    // A first map whose tables could not be written: the header forgets the
    // new chain (its tables are leaked), so that a retry does not take a
    // table that never reached the file for one of the chain.
    if (result == -4 && head == 0) rw->Image->Header.MapHead = 0;
    return result;
}

namespace {

LONG BuildMap(KRVH_MAP_WRITER* state, KRVH_IMG_RW* rw) {
    KRVH_OBJ_IMG* image = rw->Image;
    state->Position = kBeforeFirstStep;
    state->Current = 0;
    ULONG head = image->Header.MapHead;
    const LONG first = MapStep(state, image, &head);
    image->Header.MapHead = head;
    if (first == -4) return -4;
    if (first != 0) return -1;

    // The block count in 64 bits: (Size + 127) / 128 in 32 bits would wrap to
    // no blocks at all for the largest disks.
    const std::uint64_t blocks = (static_cast<std::uint64_t>(image->Header.Size) + 127) / 128;
    std::uint64_t b = 0;
    while (b < blocks) {
        ULONG t = 0;
        std::uint64_t n = BlocksWithSameTag(rw, static_cast<ULONG>(b), &t);
        if (n == 0) return -4;
        if (n > blocks - b) n = blocks - b;
        ULONG* pair = &state->Table[state->Position];
        if (t == pair[1]) {
            pair[0] += static_cast<ULONG>(n);
        } else {
            if (pair[0] != 0) {
                const LONG step = MapStep(state, image, &state->Table[0]);
                if (step == -4) return -4;
                if (step != 0) return -2;
                pair = &state->Table[state->Position];
            }
            pair[0] = static_cast<ULONG>(n);
            pair[1] = t;
        }
        b += n;
    }
    const LONG last = MapStep(state, image, &state->Table[0]);
    if (last == -4) return -4;
    if (last != 0) return -3;
    if (image->WriteMetadata(state->Current, state->Table, KRVH_TABLE_BYTES) != 0) return -4;
    image->Header.MapTime = image->Header.ModifyTime;
    image->HeaderChanges += 1;
    return 0;
}

}  // namespace
