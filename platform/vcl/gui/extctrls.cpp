// TImage and TPicture over a Qt label showing a pixmap; TTimer over a QTimer.
#include "vcl/extctrls.h"

#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QTimer>

#include <cstring>

namespace {

// A label that reports a left-button click (press and release inside it).
class ImageLabel : public QLabel {
 public:
  std::function<void()> onClick;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    pressed_ = e->button() == Qt::LeftButton;
    QLabel::mousePressEvent(e);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    bool click = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    pressed_ = false;
    QLabel::mouseReleaseEvent(e);
    if (click && onClick) onClick();
  }

 private:
  bool pressed_ = false;
};

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

TPicture::TPicture(std::function<void()> changed) : changed_(std::move(changed)) {}
TPicture::~TPicture() = default;

bool TPicture::LoadFromBitmapData(const std::uint8_t* data, std::size_t size) {
  // File header (14 bytes) and at least the size and bit count of the info
  // header.
  if (!data || size < 14 + 16 || data[0] != 'B' || data[1] != 'M') return false;
  std::uint32_t infoSize = Le32(data + 14);
  if (infoSize < 16) return false;
  int bpp = data[14 + 14] | (data[14 + 15] << 8);
  auto image = std::make_unique<QImage>();
  if (!image->loadFromData(data, static_cast<int>(size), "BMP")) return false;
  image_ = std::move(image);
  bitsPerPixel_ = bpp;
  if (changed_) changed_();
  return true;
}

int TPicture::Width() const { return image_ ? image_->width() : 0; }
int TPicture::Height() const { return image_ ? image_->height() : 0; }

TImage::TImage(TComponent* Owner)
    : TControl(Owner, new ImageLabel),
      Picture(&picture_),
      Stretch([this] { return stretch_; },
              [this](const bool& v) {
                stretch_ = v;
                Repaint();
              }),
      picture_([this] { Repaint(); }) {
  auto* label = static_cast<ImageLabel*>(widget_);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->onClick = [this] { Click(); };
}

void TImage::Repaint() {
  auto* label = static_cast<ImageLabel*>(widget_);
  label->setScaledContents(stretch_);
  if (const QImage* image = picture_.Image()) {
    label->setPixmap(QPixmap::fromImage(*image));
  } else {
    label->clear();
  }
}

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
              }),
      timer_(std::make_unique<QTimer>()) {
  // A tick while another handler runs (in a modal dialog of its own) is
  // skipped: the handler would find the window changed under it.
  QObject::connect(timer_.get(), &QTimer::timeout, [this] {
    if (OnTimer && !InEventHandler()) VclDispatch([this] { OnTimer(this); });
  });
  Apply();
}

TTimer::~TTimer() = default;

void TTimer::Apply() {
  if (enabled_ && interval_ > 0) timer_->start(static_cast<int>(interval_));
  else timer_->stop();
}
