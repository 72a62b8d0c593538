// Extended controls: TImage, a picture shown unscaled at the top left of
// its box, with a click event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vcl/controls.h"

class QImage;

// The picture of a TImage: a device-independent bitmap.
class TPicture : public TObject {
 public:
  explicit TPicture(std::function<void()> changed);
  ~TPicture() override;
  // Loads a bitmap file image ("BM" header); false when it is not one.
  [[nodiscard]] bool LoadFromBitmapData(const std::uint8_t* data, std::size_t size);
  [[nodiscard]] int Width() const;
  [[nodiscard]] int Height() const;
  // Bits per pixel of the bitmap as it was loaded; 0 without a picture.
  [[nodiscard]] int BitsPerPixel() const { return bitsPerPixel_; }
  [[nodiscard]] const QImage* Image() const { return image_.get(); }

 private:
  std::function<void()> changed_;
  std::unique_ptr<QImage> image_;
  int bitsPerPixel_ = 0;
};

class TImage : public TControl {
 public:
  explicit TImage(TComponent* Owner);
  TPicture* const Picture;
  Property<bool> Stretch;

 private:
  void Repaint();
  TPicture picture_;
  bool stretch_ = false;
};
