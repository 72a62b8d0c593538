// TButton over a Qt push button.
#include "vcl/stdctrls.h"

#include <QPushButton>

// Wraps a QPushButton that stores the caption as its own text and passes its clicked signal on to
// Click.
TButton::TButton(TComponent* Owner)
    : TWinControl(Owner, new QPushButton),
      Caption([this] { return static_cast<QPushButton*>(widget_)->text().toStdString(); },
              [this](const std::string& v) { static_cast<QPushButton*>(widget_)->setText(QString::fromStdString(v)); }) {
  auto* button = static_cast<QPushButton*>(widget_);
  // Keeps Qt from making the button a dialog's automatic default.
  button->setAutoDefault(false);
  QObject::connect(button, &QPushButton::clicked, [this] { Click(); });
}
