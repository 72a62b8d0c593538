// nt_name.h: an object name for the programs that call the system services
// directly (test clients, benchmarks): the text widened to UTF-16, counted,
// and wrapped in case-insensitive OBJECT_ATTRIBUTES.
#pragma once

#include <string>

#include "ntdef.h"

namespace tarn::test_support {

// Each byte becomes the UTF-16 unit of the same value: the names these
// programs build are ASCII.
inline std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

struct Name {
  explicit Name(const std::string& s) : text(Widen(s)) {
    us = {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  }
  // us and oa point into text.
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;

  std::u16string text;
  UNICODE_STRING us;
  OBJECT_ATTRIBUTES oa;
};

}  // namespace tarn::test_support
