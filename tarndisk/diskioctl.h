// The disk control codes that a TarnDisk device answers and the layouts of
// their replies, under their documented names. Written from the documented
// layouts; the sizes are what the device reports as information.
#ifndef TARNVALE_TARNDISK_DISKIOCTL_H
#define TARNVALE_TARNDISK_DISKIOCTL_H

#include <ntddk.h>

#ifndef IOCTL_DISK_GET_DRIVE_GEOMETRY
#define IOCTL_DISK_GET_DRIVE_GEOMETRY 0x00070000u
#define IOCTL_DISK_VERIFY 0x00070014u
#define IOCTL_DISK_IS_WRITABLE 0x00070024u
#define IOCTL_DISK_GET_PARTITION_INFO_EX 0x00070048u
#define IOCTL_DISK_GET_PARTITION_INFO 0x00074004u
#define IOCTL_DISK_GET_LENGTH_INFO 0x0007405Cu
#define IOCTL_DISK_SET_PARTITION_INFO 0x0007C008u
#define IOCTL_DISK_CHECK_VERIFY 0x00074800u
#define IOCTL_DISK_MEDIA_REMOVAL 0x00074804u
#define IOCTL_CDROM_GET_DRIVE_GEOMETRY 0x0002404Cu
#define IOCTL_CDROM_CHECK_VERIFY 0x00024800u
#define IOCTL_STORAGE_CHECK_VERIFY 0x002D4800u
#define IOCTL_STORAGE_CHECK_VERIFY2 0x002D0800u
#define IOCTL_STORAGE_MEDIA_REMOVAL 0x002D4804u
#define FT_BALANCED_READ_MODE 0x0066001Bu

typedef enum _MEDIA_TYPE { Unknown = 0, RemovableMedia = 11, FixedMedia = 12 } MEDIA_TYPE;

typedef struct _DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    ULONG TracksPerCylinder;
    ULONG SectorsPerTrack;
    ULONG BytesPerSector;
} DISK_GEOMETRY, *PDISK_GEOMETRY;

typedef struct _PARTITION_INFORMATION {
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    ULONG HiddenSectors;
    ULONG PartitionNumber;
    UCHAR PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    BOOLEAN RewritePartition;
} PARTITION_INFORMATION, *PPARTITION_INFORMATION;

typedef enum _PARTITION_STYLE { PARTITION_STYLE_MBR = 0, PARTITION_STYLE_GPT = 1, PARTITION_STYLE_RAW = 2 } PARTITION_STYLE;

typedef struct _PARTITION_INFORMATION_MBR {
    UCHAR PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    ULONG HiddenSectors;
} PARTITION_INFORMATION_MBR;

// The GPT member only sizes the union (GUIDs, attributes, 36-character name).
typedef struct _PARTITION_INFORMATION_GPT_SPACE {
    UCHAR PartitionType[16];
    UCHAR PartitionId[16];
    ULONGLONG Attributes;
    WCHAR Name[36];
} PARTITION_INFORMATION_GPT_SPACE;

typedef struct _PARTITION_INFORMATION_EX {
    PARTITION_STYLE PartitionStyle;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    ULONG PartitionNumber;
    BOOLEAN RewritePartition;
    union {
        PARTITION_INFORMATION_MBR Mbr;
        PARTITION_INFORMATION_GPT_SPACE Gpt;
    };
} PARTITION_INFORMATION_EX, *PPARTITION_INFORMATION_EX;

typedef struct _GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
} GET_LENGTH_INFORMATION, *PGET_LENGTH_INFORMATION;

typedef struct _VERIFY_INFORMATION {
    LARGE_INTEGER StartingOffset;
    ULONG Length;
} VERIFY_INFORMATION, *PVERIFY_INFORMATION;
#endif

static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(sizeof(PARTITION_INFORMATION) == 32);
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);
static_assert(sizeof(VERIFY_INFORMATION) == 16);

#endif  // TARNVALE_TARNDISK_DISKIOCTL_H
