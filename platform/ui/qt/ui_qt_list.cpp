// 'dbrw' lists on QTreeView.

#include "platform/ui/qt/ui_qt_list.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <algorithm>
#include <unordered_set>

#include "platform/ui/qt/ui_qt_internal.h"

// Shows lists of UiItem ids in a QTreeView, keeping just the ids, columns and sort state here and
// asking the callbacks for text, values, icons and children when they are needed. Each index made
// here carries its item id as internal id, so an item can be found again after its row changes.
// Top-level ids live in top_, with a lazily built item-to-row table; the children of containers
// are fetched on first use by childrenOf, which also records their parents for indexOf and parent.
// After top_ changes, topChanged must run before any indexOf. The uiList functions check the
// control, then pass work to its model, its view or both.
void ListModel::setColumns(const std::vector<UiListColumn>& cols)
{
    beginResetModel();
    columns_ = cols;
    endResetModel();
}

// Replaces the whole top level. The incoming order survives only if no sort applies; otherwise
// sortList reorders the copy. The child caches are dropped as well, since they describe the
// previous contents.
void ListModel::setItems(const std::vector<UiItem>& items)
{
    beginResetModel();
    top_ = items;
    children_.clear();
    parentOf_.clear();
    sortList(top_);
    topChanged();
    endResetModel();
}

// For a container, the ids passed in are not stored: its cached children are dropped and
// cb_.children is asked again on next use, so the callback must already report the new items.
void ListModel::addItems(const std::vector<UiItem>& items, UiItem parent)
{
    if (items.empty()) return;
    if (parent == 0) {
        // The rows already there keep their places among themselves; the list is sorted again
        // as a layout change, so selection and scroll position survive.
        emit layoutAboutToBeChanged();
        // Persistent indexes hold row numbers, so their items are noted before the rows move.
        // After the sort, indexOf looks up each item's new row.
        QModelIndexList persistent = persistentIndexList();
        std::vector<UiItem> persistentItems;
        persistentItems.reserve(size_t(persistent.size()));
        for (const QModelIndex& i : persistent) persistentItems.push_back(itemOf(i));
        top_.insert(top_.end(), items.begin(), items.end());
        sortList(top_);
        topChanged();
        for (int k = 0; k < persistent.size(); ++k)
            changePersistentIndex(persistent[k], indexOf(persistentItems[size_t(k)], persistent[k].column()));
        emit layoutChanged();
    } else {
        beginResetModel();
        children_.erase(parent);
        endResetModel();
    }
}

// Survivors keep their order, so no new sort is needed. Only top_ is filtered: an item inside a
// container disappears because the child caches are cleared and cb_.children no longer returns it.
void ListModel::removeItems(const std::vector<UiItem>& items)
{
    if (items.empty()) return;
    beginResetModel();
    std::unordered_set<UiItem> gone(items.begin(), items.end());
    top_.erase(std::remove_if(top_.begin(), top_.end(), [&](UiItem i) { return gone.count(i) != 0; }), top_.end());
    children_.clear();
    parentOf_.clear();
    topChanged();
    endResetModel();
}

// Announces changed cell contents and does not sort again, so a row whose sort value changed stays
// in place until the next sort. An empty list means everything may have changed.
void ListModel::refresh(const std::vector<UiItem>& items)
{
    if (items.empty()) {
        // Children may have changed too: rebuild lazily.
        beginResetModel();
        children_.clear();
        parentOf_.clear();
        endResetModel();
        return;
    }
    // Exactly 256 items still take the per-row path; 257 switch to the single notice. The check on
    // top_ protects front() and back().
    if (items.size() > 256 && !top_.empty()) {
        // Many rows (a pick of thousands): one notice for the whole list costs less than a
        // notice per row, and the view only repaints what it shows anyway.
        emit dataChanged(createIndex(0, 0, quintptr(top_.front())),
                         createIndex(int(top_.size()) - 1, std::max(0, int(columns_.size()) - 1), quintptr(top_.back())));
        return;
    }
    for (UiItem i : items) {
        // With no columns the last column would be -1; max keeps it at 0. Items that indexOf
        // cannot place are skipped.
        QModelIndex a = indexOf(i, 0), b = indexOf(i, std::max(0, int(columns_.size()) - 1));
        if (a.isValid()) emit dataChanged(a, b);
    }
}

