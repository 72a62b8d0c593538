// Controls: TControl (a place on its parent, visibility, font, click), and
// TWinControl (a control that holds others and takes part in the tab order).
// Each control owns one object of the window system (a Qt widget, or a real
// window made when the control gets its parent); form code never sees it.
// What only one back-end has stands in its vcl/backend/*_members.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vcl/backend/types.h"
#include "vcl/component.h"
#include "vcl/property.h"

class TWinControl;

// Font of a control. Height is in pixels and negative for a character
// height (the usual way forms store it); Size is the same in points at 96
// pixels per inch.
class TFont : public TObject {
 public:
  explicit TFont(std::function<void()> changed);
  Property<std::string> Name;
  Property<int> Height;
  Property<int> Size;
  Property<int> Charset;

  [[nodiscard]] int PixelHeight() const;  // always positive

 private:
  std::function<void()> changed_;
  std::string name_ = "MS Sans Serif";
  int height_ = -11;
  int charset_ = 1;  // DEFAULT_CHARSET

#include "vcl/backend/font_members.h"
};

// Runs an event handler the way the message loop does: an exception that
// escapes it goes to the application's standard exception display, and the
// program goes on.
void VclDispatch(const std::function<void()>& handler);

class TControl : public TComponent {
 public:
  ~TControl() override;

  Property<int> Left;
  Property<int> Top;
  Property<int> Width;
  Property<int> Height;
  Property<bool> Visible;
  Property<bool> Enabled;
  Property<TWinControl*> Parent;
  TFont* const Font;
  TNotifyEvent OnClick;

  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
  void Show() { Visible = true; }
  void Hide() { Visible = false; }
  // Fires OnClick, as a click of the user does.
  virtual void Click();

 protected:
  friend class TWinControl;
  virtual void SetParentControl(TWinControl* parent);
  virtual void SetGeometry(int left, int top, int width, int height);

  TWinControl* parent_ = nullptr;

 private:
  TFont font_;

#include "vcl/backend/control_members.h"
};

class TWinControl : public TControl {
 public:
  ~TWinControl() override;

  Property<int> TabOrder;
  Property<bool> TabStop;

  [[nodiscard]] bool Focused() const;
  void SetFocus();

  // Controls whose parent this is, in tab order.
  [[nodiscard]] const std::vector<TWinControl*>& TabList() const { return tabList_; }

 protected:
  void SetParentControl(TWinControl* parent) override;

 private:
  friend class TControl;
  void InsertTab(TWinControl* child);
  void RemoveTab(TWinControl* child);
  void MoveTab(TWinControl* child, int index);
  void ApplyTabOrder();

  std::vector<TWinControl*> tabList_;
  std::vector<TControl*> controls_;
  bool tabStop_ = true;

#include "vcl/backend/win_control_members.h"
};
