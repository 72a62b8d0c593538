// case_fold.cpp: the case folding of names.
#include "tarn/case_fold.h"

namespace tarn::vocab {

// Compares and upper-cases names without regard to case, for UTF-16 and for UTF-8 text. The public
// functions pass both kinds to the shared templates Upper and Equal, where the character type
// picks the FoldUpper overload and with it the set of letters that fold.
char16_t FoldUpper(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // Latin-1 à..þ, not the division sign ÷ between them.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  // U+00FF stays as it is, since its capital U+0178 lies outside Latin-1.
  return c;
}

// Bytes of multi-byte UTF-8 characters fall outside a to z and pass unchanged.
char FoldUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char FoldLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

namespace {
template <typename Char>
std::basic_string<Char> Upper(std::basic_string_view<Char> name) {
  std::basic_string<Char> out(name);
  for (auto& c : out) c = FoldUpper(c);
  return out;
}

template <typename Char>
bool Equal(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  // Folding maps one unit to one unit, so names of different length cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldUpper(a[i]) != FoldUpper(b[i])) return false;
  return true;
}
}  // namespace

std::u16string UpperName(std::u16string_view name) { return Upper(name); }
std::string UpperName(std::string_view name) { return Upper(name); }
bool EqualNoCase(std::u16string_view a, std::u16string_view b) { return Equal(a, b); }
bool EqualNoCase(std::string_view a, std::string_view b) { return Equal(a, b); }
// The length test comes first, so a text shorter than the prefix fails; an empty prefix matches
// every text.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && Equal(text.substr(0, prefix.size()), prefix);
}
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Equal(text.substr(0, prefix.size()), prefix);
}

}  // namespace tarn::vocab
