// Standard controls of the Win32 back-end: TButton, a push button.
#pragma once

#include <string>

#include "vcl/controls.h"

class TButton : public TWinControl {
 public:
  explicit TButton(TComponent* Owner);
  Property<std::string> Caption;

  void Command(WORD code) override;
};
