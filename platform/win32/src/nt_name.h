// nt_name.h: a kernel object name built from UTF-8 text, with the
// UNICODE_STRING and OBJECT_ATTRIBUTES that point into it. Not copyable:
// the attributes point at its own members.
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

#include "text.h"

namespace tarn::win32 {

class NtName {
 public:
  explicit NtName(std::string_view utf8, ULONG attributes = OBJ_CASE_INSENSITIVE) : text_(Utf8ToUtf16(utf8)) {
    // Names here are limited far below 32767 characters by the callers.
    unicode_.Length = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
    unicode_.MaximumLength = unicode_.Length;
    unicode_.Buffer = text_.data();
    InitializeObjectAttributes(&attributes_, &unicode_, attributes, nullptr, nullptr);
  }
  NtName(const NtName&) = delete;
  NtName& operator=(const NtName&) = delete;

  bool Fits() const { return text_.size() < 32767; }
  POBJECT_ATTRIBUTES attributes() { return &attributes_; }
  PUNICODE_STRING unicode() { return &unicode_; }
  const std::u16string& text() const { return text_; }

 private:
  std::u16string text_;
  UNICODE_STRING unicode_{};
  OBJECT_ATTRIBUTES attributes_{};
};

// A UNICODE_STRING over UTF-8 text (value names and the like).
class NtString {
 public:
  explicit NtString(std::string_view utf8) : text_(Utf8ToUtf16(utf8)) {
    unicode_.Length = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
    unicode_.MaximumLength = unicode_.Length;
    unicode_.Buffer = text_.data();
  }
  NtString(const NtString&) = delete;
  NtString& operator=(const NtString&) = delete;
  PUNICODE_STRING get() { return &unicode_; }
  bool Fits() const { return text_.size() < 32767; }

 private:
  std::u16string text_;
  UNICODE_STRING unicode_{};
};

}  // namespace tarn::win32
