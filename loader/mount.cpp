// Mounting an image: the partition table, the chain of extended boot
// records (or the GUID partition table, gpt.cpp), and one attach request
// per partition.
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
#include "gpt.h"
#include "messages.h"
#include "mount_io.h"
#include "mount_walk.h"
#include "partition_table.h"
#include "run_report.h"
#include "text.h"

namespace {

// Records visited in the chain of the current extended partition; reset
// whenever the primary walk reaches an extended entry.
std::vector<std::uint64_t> chainVisited;

// Image sector just past the extended partition of the primary table, set
// with ExtendedBase: every logical partition lies before it.
std::uint64_t extendedEnd = 0;

// The number the next logical partition gets in the output lines: logical
// partitions count from 5 in chain order, after the four primary entries.
int nextLogicalNumber = 5;

// An open image that is closed (and its container destroyed) on every path.
class OpenImage {
public:
    explicit OpenImage(const char* path) : image_(OpenImageFile(path, &damaged_)) {}
    ~OpenImage()
    {
        if (image_ != nullptr)
            CloseImageFile(image_);
    }
    OpenImage(const OpenImage&) = delete;
    OpenImage& operator=(const OpenImage&) = delete;
    [[nodiscard]] ImageFile* Get() const { return image_; }
    [[nodiscard]] bool Damaged() const { return damaged_; }

private:
    bool damaged_ = false;
    ImageFile* image_;
};

// A damaged container says so; anything else that does not open is the
// image open error.
void ShowOpenFailure(const OpenImage& image, const char* path)
{
    if (!image.Damaged()) {
        ShowMessage(kMsgOpenImageError);
        return;
    }
    char text[512];
    FormatText(text, sizeof text, kMsgDamagedContainerFormat, path);
    ShowMessage(text);
}

bool PathFits(const char* path)
{
    std::size_t n = std::strlen(path);
    if (n <= kMaxImagePath)
        return true;
    char text[kMessageSize];
    FormatText(text, sizeof text, kMsgPathTooLongFormat, n, kMaxImagePath, path);
    ReasonLine("%.64s...: the image path is too long (%zu bytes, at most %zu)", path, n, kMaxImagePath);
    ShowMessage(text);
    return false;
}

// Reads a table sector: 512 bytes, else "Read Error".
bool ReadTableSector(ImageFile* image, std::uint64_t sector, std::uint8_t* buffer, const char* path)
{
    std::memset(buffer, 0, kSectorSize);
    if (ReadImageSector(image, sector, buffer) != static_cast<int>(kSectorSize)) {
        ReasonLine("%s: sector %llu cannot be read (a boot record beyond the image's end?)", path,
                   static_cast<unsigned long long>(sector));
        ShowMessage(kMsgReadError);
        return false;
    }
    return true;
}

// Whether the chain may go on to the boot record at sector e.
bool EnterChainRecord(std::uint64_t e, const char* path)
{
    char text[kMessageSize];
    for (std::uint64_t seen : chainVisited) {
        if (seen == e) {
            FormatText(text, sizeof text, kMsgChainLoopFormat, static_cast<unsigned long long>(e));
            ReasonLine("%s: %s", path, text);
            NoteFailed();
            ShowMessage(text);
            return false;
        }
    }
    if (chainVisited.size() >= static_cast<std::size_t>(kMaxChainLinks)) {
        FormatText(text, sizeof text, kMsgChainTooLongFormat, kMaxChainLinks);
        ReasonLine("%s: %s", path, text);
        NoteFailed();
        ShowMessage(text);
        return false;
    }
    chainVisited.push_back(e);
    return true;
}

// Whether letterText begins with a letter from A to Z (callers upper-case
// it; the letter scan counts up to 'Z'); else the message, and nothing is
// opened or mounted.
bool LetterFits(const char* letterText)
{
    const char first = letterText[0];
    if (first >= 'A' && first <= 'Z')
        return true;
    char text[kMessageSize];
    FormatText(text, sizeof text, kMsgBadLetterFormat, letterText);
    ShowMessage(text);
    return false;
}

// Whether a logical partition of the boot record at sector e lies inside
// the extended partition and the image; else the message naming the record.
bool LogicalFits(int entry, std::uint64_t e, std::uint64_t first, std::uint64_t count, std::uint64_t imageSectors)
{
    const std::uint64_t end = first + count;  // both below 2^33, so no overflow
    const char* format = nullptr;
    if (first <= e || first < ExtendedBase || end > extendedEnd)
        format = kMsgLogicalOutsideFormat;
    else if (end > imageSectors)
        format = kMsgLogicalPastEndFormat;
    if (format == nullptr)
        return true;
    char text[kMessageSize];
    const auto last = static_cast<unsigned long long>(count == 0 ? first : end - 1);
    if (format == kMsgLogicalOutsideFormat)
        FormatText(text, sizeof text, format, entry + 1, static_cast<unsigned long long>(e),
                   static_cast<unsigned long long>(first), last, static_cast<unsigned long long>(ExtendedBase),
                   static_cast<unsigned long long>(extendedEnd - 1));
    else
        FormatText(text, sizeof text, format, entry + 1, static_cast<unsigned long long>(e),
                   static_cast<unsigned long long>(first), last, static_cast<unsigned long long>(imageSectors));
    ShowMessage(text);
    return false;
}

// Whether a primary partition lies inside the image; else the message
// naming its entry. A drive past the end would read nothing and grow the
// image file on every write.
bool PrimaryFits(int entry, std::uint64_t first, std::uint64_t count, std::uint64_t imageSectors)
{
    const std::uint64_t end = first + count;  // both below 2^33, so no overflow
    if (end <= imageSectors)
        return true;
    char text[kMessageSize];
    const auto last = static_cast<unsigned long long>(count == 0 ? first : end - 1);
    FormatText(text, sizeof text, kMsgPrimaryPastEndFormat, entry + 1, static_cast<unsigned long long>(SectorShift),
               static_cast<unsigned long long>(first), last, static_cast<unsigned long long>(imageSectors));
    ShowMessage(text);
    return false;
}

} // namespace

