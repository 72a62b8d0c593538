// What the walks over the partition table and over the GUID partition
// table share: the attach record buffer, the choice of letter and device,
// and the mount of one data partition with the primary walk's messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "attach_record.h"

// The letter and device of the previous partition of the same table, used
// again when no letter from the requested one up to Z is free.
struct LetterChoice {
    char letter = 0;
    std::uint32_t device = 0;
    bool reused = false;  // the last choice found no free letter
};

// Picks the first free letter (LetterIsFree) from letterText[0] up to 'Z',
// and the lowest free device. False when there is none and no previous
// choice to fall back on.
bool ChooseLetter(const char* letterText, LetterChoice& choice);

// Mounts image sectors [first, first + count) as one drive, as the primary
// walk does: the next letter, MountAtLetter, and "加载:%s到%c：错误:%s" on a
// failure. number is the partition's number in the output line of an
// attached partition. Returns MountAtLetter's result (-1 when there was no
// letter).
int MountDataPartition(const char* letterText, LetterChoice& choice, RecordBuffer& record, std::uint64_t first,
                       std::uint64_t count, const char* path, int number);
