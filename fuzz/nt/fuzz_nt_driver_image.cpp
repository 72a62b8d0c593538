// Fuzz target: the driver image reader that finds the architecture mark and
// the entry point in an ELF file before anything is loaded. Every offset
// comes from the file; none may be read past its end.
#include <cstdint>
#include <vector>

#include "kernel_image_mark.h"
#include "tarn/kernel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so any overread is caught.
  std::vector<uint8_t> file(data, data + size);
  tarn::kernel::ImageMark mark;
  (void)tarn::kernel::ReadImageMark(file.data(), file.size(), mark);
  return 0;
}
