// TFont, TControl and TWinControl over Qt widgets.
#include "vcl/controls.h"

#include <QFont>
#include <QWidget>

#include <algorithm>

// Name, Height and Size report changes through changed_; Charset does not. Size is not stored but
// converted: 8 gives height_ = -((768 + 36) / 72) = -11, which reads back as (792 + 48) / 96 = 8.
TFont::TFont(std::function<void()> changed)
    : Name([this] { return name_; },
           [this](const std::string& v) { name_ = v; if (changed_) changed_(); }),
      Height([this] { return height_; },
             [this](const int& v) { height_ = v; if (changed_) changed_(); }),
      // 96 pixels per inch: -Height = Size * 96 / 72, rounded.
      Size([this] { return (PixelHeight() * 72 + 48) / 96; },
           [this](const int& v) { height_ = -((v * 96 + 36) / 72); if (changed_) changed_(); }),
      Charset([this] { return charset_; }, [this](const int& v) { charset_ = v; }),
      changed_(std::move(changed)) {}

// The sign of height_ is dropped, so 11 and -11 give the same pixel size.
int TFont::PixelHeight() const { return height_ < 0 ? -height_ : height_; }

// Copies the fields directly, so changed_ is not called. Through the properties, the copy made in
// ApplyFont would clear the control's parentFont_ and enter ApplyFont again.
void TFont::AssignSilently(const TFont& other) {
  name_ = other.name_;
  height_ = other.height_;
  charset_ = other.charset_;
}

TControl::TControl(TComponent* Owner, QWidget* widget)
    : TComponent(Owner),
      Left([this] { return GetLeft(); },
           [this](const int& v) { SetGeometry(v, GetTop(), GetWidth(), GetHeight()); }),
      Top([this] { return GetTop(); },
          [this](const int& v) { SetGeometry(GetLeft(), v, GetWidth(), GetHeight()); }),
      Width([this] { return GetWidth(); },
            [this](const int& v) { SetGeometry(GetLeft(), GetTop(), v, GetHeight()); }),
      Height([this] { return GetHeight(); },
             [this](const int& v) { SetGeometry(GetLeft(), GetTop(), GetWidth(), v); }),
      Visible([this] { return !widget_->isHidden(); },
              [this](const bool& v) { widget_->setVisible(v); }),
      Enabled([this] { return widget_->isEnabled(); },
              [this](const bool& v) { widget_->setEnabled(v); }),
      Parent([this] { return parent_; }, [this](TWinControl* const& p) { SetParentControl(p); }),
      Font(&font_),
      font_([this] { parentFont_ = false; ApplyFont(); }),
      ParentFont([this] { return parentFont_; },
                 [this](const bool& v) { parentFont_ = v; ApplyFont(); }),
      widget_(widget) {}