bool ChooseLetter(const char* letterText, LetterChoice& choice)
{
    char first = letterText[0];
    for (char l = first; first != '\0' && l <= 'Z'; ++l) {
        if (LetterIsFree(l)) {
            choice.letter = l;
            choice.device = FirstFreeDevice();
            choice.reused = false;
            return true;
        }
    }
    choice.reused = true;
    return choice.letter != 0;
}

int MountDataPartition(const char* letterText, LetterChoice& choice, RecordBuffer& record, std::uint64_t first,
                       std::uint64_t count, const char* path, int number)
{
    record.Fill(static_cast<std::int64_t>(first * kSectorSize), static_cast<std::int64_t>(count * kSectorSize), path);
    int r = -1;
    char letter = letterText[0];
    if (ChooseLetter(letterText, choice)) {
        letter = choice.letter;
        r = MountAtLetter(choice.device, record.Record(), letter);
        if (r != 0)
            ReasonAlreadyGiven();  // with MountAtLetter's own box
    } else {
        ReasonLine("%s: partition %d: no free drive letter from %c: to Z:", path, number, letterText[0]);
    }
    record.Zero();
    if (r != 0) {
        NoteFailed();
        char text[kMessageSize];
        FormatText(text, sizeof text, kMsgMountFailedFormat, path, letter, MountReason(r));
        ShowMessage(text);
    } else {
        NoteAttached(letter, number, path);
    }
    return r;
}

