// Standard controls: TButton, a push button.
#pragma once

#include <string>

#include "vcl/controls.h"

class TButton : public TWinControl {
 public:
  explicit TButton(TComponent* Owner);
  Property<std::string> Caption;

#include "vcl/backend/button_members.h"
};
