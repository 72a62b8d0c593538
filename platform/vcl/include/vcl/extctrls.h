// Extended controls: TImage, a picture shown unscaled at the top left of
// its box, with a click event; TTimer, an event every Interval milliseconds
// on the window's thread while Enabled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vcl/controls.h"

// The picture of a TImage: a device-independent bitmap.
class TPicture : public TObject {
 public:
  explicit TPicture(std::function<void()> changed);
  ~TPicture() override;
  // Loads a bitmap file image ("BM" header); false when it is not one.
  [[nodiscard]] bool LoadFromBitmapData(const std::uint8_t* data, std::size_t size);
  // Bits per pixel of the bitmap as it was loaded; 0 without a picture.
  [[nodiscard]] int BitsPerPixel() const { return bitsPerPixel_; }

 private:
  std::function<void()> changed_;
  int bitsPerPixel_ = 0;

#include "vcl/backend/picture_members.h"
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

#include "vcl/backend/image_members.h"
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
  unsigned interval_ = 1000;
  bool enabled_ = true;

#include "vcl/backend/timer_members.h"
};
