// The Windows side of the driver's kernel header: the real DDK headers of
// mingw-w64 (ntddk.h, ntifs.h for client security and tokens, ntdddisk.h and
// its kin for the disk control codes), plus what those headers lack or
// declare in a form that does not compile as C++. The machine build reaches
// platform/nt's ntddk.h under the same name instead, so the driver and the
// container include <ntddk.h> on both sides.
#pragma once

// wdm.h defines these two as static inline functions, which clash in C++
// with the extern inline ones of intrin.h that it includes first; the DDK's
// copies are renamed away, the intrinsics stay.
#include <intrin.h>
#define InterlockedBitTestAndSet TarnWdmInterlockedBitTestAndSet
#define InterlockedBitTestAndReset TarnWdmInterlockedBitTestAndReset
#include_next <ntddk.h>
#undef InterlockedBitTestAndSet
#undef InterlockedBitTestAndReset

#include <ntifs.h>
#include <ntdddisk.h>
#include <ntddcdrm.h>
#include <ntddstor.h>
#include <ntddft.h>

// Wide literals of this side: wchar_t, which Windows defines as 16 bits.
#define TARN_WIDE(text) L##text

// The file identity that NtQueryInformationFile answers for
// FileIdInformation (59); mingw-w64's DDK has the class but not the record.
typedef struct _FILE_ID_128 {
    UCHAR Identifier[16];
} FILE_ID_128, *PFILE_ID_128;
typedef struct _FILE_ID_INFORMATION {
    ULONGLONG VolumeSerialNumber;
    FILE_ID_128 FileId;
} FILE_ID_INFORMATION, *PFILE_ID_INFORMATION;
static_assert(FileIdInformation == 59 && sizeof(FILE_ID_INFORMATION) == 24);

extern "C" {
// ntoskrnl.exe exports the original two-argument swprintf; the C library's
// headers declare only the counted C99 form.
int __cdecl swprintf(wchar_t* Buffer, const wchar_t* Format, ...);
}

// The Wine test build (CMake option TARNVALE_WINE_KERNEL, which defines
// TARN_WINE_KERNEL): Wine 8's ntoskrnl.exe exports SeCreateClientSecurity,
// SeImpersonateClient, ExInterlockedInsertTailList and, behind the
// SeDeleteClientSecurity macro, SeTokenType and PsDereferencePrimaryToken as
// stubs that end the driver host when called; its ExInterlockedRemoveHeadList
// returns the list head for an empty list where the kernel documents NULL.
// Its IoCreateFile ignores IO_IGNORE_SHARE_ACCESS_CHECK, which Windows
// documents as skipping the share check of the new open; the replacement
// asks for the file's attributes only, an open that takes part in no share
// check either (Wine has no impersonation, so it loses no access check).
// That build alone replaces them here; the shipped driver calls the kernel's
// own. Wine runs every driver and every client as the same user and has no
// impersonation, so the client security is an empty context; the list
// routines do under the spin lock what the kernel's do.
#if defined(TARN_WINE_KERNEL)
#undef SeDeleteClientSecurity
#undef ExInterlockedInsertTailList
#undef ExInterlockedRemoveHeadList

inline NTSTATUS TarnWineCreateClientSecurity(PETHREAD, PSECURITY_QUALITY_OF_SERVICE, BOOLEAN,
                                             PSECURITY_CLIENT_CONTEXT Context)
{
    RtlZeroMemory(Context, sizeof(*Context));
    return STATUS_SUCCESS;
}
inline NTSTATUS TarnWineImpersonateClient(PSECURITY_CLIENT_CONTEXT, PETHREAD) { return STATUS_SUCCESS; }
inline void TarnWineDeleteClientSecurity(PSECURITY_CLIENT_CONTEXT) {}
inline PLIST_ENTRY TarnWineInterlockedInsertTailList(PLIST_ENTRY Head, PLIST_ENTRY Entry, PKSPIN_LOCK Lock)
{
    KIRQL OldIrql;
    KeAcquireSpinLock(Lock, &OldIrql);
    PLIST_ENTRY First = IsListEmpty(Head) ? NULL : Head->Flink;
    InsertTailList(Head, Entry);
    KeReleaseSpinLock(Lock, OldIrql);
    return First;
}
inline PLIST_ENTRY TarnWineInterlockedRemoveHeadList(PLIST_ENTRY Head, PKSPIN_LOCK Lock)
{
    KIRQL OldIrql;
    KeAcquireSpinLock(Lock, &OldIrql);
    PLIST_ENTRY First = IsListEmpty(Head) ? NULL : RemoveHeadList(Head);
    KeReleaseSpinLock(Lock, OldIrql);
    return First;
}

inline NTSTATUS TarnWineIoCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES Attributes,
                                     PIO_STATUS_BLOCK IoStatus, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                                     ULONG ShareAccess, ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer,
                                     ULONG EaLength, CREATE_FILE_TYPE CreateFileType, PVOID InternalParameters,
                                     ULONG Options)
{
    if (Options & IO_IGNORE_SHARE_ACCESS_CHECK) {
        DesiredAccess = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
        ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        Options &= ~IO_IGNORE_SHARE_ACCESS_CHECK;
    }
    return IoCreateFile(FileHandle, DesiredAccess, Attributes, IoStatus, AllocationSize, FileAttributes, ShareAccess,
                        Disposition, CreateOptions, EaBuffer, EaLength, CreateFileType, InternalParameters, Options);
}

#define SeCreateClientSecurity TarnWineCreateClientSecurity
#define SeImpersonateClient TarnWineImpersonateClient
#define SeDeleteClientSecurity TarnWineDeleteClientSecurity
#define ExInterlockedInsertTailList TarnWineInterlockedInsertTailList
#define ExInterlockedRemoveHeadList TarnWineInterlockedRemoveHeadList
#define IoCreateFile TarnWineIoCreateFile
#endif
