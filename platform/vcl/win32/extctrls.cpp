// TImage over a static control with a bitmap, made from the bitmap file
// image that TPicture loads; a click comes back as STN_CLICKED. TTimer over
// a thread timer (SetTimer without a window), found again by its id.
#include "vcl/extctrls.h"

#include <cstring>
#include <map>

// Shows a bitmap in a static control and runs a periodic event from a thread timer. A successful
// LoadFromBitmapData replaces the GDI bitmap and calls changed_, which TImage binds to Repaint, so
// the control gets the new handle. Live timers sit in the Timers() map under the id SetTimer
// returned; Apply and the destructor keep the map in step, and Fired looks the id up there before
// it runs OnTimer.
TPicture::TPicture(std::function<void()> changed) : changed_(std::move(changed)) {}

TPicture::~TPicture() {
  if (bitmap_) DeleteObject(bitmap_);
}

bool TPicture::LoadFromBitmapData(const std::uint8_t* data, std::size_t size) {
  BITMAPFILEHEADER file;
  BITMAPINFOHEADER info;
  if (data == nullptr || size < sizeof file + sizeof info) return false;
  std::memcpy(&file, data, sizeof file);
  std::memcpy(&info, data + sizeof file, sizeof info);
  // 0x4D42 is "BM" read as a little-endian word. A negative biHeight passes, since it marks a
  // bitmap stored top row first. A rejected file leaves the current picture as it was.
  if (file.bfType != 0x4D42 || file.bfOffBits >= size || info.biSize < sizeof info || info.biWidth <= 0 ||
      info.biHeight == 0 || info.biSize > size - sizeof file) {
    return false;
  }
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = CreateDIBitmap(screen, &info, CBM_INIT, data + file.bfOffBits,
                                  reinterpret_cast<const BITMAPINFO*>(data + sizeof file), DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  if (!bitmap) return false;
  if (bitmap_) DeleteObject(bitmap_);
  bitmap_ = bitmap;
  width_ = info.biWidth;
  // The sign only tells the row order, so a biHeight of -48 is kept as 48.
  height_ = info.biHeight < 0 ? -info.biHeight : info.biHeight;
  bitsPerPixel_ = info.biBitCount;
  if (changed_) changed_();
  return true;
}

TImage::TImage(TComponent* Owner)
    : TControl(Owner, "STATIC", SS_BITMAP | SS_NOTIFY),
      Picture(&picture_),
      Stretch([this] { return stretch_; },
              [this](const bool& v) {
                stretch_ = v;
                Repaint();
              }),
      picture_([this] { Repaint(); }) {}

// A picture loaded before the window existed found no hwnd_ in Repaint, so it is handed over now.
void TImage::HandleCreated() { Repaint(); }

void TImage::Repaint() {
  if (!hwnd_) return;
  SendMessageA(hwnd_, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture_.Handle()));
  // A bitmap static sizes itself to the picture; the image keeps its box.
  MoveWindow(hwnd_, left_, top_, width_, height_, TRUE);
}

void TImage::Command(WORD code) {
  if (code == STN_CLICKED) Click();
}

namespace {

std::map<UINT_PTR, TTimer*>& Timers() {
  static std::map<UINT_PTR, TTimer*> timers;
  return timers;
}

}  // namespace

TTimer::TTimer(TComponent* Owner)
    : TComponent(Owner),
      Interval([this] { return interval_; },
               [this](const unsigned& v) {
                 interval_ = v;
                 Apply();
               }),
      Enabled([this] { return enabled_; },
              [this](const bool& v) {
                enabled_ = v;
                Apply();
              }) {
  Apply();
}

TTimer::~TTimer() {
  if (id_) {
    KillTimer(nullptr, id_);
    Timers().erase(id_);
  }
}

// Each change of Interval or Enabled drops the running timer and starts a new one, so the wait
// begins again. Disabled or with interval 0, id_ stays 0 and no timer runs.
void TTimer::Apply() {
  if (id_) {
    KillTimer(nullptr, id_);
    Timers().erase(id_);
    id_ = 0;
  }
  if (!enabled_ || interval_ == 0) return;
  id_ = SetTimer(nullptr, 0, interval_, Fired);
  if (id_) Timers()[id_] = this;
}

void CALLBACK TTimer::Fired(HWND, UINT, UINT_PTR id, DWORD) {
  auto it = Timers().find(id);
  // A tick already queued when its timer was killed finds no entry and is dropped.
  if (it == Timers().end()) return;
  TTimer* timer = it->second;
  if (timer->OnTimer) VclDispatch([timer] { timer->OnTimer(timer); });
}