// A sort property of 0 leaves the order alone. cb_.sort takes precedence over cb_.less. Descending
// order swaps the arguments instead of reversing the result, so equal items keep their relative
// order in both directions.
void ListModel::sortList(std::vector<UiItem>& v) const
{
    if (!sortProperty_) return;
    uint32_t p = sortProperty_;
    if (cb_.sort)
        cb_.sort(v, p, ascending_);
    else if (!cb_.less)
        return;
    else if (ascending_)
        std::stable_sort(v.begin(), v.end(), [&](UiItem a, UiItem b) { return cb_.less(a, b, p); });
    else
        std::stable_sort(v.begin(), v.end(), [&](UiItem a, UiItem b) { return cb_.less(b, a, p); });
}

// Takes a logical column number, which dragging columns does not alter, and ignores one out of
// range.
void ListModel::sortBy(int logical, bool ascending)
{
    if (logical < 0 || logical >= int(columns_.size())) return;
    sortByProperty(columns_[logical].property, ascending);
}

// The property need not belong to a shown column. Passing 0 turns sorting off but leaves top_ in
// its present order, because the earlier order is not kept.
void ListModel::sortByProperty(uint32_t property, bool ascending)
{
    emit layoutAboutToBeChanged();
    QModelIndexList persistent = persistentIndexList();
    std::vector<UiItem> persistentItems;
    persistentItems.reserve(size_t(persistent.size()));
    for (const QModelIndex& i : persistent) persistentItems.push_back(itemOf(i));
    sortProperty_ = property;
    ascending_ = ascending;
    sortList(top_);
    topChanged();
    children_.clear();
    parentOf_.clear();
    // Persistent indexes (selection, current row) follow their items to their new rows.
    for (int k = 0; k < persistent.size(); ++k)
        changePersistentIndex(persistent[k], indexOf(persistentItems[size_t(k)], persistent[k].column()));
    emit layoutChanged();
}

// Finds a top-level row without scanning top_, through an open-addressing hash table rebuilt on
// the first lookup after a change. Returns -1 for an item that is not at the top level.
int ListModel::topRowOf(UiItem item) const
{
    // The mask works only because the capacity is a power of two. Ids that differ only in their
    // low four bits start at the same slot and are separated by probing.
    auto slotOf = [](UiItem i, size_t mask) { return size_t((i >> 4) * 0x9E3779B97F4A7C15ull >> 17) & mask; };
    if (topRowsStale_) {
        // At least two slots per item keeps the table half empty or better, so probing always
        // reaches a free slot and ends. For 100 items the capacity doubles from 16 to 256, as 128
        // is below 200.
        size_t capacity = 16;
        while (capacity < top_.size() * 2) capacity *= 2;
        topRows_.assign(capacity, {0, -1});
        for (size_t r = 0; r < top_.size(); ++r) {
            // An id of 0 marks a free slot. If an id occurs twice in top_, the later row
            // overwrites the earlier one.
            size_t k = slotOf(top_[r], capacity - 1);
            while (topRows_[k].first != 0 && topRows_[k].first != top_[r]) k = (k + 1) & (capacity - 1);
            topRows_[k] = {top_[r], int(r)};
        }
        topRowsStale_ = false;
    }
    // Item 0 would match a free slot, so it is turned away before the search.
    if (item == 0 || topRows_.empty()) return -1;
    size_t mask = topRows_.size() - 1;
    for (size_t k = slotOf(item, mask);; k = (k + 1) & mask) {
        if (topRows_[k].first == item) return topRows_[k].second;
        if (topRows_[k].first == 0) return -1;
    }
}

