// Extended controls of the Win32 back-end: TImage, a picture shown unscaled
// at the top left of its box (a static control with a bitmap), with a click
// event; TTimer, an event every Interval milliseconds (a thread timer of the
// message loop).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vcl/controls.h"

// The picture of a TImage: a device-independent bitmap.
class TPicture : public TObject {
 public:
  explicit TPicture(std::function<void()> changed);
  ~TPicture() override;
  // Loads a bitmap file image ("BM" header); false when it is not one.
  [[nodiscard]] bool LoadFromBitmapData(const std::uint8_t* data, std::size_t size);
  [[nodiscard]] int Width() const { return width_; }
  [[nodiscard]] int Height() const { return height_; }
  [[nodiscard]] int BitsPerPixel() const { return bitsPerPixel_; }
  [[nodiscard]] HBITMAP Handle() const { return bitmap_; }

 private:
  std::function<void()> changed_;
  HBITMAP bitmap_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int bitsPerPixel_ = 0;
};

class TImage : public TControl {
 public:
  explicit TImage(TComponent* Owner);
  TPicture* const Picture;
  Property<bool> Stretch;

  void Command(WORD code) override;

 protected:
  void HandleCreated() override;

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

  // The message loop's call for the timer with this id.
  static void CALLBACK Fired(HWND, UINT, UINT_PTR id, DWORD);

 private:
  void Apply();
  UINT_PTR id_ = 0;
  unsigned interval_ = 1000;
  bool enabled_ = true;
};
