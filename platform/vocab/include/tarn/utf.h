// UTF-8 <-> UTF-16, as the machine's ANSI code page (UTF-8) converts to and
// from the kernel's names.
#pragma once

#include <string>
#include <string_view>

namespace tarn::vocab {

// An ill-formed sequence becomes U+FFFD, one for each maximal part of it that
// could have begun a character (the Unicode practice): "\xE2\x82" followed by
// "A" is one U+FFFD and "A"; an overlong "\xC0\x80" is two.
[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace tarn::vocab
