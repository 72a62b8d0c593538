// Controls of the Win32 back-end: TControl (a place on its parent,
// visibility, font, click) and TWinControl (a control that holds others and
// takes part in the tab order). Each control owns one real window, made when
// the control gets its parent; form code never sees the window handle.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "vcl/component.h"
#include "vcl/property.h"

class TWinControl;

// Font of a control. Height is in pixels and negative for a character
// height (the usual way forms store it); Size is the same in points at 96
// pixels per inch.
class TFont : public TObject {
 public:
  explicit TFont(std::function<void()> changed);
  ~TFont() override;
  Property<std::string> Name;
  Property<int> Height;
  Property<int> Size;
  Property<int> Charset;

  [[nodiscard]] int PixelHeight() const;  // always positive
  // The font as a GDI object, made on first use after a change.
  [[nodiscard]] HFONT Handle();

 private:
  void Changed();
  std::function<void()> changed_;
  std::string name_ = "MS Sans Serif";
  int height_ = -11;
  int charset_ = DEFAULT_CHARSET;
  HFONT handle_ = nullptr;
};

// Runs an event handler the way the message loop does: an exception that
// escapes it goes to the application's standard exception display, and the
// program goes on.
void VclDispatch(const std::function<void()>& handler);

class TControl : public TComponent {
 public:
  // ClassName is the window class the control's window is made of.
  TControl(TComponent* Owner, const char* ClassName, DWORD Style, DWORD ExStyle = 0);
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

  // The window behind the control (null before it has a parent).
  [[nodiscard]] HWND Handle() const { return hwnd_; }
  // The control that owns a window of this library, or null.
  [[nodiscard]] static TControl* FromHandle(HWND hwnd);

  // What the parent's window procedure hands on: WM_COMMAND codes and
  // WM_NOTIFY records addressed to this control.
  virtual void Command(WORD code);
  virtual LRESULT Notify(NMHDR* header);

 protected:
  friend class TWinControl;
  virtual void SetParentControl(TWinControl* parent);
  // Makes the window once there is a parent to hold it.
  void CreateHandle(HWND parent);
  // Called after the window exists, to push the stored state into it.
  virtual void HandleCreated() {}
  void ApplyFont();
  virtual int GetLeft() const { return left_; }
  virtual int GetTop() const { return top_; }
  virtual int GetWidth() const { return width_; }
  virtual int GetHeight() const { return height_; }
  virtual void SetGeometry(int left, int top, int width, int height);
  void SetText(const std::string& text);

  HWND hwnd_ = nullptr;
  TWinControl* parent_ = nullptr;
  const char* className_;
  DWORD style_;
  DWORD exStyle_;
  int left_ = 0;
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  std::string text_;

 private:
  TFont font_;
};

class TWinControl : public TControl {
 public:
  TWinControl(TComponent* Owner, const char* ClassName, DWORD Style, DWORD ExStyle = 0);
  ~TWinControl() override;

  Property<int> TabOrder;
  Property<bool> TabStop;

  [[nodiscard]] bool Focused() const;
  void SetFocus();

  // Controls whose parent this is, in tab order.
  [[nodiscard]] const std::vector<TWinControl*>& TabList() const { return tabList_; }

 protected:
  friend class TControl;
  void SetParentControl(TWinControl* parent) override;
  void HandleCreated() override;

 private:
  void InsertTab(TWinControl* child);
  void RemoveTab(TWinControl* child);
  void MoveTab(TWinControl* child, int index);
  void ApplyTabOrder();

  std::vector<TWinControl*> tabList_;
  std::vector<TControl*> controls_;
  bool tabStop_ = true;
};
