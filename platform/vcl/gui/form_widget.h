// The Qt window behind a TForm: reports the user's close to the form.
#pragma once

#include <QCloseEvent>
#include <QWidget>

#include <functional>

class FormWidget : public QWidget {
 public:
  FormWidget() = default;
  std::function<void()> onClosed;

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (event->isAccepted() && onClosed) onClosed();
  }
};