int ListModel::logicalOf(uint32_t property) const
{
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].property == property) return int(i);
    return -1;
}

const std::vector<UiItem>& ListModel::childrenOf(UiItem item) const
{
    if (item == 0) return top_;
    auto it = children_.find(item);
    if (it != children_.end()) return it->second;
    std::vector<UiItem> kids;
    if (cb_.children) kids = cb_.children(item);
    sortList(kids);
    // indexOf and parent know a nested item only through this record, so it has to be made
    // whenever children are fetched.
    for (UiItem k : kids) parentOf_[k] = item;
    return children_[item] = std::move(kids);
}

// An item without a recorded parent is taken as top level. A nested item whose container has not
// been listed yet therefore gives an invalid index. The column is not checked here, so callers
// must pass one that exists or test the result.
QModelIndex ListModel::indexOf(UiItem item, int column) const
{
    if (!item) return {};
    auto p = parentOf_.find(item);
    UiItem parent = p == parentOf_.end() ? 0 : p->second;
    if (parent == 0) {
        int row = topRowOf(item);
        return row < 0 ? QModelIndex() : createIndex(row, column, quintptr(item));
    }
    const auto& sib = childrenOf(parent);
    auto it = std::find(sib.begin(), sib.end(), item);
    if (it == sib.end()) return {};
    return createIndex(int(it - sib.begin()), column, quintptr(item));
}

QModelIndex ListModel::index(int row, int column, const QModelIndex& parent) const
{
    const auto& v = childrenOf(itemOf(parent));
    if (row < 0 || row >= int(v.size()) || column < 0 || column >= int(columns_.size())) return {};
    return createIndex(row, column, quintptr(v[row]));
}

// Works because index obtains nested rows through childrenOf, which has recorded the parent by
// then.
QModelIndex ListModel::parent(const QModelIndex& child) const
{
    if (!child.isValid()) return {};
    auto p = parentOf_.find(itemOf(child));
    if (p == parentOf_.end() || p->second == 0) return {};
    // Parents are given in column 0, the only column for which rowCount and hasChildren report
    // children.
    return indexOf(p->second, 0);
}

int ListModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() && parent.column() != 0) return 0;
    UiItem item = itemOf(parent);
    // Plain items answer 0 without cb_.children being asked; for a container this call fetches and
    // caches its children.
    if (item && !(cb_.isContainer && cb_.isContainer(item))) return 0;
    return int(childrenOf(item).size());
}

int ListModel::columnCount(const QModelIndex&) const { return int(columns_.size()); }

// Answers from isContainer alone, so drawing a disclosure triangle does not fetch children. A
// container that turns out to be empty still gets one.
bool ListModel::hasChildren(const QModelIndex& parent) const
{
    if (!parent.isValid()) return !top_.empty();
    return parent.column() == 0 && cb_.isContainer && cb_.isContainer(itemOf(parent));
}

QVariant ListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() >= int(columns_.size())) return {};
    const UiListColumn& col = columns_[index.column()];
    UiItem item = itemOf(index);
    switch (col.kind) {
    case UiListColumn::checkBox:
        if (role == Qt::CheckStateRole && cb_.value) return cb_.value(item, col.property) ? Qt::Checked : Qt::Unchecked;
        return {};
    case UiListColumn::progressBar:
        // The bar value travels under UserRole, where BarDelegate reads it; the other roles stay
        // empty, so no number is drawn as text.
        if (role == Qt::UserRole && cb_.value) {
            int v = cb_.value(item, col.property);
            if (v >= 0) return v;  // a negative value: no bar in this cell
        }
        return {};
    default:
        if ((role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::EditRole) && cb_.text)
            return QString::fromStdString(cb_.text(item, col.property));
        if (role == Qt::DecorationRole && col.kind == UiListColumn::iconText && cb_.icon) {
            if (UiImage* img = cb_.icon(item)) return QPixmap::fromImage(img->image);
        }
        return {};
    }
}

