// TListView over a Qt table widget: report rows with grid lines, one
// selection, a popup menu on the right button, double click.
#include "vcl/comctrls.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QTableWidget>

#include <algorithm>

#include "vcl/menus.h"

namespace {

// The table behind a list view. The right button opens the popup menu but
// does not move the selection: the menu works on the row the user picked.
class ListTable : public QTableWidget {
 public:
  // Both callbacks are set by the TListView constructor and may be empty; the position is in
  // screen coordinates.
  std::function<void(QPoint)> onContextMenu;
  std::function<void()> onDoubleClick;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    // The base class would select the row under the pointer, so the right button's press and
    // release stop here. The menu itself comes through contextMenuEvent.
    if (e->button() == Qt::RightButton) {
      e->accept();
      return;
    }
    QTableWidget::mousePressEvent(e);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::RightButton) {
      e->accept();
      return;
    }
    QTableWidget::mouseReleaseEvent(e);
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) {
      e->accept();
      return;
    }
    // The base class handles the click first; the callback comes last and runs whether or not a
    // row was hit.
    QTableWidget::mouseDoubleClickEvent(e);
    if (onDoubleClick) onDoubleClick();
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    e->accept();
    if (onContextMenu) onContextMenu(e->globalPos());
  }
};

// The cast is unchecked: w must be the ListTable that the TListView constructor created.
ListTable* TableOf(QWidget* w) { return static_cast<ListTable*>(w); }

}  // namespace

// Calls nest, and only the outermost one stops the painting. While the count is above zero,
// RebuildRows, RefreshRow and ApplySelectionToView return without touching the table.
void TListItems::BeginUpdate() {
  if (updating_++ == 0) owner_->Widget()->setUpdatesEnabled(false);
}

void TListItems::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored, so the count cannot go negative.
  if (updating_ == 0) return;
  if (--updating_ == 0) {
    // The count is already zero here, otherwise RebuildRows would return at once. Painting resumes
    // only after the rows are complete.
    owner_->RebuildRows();
    owner_->Widget()->setUpdatesEnabled(true);
  }
}

TListView::TListView(TComponent* Owner)
    : TWinControl(Owner, new ListTable),
      Columns(&columns_),
      Items(&items_),
      ViewStyle([this] { return viewStyle_; },
                [this](const TViewStyle& v) { viewStyle_ = v; ApplyStyle(); }),
      GridLines([this] { return gridLines_; },
                [this](const bool& v) { gridLines_ = v; ApplyStyle(); }),
      ReadOnly([this] { return readOnly_; }, [this](const bool& v) { readOnly_ = v; }),
      RowSelect([this] { return rowSelect_; }, [this](const bool& v) { rowSelect_ = v; }),
      MultiSelect([this] { return multiSelect_; },
                  [this](const bool& v) { multiSelect_ = v; ApplyStyle(); }),
      Selected(
          [this]() -> TListItem* {
            // With several rows selected, the topmost one is the answer.
            for (auto& item : items_.items_) {
              if (item->selected_) return item.get();
            }
            return nullptr;
          },
          [this](TListItem* const& item) {
            if (item) {
              // With MultiSelect on, this adds the item to the selection; with it off,
              // SetItemSelected deselects the others.
              SetItemSelected(item, true);
            } else {
              for (auto& i : items_.items_) SetItemSelected(i.get(), false);
            }
          }),
      ItemIndex(
          [this]() -> int {
            TListItem* s = Selected;
            return s ? s->Index() : -1;
          },
          [this](const int& v) {
            // An index outside 0 to Count - 1, such as -1, clears the selection.
            if (v >= 0 && v < items_.Count) {
              Selected = items_.Item(v);
            } else {
              Selected = nullptr;
            }
          }),
      PopupMenu([this] { return popupMenu_; }, [this](TPopupMenu* const& m) { popupMenu_ = m; }),
      columns_(this),
      items_(this) {
  auto* table = TableOf(widget_);
  // Though hidden, this header still determines the row height, which RebuildRows sets as its
  // default section size.
  table->verticalHeader()->hide();
  table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table->horizontalHeader()->setHighlightSections(false);
  table->horizontalHeader()->setSectionsClickable(false);
  table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table->horizontalHeader()->setStretchLastSection(false);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setWordWrap(false);
  table->setTextElideMode(Qt::ElideRight);
  table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  table->setContextMenuPolicy(Qt::DefaultContextMenu);
  table->onContextMenu = [this](QPoint global) { ContextMenuAt(global.x(), global.y()); };
  table->onDoubleClick = [this] {
    if (OnDblClick) VclDispatch([this] { OnDblClick(this); });
  };
  // The signal comes for the user's changes and for the program's own; syncing_ tells them apart.
  // The connection has no receiver object to end it, so the destructor cuts it.
  QObject::connect(table->selectionModel(), &QItemSelectionModel::selectionChanged,
                   [this] { SelectionChangedInView(); });
  ApplyStyle();
  RebuildColumns();
}

TListView::~TListView() {
  // The table's signals must not reach items that are going away.
  QObject::disconnect(TableOf(widget_)->selectionModel(), nullptr, nullptr, nullptr);
}

void TListView::ApplyStyle() {
  auto* table = TableOf(widget_);
  table->setShowGrid(gridLines_);
  table->horizontalHeader()->setVisible(viewStyle_ == vsReport);
  table->setSelectionMode(multiSelect_ ? QAbstractItemView::ExtendedSelection
                                       : QAbstractItemView::SingleSelection);
}

