// What the walks over the partition table and over the GUID partition
// table share: the attach record buffer, the choice of letter and device,
// and the mount of one data partition with the primary walk's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <tarnproto.h>

// The zero-filled attach record buffer: (path length + 31) bytes.
class RecordBuffer {
public:
    explicit RecordBuffer(std::size_t pathLength)
        : size_(pathLength + 31), bytes_(static_cast<std::uint8_t*>(std::calloc(size_, 1)))
    {
    }
    ~RecordBuffer() { std::free(bytes_); }
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;

    [[nodiscard]] bool Valid() const { return bytes_ != nullptr; }
    [[nodiscard]] TARN_DISK_OPEN_RECORD* Record() { return reinterpret_cast<TARN_DISK_OPEN_RECORD*>(bytes_); }
    void Zero() { std::memset(bytes_, 0, size_); }
    void Fill(std::int64_t offset, std::int64_t length, const char* path);

private:
    std::size_t size_;
    std::uint8_t* bytes_;
};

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
