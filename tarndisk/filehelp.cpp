// TarnDisk helpers: the worker's privilege switch and the file routines
// through which the driver opens an image and moves raw bytes.
#include "tarndisk.h"

#define TARN_DISK_SOURCE_FILE "filehelp"

// TOKEN_ALL_ACCESS without TOKEN_ADJUST_SESSIONID.
#define TARN_DISK_TOKEN_ACCESS 0xF00FFu

#if DBG
// The checked build's guard of pageable code.
#define TARN_DISK_PAGED_CODE()                                                    \
    do {                                                                          \
        if (KeGetCurrentIrql() > APC_LEVEL) {                                     \
            DbgPrint("EX: Pageable code called at IRQL %d\n", KeGetCurrentIrql()); \
            TARN_DISK_ASSERT(FALSE);                                              \
        }                                                                         \
    } while (0)
#else
#define TARN_DISK_PAGED_CODE() ((void)0)
#endif

NTSTATUS TarnDiskEnablePrivilege(ULONG Privilege, BOOLEAN Enable)
{
    TARN_DISK_PAGED_CODE();
    HANDLE Token = NULL;
    NTSTATUS Status = ZwOpenProcessToken(NtCurrentProcess(), TARN_DISK_TOKEN_ACCESS, &Token);
    if (!NT_SUCCESS(Status)) return Status;

    TOKEN_PRIVILEGES Privileges;
    Privileges.PrivilegeCount = 1;
    Privileges.Privileges[0].Luid.LowPart = Privilege;
    Privileges.Privileges[0].Luid.HighPart = 0;
    Privileges.Privileges[0].Attributes = Enable ? SE_PRIVILEGE_ENABLED : 0;
    Status = NtAdjustPrivilegesToken(Token, FALSE, &Privileges, sizeof(Privileges), NULL, NULL);
    ZwClose(Token);
    return Status;
}

// Opens the image read-write (or read-only), shared for reading only, never
// creating or extending it; the status block is the attach request's own.
NTSTATUS TarnDiskOpenImageFile(PHANDLE FileHandle, PUNICODE_STRING Name, BOOLEAN ReadOnly, PIO_STATUS_BLOCK IoStatus)
{
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, Name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    return ZwCreateFile(FileHandle, ReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, &Attributes, IoStatus,
                        NULL, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE | FILE_RANDOM_ACCESS | FILE_NO_INTERMEDIATE_BUFFERING |
                            FILE_SYNCHRONOUS_IO_NONALERT,
                        NULL, 0);
}

NTSTATUS TarnDiskReadFileAt(HANDLE FileHandle, LONGLONG Position, PVOID Buffer, ULONG Length,
                            PIO_STATUS_BLOCK IoStatus)
{
    LARGE_INTEGER Offset;
    Offset.QuadPart = Position;
    return ZwReadFile(FileHandle, NULL, NULL, NULL, IoStatus, Buffer, Length, &Offset, NULL);
}

NTSTATUS TarnDiskWriteFileAt(HANDLE FileHandle, LONGLONG Position, PVOID Buffer, ULONG Length,
                             PIO_STATUS_BLOCK IoStatus)
{
    LARGE_INTEGER Offset;
    Offset.QuadPart = Position;
    return ZwWriteFile(FileHandle, NULL, NULL, NULL, IoStatus, Buffer, Length, &Offset, NULL);
}
