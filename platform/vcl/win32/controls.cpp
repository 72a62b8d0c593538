// TFont, TControl and TWinControl over real windows: a control keeps its
// place, text, visibility and font itself and pushes them into its window,
// which it makes once it has a parent.
#include "vcl/controls.h"

#include <algorithm>

#include "vcl/forms.h"

namespace {

// Mirrors each control's fields into a native window that may come later than the control. Setters
// store the value and touch the window only if there is one; CreateHandle then builds the window
// from the stored values. A control gets its window when its parent already has one, or else when
// the parent's own window is made, so a tree built in advance appears from the top down. This
// window property leads from a window handle back to its control.
constexpr char kControlProperty[] = "TarnVclControl";

}  // namespace

TFont::TFont(std::function<void()> changed)
    : Name([this] { return name_; },
           [this](const std::string& v) {
             name_ = v;
             Changed();
           }),
      Height([this] { return height_; },
             [this](const int& v) {
               height_ = v;
               Changed();
             }),
      Size([this] { return MulDiv(PixelHeight(), 72, 96); },
           [this](const int& v) {
             // Stored negative, as a character height. Size 8 gives MulDiv(8, 96, 72) = 11, so
             // height_ is -11; reading it back gives MulDiv(11, 72, 96) = 8.
             height_ = -MulDiv(v, 96, 72);
             Changed();
           }),
      Charset([this] { return charset_; },
              [this](const int& v) {
                charset_ = v;
                Changed();
              }),
      changed_(std::move(changed)) {}

TFont::~TFont() {
  if (handle_) DeleteObject(handle_);
}

int TFont::PixelHeight() const { return height_ < 0 ? -height_ : height_; }

// Makes the font on first use and keeps it. The TFont owns the handle, which is valid only until
// the next change of a font property, so callers must neither delete nor store it.
HFONT TFont::Handle() {
  if (!handle_) {
    handle_ = CreateFontA(height_, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, static_cast<BYTE>(charset_),
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                          name_.c_str());
  }
  return handle_;
}

void TFont::Changed() {
  if (handle_) DeleteObject(handle_);
  // Must be null before the callback runs: ApplyFont asks for Handle again and has to get a font
  // with the new values.
  handle_ = nullptr;
  if (changed_) changed_();
}

TControl::TControl(TComponent* Owner, const char* ClassName, DWORD Style, DWORD ExStyle)
    : TComponent(Owner),
      Left([this] { return GetLeft(); }, [this](const int& v) { SetGeometry(v, GetTop(), GetWidth(), GetHeight()); }),
      Top([this] { return GetTop(); }, [this](const int& v) { SetGeometry(GetLeft(), v, GetWidth(), GetHeight()); }),
      Width([this] { return GetWidth(); },
            [this](const int& v) { SetGeometry(GetLeft(), GetTop(), v, GetHeight()); }),
      Height([this] { return GetHeight(); },
             [this](const int& v) { SetGeometry(GetLeft(), GetTop(), GetWidth(), v); }),
      Visible([this] { return visible_; },
              [this](const bool& v) {
                visible_ = v;
                if (hwnd_) ShowWindow(hwnd_, v ? SW_SHOW : SW_HIDE);
              }),
      Enabled([this] { return enabled_; },
              [this](const bool& v) {
                enabled_ = v;
                if (hwnd_) EnableWindow(hwnd_, v);
              }),
      Parent([this] { return parent_; }, [this](TWinControl* const& p) { SetParentControl(p); }),
      Font(&font_),
      font_([this] { ApplyFont(); }),
      className_(ClassName),
      style_(Style),
      exStyle_(ExStyle) {}

TControl::~TControl() {
  DestroyComponents();
  if (parent_) {
    auto& list = parent_->controls_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  if (hwnd_) {
    // Taken off first, so that messages sent during DestroyWindow no longer find this
    // half-destroyed control through FromHandle.
    RemovePropA(hwnd_, kControlProperty);
    DestroyWindow(hwnd_);
  }
}

// Null for a window without the property. The stored pointer is a TControl*, so the cast must name
// that type and not a derived class.
TControl* TControl::FromHandle(HWND hwnd) { return static_cast<TControl*>(GetPropA(hwnd, kControlProperty)); }

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) { SetGeometry(ALeft, ATop, AWidth, AHeight); }

void TControl::Click() {
  if (OnClick) VclDispatch([this] { OnClick(this); });
}

void TControl::Command(WORD) {}
LRESULT TControl::Notify(NMHDR*) { return 0; }

void TControl::SetParentControl(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent_) {
    auto& list = parent_->controls_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  parent_ = parent;
  if (!parent_) return;
  parent_->controls_.push_back(this);
  // parent_ is already set here because CreateHandle applies the font, which is found by climbing
  // the parents. If the parent has no window yet, nothing is made now and its HandleCreated does
  // it later.
  if (!hwnd_ && parent_->hwnd_) {
    CreateHandle(parent_->hwnd_);
  } else if (hwnd_ && parent_->hwnd_) {
    SetParent(hwnd_, parent_->hwnd_);
  }
}