TControl::~TControl() {
  // Owned controls first: their widgets may sit on this one.
  DestroyComponents();
  // The parent walks controls_ when its font changes, so no pointer to this control may stay
  // there.
  if (parent_) {
    auto& list = parent_->controls_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  // The control owns its widget, which goes last because owned controls may have theirs on it.
  delete widget_;
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  SetGeometry(ALeft, ATop, AWidth, AHeight);
}

void TControl::Click() {
  // VclDispatch catches what the handler throws and passes it to the application's exception
  // display.
  if (OnClick) VclDispatch([this] { OnClick(this); });
}

void TControl::SetParentControl(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent_) {
    auto& list = parent_->controls_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  parent_ = parent;
  // Qt's setParent hides the widget and resets its position, so both states are read first and put
  // back afterwards.
  QRect g = widget_->geometry();
  bool shown = !widget_->isHidden();
  widget_->setParent(parent ? parent->ClientWidget() : nullptr);
  widget_->setGeometry(g);
  widget_->setVisible(shown || parent != nullptr);
  if (parent) parent->controls_.push_back(this);
  // Comes after parent_ is set, since a control that follows its parent's font takes the new
  // parent's here.
  ApplyFont();
}

void TControl::ApplyFont() {
  // Without a parent, the control keeps the font it has, even with ParentFont on.
  if (parentFont_ && parent_) font_.AssignSilently(*parent_->Font);
  QFont f(QString::fromStdString(font_.Name.Get()));
  f.setPixelSize(font_.PixelHeight());
  widget_->setFont(f);
  // Passes the change down the tree: ChildFontParentChanged calls ApplyFont on each child that
  // follows its parent, and so on. A child with its own font ends that branch.
  if (auto* self = dynamic_cast<TWinControl*>(this)) self->ChildFontParentChanged();
}

int TControl::GetLeft() const { return widget_->x(); }
int TControl::GetTop() const { return widget_->y(); }
int TControl::GetWidth() const { return widget_->width(); }
int TControl::GetHeight() const { return widget_->height(); }

void TControl::SetGeometry(int left, int top, int width, int height) {
  // Negative sizes become 0.
  widget_->setGeometry(left, top, std::max(width, 0), std::max(height, 0));
}

TWinControl::TWinControl(TComponent* Owner, QWidget* widget)
    : TControl(Owner, widget),
      TabOrder(
          [this]() -> int {
            // Without a parent there is no tab list, hence -1; setting TabOrder then does nothing.
            if (!parent_) return -1;
            const auto& l = parent_->tabList_;
            auto it = std::find(l.begin(), l.end(), this);
            return it == l.end() ? -1 : static_cast<int>(it - l.begin());
          },
          [this](const int& v) { if (parent_) parent_->MoveTab(this, v); }),
      TabStop([this] { return tabStop_; },
              [this](const bool& v) {
                tabStop_ = v;
                if (parent_) parent_->ApplyTabOrder();
              }) {}

TWinControl::~TWinControl() {
  // Done here, while this is still a full TWinControl, because the destructors of controls placed
  // on it take themselves off its lists.
  DestroyComponents();
  if (parent_) parent_->RemoveTab(this);
}

bool TWinControl::Focused() const { return widget_->hasFocus(); }

void TWinControl::SetFocus() { widget_->setFocus(Qt::OtherFocusReason); }

// The order matters: RemoveTab needs the old parent_, which the base call replaces, and InsertTab
// needs the new one. The control joins at the end of the new tab list.
void TWinControl::SetParentControl(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent_) parent_->RemoveTab(this);
  TControl::SetParentControl(parent);
  if (parent_) parent_->InsertTab(this);
}

void TWinControl::InsertTab(TWinControl* child) {
  tabList_.push_back(child);
  ApplyTabOrder();
}

void TWinControl::RemoveTab(TWinControl* child) {
  tabList_.erase(std::remove(tabList_.begin(), tabList_.end(), child), tabList_.end());
}

// Setting TabOrder moves the control to that place in its parent's list;
// a place beyond the end moves it to the end.
void TWinControl::MoveTab(TWinControl* child, int index) {
  // Removed first, so index counts the list without the child: moving A to 2 in A, B, C leaves B,
  // C and gives B, C, A. A negative index also means the end.
  RemoveTab(child);
  if (index < 0 || index > static_cast<int>(tabList_.size())) index = static_cast<int>(tabList_.size());
  tabList_.insert(tabList_.begin() + index, child);
  ApplyTabOrder();
}

// Links neighbouring tab stops pairwise. A control without TabStop keeps its place in tabList_,
// and so its TabOrder, but is skipped: with B off in A, B, C, the link goes from A to C.
void TWinControl::ApplyTabOrder() {
  QWidget* previous = nullptr;
  for (TWinControl* c : tabList_) {
    QWidget* w = c->Widget();
    if (!c->tabStop_) {
      w->setFocusPolicy(Qt::NoFocus);
      continue;
    }
    // Restores focus after TabStop was off; another policy the widget already has is kept.
    if (w->focusPolicy() == Qt::NoFocus) w->setFocusPolicy(Qt::StrongFocus);
    if (previous) QWidget::setTabOrder(previous, w);
    previous = w;
  }
}

void TWinControl::ChildFontParentChanged() {
  for (TControl* c : controls_) {
    if (c->ParentFont) c->ApplyFont();
  }
}
