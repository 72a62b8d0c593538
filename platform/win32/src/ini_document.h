// ini_document.h: the text of a profile (INI) file, kept line by line so
// that a write changes only the lines it must and keeps the order of all
// others (comments, blank lines, unknown lines included).
//
//   [Section]        section header; the name is compared without regard to case
//   key = value      entry; key and value are trimmed of blanks and tabs
//   ; comment        kept, never returned
//   anything else    kept; inside a section it reads as a key without value
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::win32 {

class IniDocument {
 public:
  static IniDocument Parse(std::string_view text);
  // The file text: the original lines untouched, changed lines in
  // "key=value" form, every line ended by CR LF as Windows writes them.
  std::string Serialize() const;

  std::vector<std::string> SectionNames() const;
  bool HasSection(std::string_view section) const;
  // Keys of the first section of that name, in file order.
  std::vector<std::string> Keys(std::string_view section) const;
  // "key=value" lines of the section, in file order.
  std::vector<std::string> SectionLines(std::string_view section) const;
  // The value as read: trimmed, one pair of enclosing quotes removed.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;

  void SetValue(std::string_view section, std::string_view key, std::string_view value);
  // Both return whether anything changed.
  bool EraseKey(std::string_view section, std::string_view key);
  bool EraseSection(std::string_view section);
  // Replaces the section's entries with "key=value" lines (the section is
  // created at the end when missing).
  void ReplaceSection(std::string_view section, const std::vector<std::string>& lines);

 private:
  enum class Kind { kSection, kEntry, kOther };
  struct Line {
    Kind kind;
    std::string raw;    // the line as it came, without its line end
    std::string name;   // section name or key (trimmed)
    std::string value;  // value (trimmed)
    bool has_value = false;
  };
  // [first line after the header, end) of the first section of that name.
  bool FindSection(std::string_view section, size_t& header, size_t& begin, size_t& end) const;

  std::string bom_;
  std::vector<Line> lines_;
};

// Windows' copy of a list of strings into a caller's buffer:
// "a\0b\0\0". Returns the characters stored without the final NUL; when
// the list does not fit, the copy is cut, ended by two NULs, and the result
// is size - 2. Nothing is written past size bytes.
unsigned CopyMultiString(const std::vector<std::string>& items, char* buffer, unsigned size);
// A single string: at most size - 1 characters and a NUL; returns the
// characters stored.
unsigned CopyString(std::string_view text, char* buffer, unsigned size);

}  // namespace tarn::win32
