// ini_document.cpp: parsing, querying and editing profile text.
#include "ini_document.h"

#include <cstring>

#include "text.h"

namespace tarn::win32 {

namespace {

// Splits profile text into a flat list of lines, each holding its raw text beside a parsed kind,
// name and value. Queries and edits first locate a section as an index range in that list, then
// walk the range. Serialize writes only the raw text while queries read the parsed fields, so an
// edit has to keep both in step. The two copy functions at the end put results into caller buffers
// of fixed size.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

IniDocument IniDocument::Parse(std::string_view text) {
  IniDocument doc;
  // The byte order mark is set aside because Trim would leave it, and a header on the first line
  // would then not start with '['.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    doc.bom_ = std::string(text.substr(0, 3));
    text.remove_prefix(3);
  }
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed empties the text; "a\n" gives one line, not a second empty
    // one.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Line l{Kind::kOther, std::string(line), {}, {}, false};
    const std::string_view t = Trim(line);
    if (!t.empty() && t.front() == '[') {
      const size_t close = t.find(']');
      l.kind = Kind::kSection;
      // For "[ab]" close is 3, so two characters are taken from index 1. Without a bracket the
      // rest of the line is the name.
      l.name = std::string(Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
    } else if (!t.empty() && t.front() != ';') {
      l.kind = Kind::kEntry;
      const size_t eq = t.find('=');
      if (eq == std::string_view::npos) {
        l.name = std::string(t);
      } else {
        l.name = std::string(Trim(t.substr(0, eq)));
        l.value = std::string(Trim(t.substr(eq + 1)));
        l.has_value = true;
      }
    }
    doc.lines_.push_back(std::move(l));
  }
  return doc;
}

std::string IniDocument::Serialize() const {
  std::string out = bom_;
  for (const auto& l : lines_) {
    out += l.raw;
    out += "\r\n";
  }
  return out;
}

// With headers at 2 and 5, a match on the first gives header 2, begin 3, end 5. The outputs are
// set only when the result is true. Lines before the first header belong to no section.
bool IniDocument::FindSection(std::string_view section, size_t& header, size_t& begin, size_t& end) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == Kind::kSection && EqualNoCase(lines_[i].name, section)) {
      header = i;
      begin = i + 1;
      end = begin;
      while (end < lines_.size() && lines_[end].kind != Kind::kSection) ++end;
      return true;
    }
  }
  return false;
}

std::vector<std::string> IniDocument::SectionNames() const {
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.kind == Kind::kSection) out.push_back(l.name);
  return out;
}

bool IniDocument::HasSection(std::string_view section) const {
  size_t h, b, e;
  return FindSection(section, h, b, e);
}

std::vector<std::string> IniDocument::Keys(std::string_view section) const {
  std::vector<std::string> out;
  size_t h, b, e;
  if (!FindSection(section, h, b, e)) return out;
  for (size_t i = b; i < e; ++i)
    if (lines_[i].kind == Kind::kEntry) out.push_back(lines_[i].name);
  return out;
}

std::vector<std::string> IniDocument::SectionLines(std::string_view section) const {
  std::vector<std::string> out;
  size_t h, b, e;
  if (!FindSection(section, h, b, e)) return out;
  for (size_t i = b; i < e; ++i) {
    const auto& l = lines_[i];
    if (l.kind != Kind::kEntry) continue;
    out.push_back(l.has_value ? l.name + "=" + l.value : l.name);
  }
  return out;
}

