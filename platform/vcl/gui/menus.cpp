// TMenuItem and TPopupMenu over Qt actions and a Qt menu.
#include "vcl/menus.h"

#include <QAction>
#include <QMenu>

#include <algorithm>

#include "vcl/controls.h"

// Pairs each menu item with a QAction and keeps the item tree in items_ and parent_. The tree does
// not own its children, so the destructors and Remove must clear the links on both sides. A popup
// menu holds a root item tied to its QMenu, and adding to or removing from that root changes the
// visible menu too.
TMenuItem::TMenuItem(TComponent* Owner)
    : TComponent(Owner),
      Caption([this] { return caption_; },
              [this](const std::string& v) {
                caption_ = v;
                Changed();
              }),
      Enabled([this] { return action_->isEnabled(); }, [this](const bool& v) { action_->setEnabled(v); }),
      Visible([this] { return action_->isVisible(); }, [this](const bool& v) { action_->setVisible(v); }),
      action_(new QAction) {
  QObject::connect(action_, &QAction::triggered, [this] { Click(); });
}

TMenuItem::~TMenuItem() {
  // Owned children detach themselves through Remove, so they go before the loop; the loop then
  // unlinks children owned elsewhere, and action_ goes last because the parent's Remove still uses
  // it.
  DestroyComponents();
  for (TMenuItem* child : items_) child->parent_ = nullptr;
  if (parent_) parent_->Remove(this);
  delete action_;
}

void TMenuItem::Add(TMenuItem* item) {
  if (!item || item->parent_ == this) return;
  // An item has one parent at a time, so adding it here moves it.
  if (item->parent_) item->parent_->Remove(item);
  item->parent_ = this;
  items_.push_back(item);
  if (menu_) menu_->addAction(item->action_);
}

void TMenuItem::Remove(TMenuItem* item) {
  items_.erase(std::remove(items_.begin(), items_.end(), item), items_.end());
  if (menu_) menu_->removeAction(item->action_);
  item->parent_ = nullptr;
}

void TMenuItem::Changed() {
  action_->setSeparator(IsLine());
  // A separator shows no text (some styles would print the "-").
  action_->setText(IsLine() ? QString() : QString::fromStdString(caption_));
}

void TMenuItem::Click() {
  if (OnClick) VclDispatch([this] { OnClick(this); });
}

TPopupMenu::TPopupMenu(TComponent* Owner)
    : TComponent(Owner), Items(&root_), menu_(new QMenu), root_(nullptr) {
  root_.menu_ = menu_;
}

TPopupMenu::~TPopupMenu() {
  // Owned items leave root_ and the QMenu as they are destroyed, so both must still exist here.
  DestroyComponents();
  root_.menu_ = nullptr;
  delete menu_;
}

void TPopupMenu::Popup(int X, int Y) {
  // Runs before the menu opens, so the handler can still change the items.
  if (OnPopup) VclDispatch([this] { OnPopup(this); });
  menu_->popup(QPoint(X, Y));
}

bool TPopupMenu::IsOpen() const { return menu_->isVisible(); }
