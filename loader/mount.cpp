// Mounting an image: the partition table, the chain of extended boot
// records, and one attach request per partition.
//
// The walk is depth-first in table order: the logical partitions of the
// chain are mounted when the primary walk reaches the extended entry, so
// letters go to the primaries before the extended entry, then the chain,
// then the remaining primaries.
#include "mount.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "globals.h"
#include "messages.h"
#include "mount_io.h"
#include "partition_table.h"
#include "text.h"

namespace {

// Records visited in the chain of the current extended partition; reset
// whenever the primary walk reaches an extended entry.
std::vector<std::uint64_t> chainVisited;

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

    void Fill(std::int64_t offset, std::int64_t length, const char* path)
    {
        TARN_DISK_OPEN_RECORD* r = Record();
        r->DeviceLength = length;
        r->ImageOffset = offset;
        r->ReadOnly = ReadOnlyMount ? 1 : 0;
        r->Reserved = 0;
        std::size_t n = std::strlen(path) + 4;
        r->FileNameLength = static_cast<std::uint16_t>(n);
        std::memcpy(r->FileName, "\\??\\", 4);
        std::memcpy(r->FileName + 4, path, n - 4);
    }

private:
    std::size_t size_;
    std::uint8_t* bytes_;
};

// An open image that is closed (and its container destroyed) on every path.
class OpenImage {
public:
    explicit OpenImage(const char* path) : image_(OpenImageFile(path)) {}
    ~OpenImage()
    {
        if (image_ != nullptr)
            CloseImageFile(image_);
    }
    OpenImage(const OpenImage&) = delete;
    OpenImage& operator=(const OpenImage&) = delete;
    [[nodiscard]] ImageFile* Get() const { return image_; }

private:
    ImageFile* image_;
};

// The letter and device of the previous partition of the same table, used
// again when no letter from the requested one up to Z is free.
struct LetterChoice {
    char letter = 0;
    std::uint32_t device = 0;
};

// Picks the first letter from letterText[0] up to 'Z' that does not open.
// False when there is none and no previous choice to fall back on.
bool ChooseLetter(const char* letterText, LetterChoice& choice)
{
    char first = letterText[0];
    for (char l = first; first != '\0' && l <= 'Z'; ++l) {
        if (!VolumeOpens(l)) {
            choice.letter = l;
            choice.device = static_cast<std::uint32_t>(CountDriverDrives());
            return true;
        }
    }
    return choice.letter != 0;
}

bool PathFits(const char* path)
{
    std::size_t n = std::strlen(path);
    if (n <= kMaxImagePath)
        return true;
    char text[kMessageSize];
    FormatText(text, sizeof text, kMsgPathTooLongFormat, n, kMaxImagePath, path);
    ShowMessage(text);
    return false;
}

// Reads a table sector: 512 bytes, else "Read Error".
bool ReadTableSector(ImageFile* image, std::uint64_t sector, std::uint8_t* buffer)
{
    std::memset(buffer, 0, kSectorSize);
    if (ReadImageSector(image, sector, buffer) != static_cast<int>(kSectorSize)) {
        ShowMessage(kMsgReadError);
        return false;
    }
    return true;
}

// Whether the chain may go on to the boot record at sector e.
bool EnterChainRecord(std::uint64_t e)
{
    char text[kMessageSize];
    for (std::uint64_t seen : chainVisited) {
        if (seen == e) {
            FormatText(text, sizeof text, kMsgChainLoopFormat, static_cast<unsigned long long>(e));
            ShowMessage(text);
            return false;
        }
    }
    if (chainVisited.size() >= static_cast<std::size_t>(kMaxChainLinks)) {
        FormatText(text, sizeof text, kMsgChainTooLongFormat, kMaxChainLinks);
        ShowMessage(text);
        return false;
    }
    chainVisited.push_back(e);
    return true;
}

} // namespace

