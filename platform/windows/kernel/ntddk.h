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

#define SeCreateClientSecurity TarnWineCreateClientSecurity
#define SeImpersonateClient TarnWineImpersonateClient
#define SeDeleteClientSecurity TarnWineDeleteClientSecurity
#define ExInterlockedInsertTailList TarnWineInterlockedInsertTailList
#define ExInterlockedRemoveHeadList TarnWineInterlockedRemoveHeadList
#endif
