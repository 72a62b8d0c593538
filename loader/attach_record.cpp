// The attach record buffer: see attach_record.h.
#include "attach_record.h"

#include <cstdlib>
#include <cstring>

#include "globals.h"

// When calloc fails, bytes_ stays null, so Valid() must be checked before Zero or either fill,
// which write through it unchecked. The unnamed int only sets this constructor apart from the
// public one, which takes a path length.
RecordBuffer::RecordBuffer(std::size_t size, int) : size_(size), bytes_(static_cast<std::uint8_t*>(std::calloc(size, 1)))
{
}

RecordBuffer::~RecordBuffer()
{
    std::free(bytes_);
}

void RecordBuffer::Zero()
{
    std::memset(bytes_, 0, size_);
}

void RecordBuffer::Fill(std::int64_t offset, std::int64_t length, const char* path)
{
    TARN_DISK_OPEN_RECORD* r = Record();
    r->DeviceLength = length;
    r->ImageOffset = offset;
    r->ReadOnly = ReadOnlyMount ? 1 : 0;
    r->Reserved = 0;
    // The count covers the four prefix bytes but no terminator: C:\a.img has 8 bytes and gives 12.
    std::size_t n = std::strlen(path) + 4;
    r->FileNameLength = static_cast<std::uint16_t>(n);
    std::memcpy(r->FileName, "\\??\\", 4);
    std::memcpy(r->FileName + 4, path, n - 4);
}

void RecordBuffer::FillVolume(std::int64_t volumeSize, const char* definition)
{
    TARN_DISK_OPEN_RECORD* r = Record();
    const std::size_t n = std::strlen(definition);
    r->DeviceLength = volumeSize + kTakeoverExtraLength;
    r->ImageOffset = 0;
    r->ReadOnly = 0;
    r->Reserved = 0;
    r->FileNameLength = static_cast<std::uint16_t>(n);
    std::memcpy(r->FileName, definition, n);
}