bool MountImage(const char* letterText, const char* path)
{
    if (!LetterFits(letterText) || !PathFits(path))
        return false;
    RecordBuffer record(std::strlen(path));
    if (!record.Valid())
        return false;
    OpenImage image(path);
    if (image.Get() == nullptr) {
        ShowOpenFailure(image, path);
        return false;
    }

    // Sector 1 first: an image whose sectors 0 and 1 both end in the
    // signature is one with a lead sector. A sector 1 beyond the end of a
    // tiny image simply has no signature.
    std::uint8_t table[kSectorSize] = {};
    nextLogicalNumber = 5;
    int got = ReadImageSector(image.Get(), 1, table);
    if (got < 0) {
        ReasonLine("%s: the image cannot be read", path);
        ShowMessage(kMsgReadError);
        return false;
    }
    if (got == static_cast<int>(kSectorSize) && HasBootSignature(table)) {
        SectorShift = 1;
    } else {
        std::memset(table, 0, sizeof table);
        got = ReadImageSector(image.Get(), 0, table);
        if (got < 0) {
            ReasonLine("%s: the image cannot be read", path);
            ShowMessage(kMsgReadError);
            return false;
        }
        if (got != static_cast<int>(kSectorSize) || !HasBootSignature(table)) {
            ReasonLine("%s: no partition table (no boot signature in sector 0 or 1)", path);
            ShowMessage(kMsgBadDiskFormat);
            return false;
        }
        SectorShift = 0;
    }

    // A protective entry makes it a GPT disk, a hybrid one included: the
    // GUID partition table decides, the other entries are not mounted.
    if (HasProtectiveEntry(table))
        return MountGptPartitions(letterText, image.Get(), SectorShift, path);

    const std::uint64_t imageSectors = ImageSectorCount(image.Get());
    LetterChoice choice;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t type = EntryType(table, i);
        std::uint32_t start = EntryStart(table, i);
        if (IsExtendedType(type)) {
            ExtendedBase = static_cast<std::uint64_t>(start) + SectorShift;
            extendedEnd = ExtendedBase + EntryCount(table, i);
            chainVisited.clear();
            MountLogicalPartitions(letterText, ExtendedBase, path);
            continue;
        }
        if (start == 0)
            break;
        const std::uint64_t first = static_cast<std::uint64_t>(start) + SectorShift;
        if (!PrimaryFits(i, first, EntryCount(table, i), imageSectors)) {
            NoteFailed();
            continue;
        }
        (void)MountDataPartition(letterText, choice, record, first, EntryCount(table, i), path, i + 1);
    }
    return true;
}

void MountLogicalPartitions(const char* letterText, std::uint64_t e, const char* path)
{
    if (!EnterChainRecord(e, path))
        return;
    RecordBuffer record(std::strlen(path));
    if (!record.Valid())
        return;
    OpenImage image(path);
    if (image.Get() == nullptr) {
        ShowOpenFailure(image, path);
        return;
    }
    std::uint8_t table[kSectorSize];
    if (!ReadTableSector(image.Get(), e, table, path)) {
        NoteFailed();
        return;
    }

    const std::uint64_t imageSectors = ImageSectorCount(image.Get());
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
        // A logical partition starts where its entry says, counted from its
        // own boot record (63 sectors on the old layout, 2048 on today's).
        const std::uint64_t first = e + EntryStart(table, i);
        const std::uint64_t count = EntryCount(table, i);
        if (!LogicalFits(i, e, first, count, imageSectors)) {
            NoteFailed();
            continue;
        }
        record.Fill(static_cast<std::int64_t>(first * kSectorSize), static_cast<std::int64_t>(count * kSectorSize),
                    path);
        int r = -1;
        char letter = letterText[0];
        std::uint32_t device = 0;
        const int number = nextLogicalNumber++;
        if (ChooseLetter(letterText, choice)) {
            letter = choice.letter;
            device = choice.device;
            r = MountAtLetter(device, record.Record(), letter);
            if (r != 0)
                ReasonAlreadyGiven();  // with MountAtLetter's own box
        } else {
            device = FirstFreeDevice();
            ReasonLine("%s: partition %d: no free drive letter from %c: to Z:", path, number, letterText[0]);
        }
        record.Zero();
        if (r == 0) {
            NoteAttached(letter, number, path);
        } else {
            NoteFailed();
            char text[kMessageSize];
            FormatText(text, sizeof text, kMsgLogicalFailedFormat, static_cast<int>(device), letter, r);
            ShowMessage(text);
        }
    }
}
