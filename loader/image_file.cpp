// Opening an image for the mount walk: the file for reading and, when it is
// a container, its read/write object; sectors come through the container's
// Read then, else straight from the file.
#include <cstdlib>
#include <cstring>

#include <krvh.h>
#include <windows.h>

#include "mount_io.h"
#include "partition_table.h"
#include "reasons.h"
#include "run_report.h"

// Gives the mount walk one sector-level view of an image, be it a plain file or a container.
// OpenImageFile opens the file and tries it as a container; a null container pointer then marks a
// plain file, and the read and size functions branch on it. The object owns the handle and the
// container until CloseImageFile releases both.
struct ImageFile {
    HANDLE file = INVALID_HANDLE_VALUE;
    KRVH_IMG_RW* container = nullptr;
};

ImageFile* OpenImageFile(const char* path, bool* damaged)
{
    *damaged = false;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        char buffer[32];
        ReasonLine("%s: %s", path, OpenFailureReason(path, GetLastError(), buffer, sizeof buffer));
        return nullptr;
    }
    auto* image = new ImageFile;
    image->file = file;
    LONG result = 0;
    image->container = KRVH_Img_Create(file, 0, 0, KRVH_FLAG_MOUNT | KRVH_FLAG_EXISTING, &result);
    // Damage is kept apart from a file that is no container, which goes on with a null pointer and
    // is read as a plain image.
    if (result == KRVH_OPEN_DAMAGED) {
        ReasonLine("%s: the container is damaged (its header or table 0 cannot be right)", path);
        CloseHandle(file);
        delete image;
        *damaged = true;
        return nullptr;
    }
    if (image->container != nullptr)
        image->container->ZeroFill = 1;  // unwritten sectors read as zeros
    return image;
}

int ReadImageSector(ImageFile* image, std::uint64_t sector, std::uint8_t* buffer)
{
    if (image->container != nullptr) {
        LONG done = image->container->Read(nullptr, static_cast<ULONG>(sector), static_cast<ULONG>(sector >> 32),
                                           buffer, static_cast<LONG>(kSectorSize));
        return done < 0 ? -1 : static_cast<int>(done);
    }
    LARGE_INTEGER to;
    // Sector 63 becomes byte offset 32256.
    to.QuadPart = static_cast<LONGLONG>(sector * kSectorSize);
    if (!SetFilePointerEx(image->file, to, nullptr, FILE_BEGIN))
        return -1;
    DWORD done = 0;
    if (!ReadFile(image->file, buffer, static_cast<DWORD>(kSectorSize), &done, nullptr))
        return -1;
    // A read at or past the end succeeds with fewer bytes, even 0, so callers compare the result
    // with kSectorSize.
    return static_cast<int>(done);
}

std::uint64_t ImageSectorCount(ImageFile* image)
{
    if (image->container != nullptr)
        return image->container->Image->Header.Size;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(image->file, &size) || size.QuadPart < 0)
        return 0;
    // A partial sector at the end is not counted: 1300 bytes are 2 sectors.
    return static_cast<std::uint64_t>(size.QuadPart) / kSectorSize;
}

void CloseImageFile(ImageFile* image)
{
    // The container goes first, since it was created on the handle closed next.
    KRVH_Img_Destroy(image->container);
    CloseHandle(image->file);
    delete image;
}
