// DbgPrint's format specifiers (Windows integer widths and string kinds)
// and swprintf over 16-bit strings.
#include <functional>

#include "kernel_fixture.h"

namespace tk = tarn::kernel;
using namespace nttest;

// Checks the kernel's formatted output and its counted 16-bit strings against exact expected text.
// DbgPrint results are read back from the debug log, as the text added since a size taken just
// before the call, while swprintf and the Rtl string calls are checked through their buffers,
// return values and byte lengths.
class FormatTest : public KernelTest {};

TEST_F(FormatTest, DbgPrintSpecifiers) {
  ANSI_STRING as;
  RtlInitAnsiString(&as, "ansi");
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, u"wide\u00e9");
  UNICODE_STRING counted{4, 4, const_cast<PWSTR>(u"abcdef")};  // not terminated: two characters
  struct Case {
    const char* want;
    // Each case is a callable because argument types differ; -5 under %u, for one, must print as
    // 2^32 - 5 = 4294967291.
    std::function<void()> print;
  } cases[] = {
      {"18446744073709551615", [] { DbgPrint("%I64u", ~0ULL); }},
      {"-5 4294967291", [] { DbgPrint("%I64d %u", -5LL, -5); }},
      {"FF ff 0xff 0XFF", [] { DbgPrint("%X %x %#x %#X", 255, 255, 255, 255); }},
      {"C0000034", [] { DbgPrint("%X", STATUS_OBJECT_NAME_NOT_FOUND); }},
      {"0000000000000000", [] { DbgPrint("%p", nullptr); }},
      {"[  42] [42  ] [00042] [+42]", [] { DbgPrint("[%4d] [%-4d] [%05d] [%+d]", 42, 42, 42, 42); }},
      {"-7 7", [] { DbgPrint("%ld %lu", LONG(-7), ULONG(7)); }},
      {"str (null) ab", [] { DbgPrint("%s %s %.2s", "str", static_cast<const char*>(nullptr), "abc"); }},
      {"wide wide", [] { DbgPrint("%S %ws", u"wide", u"wide"); }},
      {"ansi|wide\xc3\xa9|ab|(null)", [&] { DbgPrint("%Z|%wZ|%wZ|%wZ", &as, &us, &counted, static_cast<void*>(nullptr)); }},
      {"x%y", [] { DbgPrint("%c%%%c", 'x', 'y'); }},
      {"[   ab]", [] { DbgPrint("[%*s]", 5, "ab"); }},
      {"%q stays", [] { DbgPrint("%q stays"); }},
      {"2048", [] { DbgPrint("%d", int(1048576LL / 512)); }},
      {"\xb5\xaf[\xb3\xf6  ]", [] { DbgPrint("\xb5\xaf[%-4s]", "\xb3\xf6"); }},  // 8-bit text passes as it is
  };
  for (const Case& c : cases) {
    size_t from = tk::DebugLogText().size();
    c.print();
    EXPECT_EQ(tk::DebugLogText().substr(from), c.want);
  }
  // Widths are capped: a hostile width does not make the log unbounded.
  size_t from = tk::DebugLogText().size();
  DbgPrint("%999999999d", 1);
  EXPECT_LE(tk::DebugLogText().size() - from, 5000u);
  // The log file gets the same text.
  EXPECT_NE(ReadHostFile(root_ / "debug.log").find("18446744073709551615"), std::string::npos);
}

TEST_F(FormatTest, SwprintfBuildsDeviceNames) {
  WCHAR buf[64];
  EXPECT_EQ(swprintf(buf, u"\\Device\\TarnDisk\\TarnDisk%u", 29u), 27);
  EXPECT_EQ(std::u16string(buf), u"\\Device\\TarnDisk\\TarnDisk29");
  // In a wide format %s takes a 16-bit string and %S an 8-bit one, the reverse of DbgPrint.
  EXPECT_EQ(swprintf(buf, u"%s-%S-%d", u"w", "n", -1), 6);
  EXPECT_EQ(std::u16string(buf), u"w-n--1");
  WCHAR small[4] = {u'x', u'x', u'x', u'x'};
  // Six digits do not fit in a count of 3, which is reported as -1, not as the needed length.
  EXPECT_EQ(_snwprintf(small, 3, u"%u", 123456u), -1);
  EXPECT_EQ(small[3], u'x');  // nothing past the count
}

TEST_F(FormatTest, CountedStringsStayInsideTheirBuffers) {
  WCHAR storage[8];
  UNICODE_STRING dst{0, sizeof storage, storage};
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"abc"), STATUS_SUCCESS);
  // Lengths are in bytes: 6 are used and 12 more would make 18, over the 16 in storage, so the
  // append fails whole and Length stays 6.
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"defghi"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(dst.Length, 6);
  UNICODE_STRING src;
  RtlInitUnicodeString(&src, u"0123456789");
  RtlCopyUnicodeString(&dst, &src);
  EXPECT_EQ(dst.Length, sizeof storage);  // cut at the destination's size
  ANSI_STRING a;
  RtlInitAnsiString(&a, "\xe4\xb8\xad\\x");
  UNICODE_STRING w{};
  // TRUE lets the call allocate the buffer, which must be freed with RtlFreeUnicodeString. The
  // first three bytes are one UTF-8 character, so 5 bytes become 3 characters.
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&w, &a, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(w.Buffer, w.Length / 2), u"\u4e2d\\x");
  RtlFreeUnicodeString(&w);
  EXPECT_EQ(w.Buffer, nullptr);
}
