// The GUID partition table walk (see gpt.h).
#include "gpt.h"

#include <cstring>
#include <vector>

#include "crc32.h"
#include "globals.h"
#include "messages.h"
#include "mount_io.h"
#include "mount_walk.h"
#include "partition_table.h"
#include "run_report.h"
#include "text.h"

namespace {

// Finds the partitions of a GPT disk inside an image and hands them on for mounting.
// MountGptPartitions tries the header at LBA 1, then the one at the last LBA; ReadGptTable reads
// either, has CheckGptHeader validate it and only then loads the entry array. Bounds are checked
// in disk LBAs, and shift is added just before a sector is read or a partition mounted. An entry
// must pass the range, image end and overlap checks before it is mounted.
std::uint64_t ReadLe64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(ReadLe32(p)) | static_cast<std::uint64_t>(ReadLe32(p + 4)) << 32;
}

bool IsZero(const std::uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// A header that CheckGptHeader accepted and its entry array, read and
// checked against the header's CRC.
struct GptTable {
    GptHeader header;
    std::vector<std::uint8_t> entries;
};

// Returns nullptr on success, else a reason that the caller puts into its message. On failure out
// may already hold a header or entries, so it is used only after a nullptr; a second call
// overwrites both.
const char* ReadGptTable(ImageFile* image, unsigned shift, std::uint64_t lba, std::uint64_t diskSectors,
                         GptTable& out)
{
    std::uint8_t sector[kSectorSize] = {};
    if (ReadImageSector(image, lba + shift, sector) != static_cast<int>(kSectorSize))
        return "cannot be read";
    if (const char* wrong = CheckGptHeader(sector, lba, diskSectors, out.header))
        return wrong;
    const GptHeader& h = out.header;
    const std::size_t bytes = static_cast<std::size_t>(h.entryCount) * h.entrySize;
    const std::uint64_t sectors = (bytes + kSectorSize - 1) / kSectorSize;
    // Rounded up to whole sectors because reads are sector sized, while the CRC below covers just
    // the entries: 3 entries of 128 bytes are 384 bytes, held in one sector of 512.
    out.entries.assign(sectors * kSectorSize, 0);
    for (std::uint64_t k = 0; k < sectors; ++k) {
        if (ReadImageSector(image, h.entriesLba + k + shift, out.entries.data() + k * kSectorSize) !=
            static_cast<int>(kSectorSize))
            return "its entry array cannot be read";
    }
    if (Crc32(out.entries.data(), bytes) != h.entriesCrc)
        return "entry array CRC mismatch";
    return nullptr;
}

// LBAs of an entry already handed to the mount, both ends included; entry counts from 0.
struct Range {
    std::uint32_t entry;
    std::uint64_t first, last;
};

} // namespace

bool HasProtectiveEntry(const std::uint8_t* table)
{
    for (int i = 0; i < 4; ++i)
        if (EntryType(table, i) == kProtectiveType)
            return true;
    return false;
}

// The order of the checks matters: the size is bounded before it serves as a copy length, and the
// CRC is verified before the other fields are used. out is written only when every check has
// passed.
const char* CheckGptHeader(const std::uint8_t* s, std::uint64_t lba, std::uint64_t diskSectors, GptHeader& out)
{
    if (std::memcmp(s, "EFI PART", 8) != 0)
        return "no \"EFI PART\" signature";
    const std::uint32_t headerSize = ReadLe32(s + 12);
    if (headerSize < kGptMinHeaderSize || headerSize > kSectorSize)
        return "header size out of bounds";
    std::uint8_t copy[kSectorSize];
    std::memcpy(copy, s, headerSize);
    // The header CRC is computed with its own field taken as zero, so that field is cleared in a
    // copy and the caller's sector stays intact.
    std::memset(copy + 16, 0, 4);
    if (Crc32(copy, headerSize) != ReadLe32(s + 16))
        return "header CRC mismatch";
    GptHeader h;
    h.myLba = ReadLe64(s + 24);
    h.firstUsable = ReadLe64(s + 40);
    h.lastUsable = ReadLe64(s + 48);
    h.entriesLba = ReadLe64(s + 72);
    h.entryCount = ReadLe32(s + 80);
    h.entrySize = ReadLe32(s + 84);
    h.entriesCrc = ReadLe32(s + 88);
    // A header copied to another sector still has a valid CRC; its own LBA gives it away.
    if (h.myLba != lba)
        return "it names another sector as its own";
    if (h.firstUsable == 0 || h.firstUsable > h.lastUsable || (h.myLba >= h.firstUsable && h.myLba <= h.lastUsable))
        return "usable sectors out of bounds";
    // A power of two has a single bit set, so size & (size - 1) is 0: 128 & 127 is 0, but 192 &
    // 191 is 128.
    if (h.entrySize < kGptMinEntrySize || h.entrySize > kGptMaxEntrySize || (h.entrySize & (h.entrySize - 1)) != 0)
        return "entry size out of bounds";
    // Widened before multiplying, since a large count times the entry size could wrap in 32 bits
    // and slip under the limit.
    const std::uint64_t bytes = static_cast<std::uint64_t>(h.entryCount) * h.entrySize;
    if (h.entryCount == 0 || bytes > kGptMaxArrayBytes)
        return "entry count out of bounds";
    // 128 entries of 128 bytes take 32 sectors; at LBA 2 they end before LBA 34, so firstUsable
    // may be 34 but not 33. Below, the length is compared with diskSectors - entriesLba, because
    // adding to a huge entriesLba could overflow.
    const std::uint64_t sectors = (bytes + kSectorSize - 1) / kSectorSize;
    // The array lies on the disk, outside the usable sectors and apart from
    // the header itself.
    if (h.entriesLba == 0 || h.entriesLba > diskSectors || sectors > diskSectors - h.entriesLba ||
        (h.entriesLba <= h.lastUsable && h.entriesLba + sectors > h.firstUsable) ||
        (h.myLba >= h.entriesLba && h.myLba < h.entriesLba + sectors))
        return "entry array out of bounds";
    out = h;
    return nullptr;
}

