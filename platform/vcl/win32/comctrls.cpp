// TListView over the system's list-view control in report style: columns
// and rows are rebuilt from the items kept here, and the control's
// selection and clicks come back as changes of the items and events.
#include "vcl/comctrls.h"

#include <commctrl.h>

#include <algorithm>

#include "vcl/menus.h"

// Keeps the list's columns, rows and selection in program objects and copies them into the native
// control. Property changes are stored first and pushed only once a window exists; HandleCreated
// pushes whatever was stored earlier. User selection travels the other way, from Notify through
// SetItemSelected to the item and OnSelectItem. The counter updating_ holds back row changes
// between nested BeginUpdate and EndUpdate calls, and syncing_ marks changes the program sends
// itself, which Notify must ignore.
void TListItems::BeginUpdate() {
  if (updating_++ == 0 && owner_->Handle()) SendMessageA(owner_->Handle(), WM_SETREDRAW, FALSE, 0);
}

// Only the call that brings the counter to 0 rebuilds the rows; a surplus call is ignored. The
// counter drops first because RebuildRows returns at once while it is positive, and drawing
// resumes after the rows are in.
void TListItems::EndUpdate() {
  if (updating_ > 0 && --updating_ == 0) {
    owner_->RebuildRows();
    if (owner_->Handle()) {
      SendMessageA(owner_->Handle(), WM_SETREDRAW, TRUE, 0);
      InvalidateRect(owner_->Handle(), nullptr, TRUE);
    }
  }
}

TListView::TListView(TComponent* Owner)
    : TWinControl(Owner, WC_LISTVIEWA, LVS_SHOWSELALWAYS, WS_EX_CLIENTEDGE),
      Columns(&columns_),
      Items(&items_),
      ViewStyle([this] { return viewStyle_; },
                [this](const TViewStyle& v) {
                  viewStyle_ = v;
                  ApplyStyle();
                }),
      GridLines([this] { return gridLines_; },
                [this](const bool& v) {
                  gridLines_ = v;
                  ApplyStyle();
                }),
      ReadOnly([this] { return readOnly_; },
               [this](const bool& v) {
                 readOnly_ = v;
                 ApplyStyle();
               }),
      RowSelect([this] { return rowSelect_; },
                [this](const bool& v) {
                  rowSelect_ = v;
                  ApplyStyle();
                }),
      MultiSelect([this] { return multiSelect_; },
                  [this](const bool& v) {
                    multiSelect_ = v;
                    ApplyStyle();
                  }),
      Selected(
          [this]() -> TListItem* {
            for (auto& item : items_.items_) {
              if (item->selected_) return item.get();
            }
            return nullptr;
          },
          [this](TListItem* const& chosen) {
            // Clears the others here because SetItemSelected does so itself only without
            // MultiSelect; null just clears the selection. Each item that changes fires its own
            // OnSelectItem.
            for (auto& item : items_.items_) {
              if (item.get() != chosen && item->selected_) SetItemSelected(item.get(), false);
            }
            if (chosen) SetItemSelected(chosen, true);
          }),
      ItemIndex(
          [this] {
            TListItem* item = Selected;
            return item ? item->Index() : -1;
          },
          [this](const int& index) {
            Selected = index >= 0 && index < items_.Count ? items_.Item(index) : nullptr;
          }),
      PopupMenu([this] { return popupMenu_; }, [this](TPopupMenu* const& menu) { popupMenu_ = menu; }),
      columns_(this),
      items_(this) {}

TListView::~TListView() { DestroyComponents(); }

void TListView::HandleCreated() {
  TWinControl::HandleCreated();
  ApplyStyle();
  RebuildColumns();
  RebuildRows();
}

void TListView::ApplyStyle() {
  if (!hwnd_) return;
  // Clears only the bits managed here, so that the window's other styles survive. kTypes is
  // indexed by viewStyle_, so its order must follow the enumerators of TViewStyle.
  LONG_PTR style = GetWindowLongPtrA(hwnd_, GWL_STYLE) & ~(LVS_TYPEMASK | LVS_SINGLESEL | LVS_EDITLABELS);
  static constexpr LONG_PTR kTypes[] = {LVS_ICON, LVS_SMALLICON, LVS_LIST, LVS_REPORT};
  style |= kTypes[viewStyle_];
  if (!multiSelect_) style |= LVS_SINGLESEL;
  if (!readOnly_) style |= LVS_EDITLABELS;
  SetWindowLongPtrA(hwnd_, GWL_STYLE, style);
  DWORD extended = 0;
  if (gridLines_) extended |= LVS_EX_GRIDLINES;
  if (rowSelect_) extended |= LVS_EX_FULLROWSELECT;
  // The first value is a mask: a flag missing from extended is switched off, and extended styles
  // outside the mask stay as they are.
  SendMessageA(hwnd_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT, extended);
}

