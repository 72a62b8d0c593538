// The banner at the top of the main window: a 499 × 76 bitmap of 24 bits
// per pixel, drawn at build time by banner/banner_gen.cpp.
#pragma once

#include <cstddef>

extern const unsigned char kBannerBitmap[];
extern const std::size_t kBannerBitmapSize;