// The new value goes to the callback and is not stored here; dataChanged then makes the view read
// it back through data.
bool ListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid()) return false;
    const UiListColumn& col = columns_[index.column()];
    if (role == Qt::EditRole) {
        if (col.kind != UiListColumn::text || !col.editable || !cb_.setText) return false;
        cb_.setText(itemOf(index), col.property, value.toString().toStdString());
        emit dataChanged(index, index);
        return true;
    }
    if (role != Qt::CheckStateRole) return false;
    if (col.kind != UiListColumn::checkBox || !cb_.setValue) return false;
    // Only a fully checked state counts as 1; a partial one is stored as 0.
    cb_.setValue(itemOf(index), col.property, value.toInt() == Qt::Checked ? 1 : 0);
    emit dataChanged(index, index);
    return true;
}

// Only the invalid index, meaning the area outside the rows, accepts drops, so no row offers
// itself as a target.
Qt::ItemFlags ListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    const UiListColumn& col = columns_[index.column()];
    if (col.kind == UiListColumn::checkBox && col.editable) f |= Qt::ItemIsUserCheckable;
    if (col.kind == UiListColumn::text && col.editable) f |= Qt::ItemIsEditable;
    return f;
}

QVariant ListModel::headerData(int section, Qt::Orientation o, int role) const
{
    if (o != Qt::Horizontal || section < 0 || section >= int(columns_.size())) return {};
    if (role == Qt::DisplayRole) return QString::fromStdString(columns_[section].title);
    return {};
}

// ---------------------------------------------------------------------------------------------

namespace {

// Progress-bar columns: a bar 0 ... 100 drawn in the cell.
class BarDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QVariant v = index.data(Qt::UserRole);
        // data gives no value for a negative number, and such a cell is painted as an ordinary
        // one.
        if (!v.isValid()) return QStyledItemDelegate::paint(p, option, index);
        QStyledItemDelegate::paint(p, option, QModelIndex());
        QStyleOptionProgressBar bar;
        // The bar is inset by 3 pixels on each side: a cell of 100 by 20 gets a bar of 94 by 14. A
        // value of 130 is drawn as 100.
        bar.rect = option.rect.adjusted(3, 3, -3, -3);
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = std::clamp(v.toInt(), 0, 100);
        bar.textVisible = false;
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, p);
    }
};

// Editable text columns: the delegate notes which cell has an open editor.
class EditDelegate : public QStyledItemDelegate {
public:
    EditDelegate(ListModel* model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        model_->setEditing(index);
        return QStyledItemDelegate::createEditor(parent, option, index);
    }
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override
    {
        // The record is cleared only if it still names this cell. Another editor may have opened
        // before this one is destroyed, and its record must stay.
        if (model_->editing() == QPersistentModelIndex(index)) model_->setEditing(QModelIndex());
        QStyledItemDelegate::destroyEditor(editor, index);
    }

private:
    // Not owned; the model must outlive the delegate.
    ListModel* model_;
};

// Gives null for a null control, a destroyed widget or a widget that is not a tree view. A
// non-null result therefore proves the control itself is non-null, which callers rely on before
// reading its model.
QTreeView* viewOf(UiControl* c) { return c ? qobject_cast<QTreeView*>(c->widget.data()) : nullptr; }
}