bool MountImage(const char* letterText, const char* path)
{
    if (!PathFits(path))
        return false;
    RecordBuffer record(std::strlen(path));
    if (!record.Valid())
        return false;
    OpenImage image(path);
    if (image.Get() == nullptr) {
        ShowMessage(kMsgOpenImageError);
        return false;
    }

    // Sector 1 first: an image whose sectors 0 and 1 both end in the
    // signature is one with a lead sector. A sector 1 beyond the end of a
    // tiny image simply has no signature.
    std::uint8_t table[kSectorSize] = {};
    int got = ReadImageSector(image.Get(), 1, table);
    if (got < 0) {
        ShowMessage(kMsgReadError);
        return false;
    }
    if (got == static_cast<int>(kSectorSize) && HasBootSignature(table)) {
        SectorShift = 1;
    } else {
        std::memset(table, 0, sizeof table);
        got = ReadImageSector(image.Get(), 0, table);
        if (got < 0) {
            ShowMessage(kMsgReadError);
            return false;
        }
        if (got != static_cast<int>(kSectorSize) || !HasBootSignature(table)) {
            ShowMessage(kMsgBadDiskFormat);
            return false;
        }
        SectorShift = 0;
    }

    LetterChoice choice;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t type = EntryType(table, i);
        std::uint32_t start = EntryStart(table, i);
        if (IsExtendedType(type)) {
            ExtendedBase = static_cast<std::uint64_t>(start) + SectorShift;
            chainVisited.clear();
            MountLogicalPartitions(letterText, ExtendedBase, path);
            continue;
        }
        if (start == 0)
            break;
        record.Fill(static_cast<std::int64_t>((static_cast<std::uint64_t>(start) + SectorShift) * kSectorSize),
                    static_cast<std::int64_t>(EntryCount(table, i)) * static_cast<std::int64_t>(kSectorSize), path);
        int r = -1;
        char letter = letterText[0];
        if (ChooseLetter(letterText, choice)) {
            letter = choice.letter;
            r = MountAtLetter(choice.device, record.Record(), letter);
        }
        record.Zero();
        if (r != 0) {
            char text[kMessageSize];
            FormatText(text, sizeof text, kMsgMountFailedFormat, path, letter, MountReason(r));
            ShowMessage(text);
        }
    }
    return true;
}

void MountLogicalPartitions(const char* letterText, std::uint64_t e, const char* path)
{
    if (!EnterChainRecord(e))
        return;
    RecordBuffer record(std::strlen(path));
    if (!record.Valid())
        return;
    OpenImage image(path);
    if (image.Get() == nullptr) {
        ShowMessage(kMsgOpenImageError);
        return;
    }
    std::uint8_t table[kSectorSize];
    if (!ReadTableSector(image.Get(), e, table))
        return;

    LetterChoice choice;
    for (int i = 0; i < 4; ++i) {
        if (i >= NeededDeviceCount())
            break;
        std::uint8_t type = EntryType(table, i);
        if (IsExtendedType(type)) {
            // Links count from the start of the extended partition.
            MountLogicalPartitions(letterText, ExtendedBase + EntryStart(table, i), path);
            continue;
        }
        if (type == 0)
            break;
        // The entry's own start is not used: a logical partition is
        // presented from 63 sectors after its boot record.
        std::uint64_t offset = e * kSectorSize + kLogicalPartitionGap;
        record.Fill(static_cast<std::int64_t>(offset),
                    static_cast<std::int64_t>(EntryCount(table, i)) * static_cast<std::int64_t>(kSectorSize), path);
        int r = -1;
        char letter = letterText[0];
        std::uint32_t device = 0;
        if (ChooseLetter(letterText, choice)) {
            letter = choice.letter;
            device = choice.device;
            r = MountAtLetter(device, record.Record(), letter);
        } else {
            device = static_cast<std::uint32_t>(CountDriverDrives());
        }
        record.Zero();
        if (r != 0) {
            char text[kMessageSize];
            FormatText(text, sizeof text, kMsgLogicalFailedFormat, static_cast<int>(device), letter, r);
            ShowMessage(text);
        }
    }
}
