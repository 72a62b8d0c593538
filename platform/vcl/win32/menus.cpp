// TMenuItem and TPopupMenu over a real popup menu: the menu is built when it
// shows and tracked until an item is chosen, whose OnClick then runs.
#include "vcl/menus.h"

#include <windows.h>

#include <algorithm>

#include "vcl/controls.h"
#include "vcl/forms.h"

// Keeps a tree of menu items and shows the top level as a system popup menu. Popup runs OnPopup
// first, so the handler can still change items, then builds a fresh menu from them, waits for a
// choice and runs the chosen item's Click. Parent and child items point at each other, and Add,
// Remove and the destructor keep the links matched.
TMenuItem::TMenuItem(TComponent* Owner)
    : TComponent(Owner),
      Caption([this] { return caption_; }, [this](const std::string& v) { caption_ = v; }),
      Enabled([this] { return enabled_; }, [this](const bool& v) { enabled_ = v; }),
      Visible([this] { return visible_; }, [this](const bool& v) { visible_ = v; }) {}

TMenuItem::~TMenuItem() {
  // Children are not deleted, only detached, so their own destructors will not call Remove on this
  // item.
  for (TMenuItem* child : items_) child->parent_ = nullptr;
  if (parent_) parent_->Remove(this);
}

void TMenuItem::Add(TMenuItem* item) {
  // An item sits in one list at a time; adding it again to the same parent moves it to the end.
  if (item->parent_) item->parent_->Remove(item);
  item->parent_ = this;
  items_.push_back(item);
}

void TMenuItem::Remove(TMenuItem* item) { items_.erase(std::remove(items_.begin(), items_.end(), item), items_.end()); }

void TMenuItem::Click() {
  if (OnClick) VclDispatch([this] { OnClick(this); });
}

TPopupMenu::TPopupMenu(TComponent* Owner) : TComponent(Owner), Items(&root_), root_(nullptr) {}

TPopupMenu::~TPopupMenu() = default;

void TPopupMenu::Popup(int X, int Y) {
  if (OnPopup) VclDispatch([this] { OnPopup(this); });
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (int i = 0; i < root_.Count(); ++i) {
    TMenuItem* item = root_.Items(i);
    if (!item->visible_) continue;
    if (item->IsLine()) {
      AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      // Ids are the index plus one, because TrackPopupMenu returns 0 when nothing was chosen.
      // Hidden items and lines still use up their index: item 2 has id 3 whatever comes before it,
      // and 3 leads back to Items(2).
      AppendMenuA(menu, MF_STRING | (item->enabled_ ? 0 : MF_GRAYED), static_cast<UINT_PTR>(i + 1),
                  item->caption_.c_str());
    }
  }
  HWND owner = Application->MainForm() ? Application->MainForm()->Handle() : nullptr;
  const int chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, X, Y, 0, owner, nullptr);
  DestroyMenu(menu);
  if (chosen > 0 && chosen <= root_.Count()) root_.Items(chosen - 1)->Click();
}