std::optional<std::string> IniDocument::Value(std::string_view section, std::string_view key) const {
  size_t h, b, e;
  if (!FindSection(section, h, b, e)) return std::nullopt;
  for (size_t i = b; i < e; ++i) {
    const auto& l = lines_[i];
    if (l.kind != Kind::kEntry || !EqualNoCase(l.name, key)) continue;
    std::string v = l.value;
    // The length check keeps a lone quote character as it is instead of treating it as a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

void IniDocument::SetValue(std::string_view section, std::string_view key, std::string_view value) {
  size_t h, b, e;
  if (!FindSection(section, h, b, e)) {
    lines_.push_back({Kind::kSection, "[" + std::string(section) + "]", std::string(section), {}, false});
    // The range is empty, so the search below is skipped and the key lands right after the new
    // header.
    b = e = lines_.size();
  }
  for (size_t i = b; i < e; ++i) {
    auto& l = lines_[i];
    if (l.kind == Kind::kEntry && EqualNoCase(l.name, key)) {
      l.value = std::string(Trim(value));
      l.has_value = true;
      // The file's own spelling of the key is kept, and raw takes the value untrimmed.
      l.raw = l.name + "=" + std::string(value);
      return;
    }
  }
  // A new key goes after the section's last entry, before trailing blank lines.
  size_t at = e;
  while (at > b && lines_[at - 1].kind == Kind::kOther && Trim(lines_[at - 1].raw).empty()) --at;
  Line l{Kind::kEntry, std::string(key) + "=" + std::string(value), std::string(key), std::string(Trim(value)), true};
  // With an entry at 3, a blank line at 4 and e at 5, the new line goes in at 4.
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(l));
}

bool IniDocument::EraseKey(std::string_view section, std::string_view key) {
  size_t h, b, e;
  if (!FindSection(section, h, b, e)) return false;
  for (size_t i = b; i < e; ++i) {
    if (lines_[i].kind == Kind::kEntry && EqualNoCase(lines_[i].name, key)) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

bool IniDocument::EraseSection(std::string_view section) {
  bool changed = false;
  size_t h, b, e;
  // Every section of that name goes, with its lines.
  while (FindSection(section, h, b, e)) {
    // The header is part of the erased range, so each pass shortens the list and the loop ends.
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(h), lines_.begin() + static_cast<std::ptrdiff_t>(e));
    changed = true;
  }
  return changed;
}

void IniDocument::ReplaceSection(std::string_view section, const std::vector<std::string>& entries) {
  size_t h, b, e;
  if (!FindSection(section, h, b, e)) {
    lines_.push_back({Kind::kSection, "[" + std::string(section) + "]", std::string(section), {}, false});
    b = e = lines_.size();
  } else {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(b), lines_.begin() + static_cast<std::ptrdiff_t>(e));
  }
  std::vector<Line> fresh;
  for (const auto& text : entries) {
    auto parsed = Parse("[x]\n" + text);
    if (parsed.lines_.size() >= 2) fresh.push_back(parsed.lines_[1]);
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(b), fresh.begin(), fresh.end());
}

// For "ab", "cd" and size 8 it stores seven bytes and returns 6. With size 6 the second item is
// cut to "c", two NULs follow and the result is 4.
unsigned CopyMultiString(const std::vector<std::string>& items, char* buffer, unsigned size) {
  if (size == 0 || buffer == nullptr) return 0;
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  unsigned pos = 0;
  for (const auto& item : items) {
    if (pos + item.size() + 1 > size - 1) {
      // Cut: as much of this item as fits, then the two final NULs.
      const unsigned room = pos <= size - 2 ? size - 2 - pos : 0;
      // pos can already be size - 1 here; room is then 0, as the subtraction would wrap.
      std::memcpy(buffer + pos, item.data(), room);
      buffer[size - 2] = '\0';
      buffer[size - 1] = '\0';
      return size - 2;
    }
    std::memcpy(buffer + pos, item.data(), item.size());
    pos += static_cast<unsigned>(item.size());
    buffer[pos++] = '\0';
  }
  buffer[pos] = '\0';
  return pos;
}

unsigned CopyString(std::string_view text, char* buffer, unsigned size) {
  if (size == 0 || buffer == nullptr) return 0;
  // size is at least 1 here, so size - 1 cannot wrap; size 4 keeps three characters.
  const unsigned n = text.size() < size - 1 ? static_cast<unsigned>(text.size()) : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n;
}

}  // namespace tarn::win32
