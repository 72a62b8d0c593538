// The contract between the front-end and the TarnDisk driver: where the
// driver's devices live, its three private control codes, and the packed
// record that travels with the attach request and the query reply.
//
// Both the 32-bit and the 64-bit driver accept and return the same bytes, so
// nothing here depends on the word size.
//
//   offset  0        8        16 17 18    20               20+n     20+n+3
//           +--------+--------+--+--+-----+-----------------+--------+
//           |DevLen  |ImgOff  |RO|00|nlen |FileName (n bytes)| 0 0 0  |
//           +--------+--------+--+--+-----+-----------------+--------+
#ifndef TARNVALE_PROTOCOL_TARNPROTO_H
#define TARNVALE_PROTOCOL_TARNPROTO_H

#include <stddef.h>
#include <stdint.h>

// Names, in the kernel's wide form (the driver) and in 8-bit form (the
// front-end works with the ANSI functions). TARN_WIDE comes from the
// driver's kernel header: u"" on the machine, L"" on Windows.
#define TARN_DISK_DIRECTORY_NAME_W TARN_WIDE("\\Device\\TarnDisk")
#define TARN_DISK_DEVICE_NAME_FORMAT_W TARN_WIDE("\\Device\\TarnDisk\\TarnDisk%u")
// One separator after "\DosDevices": the object manager takes an empty name
// component for an invalid name (Wine answers STATUS_OBJECT_NAME_INVALID),
// and a failed link would cost the device.
#define TARN_DISK_LINK_NAME_FORMAT_W TARN_WIDE("\\DosDevices\\TarnDisk%u")
#define TARN_DISK_PARAMETERS_SUFFIX_W TARN_WIDE("\\Parameters")
#define TARN_DISK_DEVICE_COUNT_VALUE_W TARN_WIDE("NumberOfDevices")

#define TARN_DISK_DIRECTORY_NAME "\\Device\\TarnDisk"
#define TARN_DISK_DEVICE_NAME_FORMAT "\\Device\\TarnDisk\\TarnDisk%u"
#define TARN_DISK_DEVICE_PREFIX "\\Device\\TarnDisk\\TarnDisk"
#define TARN_DISK_DEVICE_PREFIX_LENGTH 25
#define TARN_DISK_SERVICE_NAME "TarnDisk"
#define TARN_DISK_PARAMETERS_KEY "SYSTEM\\CurrentControlSet\\Services\\TarnDisk\\Parameters"
#define TARN_DISK_DEVICE_COUNT_VALUE "NumberOfDevices"
#define TARN_DISK_DEFAULT_DEVICE_COUNT 4

// The private control codes: device type 0x8000, METHOD_BUFFERED.
#define TARN_DISK_DEVICE_TYPE 0x8000u
#define TARN_DISK_CTL_CODE(function, access) \
    ((TARN_DISK_DEVICE_TYPE << 16) | ((uint32_t)(access) << 14) | ((uint32_t)(function) << 2) | 0u)

#define IOCTL_TARN_DISK_OPEN_FILE TARN_DISK_CTL_CODE(0x800, 3)   // read and write data
#define IOCTL_TARN_DISK_CLOSE_FILE TARN_DISK_CTL_CODE(0x801, 3)  // read and write data
#define IOCTL_TARN_DISK_QUERY_FILE TARN_DISK_CTL_CODE(0x802, 1)  // read data

static_assert(IOCTL_TARN_DISK_OPEN_FILE == 0x8000E000u);
static_assert(IOCTL_TARN_DISK_CLOSE_FILE == 0x8000E004u);
static_assert(IOCTL_TARN_DISK_QUERY_FILE == 0x80006008u);

#pragma pack(push, 1)
typedef struct _TARN_DISK_OPEN_RECORD {
    int64_t DeviceLength;     // bytes the device presents
    int64_t ImageOffset;      // where the presented disk begins in the image
    uint8_t ReadOnly;         // nonzero: attach read-only
    uint8_t Reserved;         // 0; read by neither side
    uint16_t FileNameLength;  // bytes in FileName, no terminator
    char FileName[1];         // FileNameLength bytes of the ANSI code page, then 3 zero bytes
} TARN_DISK_OPEN_RECORD, *PTARN_DISK_OPEN_RECORD;
#pragma pack(pop)

static_assert(offsetof(TARN_DISK_OPEN_RECORD, DeviceLength) == 0);
static_assert(offsetof(TARN_DISK_OPEN_RECORD, ImageOffset) == 8);
static_assert(offsetof(TARN_DISK_OPEN_RECORD, ReadOnly) == 16);
static_assert(offsetof(TARN_DISK_OPEN_RECORD, Reserved) == 17);
static_assert(offsetof(TARN_DISK_OPEN_RECORD, FileNameLength) == 18);
static_assert(offsetof(TARN_DISK_OPEN_RECORD, FileName) == 20);
static_assert(sizeof(TARN_DISK_OPEN_RECORD) == 21);
static_assert(sizeof(TARN_DISK_DEVICE_PREFIX) - 1 == TARN_DISK_DEVICE_PREFIX_LENGTH);

// A record travels as the 20-byte head, the name and a 3-byte zero tail.
#define TARN_DISK_OPEN_RECORD_HEAD 20u
#define TARN_DISK_OPEN_RECORD_TAIL 3u
// The driver accepts an attach input of at least this many bytes ...
#define TARN_DISK_OPEN_RECORD_MIN_INPUT 24u
// ... and of at least the name plus head and tail.
#define TARN_DISK_OPEN_RECORD_SIZE(nameLength) \
    ((uint32_t)(nameLength) + TARN_DISK_OPEN_RECORD_HEAD + TARN_DISK_OPEN_RECORD_TAIL)

// The front-end's query buffer: replies fit for names up to 261 bytes.
#define TARN_DISK_QUERY_BUFFER_SIZE 284u

#endif  // TARNVALE_PROTOCOL_TARNPROTO_H
