// nt_strings.h - counted-string and object-attribute holders for calls into
// the kernel from decoded requests: each owns its characters, so the
// UNICODE_STRING it hands out stays valid for the call.
#pragma once

#include <optional>
#include <string>

#include "ntdef.h"

namespace tarn::machine {

class UStr {
 public:
  explicit UStr(std::u16string s) : s_(std::move(s)) { Point(); }
  explicit UStr(const std::optional<std::u16string>& s) : null_(!s), s_(s.value_or(u"")) { Point(); }
  UStr(const UStr&) = delete;
  UStr& operator=(const UStr&) = delete;
  // NULL for an absent string, as the caller passed it.
  [[nodiscard]] PUNICODE_STRING get() { return null_ ? nullptr : &us_; }

 private:
  // A wire string holds at most kMaxString units (65534 bytes), so its byte
  // count always fits the USHORT.
  void Point() {
    us_.Length = us_.MaximumLength = static_cast<USHORT>(s_.size() * 2);
    us_.Buffer = s_.data();
  }
  bool null_ = false;
  std::u16string s_;
  UNICODE_STRING us_{};
};

class ObjAttr {
 public:
  ObjAttr(std::uint64_t root, std::uint32_t attributes, const std::optional<std::u16string>& name) : name_(name) {
    InitializeObjectAttributes(&oa_, name_.get(), attributes,
                               reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(root)), nullptr);
  }
  [[nodiscard]] POBJECT_ATTRIBUTES get() { return &oa_; }

 private:
  UStr name_;
  OBJECT_ATTRIBUTES oa_{};
};

inline HANDLE ToHandle(std::uint64_t v) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(v)); }
inline std::uint64_t FromHandle(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

}  // namespace tarn::machine
