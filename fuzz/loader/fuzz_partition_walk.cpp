// Fuzz target: the mount walk over an arbitrary image (partition table and
// chain of extended boot records, or GUID partition table), with the
// recording stand-in for the system. Whatever the bytes, the walk must end,
// close every image it opened and never attach more than the bounded chain
// allows. So that the fuzzer gets past the CRC-32s of a GUID partition
// table, one bit of the first byte asks for them to be made right.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crc32.h"
#include "fake_system.h"
#include "gpt.h"
#include "mount.h"
#include "partition_table.h"

namespace {

// Gives the header at image sector `at` the CRC-32s of its entry array
// (where that lies inside the image) and of itself.
void FixGptCrcs(std::vector<std::uint8_t>& image, std::size_t at)
{
    if ((at + 1) * kSectorSize > image.size())
        return;
    std::uint8_t* h = image.data() + at * kSectorSize;
    const std::uint64_t entries = ReadLe32(h + 72) | static_cast<std::uint64_t>(ReadLe32(h + 76)) << 32;
    const std::uint64_t bytes = static_cast<std::uint64_t>(ReadLe32(h + 80)) * ReadLe32(h + 84);
    const std::uint64_t sectors = image.size() / kSectorSize;
    if (entries < sectors && bytes <= kGptMaxArrayBytes && bytes <= (sectors - entries) * kSectorSize) {
        const std::uint32_t c = Crc32(image.data() + entries * kSectorSize, static_cast<std::size_t>(bytes));
        for (int i = 0; i < 4; ++i)
            h[88 + i] = static_cast<std::uint8_t>(c >> (8 * i));
    }
    std::uint32_t size = ReadLe32(h + 12);
    if (size > kSectorSize)
        size = kSectorSize;
    std::memset(h + 16, 0, 4);
    const std::uint32_t c = Crc32(h, size);
    for (int i = 0; i < 4; ++i)
        h[16 + i] = static_cast<std::uint8_t>(c >> (8 * i));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    FakeSystem& f = Fake();
    f.Reset();
    f.readHostFiles = false;
    // The first byte picks how many devices the walk may use per record
    // and which letters are taken.
    f.neededDevices = data[0] % 8;
    for (char l = 'A'; l <= 'D' + (data[0] >> 5); ++l)
        f.lettersInUse.insert(l);
    std::vector<std::uint8_t>& image = f.images["/fuzz.img"];
    image.assign(data + 1, data + size);
    if (data[0] & 0x08) {
        // Primary header at disk LBA 1 (image sector 1 or 2 after a lead
        // sector) and the backup at the image's last sector.
        FixGptCrcs(image, 1);
        FixGptCrcs(image, 2);
        if (image.size() >= 3 * kSectorSize)
            FixGptCrcs(image, image.size() / kSectorSize - 1);
    }

    MountImage("E:", "/fuzz.img");

    if (f.openImages != 0)
        std::abort();
    // One primary table, four extended entries at most, each chain bounded.
    if (f.imageOpens > 1 + 4 * kMaxChainLinks)
        std::abort();
    return 0;
}
