// Counted strings (Rtl*String routines) and the kernel's public UTF-8 <->
// UTF-16 conversions (the machine's ANSI code page is UTF-8).
#include <cstring>

#include "kernel_names.h"
#include "kernel_pool.h"
#include "kernel_process.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {

// Builds, copies, appends, converts, frees and compares counted UTF-16 strings, whose Length and
// MaximumLength are byte counts held in a USHORT. Much of the arithmetic keeps a length, plus its
// terminator, inside that range. The Init routines only point at the caller's text, while
// RtlAnsiStringToUnicodeString can allocate a pool buffer that RtlFreeUnicodeString later returns.
// A terminating NUL is written where there is room, so readers must go by Length.
std::u16string Utf16(std::string_view utf8) { return Utf8ToUtf16(utf8); }
std::string Utf8(std::u16string_view utf16) { return Utf16ToUtf8(utf16); }

// A null Buffer passes only with Length 0. Length 3 fails as half a character, and Length 6 with
// MaximumLength 4 fails as longer than its buffer.
NTSTATUS CheckUnicodeString(PCUNICODE_STRING s) {
  if (!s) return STATUS_INVALID_PARAMETER;
  if ((s->Length & 1) || s->Length > s->MaximumLength) return STATUS_INVALID_PARAMETER;
  if (s->Length && !s->Buffer) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

// Copies by Length, so embedded NULs survive and no terminator is needed. A null string or Buffer
// reads as empty.
std::u16string FromUnicodeString(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

}  // namespace tarn::kernel

using namespace tarn::kernel;

static size_t WideLength(PCWSTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

extern "C" {

// Nothing is copied: Buffer aliases SourceString, which must outlive the counted string. For
// u"abc", Length is 6 and MaximumLength 8.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (!DestinationString) return;
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
  if (bytes > 0xFFFC) bytes = 0xFFFC;  // a counted string holds at most 65,532 bytes
  DestinationString->Length = static_cast<USHORT>(bytes);
  // The cap keeps this sum at 0xFFFE or below; 0xFFFE + 2 would wrap to 0 in a USHORT.
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
  if (!DestinationString) return;
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  size_t bytes = strlen(SourceString);
  // Length is a USHORT and MaximumLength one more for the NUL.
  if (bytes > 0xFFFE) bytes = 0xFFFE;
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

// Truncates silently, as there is no status to return; a caller that cares must compare the
// lengths afterwards.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (!DestinationString) return;
  if (!SourceString || !SourceString->Buffer || !DestinationString->Buffer) {
    DestinationString->Length = 0;
    return;
  }
  USHORT n = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                     : DestinationString->MaximumLength;
  // Drops half a character when MaximumLength is odd: Length 10 into 7 bytes gives 7, then 6, so
  // three characters are copied and no terminator fits.
  n &= static_cast<USHORT>(~1u);
  memmove(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  if (n + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

// Appends all or nothing: on failure the destination is unchanged. With Length 4 and MaximumLength
// 10, six more bytes fit exactly, but without a terminator.
static NTSTATUS AppendWide(PUNICODE_STRING Destination, const WCHAR* src, size_t bytes) {
  if (!Destination) return STATUS_INVALID_PARAMETER;
  if (bytes == 0) return STATUS_SUCCESS;
  if (!Destination->Buffer || Destination->Length + bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, src, bytes);
  Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
  if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
    Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (!Source) return STATUS_SUCCESS;
  return AppendWide(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  if (!DestinationString || !SourceString) return STATUS_INVALID_PARAMETER;
  if (SourceString->Length && !SourceString->Buffer) return STATUS_INVALID_PARAMETER;
  std::u16string wide = Utf8ToUtf16(std::string_view(SourceString->Buffer ? SourceString->Buffer : "", SourceString->Length));
  size_t bytes = wide.size() * sizeof(WCHAR);
  // The result and its terminator must fit the USHORT byte counts.
  if (bytes + sizeof(WCHAR) > 0xFFFE) return STATUS_INVALID_PARAMETER_MIX;
  if (AllocateDestinationString) {
    // The block is charged to the calling thread's driver and carries kKernelTag, the tag
    // RtlFreeUnicodeString passes when freeing it.
    auto* buf = static_cast<PWSTR>(PoolAllocate(PagedPool, bytes + sizeof(WCHAR), kKernelTag, CurrentThreadState().driver));
    if (!buf) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buf;
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  } else if (!DestinationString->Buffer || bytes > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  memcpy(DestinationString->Buffer, wide.data(), bytes);
  DestinationString->Length = static_cast<USHORT>(bytes);
  if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[wide.size()] = 0;
  return STATUS_SUCCESS;
}

// Only for strings whose Buffer came from the pool, not ones set by RtlInitUnicodeString. Clearing
// the fields makes a second call harmless.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (!UnicodeString) return;
  if (UnicodeString->Buffer) PoolFree(UnicodeString->Buffer, kKernelTag, false);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

// Orders by UTF-16 code unit, not by language rules, and a prefix sorts before the longer string.
// Case folding works on copies, so the inputs stay untouched.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  std::u16string a = FromUnicodeString(String1), b = FromUnicodeString(String2);
  if (CaseInSensitive) {
    a = UpperName(a);
    b = UpperName(b);
  }
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // extern "C"
