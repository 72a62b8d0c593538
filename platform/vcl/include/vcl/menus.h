// Menus: TMenuItem (a caption of "-" makes a separator) and TPopupMenu,
// which comes up on a right click of its control only while AutoPopup is
// set, and fires OnPopup just before it shows.
#pragma once

#include <string>
#include <vector>

#include "vcl/backend/types.h"
#include "vcl/component.h"
#include "vcl/property.h"

class TMenuItem : public TComponent {
 public:
  explicit TMenuItem(TComponent* Owner);
  ~TMenuItem() override;

  Property<std::string> Caption;
  Property<bool> Enabled;
  Property<bool> Visible;
  TNotifyEvent OnClick;

  // Child items (of the root item of a popup menu).
  void Add(TMenuItem* item);
  [[nodiscard]] int Count() const { return static_cast<int>(items_.size()); }
  [[nodiscard]] TMenuItem* Items(int index) const { return items_.at(static_cast<size_t>(index)); }
  [[nodiscard]] bool IsLine() const { return caption_ == "-"; }
  // Fires OnClick, as choosing the item does.
  void Click();

 private:
  friend class TPopupMenu;
  void Remove(TMenuItem* item);
  TMenuItem* parent_ = nullptr;
  std::vector<TMenuItem*> items_;
  std::string caption_;

#include "vcl/backend/menu_item_members.h"
};

class TPopupMenu : public TComponent {
 public:
  explicit TPopupMenu(TComponent* Owner);
  ~TPopupMenu() override;

  TMenuItem* const Items;
  bool AutoPopup = true;
  TNotifyEvent OnPopup;
  TComponent* PopupComponent = nullptr;

  // Fires OnPopup, then shows the menu at a point of the screen; an item
  // chosen from it runs its OnClick.
  void Popup(int X, int Y);

#include "vcl/backend/popup_menu_members.h"

 private:
  TMenuItem root_;
};
