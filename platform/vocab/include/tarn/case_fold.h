// The case folding names are compared with. UTF-16 names (the kernel's
// objects, registry keys, services) fold ASCII and Latin-1 letters, the part
// of Windows' upcase table the names of this system use; narrow names (the
// user-mode API's sections, keys, resources, devices) are UTF-8, of which
// only ASCII letters fold and other bytes compare exactly.
#pragma once

#include <string>
#include <string_view>

namespace tarn::vocab {

[[nodiscard]] char16_t FoldUpper(char16_t c);
[[nodiscard]] char FoldUpper(char c);
[[nodiscard]] char FoldLower(char c);

[[nodiscard]] std::u16string UpperName(std::u16string_view name);
[[nodiscard]] std::string UpperName(std::string_view name);
[[nodiscard]] bool EqualNoCase(std::u16string_view a, std::u16string_view b);
[[nodiscard]] bool EqualNoCase(std::string_view a, std::string_view b);
[[nodiscard]] bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix);
[[nodiscard]] bool StartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace tarn::vocab
