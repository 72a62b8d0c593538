// TButton over the system's push button: a click comes back as BN_CLICKED.
#include "vcl/stdctrls.h"

TButton::TButton(TComponent* Owner)
    : TWinControl(Owner, "BUTTON", BS_PUSHBUTTON),
      Caption([this] { return text_; }, [this](const std::string& v) { SetText(v); }) {}

void TButton::Command(WORD code) {
  if (code == BN_CLICKED) Click();
}
