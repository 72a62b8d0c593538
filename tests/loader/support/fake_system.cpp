// The recording stand-in for the mount walk's system functions.
#include "fake_system.h"

#include <cstdio>
#include <cstring>
#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "mount_io.h"

// Memory images are read in place; host files with pread, so large sparse
// images cost nothing.
struct ImageFile {
    // Points into Fake().images and isn't owned, so erasing that entry or calling Reset() while
    // the image is open leaves it dangling.
    const std::vector<std::uint8_t>* bytes = nullptr;
    int fd = -1;
};

FakeSystem& Fake()
{
    // Built on the first call and then shared, so state carries over from one test to the next
    // until Reset().
    static FakeSystem system;
    return system;
}

std::vector<std::string> FakeSystem::Messages() const
{
    std::vector<std::string> out;
    // Keeps the order of the events and drops the four-character tag: "box No disk" gives "No
    // disk", while attach lines are skipped.
    for (const std::string& e : events)
        if (e.rfind("box ", 0) == 0)
            out.push_back(e.substr(4));
    return out;
}

ImageFile* OpenImageFile(const char* path, bool* damaged)
{
    *damaged = false;
    FakeSystem& f = Fake();
    auto* image = new ImageFile;
    auto it = f.images.find(path);
    // A memory image wins over a host file of the same path.
    if (it != f.images.end()) {
        image->bytes = &it->second;
    } else if (f.readHostFiles && path[0] != '\0') {
        image->fd = ::open(path, O_RDONLY | O_CLOEXEC);
    }
    if (image->bytes == nullptr && image->fd < 0) {
        delete image;
        return nullptr;
    }
    // Counted only once the open has succeeded, so the decrement in CloseImageFile brings
    // openImages back to 0.
    ++f.openImages;
    ++f.imageOpens;
    return image;
}

int ReadImageSector(ImageFile* image, std::uint64_t sector, std::uint8_t* buffer)
{
    ++Fake().sectorReads;
    // Beyond this the multiplication by 512 would wrap round to a low offset; such a sector reads
    // as past the end, 0 bytes.
    if (sector > UINT64_MAX / 512)
        return 0;
    std::uint64_t at = sector * 512;
    if (image->fd >= 0) {
        ssize_t n = ::pread(image->fd, buffer, 512, static_cast<off_t>(at));
        return n < 0 ? -1 : static_cast<int>(n);
    }
    const std::vector<std::uint8_t>& bytes = *image->bytes;
    if (at >= bytes.size())
        return 0;
    // The last sector may be short: in a 1000-byte image sector 1 starts at 512 and returns 488,
    // leaving the rest of buffer untouched.
    std::size_t n = std::min<std::size_t>(512, bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, n);
    return static_cast<int>(n);
}

void CloseImageFile(ImageFile* image)
{
    --Fake().openImages;
    if (image->fd >= 0)
        ::close(image->fd);
    delete image;
}

std::uint64_t ImageSectorCount(ImageFile* image)
{
    if (image->fd >= 0) {
        off_t end = ::lseek(image->fd, 0, SEEK_END);
        // Rounds down, so 1000 bytes count as 1 sector although ReadImageSector still returns the
        // tail. Moving the file position is harmless because reads use pread.
        return end < 0 ? 0 : static_cast<std::uint64_t>(end) / 512;
    }
    return image->bytes->size() / 512;
}

bool LetterIsFree(char letter)
{
    return Fake().lettersInUse.count(letter) == 0;
}

int CountDriverDrives()
{
    return Fake().driverDrives;
}

int NeededDeviceCount()
{
    return Fake().neededDevices;
}

std::uint32_t FirstFreeDevice()
{
    // Lowest number not in the set: with 0, 1 and 3 in use it returns 2.
    std::uint32_t n = 0;
    while (Fake().devicesInUse.count(n) != 0)
        ++n;
    return n;
}

int MountAtLetter(std::uint32_t device, TARN_DISK_OPEN_RECORD* record, char letter)
{
    FakeSystem& f = Fake();
    FakeAttach a{device,
                 letter,
                 record->ImageOffset,
                 record->DeviceLength,
                 std::string(record->FileName, record->FileNameLength),
                 TARN_DISK_OPEN_RECORD_SIZE(record->FileNameLength),
                 record->ReadOnly != 0};
    // Recorded before the result is decided, so refused attaches appear in attaches and events
    // too.
    f.attaches.push_back(a);
    char line[128];
    std::snprintf(line, sizeof line, "attach %c %u %lld %lld", letter, device, static_cast<long long>(a.offset),
                  static_cast<long long>(a.length));
    f.events.push_back(line);
    // A set attachResult replaces the letter check entirely and may return 0 for a letter in use.
    int r = f.attachResult ? f.attachResult(a) : (f.lettersInUse.count(letter) ? -1 : 0);
    // Only a 0 result changes the state that LetterIsFree, FirstFreeDevice and CountDriverDrives
    // report to the next step.
    if (r == 0) {
        f.lettersInUse.insert(letter);
        f.devicesInUse.insert(device);
        ++f.driverDrives;
    }
    return r;
}

void ShowMessage(const char* text)
{
    Fake().events.push_back(std::string("box ") + text);
}
