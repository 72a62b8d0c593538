// admin_json.cpp - the "drives" and "status" texts as JSON.
#include "admin_json.h"

#include <cstdio>
#include <sstream>
#include <vector>

namespace tarn::machine {
namespace {

// Builds JSON from the tab-separated text of two admin commands by appending to a string.
// DrivesJson and StatusJson each read their text line by line, skip lines without the expected
// shape, and send text through JsonString, so escaping is done in one place. Fields splits a drive
// line, while IsNumber picks the status values that go out unquoted.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    std::size_t tab = line.find('\t', at);
    // An empty line still gives one empty field, and a trailing tab adds one: "C:\t" becomes "C:"
    // and "".
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

bool IsNumber(const std::string& text) {
  // At most 18 digits, so an unquoted number fits a signed 64-bit integer.
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // JSON forbids leading zeros: "0" passes, "007" stays a string.
  return text.size() == 1 || text[0] != '0';
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, since UTF-8 bytes from 0x80 up would be negative where char is signed and be escaped
  // as control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string DrivesJson(const std::string& drivesText, AttachedQuery queryAttached) {
  std::istringstream lines(drivesText);
  std::string line;
  std::string out = "[";
  bool first = true;
  while (std::getline(lines, line)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2 || f[0].size() != 2) continue;
    out += first ? "\n  {" : ",\n  {";
    first = false;
    out += "\"letter\": " + JsonString(f[0]) + ", \"type\": " + JsonString(f[1]);
    // The first definition, listed again at the head of "definitions"; null when the line has
    // none.
    out += ", \"target\": " + (f.size() > 2 ? JsonString(f[2]) : std::string("null"));
    out += ", \"definitions\": [";
    for (std::size_t i = 2; i < f.size(); ++i) out += (i > 2 ? ", " : "") + JsonString(f[i]);
    out += "]";
    std::string image;
    unsigned long long offset = 0, length = 0;
    bool readOnly = false;
    if (queryAttached != nullptr && queryAttached(f[0][0], image, offset, length, readOnly)) {
      out += ", \"image\": " + JsonString(image) + ", \"offset\": " + std::to_string(offset) +
             ", \"length\": " + std::to_string(length) + ", \"readOnly\": " + (readOnly ? "true" : "false");
    } else {
      out += ", \"image\": null, \"offset\": null, \"length\": null, \"readOnly\": null";
    }
    out += "}";
  }
  return out + (first ? "]\n" : "\n]\n");
}

std::string StatusJson(const std::string& statusText) {
  std::istringstream lines(statusText);
  std::string line;
  std::string out = "{";
  bool first = true;
  while (std::getline(lines, line)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    // Only the first tab splits; later ones stay in the value and are escaped.
    const std::string key = line.substr(0, tab), value = line.substr(tab + 1);
    out += (first ? "" : ", ") + JsonString(key) + ": " + (IsNumber(value) ? value : JsonString(value));
    first = false;
  }
  return out + "}\n";
}

}  // namespace tarn::machine
