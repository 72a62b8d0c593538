// Common controls: TListView in report style, with its columns, items and
// sub-items.
//
//   TListView ── Columns: TListColumns ── TListColumn (Caption, Width)
//            └── Items:   TListItems   ── TListItem (Caption, SubItems, Selected)
//
// The items are kept here and mirrored into the control (a Qt table, or the
// system's list-view control) row by row; the
// selection lives on the items, so rebuilding rows never loses it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vcl/controls.h"

class TListView;
class TListItems;
class TPopupMenu;

enum TViewStyle { vsIcon, vsSmallIcon, vsList, vsReport };

// The texts of an item's columns after the first.
class TListSubItems {
 public:
  explicit TListSubItems(std::function<void()> changed) : changed_(std::move(changed)) {}
  int Add(const std::string& s);
  void Clear();
  [[nodiscard]] int Count() const { return static_cast<int>(items_.size()); }
  [[nodiscard]] const std::string& Strings(int index) const { return items_.at(static_cast<size_t>(index)); }
  [[nodiscard]] const std::string& operator[](int index) const { return Strings(index); }
  void Put(int index, const std::string& s);

 private:
  std::function<void()> changed_;
  std::vector<std::string> items_;
};

class TListItem : public TObject {
 public:
  TListItem(TListItems* owner);
  Property<std::string> Caption;
  TListSubItems* const SubItems;
  Property<bool> Selected;
  [[nodiscard]] int Index() const;
  [[nodiscard]] TListView* ListView() const;

 private:
  friend class TListView;
  friend class TListItems;
  TListItems* owner_;
  std::string caption_;
  TListSubItems subItems_;
  bool selected_ = false;
};

class TListItems : public TObject {
 public:
  explicit TListItems(TListView* owner);
  ~TListItems() override;

  TListItem* Add();
  void Clear();
  void Delete(int index);
  // Inside an update bracket the control does not repaint.
  void BeginUpdate();
  void EndUpdate();
  ReadOnlyProperty<int> Count;
  [[nodiscard]] TListItem* Item(int index) const { return items_.at(static_cast<size_t>(index)).get(); }
  [[nodiscard]] TListItem* operator[](int index) const { return Item(index); }
  [[nodiscard]] int IndexOf(const TListItem* item) const;
  [[nodiscard]] TListView* Owner() const { return owner_; }

 private:
  friend class TListView;
  friend class TListItem;
  TListView* owner_;
  std::vector<std::unique_ptr<TListItem>> items_;
  int updating_ = 0;
};

class TListColumn : public TObject {
 public:
  explicit TListColumn(std::function<void()> changed);
  Property<std::string> Caption;
  Property<int> Width;

 private:
  std::function<void()> changed_;
  std::string caption_;
  int width_ = 50;
};

class TListColumns : public TObject {
 public:
  explicit TListColumns(TListView* owner) : owner_(owner) {}
  TListColumn* Add();
  [[nodiscard]] int Count() const { return static_cast<int>(columns_.size()); }
  [[nodiscard]] TListColumn* Items(int index) const { return columns_.at(static_cast<size_t>(index)).get(); }
  [[nodiscard]] TListColumn* operator[](int index) const { return Items(index); }

 private:
  TListView* owner_;
  std::vector<std::unique_ptr<TListColumn>> columns_;
};

using TLVSelectItemEvent = std::function<void(TObject* Sender, TListItem* Item, bool Selected)>;

class TListView : public TWinControl {
 public:
  explicit TListView(TComponent* Owner);
  ~TListView() override;

  TListColumns* const Columns;
  TListItems* const Items;
  Property<TViewStyle> ViewStyle;
  Property<bool> GridLines;
  Property<bool> ReadOnly;
  Property<bool> RowSelect;
  Property<bool> MultiSelect;
  // The first selected item, or none; assigning selects only that item.
  Property<TListItem*> Selected;
  // Index of the selected item, -1 without one.
  Property<int> ItemIndex;
  Property<TPopupMenu*> PopupMenu;

  TNotifyEvent OnDblClick;
  // Fired for every item whose selection changes: the item that loses it
  // first, then the one that gains it.
  TLVSelectItemEvent OnSelectItem;

 private:
  friend class TListItem;
  friend class TListItems;
  friend class TListColumns;
  void RebuildColumns();
  void RebuildRows();
  void RefreshRow(int index);
  void ApplySelectionToView();
  void SetItemSelected(TListItem* item, bool selected);
  void ApplyStyle();

  TListColumns columns_;
  TListItems items_;
  TViewStyle viewStyle_ = vsIcon;
  bool gridLines_ = false;
  bool readOnly_ = false;
  bool rowSelect_ = false;
  bool multiSelect_ = false;
  TPopupMenu* popupMenu_ = nullptr;
  int syncing_ = 0;

#include "vcl/backend/list_view_members.h"
};
