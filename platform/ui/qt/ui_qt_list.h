#pragma once
// The model behind 'dbrw' lists: rows are the owner's records, cells come from its callbacks.

#include <QAbstractItemModel>
#include <unordered_map>
#include <vector>

#include "platform/ui/ui.h"

class ListModel : public QAbstractItemModel {
public:
    explicit ListModel(QObject* parent) : QAbstractItemModel(parent) {}

    void setColumns(const std::vector<UiListColumn>& cols);
    const std::vector<UiListColumn>& columns() const { return columns_; }
    void setCallbacks(UiListCallbacks cb) { cb_ = std::move(cb); }
    const UiListCallbacks& callbacks() const { return cb_; }
    void setItems(const std::vector<UiItem>& items);
    void addItems(const std::vector<UiItem>& items, UiItem parent);
    void removeItems(const std::vector<UiItem>& items);
    void refresh(const std::vector<UiItem>& items);
    const std::vector<UiItem>& topItems() const { return top_; }
    void sortBy(int logicalColumn, bool ascending);
    void sortByProperty(uint32_t property, bool ascending);
    uint32_t sortProperty() const { return sortProperty_; }
    bool sortAscending() const { return ascending_; }
    UiItem itemOf(const QModelIndex& i) const { return i.isValid() ? UiItem(i.internalId()) : 0; }
    QModelIndex indexOf(UiItem item, int column = 0) const;
    int logicalOf(uint32_t property) const;
    // The cell with an open editor (invalid when none).
    QModelIndex editing() const { return editing_; }
    void setEditing(const QModelIndex& i) { editing_ = i; }

    QModelIndex index(int row, int column, const QModelIndex& parent) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent) const override;
    int columnCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    bool hasChildren(const QModelIndex& parent) const override;

private:
    const std::vector<UiItem>& childrenOf(UiItem item) const;
    void sortList(std::vector<UiItem>& v) const;
    // Row of a top-level item: a map rebuilt on the first look-up after the rows changed, so
    // that redrawing, revealing or selecting rows of a long list never searches it.
    int topRowOf(UiItem item) const;
    void topChanged() { topRowsStale_ = true; }

    std::vector<UiListColumn> columns_;
    UiListCallbacks cb_;
    std::vector<UiItem> top_;
    mutable std::unordered_map<UiItem, std::vector<UiItem>> children_;
    mutable std::unordered_map<UiItem, UiItem> parentOf_;
    // Open addressing over one array (item 0 marks a free slot): rebuilding it for 100 000 rows
    // costs one pass and no allocation per row.
    mutable std::vector<std::pair<UiItem, int>> topRows_;
    mutable bool topRowsStale_ = true;
    QPersistentModelIndex editing_;
    uint32_t sortProperty_ = 0;
    bool ascending_ = true;
};