void TListView::RebuildColumns() {
  auto* table = TableOf(widget_);
  // The table keeps at least one column, so that item captions have a cell even before any column
  // is defined.
  int n = std::max(columns_.Count(), 1);
  table->setColumnCount(n);
  for (int c = 0; c < columns_.Count(); ++c) {
    TListColumn* col = columns_[c];
    auto* header = new QTableWidgetItem(QString::fromStdString(col->Caption.Get()));
    header->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The table takes ownership of the header item and deletes the one it replaces.
    table->setHorizontalHeaderItem(c, header);
    table->setColumnWidth(c, col->Width);
  }
  // New columns have no cells yet, so the rows are filled again.
  RebuildRows();
}

void TListView::RebuildRows() {
  if (items_.updating_ > 0) return;
  auto* table = TableOf(widget_);
  // Clearing the selection and changing the row count can emit selectionChanged. Without the
  // raised counter, SelectionChangedInView would take that for the user's doing and reset the
  // items' selected_ flags, which ApplySelectionToView needs below.
  ++syncing_;
  table->clearSelection();
  table->setRowCount(items_.Count);
  // The row height follows the font: a font height of 16 gives rows of 21 pixels.
  table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 5);
  for (int r = 0; r < items_.Count; ++r) RefreshRow(r);
  ApplySelectionToView();
  --syncing_;
}

void TListView::RefreshRow(int index) {
  if (items_.updating_ > 0 || index < 0 || index >= items_.Count) return;
  auto* table = TableOf(widget_);
  TListItem* item = items_.Item(index);
  for (int c = 0; c < table->columnCount(); ++c) {
    // Column 0 shows the caption and column c shows subitem c - 1, so column 2 shows subItems_[1].
    // A missing subitem gives empty text, which also overwrites what the cell showed before.
    std::string text = c == 0 ? item->caption_
                       : c - 1 < item->subItems_.Count() ? item->subItems_[c - 1]
                                                          : std::string();
    QTableWidgetItem* cell = table->item(index, c);
    // Cells are created on first use, then belong to the table and are reused. Their flags leave
    // out editing.
    if (!cell) {
      cell = new QTableWidgetItem;
      cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      table->setItem(index, c, cell);
    }
    cell->setText(QString::fromStdString(text));
  }
}

// Carries the selection from the items to the table; SelectionChangedInView is the opposite way.
// Only rows that differ are touched.
void TListView::ApplySelectionToView() {
  if (items_.updating_ > 0) return;
  auto* table = TableOf(widget_);
  auto* model = table->selectionModel();
  ++syncing_;
  for (int r = 0; r < items_.Count; ++r) {
    bool want = items_.Item(r)->selected_;
    if (want != model->isRowSelected(r, QModelIndex())) {
      QModelIndex idx = table->model()->index(r, 0);
      model->select(idx, (want ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
                             QItemSelectionModel::Rows);
      // Moves the keyboard position to the selected row; NoUpdate keeps this from changing the
      // selection itself.
      if (want) model->setCurrentIndex(idx, QItemSelectionModel::NoUpdate);
    }
  }
  --syncing_;
}

void TListView::SelectionChangedInView() {
  if (syncing_ > 0) return;
  auto* model = TableOf(widget_)->selectionModel();
  std::vector<TListItem*> lost;
  std::vector<TListItem*> gained;
  for (int r = 0; r < items_.Count; ++r) {
    TListItem* item = items_.Item(r);
    bool now = model->isRowSelected(r, QModelIndex());
    // Only items whose flag disagrees with the table are collected, so unchanged rows raise no
    // event.
    if (now != item->selected_) (now ? gained : lost).push_back(item);
  }
  // All flags are settled before the first handler runs, so a handler that reads Selected sees the
  // final state. Moving from row 1 to row 3 reports (1, false), then (3, true).
  for (TListItem* item : lost) item->selected_ = false;
  for (TListItem* item : gained) item->selected_ = true;
  // Handlers may rebuild the list: keep the events' items by index.
  std::vector<std::pair<int, bool>> events;
  for (TListItem* item : lost) events.emplace_back(item->Index(), false);
  for (TListItem* item : gained) events.emplace_back(item->Index(), true);
  for (auto [index, selected] : events) {
    // Checked again for each event, since the handler before it may have shortened the list or
    // removed OnSelectItem.
    if (!OnSelectItem || index >= items_.Count) continue;
    TListItem* item = items_.Item(index);
    VclDispatch([&] { OnSelectItem(this, item, selected); });
  }
}

void TListView::SetItemSelected(TListItem* item, bool selected) {
  if (!item) return;
  std::vector<std::pair<int, bool>> events;
  // Without MultiSelect at most one item may stay selected, so the others are cleared first and
  // their events precede the new item's.
  if (selected && !multiSelect_) {
    for (auto& other : items_.items_) {
      if (other.get() != item && other->selected_) {
        other->selected_ = false;
        events.emplace_back(other->Index(), false);
      }
    }
  }
  if (item->selected_ != selected) {
    item->selected_ = selected;
    events.emplace_back(item->Index(), selected);
  }
  // The table is brought in line before the handlers run. syncing_ is raised meanwhile, so
  // SelectionChangedInView does not report the same change again. During an update the table waits
  // for EndUpdate, but the events are still sent.
  ApplySelectionToView();
  for (auto [index, sel] : events) {
    if (!OnSelectItem || index >= items_.Count) continue;
    TListItem* target = items_.Item(index);
    VclDispatch([&] { OnSelectItem(this, target, sel); });
  }
}

void TListView::ContextMenuAt(int x, int y) {
  if (popupMenu_ && popupMenu_->AutoPopup) {
    // Set before the menu opens, so that code run from the menu can find the list it was opened
    // on.
    popupMenu_->PopupComponent = this;
    popupMenu_->Popup(x, y);
  }
}
