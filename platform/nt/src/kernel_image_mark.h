// The architecture mark and entry point of a driver image file, read from
// its dynamic symbol table without loading it (image_mark.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntddk.h"

namespace tarn::kernel {

struct ImageMark {
  uint16_t machine = 0;
  bool hasMark = false;
  bool hasEntry = false;
};
[[nodiscard]] NTSTATUS ReadImageMark(const uint8_t* data, size_t size, ImageMark& out);

}  // namespace tarn::kernel
