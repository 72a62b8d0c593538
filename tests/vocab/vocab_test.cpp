// The shared vocabulary: UTF-8 <-> UTF-16 on well-formed and ill-formed
// input, the case folding of wide and narrow names, and the status mappings.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "ntdef.h"
#include "tarn/case_fold.h"
#include "tarn/status_codes.h"
#include "tarn/utf.h"
#include "winerror.h"

namespace {
using namespace tarn::vocab;

TEST(Utf, EightToSixteen) {
  struct Case {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"A:\\x", u"A:\\x"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      // Ill-formed: one U+FFFD for each maximal part that could begin a character.
      {"\xE2\x82" "A", u"\uFFFD" "A"},           // cut short
      {"\xF0\x9F\x98", u"\uFFFD"},                 // cut short by the end
      {"\xC0\x80", u"\uFFFD\uFFFD"},               // overlong lead
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},     // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},     // a surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80" "b\xFF", u"\uFFFD" "b\uFFFD"},       // no lead; never a lead
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
}

TEST(Utf, SixteenToEight) {
  EXPECT_EQ(Utf16ToUtf8(u"x\u00E9\u20AC\U0001F600"), "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(Utf16ToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(CaseFold, WideNamesFoldAsciiAndLatin1) {
  EXPECT_TRUE(EqualNoCase(u"\\Device\\Tarn\u00E9", u"\\DEVICE\\TARN\u00C9"));
  EXPECT_FALSE(EqualNoCase(u"\u00F7", u"\u00D7"));  // ÷ and × are not a case pair
  EXPECT_FALSE(EqualNoCase(u"ab", u"abc"));
  EXPECT_TRUE(StartsWithNoCase(u"\\??\\x:", u"\\??\\X"));
  EXPECT_FALSE(StartsWithNoCase(u"\\??", u"\\??\\"));
  EXPECT_EQ(UpperName(u"tarndisk\u00FE\u00FF"), u"TARNDISK\u00DE\u00FF");
}

TEST(CaseFold, NarrowNamesFoldOnlyAscii) {
  EXPECT_TRUE(EqualNoCase("Settings", "SETTINGS"));
  EXPECT_FALSE(EqualNoCase("\xC3\xA9", "\xC3\x89"));  // é and É in UTF-8: bytes compare exactly
  EXPECT_TRUE(StartsWithNoCase("\\\\.\\c:", "\\\\.\\C"));
  EXPECT_EQ(UpperName("ini_Key-1"), "INI_KEY-1");
  EXPECT_EQ(FoldLower('Q'), 'q');
  EXPECT_EQ(FoldLower('['), '[');
}

TEST(StatusCodes, Win32ErrorOfAStatus) {
  struct Case {
    NTSTATUS status;
    std::uint32_t error;
  } cases[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
      {STATUS_INVALID_IMAGE_FORMAT, ERROR_BAD_EXE_FORMAT},
      {STATUS_IMAGE_MACHINE_TYPE_MISMATCH, ERROR_EXE_MACHINE_TYPE_MISMATCH},
      {STATUS_PROCEDURE_NOT_FOUND, ERROR_PROC_NOT_FOUND},
      {STATUS_IMAGE_ALREADY_LOADED, ERROR_SERVICE_ALREADY_RUNNING},
      {static_cast<NTSTATUS>(0xC0070020), ERROR_SHARING_VIOLATION},  // a Win32 error in a status
      {static_cast<NTSTATUS>(0xC0FE0001), ERROR_MR_MID_NOT_FOUND},   // unknown failure
      {static_cast<NTSTATUS>(0x00000105), ERROR_SUCCESS},            // unknown success
  };
  for (const auto& c : cases) EXPECT_EQ(Win32ErrorFromStatus(c.status), c.error) << std::hex << c.status;
}

TEST(StatusCodes, ErrnoBothWays) {
  EXPECT_EQ(StatusFromErrno(0), STATUS_SUCCESS);
  EXPECT_EQ(StatusFromErrno(ENOENT), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(StatusFromErrno(EDQUOT), STATUS_DISK_FULL);
  EXPECT_EQ(StatusFromErrno(ETXTBSY), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(StatusFromErrno(ENXIO), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(StatusFromErrno(ENOTSOCK), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ErrnoFromStatus(STATUS_NO_MEDIA_IN_DEVICE), ENOMEDIUM);
  EXPECT_EQ(ErrnoFromStatus(STATUS_MEDIA_WRITE_PROTECTED), EROFS);
  EXPECT_EQ(ErrnoFromStatus(STATUS_OBJECT_PATH_NOT_FOUND), ENOENT);
  EXPECT_EQ(ErrnoFromStatus(STATUS_UNSUCCESSFUL), EIO);
}

}  // namespace
