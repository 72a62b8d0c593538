// Extended controls: TImage, a picture shown unscaled at the top left of
// its box, with a click event; TTimer, an event every Interval milliseconds
// on the window's thread while Enabled (skipped while another handler runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vcl/controls.h"

class QImage;
class QTimer;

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

class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* Owner);
  ~TTimer() override;
  // Milliseconds between events (1000 at start); 0 stops the events.
  Property<unsigned> Interval;
  // True at start, as a timer dropped on a form is.
  Property<bool> Enabled;
  TNotifyEvent OnTimer;

 private:
  void Apply();
  std::unique_ptr<QTimer> timer_;
  unsigned interval_ = 1000;
  bool enabled_ = true;
};