void TListView::RebuildColumns() {
  if (!hwnd_) return;
  while (SendMessageA(hwnd_, LVM_DELETECOLUMN, 0, 0)) {
  }
  for (int i = 0; i < columns_.Count(); ++i) {
    std::string caption = columns_.Items(i)->Caption;
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = columns_.Items(i)->Width;
    column.pszText = caption.data();
    SendMessageA(hwnd_, LVM_INSERTCOLUMNA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
  }
}

void TListView::RebuildRows() {
  if (!hwnd_ || items_.updating_ > 0) return;
  // Raised while rows are removed and inserted, so that Notify does not write the resulting state
  // changes into selected_, from which RefreshRow then restores the selection.
  ++syncing_;
  SendMessageA(hwnd_, LVM_DELETEALLITEMS, 0, 0);
  for (int i = 0; i < items_.Count; ++i) {
    LVITEMA row{};
    row.mask = LVIF_TEXT;
    row.iItem = i;
    row.pszText = items_.Item(i)->caption_.data();
    SendMessageA(hwnd_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&row));
  }
  --syncing_;
  for (int i = 0; i < items_.Count; ++i) RefreshRow(i);
}

void TListView::RefreshRow(int index) {
  if (!hwnd_ || items_.updating_ > 0 || index < 0 || index >= items_.Count) return;
  ++syncing_;
  TListItem* item = items_.Item(index);
  LVITEMA cell{};
  cell.mask = LVIF_TEXT;
  cell.iItem = index;
  cell.pszText = item->caption_.data();
  SendMessageA(hwnd_, LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&cell));
  for (int s = 0; s < item->subItems_.Count(); ++s) {
    std::string text = item->subItems_.Strings(s);
    // Subitem 0 is the row's own text, so Strings(0) goes to subitem 1.
    cell.iSubItem = s + 1;
    cell.pszText = text.data();
    SendMessageA(hwnd_, LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&cell));
  }
  LVITEMA state{};
  state.stateMask = LVIS_SELECTED;
  state.state = item->selected_ ? LVIS_SELECTED : 0;
  SendMessageA(hwnd_, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&state));
  --syncing_;
}

void TListView::SetItemSelected(TListItem* item, bool selected) {
  // A notice of a state the item already has ends here, without a second event. With row 0
  // selected in single selection, a notice that row 2 is now selected clears row 0 in the loop
  // below; a later notice for row 0 then changes nothing.
  if (item->selected_ == selected) return;
  if (selected && !multiSelect_) {
    for (auto& other : items_.items_) {
      if (other.get() != item && other->selected_) SetItemSelected(other.get(), false);
    }
  }
  item->selected_ = selected;
  RefreshRow(item->Index());
  if (OnSelectItem) {
    // Runs a copy, since the handler may assign OnSelectItem while it is being called.
    TLVSelectItemEvent handler = OnSelectItem;
    VclDispatch([&] { handler(this, item, selected); });
  }
}

LRESULT TListView::Notify(NMHDR* header) {
  switch (header->code) {
    case LVN_ITEMCHANGED: {
      auto* change = reinterpret_cast<NMLISTVIEW*>(header);
      if (syncing_ > 0 || !(change->uChanged & LVIF_STATE) || change->iItem < 0 || change->iItem >= items_.Count) break;
      const bool now = (change->uNewState & LVIS_SELECTED) != 0;
      const bool before = (change->uOldState & LVIS_SELECTED) != 0;
      // Focus changes arrive as state changes too; comparing the selected bit before and after
      // leaves them out.
      if (now != before) SetItemSelected(items_.Item(change->iItem), now);
      break;
    }
    case NM_DBLCLK:
      if (OnDblClick) VclDispatch([this] { OnDblClick(this); });
      break;
    case NM_RCLICK:
      if (popupMenu_ && popupMenu_->AutoPopup) {
        POINT at;
        GetCursorPos(&at);
        // Set before Popup, so that an OnPopup handler can tell which control was clicked.
        popupMenu_->PopupComponent = this;
        popupMenu_->Popup(at.x, at.y);
      }
      break;
    default:
      break;
  }
  return 0;
}
