// The attach record (TARN_DISK_OPEN_RECORD) the front-end hands the driver,
// in the zero-filled buffer it is built in, for the two things a drive can
// serve: a region of an image file, or a local volume taken over.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tarnproto.h>

// The device of a taken-over volume is 63 sectors (0x7E00 bytes, a classic
// first track) longer than the total the system reports for the volume.
inline constexpr std::int64_t kTakeoverExtraLength = 63 * 512;

class RecordBuffer {
public:
    // An image's record: (path length + 31) bytes, room for "\??\" and the path.
    explicit RecordBuffer(std::size_t pathLength) : RecordBuffer(pathLength + 31, 0) {}
    // A taken-over volume's record: (definition length + 24) bytes.
    [[nodiscard]] static RecordBuffer ForVolume(std::size_t definitionLength)
    {
        return RecordBuffer(definitionLength + 24, 0);
    }
    ~RecordBuffer();
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;

    [[nodiscard]] bool Valid() const { return bytes_ != nullptr; }
    [[nodiscard]] TARN_DISK_OPEN_RECORD* Record() { return reinterpret_cast<TARN_DISK_OPEN_RECORD*>(bytes_); }
    void Zero();
    // Image bytes [offset, offset + length) of the file "\??\<path>",
    // read-only when the mount asked for it (ReadOnlyMount).
    void Fill(std::int64_t offset, std::int64_t length, const char* path);
    // The whole volume whose device path the letter's definition gives (no
    // prefix), of the reported total size plus kTakeoverExtraLength.
    void FillVolume(std::int64_t volumeSize, const char* definition);

private:
    RecordBuffer(std::size_t size, int);

    std::size_t size_;
    std::uint8_t* bytes_;
};
