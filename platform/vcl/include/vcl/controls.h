// Controls: TControl (a place on its parent, visibility, font, click), and
// TWinControl (a control that holds others and takes part in the tab order).
// Each control owns one Qt widget; form code never sees Qt.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vcl/component.h"
#include "vcl/property.h"

class QWidget;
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
  // Takes over another font's values without counting as a change.
  void AssignSilently(const TFont& other);

 private:
  std::function<void()> changed_;
  std::string name_ = "MS Sans Serif";
  int height_ = -11;
  int charset_ = 1;  // DEFAULT_CHARSET
};

// Runs an event handler the way the message loop does: an exception that
// escapes it goes to the application's standard exception display, and the
// program goes on.
void VclDispatch(const std::function<void()>& handler);
// Whether an event handler runs now (a modal dialog of one included).
[[nodiscard]] bool InEventHandler();

class TControl : public TComponent {
 public:
  TControl(TComponent* Owner, QWidget* widget);
  ~TControl() override;

  Property<int> Left;
  Property<int> Top;
  Property<int> Width;
  Property<int> Height;
  Property<bool> Visible;
  Property<bool> Enabled;
  Property<TWinControl*> Parent;
  Property<bool> ParentFont;
  TFont* const Font;
  TNotifyEvent OnClick;

  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
  void Show() { Visible = true; }
  void Hide() { Visible = false; }
  // Fires OnClick, as a click of the user does.
  virtual void Click();

  // The Qt widget behind the control (for tests and the library itself).
  [[nodiscard]] QWidget* Widget() const { return widget_; }

 protected:
  friend class TWinControl;
  virtual void SetParentControl(TWinControl* parent);
  virtual void ApplyFont();
  // Left and Top of a control are relative to its parent's client area; a
  // form overrides the geometry for its outer frame.
  virtual int GetLeft() const;
  virtual int GetTop() const;
  virtual int GetWidth() const;
  virtual int GetHeight() const;
  virtual void SetGeometry(int left, int top, int width, int height);

  QWidget* widget_;
  TWinControl* parent_ = nullptr;

 private:
  bool parentFont_ = true;
  TFont font_;
};

class TWinControl : public TControl {
 public:
  TWinControl(TComponent* Owner, QWidget* widget);
  ~TWinControl() override;

  Property<int> TabOrder;
  Property<bool> TabStop;

  [[nodiscard]] bool Focused() const;
  void SetFocus();

  // Controls whose parent this is, in tab order.
  [[nodiscard]] const std::vector<TWinControl*>& TabList() const { return tabList_; }
  // The widget that children are placed on.
  [[nodiscard]] virtual QWidget* ClientWidget() const { return widget_; }

 protected:
  void SetParentControl(TWinControl* parent) override;

 private:
  friend class TControl;
  void InsertTab(TWinControl* child);
  void RemoveTab(TWinControl* child);
  void MoveTab(TWinControl* child, int index);
  void ApplyTabOrder();
  void ChildFontParentChanged();

  std::vector<TWinControl*> tabList_;
  std::vector<TControl*> controls_;
  bool tabStop_ = true;
};
