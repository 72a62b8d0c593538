// TForm and TScreen over Qt top-level windows.
#include "vcl/forms.h"

#include <QGuiApplication>
#include <QScreen>

#include "form_widget.h"

#include <algorithm>

namespace {

// Wraps a Qt window, whose own size leaves out the frame, while GetWidth and GetHeight include it.
// SetGeometry subtracts the frame and the getters add it back, both through FrameWidth and
// CaptionHeight, which measure a visible window and otherwise use nominal values for the border
// style. Client sizes set from code go through ResizeClient, which ends in ApplyBorder because
// that pins the fixed styles to the size the window has at that moment.
struct FrameMetrics {
  int border;
  int caption;
};

// The outer size a window of each border style adds to its client area,
// used as long as the window system has not told its real frame.
FrameMetrics NominalFrame(TFormBorderStyle style) {
  switch (style) {
    case bsNone: return {0, 0};
    case bsToolWindow: return {3, 18};
    case bsSizeToolWin: return {4, 18};
    case bsSizeable: return {4, 22};
    case bsSingle:
    case bsDialog: break;
  }
  return {3, 22};
}

}  // namespace

TForm::TForm(TComponent* Owner)
    : TWinControl(Owner, new FormWidget),
      Caption([this] { return widget_->windowTitle().toStdString(); },
              [this](const std::string& v) { widget_->setWindowTitle(QString::fromStdString(v)); }),
      ClientWidth([this] { return widget_->width(); },
                  [this](const int& v) { ResizeClient(v, widget_->height()); }),
      ClientHeight([this] { return widget_->height(); },
                   [this](const int& v) { ResizeClient(widget_->width(), v); }),
      BorderStyle([this] { return border_; },
                  [this](const TFormBorderStyle& v) {
                    border_ = v;
                    ApplyBorder();
                  }) {
  // Closing only hides the window: the form still holds widget_ and can show it again.
  widget_->setAttribute(Qt::WA_DeleteOnClose, false);
  // Runs after an accepted close, from the user or from Close; only the main form ends the
  // application.
  static_cast<FormWidget*>(widget_)->onClosed = [this] {
    if (Application->MainForm() == this) Application->Terminate();
  };
  ApplyFont();
  ApplyBorder();
}

TForm::~TForm() {
  // Owned components go first, while the form and its widget still exist.
  DestroyComponents();
  Application->FormDestroyed(this);
}

void TForm::Show() { widget_->show(); }

void TForm::Close() { widget_->close(); }

void TForm::DoCreate() {
  if (OnCreate) VclDispatch([this] { OnCreate(this); });
}

int TForm::FrameWidth() const {
  if (widget_->isVisible()) {
    // A client area at x 104 in a frame at x 100 gives 4; a difference of 0 falls back to the
    // nominal border.
    int real = widget_->geometry().x() - widget_->frameGeometry().x();
    if (real > 0) return real;
  }
  return NominalFrame(border_).border;
}

int TForm::CaptionHeight() const {
  if (widget_->isVisible()) {
    int top = widget_->geometry().y() - widget_->frameGeometry().y();
    // The distance above the client area includes the top border, so 26 with a border of 4 leaves
    // a caption of 22.
    if (top > 0) return top - FrameWidth();
  }
  return NominalFrame(border_).caption;
}

int TForm::GetLeft() const { return widget_->x(); }
int TForm::GetTop() const { return widget_->y(); }
int TForm::GetWidth() const { return widget_->width() + 2 * FrameWidth(); }
int TForm::GetHeight() const { return widget_->height() + CaptionHeight() + 2 * FrameWidth(); }

void TForm::SetGeometry(int left, int top, int width, int height) {
  // A bsSizeable form not yet shown, set to 800 by 600, gets a client area of 792 by 570: 800 - 8
  // and 600 - 22 - 8.
  int cw = std::max(width - 2 * FrameWidth(), 0);
  int ch = std::max(height - CaptionHeight() - 2 * FrameWidth(), 0);
  widget_->move(left, top);
  ResizeClient(cw, ch);
}

void TForm::ResizeClient(int width, int height) {
  // A fixed-size window refuses resizes; lift the limits for this one.
  widget_->setMinimumSize(0, 0);
  widget_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  widget_->resize(std::max(width, 0), std::max(height, 0));
  ApplyBorder();
}

void TForm::ApplyBorder() {
  Qt::WindowFlags flags = Qt::Window;
  bool fixed = true;
  switch (border_) {
    case bsNone: flags |= Qt::FramelessWindowHint; break;
    // A tool window has a small caption with a close box only.
    case bsToolWindow:
      flags = Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
      break;
    case bsSizeToolWin:
      flags = Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
      fixed = false;
      break;
    case bsSizeable: fixed = false; break;
    case bsSingle:
    case bsDialog: flags |= Qt::MSWindowsFixedSizeDialogHint; break;
  }
  if (widget_->windowFlags() != flags) {
    // setWindowFlags hides a visible window, so visibility is noted first and the window is shown
    // again.
    bool shown = widget_->isVisible();
    widget_->setWindowFlags(flags);
    if (shown) widget_->show();
  }
  if (fixed) {
    widget_->setFixedSize(widget_->size());
  } else {
    widget_->setMinimumSize(0, 0);
    widget_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
}

TScreen::TScreen()
    : TComponent(nullptr),
      Width([] {
        // Asked anew on each read; without a screen the size is 0.
        QScreen* s = QGuiApplication::primaryScreen();
        return s ? s->geometry().width() : 0;
      }),
      Height([] {
        QScreen* s = QGuiApplication::primaryScreen();
        return s ? s->geometry().height() : 0;
      }) {}