void TControl::CreateHandle(HWND parent) {
  const DWORD style = style_ | (parent ? WS_CHILD : 0) | (visible_ ? WS_VISIBLE : 0) | (enabled_ ? 0 : WS_DISABLED);
  hwnd_ = CreateWindowExA(exStyle_, className_, text_.c_str(), style, left_, top_, width_, height_, parent, nullptr,
                          GetModuleHandleA(nullptr), nullptr);
  // On failure the control goes on without a window, and its setters only store values.
  if (!hwnd_) return;
  SetPropA(hwnd_, kControlProperty, this);
  ApplyFont();
  HandleCreated();
}

void TControl::ApplyFont() {
  if (!hwnd_) return;
  // A control shows its form's font, as ParentFont has it by default.
  TControl* source = this;
  while (source->parent_) source = source->parent_;
  SendMessageA(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(source->Font->Handle()), TRUE);
  if (auto* self = dynamic_cast<TWinControl*>(this)) {
    for (TControl* child : self->controls_) child->ApplyFont();
  }
}

void TControl::SetGeometry(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  if (hwnd_) MoveWindow(hwnd_, left, top, width, height, TRUE);
}

void TControl::SetText(const std::string& text) {
  text_ = text;
  if (hwnd_) SetWindowTextA(hwnd_, text_.c_str());
}

TWinControl::TWinControl(TComponent* Owner, const char* ClassName, DWORD Style, DWORD ExStyle)
    : TControl(Owner, ClassName, Style | WS_TABSTOP, ExStyle),
      TabOrder(
          [this] {
            if (!parent_) return -1;
            const auto& list = parent_->tabList_;
            auto it = std::find(list.begin(), list.end(), this);
            return it == list.end() ? -1 : static_cast<int>(it - list.begin());
          },
          [this](const int& v) {
            if (parent_) parent_->MoveTab(this, v);
          }),
      TabStop([this] { return tabStop_; },
              [this](const bool& v) {
                tabStop_ = v;
                if (hwnd_) {
                  LONG_PTR style = GetWindowLongPtrA(hwnd_, GWL_STYLE);
                  SetWindowLongPtrA(hwnd_, GWL_STYLE, v ? (style | WS_TABSTOP) : (style & ~WS_TABSTOP));
                }
              }) {}

TWinControl::~TWinControl() {
  // Must run here as well as in the base: child controls erase themselves from controls_ and
  // tabList_ as they die, and those members are gone by the time ~TControl runs.
  DestroyComponents();
  if (parent_) parent_->RemoveTab(this);
}

bool TWinControl::Focused() const { return hwnd_ && GetFocus() == hwnd_; }

void TWinControl::SetFocus() {
  if (hwnd_) ::SetFocus(hwnd_);
}

void TWinControl::SetParentControl(TWinControl* parent) {
  // Leaves the old tab list before the base call replaces parent_. InsertTab comes after that
  // call, when the window may exist and can be put in its place in the z-order.
  if (parent_ && parent_ != parent) parent_->RemoveTab(this);
  TControl::SetParentControl(parent);
  if (parent_) parent_->InsertTab(this);
}

void TWinControl::HandleCreated() {
  for (TControl* child : controls_) {
    // CreateHandle calls the child's own HandleCreated, so this goes down through the whole tree
    // of controls.
    if (!child->hwnd_) child->CreateHandle(hwnd_);
  }
  ApplyTabOrder();
}

void TWinControl::InsertTab(TWinControl* child) {
  if (std::find(tabList_.begin(), tabList_.end(), child) == tabList_.end()) tabList_.push_back(child);
  ApplyTabOrder();
}

void TWinControl::RemoveTab(TWinControl* child) {
  tabList_.erase(std::remove(tabList_.begin(), tabList_.end(), child), tabList_.end());
}

void TWinControl::MoveTab(TWinControl* child, int index) {
  RemoveTab(child);
  // The index counts the list without the child. Moving A to 2 in A, B, C leaves B, C and gives B,
  // C, A; an index of 9 is cut to 2 as well, and a negative one becomes 0.
  index = std::clamp(index, 0, static_cast<int>(tabList_.size()));
  tabList_.insert(tabList_.begin() + index, child);
  ApplyTabOrder();
}

// The dialog manager walks a window's children in their z-order: the tab
// order is that order.
void TWinControl::ApplyTabOrder() {
  HWND after = HWND_TOP;
  for (TWinControl* child : tabList_) {
    // Leaves after unchanged, so the next window follows the last one placed.
    if (!child->hwnd_) continue;
    SetWindowPos(child->hwnd_, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = child->hwnd_;
  }
}

void VclDispatch(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const Exception& e) {
    Application->ShowException(&e);
  } catch (...) {
    // ShowException takes an Exception, so one is made for anything thrown that is not of that
    // class.
    const Exception e("");
    Application->ShowException(&e);
  }
}