void uiListSetColumns(UiControl* l, const std::vector<UiListColumn>& cols)
{
    if (!l || !l->model) return;
    l->model->setColumns(cols);
    if (QTreeView* v = viewOf(l)) {
        for (size_t i = 0; i < cols.size(); ++i) {
            // The header has its sections only once the model knows the columns, so setColumns
            // comes first. The view is the delegates' parent because setItemDelegateForColumn does
            // not take ownership.
            v->header()->resizeSection(int(i), cols[i].width);
            if (cols[i].kind == UiListColumn::progressBar) v->setItemDelegateForColumn(int(i), new BarDelegate(v));
            if (cols[i].kind == UiListColumn::text && cols[i].editable)
                v->setItemDelegateForColumn(int(i), new EditDelegate(l->model, v));
        }
    }
}
void uiListSetCallbacks(UiControl* l, UiListCallbacks cb)
{
    if (!l || !l->model) return;
    // A list with containers shows their disclosure triangles.
    if (QTreeView* v = viewOf(l)) v->setRootIsDecorated(bool(cb.isContainer));
    // Last, because cb is moved from here and isContainer had to be read before.
    l->model->setCallbacks(std::move(cb));
}
void uiListSetItems(UiControl* l, const std::vector<UiItem>& items)
{
    if (l && l->model) l->model->setItems(items);
}
void uiListAddItems(UiControl* l, const std::vector<UiItem>& items, UiItem parent)
{
    if (l && l->model) l->model->addItems(items, parent);
}
void uiListRemoveItems(UiControl* l, const std::vector<UiItem>& items)
{
    if (l && l->model) l->model->removeItems(items);
}
void uiListUpdateItems(UiControl* l, const std::vector<UiItem>& items)
{
    if (l && l->model) l->model->refresh(items);
}
std::vector<UiItem> uiListItems(UiControl* l) { return l && l->model ? l->model->topItems() : std::vector<UiItem>{}; }
std::vector<UiItem> uiListSelection(UiControl* l)
{
    QTreeView* v = viewOf(l);
    if (!v || !l->model) return {};
    // Counts a row only when all its columns are selected, which is why uiListSetSelection selects
    // from the first column to the last.
    QModelIndexList rows = v->selectionModel()->selectedRows(0);
    // Display order: rows of a flat list by row number; rows inside containers by where the
    // view shows them.
    std::sort(rows.begin(), rows.end(), [v](const QModelIndex& a, const QModelIndex& b) {
        if (!a.parent().isValid() && !b.parent().isValid()) return a.row() < b.row();
        return v->visualRect(a).top() < v->visualRect(b).top();
    });
    std::vector<UiItem> out;
    for (auto& i : rows) out.push_back(l->model->itemOf(i));
    return out;
}
void uiListSetSelection(UiControl* l, const std::vector<UiItem>& items)
{
    QTreeView* v = viewOf(l);
    if (!v || !l->model) return;
    QItemSelection sel;
    for (UiItem i : items) {
        QModelIndex a = l->model->indexOf(i, 0), b = l->model->indexOf(i, l->model->columnCount({}) - 1);
        if (a.isValid()) sel.select(a, b);
    }
    // Replaces the earlier selection, so an empty list clears it. The current cell is not moved.
    v->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
}
void uiListRevealItem(UiControl* l, UiItem item)
{
    QTreeView* v = viewOf(l);
    if (v && l->model) v->scrollTo(l->model->indexOf(item, 0));
}
int uiListColumnCount(UiControl* l) { return l && l->model ? int(l->model->columns().size()) : 0; }
// The position is the one on screen; the header translates it to the logical index used for
// columns. Returns 0 if there is no such column.
uint32_t uiListColumnAt(UiControl* l, int position)
{
    QTreeView* v = viewOf(l);
    if (!v || !l->model || position < 0 || position >= int(l->model->columns().size())) return 0;
    int logical = v->header()->logicalIndex(position);
    return logical < 0 ? 0 : l->model->columns()[logical].property;
}
// Only the header's visual order changes. With columns A, B, C, moving C to 0 shows C, A, B, while
// logicalOf still gives 2 for C. Returns 0 on success and -1 on a bad property or position.
int uiListMoveColumn(UiControl* l, uint32_t property, int position)
{
    QTreeView* v = viewOf(l);
    if (!v || !l->model) return -1;
    int logical = l->model->logicalOf(property);
    if (logical < 0 || position < 0 || position >= int(l->model->columns().size())) return -1;
    v->header()->moveSection(v->header()->visualIndex(logical), position);
    return 0;
}
void uiListSetSortColumn(UiControl* l, uint32_t property, bool ascending)
{
    QTreeView* v = viewOf(l);
    if (!v || !l->model) return;
    l->model->sortByProperty(property, ascending);
    int logical = l->model->logicalOf(property);
    // A property without a column still sorts the list, but the indicator stays as it was.
    if (logical >= 0) v->header()->setSortIndicator(logical, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}
uint32_t uiListSortColumn(UiControl* l) { return l && l->model ? l->model->sortProperty() : 0; }
bool uiListSortAscending(UiControl* l) { return !l || !l->model || l->model->sortAscending(); }
std::vector<UiItem> uiListVisibleItems(UiControl* l)
{
    std::vector<UiItem> out;
    QTreeView* v = viewOf(l);
    if (!v || !l->model || !v->isVisible()) return out;
    // Only the rows the viewport shows are looked at, however long the list.
    int height = v->viewport()->height();
    // Starts at the row under the viewport's top edge and stops at the first row beginning below
    // it. With a height of 300 and rows of 20, that is 15 rows, or 16 when scrolled by half a row.
    // Rows inside containers are walked over but not returned.
    for (QModelIndex i = v->indexAt(QPoint(1, 1)); i.isValid() && v->visualRect(i).top() < height; i = v->indexBelow(i))
        if (!i.parent().isValid()) out.push_back(l->model->itemOf(i));
    return out;
}
void uiListEditCell(UiControl* l, UiItem item, uint32_t property)
{
    QTreeView* v = viewOf(l);
    if (!v || !l->model) return;
    if (!item) {
        // Leaving the current cell commits and closes its editor.
        v->setCurrentIndex(QModelIndex());
        return;
    }
    // An unknown property gives column -1, which makes the index invalid. That must be tested
    // before flags, which uses the column to look up columns_.
    QModelIndex i = l->model->indexOf(item, l->model->logicalOf(property));
    if (!i.isValid() || !(l->model->flags(i) & Qt::ItemIsEditable)) return;
    // Making it the current cell ends (and keeps) an edit under way in another cell.
    v->setCurrentIndex(i);
    v->scrollTo(i);
    v->edit(i);
}
// Returns 0 when no editor is open, and then leaves the caller's property untouched.
UiItem uiListEditingItem(UiControl* l, uint32_t* property)
{
    QTreeView* v = viewOf(l);
    if (!v || !l->model) return 0;
    QModelIndex i = l->model->editing();
    if (!i.isValid()) return 0;
    if (property) *property = l->model->columns()[size_t(i.column())].property;
    return l->model->itemOf(i);
}
void uiListSetFontSize(UiControl* l, int pt)
{
    QTreeView* v = viewOf(l);
    if (!v) return;
    QFont f = v->font();
    f.setPointSize(pt);
    v->setFont(f);
}
// The area of the rows without the header, in coordinates of the top-level window. A viewport of
// 300 by 200 at (10, 40) gives 10, 40, 310, 240.
UiRect uiListContentRect(UiControl* l)
{
    QTreeView* v = viewOf(l);
    if (!v) return {};
    QWidget* vp = v->viewport();
    QPoint p = vp->mapTo(v->window(), QPoint(0, 0));
    return {p.x(), p.y(), p.x() + vp->width(), p.y() + vp->height()};
}
UiItem uiListItemAt(UiControl* l, UiPoint pt)
{
    QTreeView* v = viewOf(l);
    if (!v || !l->model) return 0;
    // The reverse of the mapping in uiListContentRect: with the viewport at (10, 40), the window
    // point (15, 45) becomes (5, 5).
    QPoint local = v->viewport()->mapFrom(v->window(), QPoint(pt.h, pt.v));
    return l->model->itemOf(v->indexAt(local));
}
void uiListSetContainerOpen(UiControl* l, UiItem item, bool open)
{
    QTreeView* v = viewOf(l);
    if (!v || !l->model) return;
    v->setRootIsDecorated(true);
    // A nested container is found only after its own container's children were fetched, so open
    // containers from the outside in.
    QModelIndex index = l->model->indexOf(item, 0);
    v->setExpanded(index, open);
    l->model->rowCount(index);  // its rows are known from now on, before the view lays them out
}
