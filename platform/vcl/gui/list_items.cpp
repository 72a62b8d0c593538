// The items and columns of a TListView as the class library keeps them,
// the same for both back-ends: every change is handed to the view, which
// mirrors it into its control (gui/comctrls.cpp, win32/comctrls.cpp).
#include <memory>

#include "vcl/comctrls.h"

// Keeps the texts in vectors and calls the view after each change, once the new value is stored,
// so that the view can read it. A changed caption or sub-item refreshes one row, adding or
// removing items rebuilds the rows, and a column change rebuilds the columns. Items do not store
// their position but look it up in their list.
int TListSubItems::Add(const std::string& s) {
  items_.push_back(s);
  if (changed_) changed_();
  return Count() - 1;
}

void TListSubItems::Clear() {
  items_.clear();
  if (changed_) changed_();
}

void TListSubItems::Put(int index, const std::string& s) {
  // at() throws for an index out of range, negative ones included, before the view is told.
  items_.at(static_cast<size_t>(index)) = s;
  if (changed_) changed_();
}

TListItem::TListItem(TListItems* owner)
    : Caption([this] { return caption_; },
              [this](const std::string& v) {
                caption_ = v;
                owner_->Owner()->RefreshRow(Index());
              }),
      SubItems(&subItems_),
      Selected([this] { return selected_; },
               [this](const bool& v) { owner_->Owner()->SetItemSelected(this, v); }),
      owner_(owner),
      subItems_([this] { owner_->Owner()->RefreshRow(Index()); }) {}

int TListItem::Index() const { return owner_->IndexOf(this); }
TListView* TListItem::ListView() const { return owner_->Owner(); }

TListItems::TListItems(TListView* owner)
    : Count([this] { return static_cast<int>(items_.size()); }), owner_(owner) {}

TListItems::~TListItems() = default;

TListItem* TListItems::Add() {
  // The list owns the item; the returned pointer survives growth of the vector, but not Clear or
  // Delete of the item.
  items_.push_back(std::make_unique<TListItem>(this));
  owner_->RebuildRows();
  return items_.back().get();
}

void TListItems::Clear() {
  items_.clear();
  owner_->RebuildRows();
}

void TListItems::Delete(int index) {
  if (index < 0 || index >= Count) return;
  // Destroys the item and moves later ones down: after Delete(0), index 2 becomes 1.
  items_.erase(items_.begin() + index);
  owner_->RebuildRows();
}

int TListItems::IndexOf(const TListItem* item) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    // Compares addresses, so items with equal captions stay distinct; an item of another list
    // gives -1.
    if (items_[i].get() == item) return static_cast<int>(i);
  }
  return -1;
}

TListColumn::TListColumn(std::function<void()> changed)
    : Caption([this] { return caption_; },
              [this](const std::string& v) {
                caption_ = v;
                if (changed_) changed_();
              }),
      Width([this] { return width_; },
            [this](const int& v) {
              width_ = v;
              if (changed_) changed_();
            }),
      changed_(std::move(changed)) {}

TListColumn* TListColumns::Add() {
  columns_.push_back(std::make_unique<TListColumn>([this] { owner_->RebuildColumns(); }));
  owner_->RebuildColumns();
  return columns_.back().get();
}
