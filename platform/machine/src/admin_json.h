// admin_json.h - the JSON forms of the admin commands "drives" and "status",
// for scripts: one JSON value on standard output.
#pragma once

#include <string>

namespace tarn::machine {

// A JSON string literal of UTF-8 text (quotes, backslashes and control
// characters escaped).
[[nodiscard]] std::string JsonString(const std::string& text);

// The "drives" text (letter TAB type TAB definitions, newest first) as a
// JSON array; queryAttached(letter, image, offset, length, readOnly) fills
// in what a driver drive shows and returns false for a drive without one.
using AttachedQuery = bool (*)(char letter, std::string& image, unsigned long long& offset,
                               unsigned long long& length, bool& readOnly);
[[nodiscard]] std::string DrivesJson(const std::string& drivesText, AttachedQuery queryAttached);

// The "status" text (key TAB value lines) as a JSON object; numbers stay
// numbers.
[[nodiscard]] std::string StatusJson(const std::string& statusText);

}  // namespace tarn::machine
