// Standard controls: TButton.
#pragma once

#include <string>

#include "vcl/controls.h"

class TButton : public TWinControl {
 public:
  explicit TButton(TComponent* Owner);
  Property<std::string> Caption;
};