bool MountGptPartitions(const char* letterText, ImageFile* image, unsigned shift, const char* path)
{
    const std::uint64_t imageSectors = ImageSectorCount(image);
    // An image no longer than its lead sectors counts as an empty disk instead of wrapping to a
    // huge size.
    const std::uint64_t diskSectors = imageSectors > shift ? imageSectors - shift : 0;
    char text[kMessageSize];

    GptTable table;
    const char* primaryWrong = ReadGptTable(image, shift, 1, diskSectors, table);
    if (primaryWrong != nullptr) {
        // With 2 sectors the last LBA would be LBA 1 again, so 0 marks that there is no backup to
        // try.
        const std::uint64_t backup = diskSectors > 2 ? diskSectors - 1 : 0;
        const char* backupWrong = backup != 0 ? ReadGptTable(image, shift, backup, diskSectors, table)
                                              : "the disk has no room for it";
        if (backupWrong != nullptr) {
            FormatText(text, sizeof text, kMsgGptNoHeaderFormat, primaryWrong,
                       static_cast<unsigned long long>(backup), backupWrong);
            ShowMessage(text);
            return false;
        }
        FormatText(text, sizeof text, kMsgGptBackupUsedFormat, primaryWrong, static_cast<unsigned long long>(backup));
        ShowMessage(text);
    }

    const GptHeader& h = table.header;
    RecordBuffer record(std::strlen(path));
    if (!record.Valid())
        return false;
    // Kept across entries: ChooseLetter remembers the last letter in it and sets reused once no
    // letter up to Z is free.
    LetterChoice choice;
    std::vector<Range> mounted;
    for (std::uint32_t i = 0; i < h.entryCount; ++i) {
        const std::uint8_t* e = table.entries.data() + static_cast<std::size_t>(i) * h.entrySize;
        if (IsZero(e, 16))
            continue;  // unused entry
        const std::uint64_t first = ReadLe64(e + 32);
        const std::uint64_t last = ReadLe64(e + 40);
        const auto n = static_cast<unsigned long long>(i + 1);
        if (first > last || first < h.firstUsable || last > h.lastUsable) {
            FormatText(text, sizeof text, kMsgGptEntryOutsideFormat, n, static_cast<unsigned long long>(first),
                       static_cast<unsigned long long>(last), static_cast<unsigned long long>(h.firstUsable),
                       static_cast<unsigned long long>(h.lastUsable));
            NoteFailed();
            ShowMessage(text);
            continue;
        }
        // The usable range comes from the header and may exceed an image that was cut short. last
        // is inclusive, so in 1000 sectors 999 still passes.
        if (last >= diskSectors) {
            FormatText(text, sizeof text, kMsgGptEntryPastEndFormat, n, static_cast<unsigned long long>(first),
                       static_cast<unsigned long long>(last), static_cast<unsigned long long>(diskSectors));
            NoteFailed();
            ShowMessage(text);
            continue;
        }
        const Range* overlap = nullptr;
        // Inclusive ranges overlap when each begins no later than the other ends: 100 to 199 and
        // 199 to 300 share sector 199.
        for (const Range& r : mounted)
            if (first <= r.last && r.first <= last)
                overlap = &r;
        if (overlap != nullptr) {
            FormatText(text, sizeof text, kMsgGptEntryOverlapFormat, n, static_cast<unsigned long long>(first),
                       static_cast<unsigned long long>(last), static_cast<unsigned long long>(overlap->entry + 1));
            NoteFailed();
            ShowMessage(text);
            continue;
        }
        // Recorded before the mount and whatever its result, so an entry overlapping one that
        // failed to attach is refused too.
        mounted.push_back({i, first, last});
        (void)MountDataPartition(letterText, choice, record, first + shift, last - first + 1, path,
                                 static_cast<int>(i + 1));
        if (choice.reused)
            break;  // no letter left for this entry, so none for the later ones either
    }
    return true;
}
