// Driver side of the host seam: ZwReadFile/ZwWriteFile at explicit byte
// offsets (bytes transferred, 0 on failure), ZwFlushBuffersFile, a kernel synchronization event as
// the container lock, non-paged pool with the container layer's tag, the
// system time converted to local time, and DbgPrint for the debug texts.
#include "krvh_host.h"

namespace {

// "KRVH" as it reads in a pool dump.
constexpr ULONG kContainerPoolTag = 0x4856524B;

}  // namespace

LONG KrvhHostRead(KRVH_FILE file, std::uint64_t position, void* buffer, LONG bytes) {
    IO_STATUS_BLOCK status;
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(position);
    const NTSTATUS result = ZwReadFile(file, nullptr, nullptr, nullptr, &status, buffer,
                                       static_cast<ULONG>(bytes), &offset, nullptr);
    if (!NT_SUCCESS(result)) return 0;
    return static_cast<LONG>(status.Information);
}

LONG KrvhHostWrite(KRVH_FILE file, std::uint64_t position, const void* buffer, LONG bytes) {
    IO_STATUS_BLOCK status;
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(position);
    const NTSTATUS result = ZwWriteFile(file, nullptr, nullptr, nullptr, &status, const_cast<void*>(buffer),
                                        static_cast<ULONG>(bytes), &offset, nullptr);
    if (!NT_SUCCESS(result)) return 0;
    return static_cast<LONG>(status.Information);
}

LONG KrvhHostFlush(KRVH_FILE file) {
    IO_STATUS_BLOCK status;
    return NT_SUCCESS(ZwFlushBuffersFile(file, &status)) ? 0 : -1;
}

void KrvhLockInit(KRVH_LOCK* lock) { KeInitializeEvent(&lock->Event, SynchronizationEvent, TRUE); }
void KrvhLockAcquire(KRVH_LOCK* lock) { KeWaitForSingleObject(&lock->Event, Executive, KernelMode, FALSE, nullptr); }
void KrvhLockRelease(KRVH_LOCK* lock) { KeSetEvent(&lock->Event, IO_NO_INCREMENT, FALSE); }
void KrvhLockDelete(KRVH_LOCK*) {}

// The compiler's full-barrier compare-and-exchange, which is what the WDK's
// InterlockedCompareExchange intrinsic is; ntddk.h need not declare it.
LONG KrvhCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
    return __sync_val_compare_and_swap(target, comparand, exchange);
}

void KrvhPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void* KrvhAlloc(std::size_t bytes) { return ExAllocatePoolWithTag(NonPagedPool, bytes, kContainerPoolTag); }
void KrvhFree(void* memory) { ExFreePoolWithTag(memory, kContainerPoolTag); }

KRVH_TIME KrvhLocalNow() {
    LARGE_INTEGER system;
    LARGE_INTEGER local;
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    return static_cast<KRVH_TIME>(local.QuadPart);
}

void KrvhDebugText(const char* text) { DbgPrint("%s", text); }
void KrvhDebugValue(const char* label, ULONG value) { DbgPrint("%s%08X ", label, value); }
