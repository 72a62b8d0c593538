// Fuzz target: the mount walk over an arbitrary image (partition table and
// chain of extended boot records), with the recording stand-in for the
// system. Whatever the bytes, the walk must end, close every image it
// opened and never attach more than the bounded chain allows.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fake_system.h"
#include "mount.h"
#include "partition_table.h"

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
    f.images["/fuzz.img"] = std::vector<std::uint8_t>(data + 1, data + size);

    MountImage("E:", "/fuzz.img");

    if (f.openImages != 0)
        std::abort();
    // One primary table, four extended entries at most, each chain bounded.
    if (f.imageOpens > 1 + 4 * kMaxChainLinks)
        std::abort();
    return 0;
}
