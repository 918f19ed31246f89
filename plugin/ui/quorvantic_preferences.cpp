/*
 * Shows the filter rules as an editable tree in a preferences pane and passes the edited rules
 * back to the shared engine. Loading a nib fills the outlets, and awakeFromNib then builds a
 * hidden root with four groups and fills them from the engine's lists. The Qt model holds no data
 * of its own: it turns indexes into tree nodes and forwards questions and edits to the module's
 * outlineView methods. Edits change the tree, and saving collects the four groups into lists,
 * hands them to the engine and writes the file. Code that changes the tree must tell the model,
 * because its indexes carry raw node pointers.
 */
#include "plugin/ui/quorvantic_preferences.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QUrl>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>

#include "plugin/engine/quorvantic.h"
#include "plugin/engine/quorvantic_error.h"
#include "plugin/engine/tree_node.h"
#include "plugin/ui/quorvantic_plugin.h"

namespace quorvantic {
namespace {

Quorvantic& engine() { return Quorvantic::sharedInstance(); }

// Shared by preloadImage, which fills it, and registeredImage, which reads it. The function-local
// static is built on first use, so it needs no set-up call.
QHash<QString, QPixmap>& imageRegistry() {
    static QHash<QString, QPixmap> images;
    return images;
}

// The result is borrowed from the node: it stays valid only while the node keeps that data object,
// and setRuleType replaces it. A null node, or one whose data is missing or of another type, gives
// null.
QuorvanticNodeData* payload(TreeNode* node) {
    return node ? dynamic_cast<QuorvanticNodeData*>(node->nodeData().get()) : nullptr;
}

bool isGroupNode(TreeNode* node) {
    auto* n = dynamic_cast<QuorvanticRuleNode*>(node);
    return n && n->isGroup();
}

// Calls back when the watched widget changes its size.
class ResizeWatcher : public QObject {
public:
    // The callback must not outlive what it captures. The watcher is a child of the widget passed
    // as parent and goes when that widget does.
    ResizeWatcher(QObject* parent, std::function<void()> resized) : QObject(parent), resized_(std::move(resized)) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Resize) resized_();
        // False lets the event continue to the watched widget, which still has to lay itself out
        // for the new size.
        return false;
    }

private:
    std::function<void()> resized_;
};

// Null for a group, so callers also use this as the test for whether a row holds an editable rule.
QuorvanticRuleNodeData* rulePayload(TreeNode* node) {
    return node ? dynamic_cast<QuorvanticRuleNodeData*>(node->nodeData().get()) : nullptr;
}

// Counts ancestors, starting from -1. The root has none and stays at -1, a group has one and gets
// 0, a rule inside a group has two and gets 1. A null node also gives -1.
int levelOf(TreeNode* node) {
    int level = -1;  // the root's children are level 0
    for (TreeNode* p = node ? node->nodeParent() : nullptr; p; p = p->nodeParent()) ++level;
    return level;
}

}  // namespace

// ---- outline model --------------------------------------------------------------------------------
TreeNode* RulesOutlineModel::nodeForIndex(const QModelIndex& index) const {
    return index.isValid() ? static_cast<TreeNode*>(index.internalPointer()) : nullptr;
}

// The root is never shown, so it maps to the invalid index, which is Qt's own way of naming the
// top level. A node that has been detached from its parent gives the invalid index too. The row is
// searched for by identity on each call, so it is right even after siblings were added or removed.
QModelIndex RulesOutlineModel::indexForNode(TreeNode* node) const {
    if (!node || node == module_.treeData()) return {};
    TreeNode* parent = node->nodeParent();
    if (!parent) return {};
    size_t row = parent->indexOfChildIdenticalTo(node);
    if (row == TreeNode::kNotFound) return {};
    return createIndex(static_cast<int>(row), 0, node);
}

// An invalid parent becomes a null item, which the module reads as the root. A row out of range
// comes back as null and so as an invalid index.
QModelIndex RulesOutlineModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0) return {};
    TreeNode* child = module_.outlineViewChildOfItem(row, nodeForIndex(parent));
    return child ? createIndex(row, 0, child) : QModelIndex();
}

QModelIndex RulesOutlineModel::parent(const QModelIndex& child) const {
    TreeNode* node = nodeForIndex(child);
    return node ? indexForNode(node->nodeParent()) : QModelIndex();
}

int RulesOutlineModel::rowCount(const QModelIndex& parent) const {
    // By Qt's convention only column 0 has children.
    if (parent.column() > 0) return 0;
    return module_.outlineViewNumberOfChildrenOfItem(nodeForIndex(parent));
}

// Below the top level the answer depends on the kind of node and not on its child count, so an
// empty group still counts as expandable.
bool RulesOutlineModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) return rowCount(parent) > 0;
    return module_.outlineViewIsItemExpandable(nodeForIndex(parent));
}

QVariant RulesOutlineModel::data(const QModelIndex& index, int role) const {
    TreeNode* node = nodeForIndex(index);
    if (!node) return {};
    // Display and edit share one value, so the editor opens with the text that the row shows.
    if (role == Qt::DisplayRole || role == Qt::EditRole) return module_.outlineViewObjectValue(kNameColumn, node);
    if (role == Qt::DecorationRole) {
        QPixmap image = module_.outlineViewImageForItem(node);
        return image.isNull() ? QVariant() : QVariant(image);
    }
    // The type comes first, followed by whichever suffixes apply, so a factory rule that fails
    // validation reads as its type plus ", factory rule, invalid". Groups have no rule data and
    // get no tooltip.
    if (role == Qt::ToolTipRole) {
        if (QuorvanticRuleNodeData* rule = rulePayload(node))
            return QStringLiteral("%1%2%3").arg(qstr(rule->type()), rule->isFactoryRule() ? QStringLiteral(", factory rule") : QString(),
                                                rule->isValid() ? QString() : QStringLiteral(", invalid"));
    }
    return {};
}

// Returns true even if the new text breaks the rule syntax: the module keeps the text and alerts
// the user. The dataChanged signal is then needed to repaint the row, whose image may have changed
// with its validity.
bool RulesOutlineModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole) return false;
    TreeNode* node = nodeForIndex(index);
    module_.outlineViewSetObjectValue(value, kNameColumn, node);
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags RulesOutlineModel::flags(const QModelIndex& index) const {
    TreeNode* node = nodeForIndex(index);
    if (!node) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (module_.outlineViewShouldEditTableColumn(kNameColumn, node)) f |= Qt::ItemIsEditable;
    return f;
}

QVariant RulesOutlineModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole) return QStringLiteral("Rule");
    return {};
}

// The tree has already been changed when this is called. The reset makes views drop their indexes,
// whose internal pointers may name nodes that are gone; it also loses the expansion state, which
// reloadOutline saves and restores around it.
void RulesOutlineModel::reloadData() {
    beginResetModel();
    endResetModel();
}

// Must run before the child is appended, since the new row is the current child count: with three
// children the new one gets row 3. The matching endAppend follows the append.
void RulesOutlineModel::beginAppend(TreeNode* parent) {
    int row = static_cast<int>(parent->numberOfChildren());
    beginInsertRows(indexForNode(parent), row, row);
}

void RulesOutlineModel::beginRemove(TreeNode* parent, int row) { beginRemoveRows(indexForNode(parent), row, row); }

// A node that is not in the tree has no valid index, and then nothing is emitted.
void RulesOutlineModel::nodeChanged(TreeNode* node) {
    QModelIndex i = indexForNode(node);
    if (i.isValid()) emit dataChanged(i, i);
}

// Gives the module a chance to measure the row in the font it is drawn with. Only painted rows are
// measured, so the column widens as longer rules come into view.
void ImageAndTextCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (auto* model = qobject_cast<const RulesOutlineModel*>(index.model()))
        module_.outlineViewWillDisplayCell(model->nodeForIndex(index), option.font);
    QStyledItemDelegate::paint(painter, option, index);
}

// ---- module -----------------------------------------------------------------------------------------
QuorvanticPreferences& QuorvanticPreferences::sharedInstance() {
    // Held through a pointer that is not deleted, so no destructor runs at exit when Qt's objects
    // may already be gone.
    static QuorvanticPreferences* module = new QuorvanticPreferences;  // lives as long as the browser
    return *module;
}

QuorvanticPreferences::QuorvanticPreferences() : PreferencesModule(pluginBundle()) {
    // Registered defaults are fallbacks used when the user has set no value. reportBug and donate
    // read these two keys without checking for an empty result, so they must be registered before
    // either action runs.
    qvhost::host().standardUserDefaults().registerDefaults(
        {{kQVBugReportAddress, QString::fromLatin1(kDefaultBugReportAddress)},
         {kQVDonationURL, QString::fromLatin1(kDefaultDonationURL)}});
}

void QuorvanticPreferences::loadMainNib(const QString& name) {
    if (!bundle_) bundle_ = pluginBundle();
    // The result is not examined: without its menus the plug-in still filters.
    if (bundle_) mainNib_ = bundle_->loadNibNamed(name, this);
}

// Stores an object from a nib in the member with the matching name. The result only tells whether
// the name is known: an object of the wrong class casts to null and still returns true. Code that
// uses an outlet therefore has to allow for null, which is also its state when the loaded nib does
// not contain it.
bool QuorvanticPreferences::setOutlet(const QString& name, QObject* object) {
    struct Outlet {
        const char* name;
        std::function<void(QObject*)> set;
    };
    // The setter refers to the module's own member, not to a copy, so calling it later writes the
    // real field.
    auto button = [](QAbstractButton*& field) { return [&field](QObject* o) { field = qobject_cast<QAbstractButton*>(o); }; };
    const Outlet outlets[] = {
        {"buildLabel", [this](QObject* o) { buildLabel_ = qobject_cast<QLabel*>(o); }},
        {"collapseBlockedContentCheckbox", button(collapseBlockedContentCheckbox_)},
        {"collapseAdSizedImagesCheckbox", button(collapseAdSizedImagesCheckbox_)},
        {"blockCrossSiteContentCheckbox", button(blockCrossSiteContentCheckbox_)},
        {"enableContextualMenuCheckbox", button(enableContextualMenuCheckbox_)},
        {"enableLoggingCheckbox", button(enableLoggingCheckbox_)},
        {"enableTransmogrifierCheckbox", button(enableTransmogrifierCheckbox_)},
        {"enableDebugMenuCheckbox", button(enableDebugMenuCheckbox_)},
        {"rulesOutlineView", [this](QObject* o) { rulesOutlineView_ = qobject_cast<QTreeView*>(o); }},
        {"statsLabel", [this](QObject* o) { statsLabel_ = qobject_cast<QLabel*>(o); }},
        {"testResultTextView", [this](QObject* o) { testResultTextView_ = qobject_cast<QPlainTextEdit*>(o); }},
        {"testUrlTextView", [this](QObject* o) { testUrlTextView_ = qobject_cast<QLineEdit*>(o); }},
        {"safariMenuAdditions", [this](QObject* o) { safariMenuAdditions_ = qobject_cast<QMenu*>(o); }},
        {"viewMenuAdditions", [this](QObject* o) { viewMenuAdditions_ = qobject_cast<QMenu*>(o); }},
        {"contextMenu", [this](QObject* o) { contextMenu_ = qobject_cast<QMenu*>(o); }},
        {"imageContextMenuAdditions", [this](QObject* o) { imageContextMenuAdditions_ = qobject_cast<QMenu*>(o); }},
    };
    for (const Outlet& outlet : outlets)
        if (name == QLatin1String(outlet.name)) {
            outlet.set(object);
            return true;
        }
    return false;
}

// Runs after each nib loaded with this module as owner: the main nib (menus) at start-up and
// the pane's nib when the pane is first shown. Each step works on the outlets its nib has.
void QuorvanticPreferences::awakeFromNib() {
    QList<QMenu*> mainMenu = qvhost::host().mainMenu();
    // 1. Application menu additions, each inserted at index 5 (so they end up reversed).
    if (safariMenuAdditions_ && !mainMenu.isEmpty()) {
        QMenu* appMenu = mainMenu[0];
        // actions() returns a list by value, so removing items inside the loop does not disturb
        // it. Once moved, the items are gone from the source menu, and a second run of
        // awakeFromNib finds nothing to insert.
        for (QAction* item : safariMenuAdditions_->actions()) {
            safariMenuAdditions_->removeAction(item);
            QList<QAction*> items = appMenu->actions();
            // A null position makes insertAction append, which covers a menu with five items or
            // fewer.
            appMenu->insertAction(items.size() > 5 ? items[5] : nullptr, item);
            qvhost::setTarget(item, this);
            item->setEnabled(true);
            item->setCheckable(true);
            item->setChecked(true);
        }
    }
    // 2. View menu additions at index 16.
    if (viewMenuAdditions_ && mainMenu.size() > 3) {
        // The menu is found by position, the fourth in the bar, so the size check above must
        // guarantee that index 3 exists.
        QMenu* viewMenu = mainMenu[3];
        for (QAction* item : viewMenuAdditions_->actions()) {
            viewMenuAdditions_->removeAction(item);
            qvhost::setTarget(item, this);
            item->setEnabled(true);
            QList<QAction*> items = viewMenu->actions();
            viewMenu->insertAction(items.size() > 16 ? items[16] : nullptr, item);
        }
    }
    // 3. The label formats.
    if (statsLabel_ && !statsLabelFormat_) statsLabelFormat_ = statsLabel_->text();
    if (buildLabel_)
        buildLabel_->setText(formatMessage(buildLabel_->text(), {qstr(Quorvantic::version()), qstr(Quorvantic::bundleVersion())}));
    // 4. The rules column: image and text, editable, in the configured font size (the pane's
    //    own when none is set).
    if (rulesOutlineView_ && !model_) {
        qint64 size = qvhost::host().standardUserDefaults().integerForKey(kQVRulesOutlineViewFontSize);
        if (size > 0) {
            QFont font = rulesOutlineView_->font();
            font.setPointSize(static_cast<int>(size));
            rulesOutlineView_->setFont(font);
        }
        // The delegate and the model are children of the outline and are deleted with it. The
        // check on model_ keeps this set-up from running again when another nib is loaded.
        rulesOutlineView_->setItemDelegate(new ImageAndTextCell(*this, rulesOutlineView_));
        model_ = new RulesOutlineModel(*this, rulesOutlineView_);
        rulesOutlineView_->setModel(model_);
        rulesOutlineView_->setHeaderHidden(true);
        // The column's width is set by fitRulesColumn. A stretched last section would override
        // that width, and a resize mode other than Interactive could ignore it.
        rulesOutlineView_->header()->setStretchLastSection(false);
        rulesOutlineView_->header()->setSectionResizeMode(0, QHeaderView::Interactive);
        // The viewport is watched and not the outline itself, since the viewport also changes size
        // when a scroll bar appears or goes.
        rulesOutlineView_->viewport()->installEventFilter(new ResizeWatcher(rulesOutlineView_, [this] { fitRulesColumn(); }));
        fitRulesColumn();
        rulesOutlineView_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
        rulesOutlineView_->setSelectionMode(QAbstractItemView::SingleSelection);
        rulesOutlineView_->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(rulesOutlineView_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
            if (!contextMenu_) return;
            QModelIndex i = rulesOutlineView_->indexAt(pos);
            // The context menu's actions work on the selected row, so the row under the pointer is
            // selected first. A click on empty space leaves the selection as it was.
            if (i.isValid()) rulesOutlineView_->setCurrentIndex(i);
            contextMenu_->popup(rulesOutlineView_->viewport()->mapToGlobal(pos));
        });
    }
    // The rules-test report shows whole: its box is as tall as the longest report.
    if (testResultTextView_) {
        QFontMetrics fm(testResultTextView_->font());
        // The frame and the document margin count on both sides. With a frame of 1, a margin of 4
        // and a line spacing of 15, this is 2 + 8 = 10, which gives a minimum of 7 * 15 + 10 = 115
        // pixels and a maximum of 9 * 15 + 10 = 145.
        int frame = 2 * testResultTextView_->frameWidth() + 2 * static_cast<int>(testResultTextView_->document()->documentMargin());
        testResultTextView_->setMinimumHeight(7 * fm.lineSpacing() + frame);
        testResultTextView_->setMaximumHeight(9 * fm.lineSpacing() + frame);
    }
    // 5. Row images.
    for (const char* name : {"URL", "World", "BoringWorld", "InvalidRule"})
        if (registeredImage(name).isNull()) preloadImage(name);
    // 6. The tree: root and the four groups, in this order.
    if (!treeData_) {
        // The tree is built once and the group nodes are kept from then on; only their children
        // are replaced. The members let the code reach each group directly, whatever its row.
        treeData_ = QuorvanticRuleNode::groupNodeWithName("root");
        blockDomainRulesGroup_ = QuorvanticRuleNode::groupNodeWithName("Block Domains");
        blockRulesGroup_ = QuorvanticRuleNode::groupNodeWithName("Block");
        allowDomainRulesGroup_ = QuorvanticRuleNode::groupNodeWithName("Allow Domains");
        allowRulesGroup_ = QuorvanticRuleNode::groupNodeWithName("Allow");
        for (const auto& g : {blockDomainRulesGroup_, blockRulesGroup_, allowDomainRulesGroup_, allowRulesGroup_})
            treeData_->appendChild(g);
        // 7. The rules.
        readRulesFromQuorvantic();
    }
    // The model may have been attached above while there was no tree and have reported no rows, so
    // the view is reset now that the groups exist.
    if (model_) reloadOutline();
}

// Replaces the contents of the four groups with the engine's current lists, dropping edits that
// were not saved. The model is not told, so each caller must follow with reloadOutline before the
// view uses its old indexes.
void QuorvanticPreferences::readRulesFromQuorvantic() {
    if (!treeData_) return;
    const std::pair<QuorvanticRuleNode*, const RuleList*> pairs[] = {
        {blockRulesGroup_.get(), &engine().blockRules()},
        {allowRulesGroup_.get(), &engine().allowRules()},
        {blockDomainRulesGroup_.get(), &engine().blockDomainRules()},
        {allowDomainRulesGroup_.get(), &engine().allowDomainRules()},
    };
    for (auto [group, rules] : pairs) {
        group->removeChildren();
        for (const QuorvanticRule& rule : *rules) group->appendChild(QuorvanticRuleNode::treeNodeWithData(rule));
    }
}

// Resets the view while keeping open groups open. The expanded groups are remembered as node
// pointers, because indexes do not survive the reset while the group nodes do. The selection is
// not restored.
void QuorvanticPreferences::reloadOutline() {
    if (!model_ || !rulesOutlineView_) return;
    QSet<TreeNode*> expanded;
    if (treeData_)
        for (const auto& g : treeData_->children())
            if (rulesOutlineView_->isExpanded(model_->indexForNode(g.get()))) expanded.insert(g.get());
    model_->reloadData();
    for (TreeNode* g : expanded) rulesOutlineView_->expand(model_->indexForNode(g));
}

// Loads an image from the bundle and registers it under its name. On failure nothing is registered
// and a null pixmap is returned, so awakeFromNib tries again on its next run.
QPixmap QuorvanticPreferences::preloadImage(const QString& name) {
    qvhost::Bundle* b = pluginBundle();
    QString path = b ? b->pathForResource(name, QStringLiteral("png")) : QString();
    if (path.isEmpty()) {
        qv::log(sstr(QStringLiteral("imagePath for %1 is nil").arg(name)));
        return {};
    }
    QPixmap image(path);
    if (image.isNull()) {
        qv::log(sstr(QStringLiteral("image for %1 is nil").arg(name)));
        return {};
    }
    imageRegistry().insert(name, image);
    return image;
}

QPixmap QuorvanticPreferences::registeredImage(const QString& name) { return imageRegistry().value(name); }

QPixmap QuorvanticPreferences::imageForPreferenceNamed(const QString&) {
    if (!iconLoaded_) {
        // Set before loading, so a missing icon is looked for only once. The log line below still
        // appears on each request while the icon is null.
        iconLoaded_ = true;
        icon_ = preloadImage(QStringLiteral("Quorvantic"));
    }
    if (icon_.isNull()) qv::log("returning image for QuorvanticPreferences is nil");
    return icon_;
}

// Without a loaded engine there are no rules to show, so the pane offers no view.
// moduleWasInstalled reports that state.
QWidget* QuorvanticPreferences::viewForPreferenceNamed(const QString& name) {
    if (!engine().isLoaded()) return nullptr;
    return PreferencesModule::viewForPreferenceNamed(name);
}

void QuorvanticPreferences::initializeFromDefaults() {
    qvhost::UserDefaults& d = qvhost::host().standardUserDefaults();
    // Pairs each checkbox with its defaults key. keyForCheckbox has the same pairs for the
    // opposite direction, and setOutlet fills the fields, so a new checkbox has to be added in all
    // three places. A checkbox that is null is skipped.
    const std::pair<QAbstractButton*, const char*> table[] = {
        {collapseBlockedContentCheckbox_, kQVCollapseBlockedContent}, {collapseAdSizedImagesCheckbox_, kQVCollapseAdSizedImages},
        {blockCrossSiteContentCheckbox_, kQVBlockCrossSiteContent},   {enableContextualMenuCheckbox_, kQVEnableContextualMenu},
        {enableLoggingCheckbox_, kQVEnableLogging},                   {enableTransmogrifierCheckbox_, kQVEnableTransmogrifier},
        {enableDebugMenuCheckbox_, kIncludeDebugMenu},
    };
    for (auto [box, key] : table)
        if (box) box->setChecked(d.boolForKey(key));
}

void QuorvanticPreferences::willBeDisplayed() {
    if (!engine().isLoaded()) return;
    initializeFromDefaults();
    if (!statsLabelFormat_) qv::log("holy crap - statsLabelFormat == nil");
    if (statsLabel_)
        statsLabel_->setText(formatMessage(statsLabelFormat_.value_or(QString()),
                                           {engine().blockedUrlCount(), engine().totalUrlCount(),
                                            static_cast<double>(engine().blockedPercentage())}));
    reloadOutline();
    fitRulesColumn();
}

void QuorvanticPreferences::fitRulesColumn() {
    if (!rulesOutlineView_) return;
    // The column fills the viewport unless a rule needs more. With a viewport of 300, a need of
    // 180 gives 300, and a need of 420 gives 420 and lets the outline scroll sideways.
    int width = std::max(rulesOutlineView_->viewport()->width(), rulesColumnNeed_);
    // The comparison avoids a relayout when nothing changes, which matters because this also runs
    // on each resize of the viewport.
    if (rulesOutlineView_->header()->sectionSize(0) != width) rulesOutlineView_->header()->resizeSection(0, width);
}

void QuorvanticPreferences::moduleWasInstalled() {
    PreferencesModule::moduleWasInstalled();
    if (!engine().isLoaded())
        errorAlert(QStringLiteral("Error loading Quorvantic"), QStringLiteral("The preferences pane has been disabled."));
}

// Moves the tree's rules into the engine and then to disk, letting QuorvanticError reach the
// caller. Both saveChanges and saveRules wrap it and turn the error into an alert.
void QuorvanticPreferences::saveChangesOrThrow() {
    if (!engine().isLoaded() || !treeData_) return;
    // The counters go with the defaults here, so the statistics outlive the session.
    engine().saveUserDefaults();
    RuleList allow = makeRulesArrayFromRuleNode(*allowRulesGroup_);
    RuleList block = makeRulesArrayFromRuleNode(*blockRulesGroup_);
    RuleList allowDomains = makeRulesArrayFromRuleNode(*allowDomainRulesGroup_);
    RuleList blockDomains = makeRulesArrayFromRuleNode(*blockDomainRulesGroup_);
    // The lists must be in the engine before the file is written, since saveRulesToFile is given
    // only a path. If writing throws, the engine already holds the new lists but the scriptlet has
    // not been rebuilt.
    engine().setAllowRules(std::move(allow));
    engine().setBlockRules(std::move(block));
    engine().setAllowDomainRules(std::move(allowDomains));
    engine().setBlockDomainRules(std::move(blockDomains));
    engine().saveRulesToFile(Quorvantic::rulesFilePath());
    engine().buildContentScriptlet();
}

void QuorvanticPreferences::saveChanges() {
    // The browser's window calls this; nothing may escape into the browser's code.
    try {
        saveChangesOrThrow();
    } catch (const QuorvanticError& e) {
        qv::log(std::string(e.name()) + ": " + e.reason());
        // The qualified name selects the namespace's function. Plain errorAlert would mean the
        // member, which shows a sheet only when the preferences window is visible.
        quorvantic::errorAlert(QStringLiteral("Error saving Quorvantic rules"), QStringLiteral("%@"), {qstr(e.reason())});
    }
}

// Collects the rules in row order. The list shares the data objects with the tree instead of
// copying them, and it does not filter: empty and invalid rules are included. Children without
// rule data are skipped.
RuleList QuorvanticPreferences::makeRulesArrayFromRuleNode(const TreeNode& group) {
    RuleList rules;
    for (const auto& child : group.children())
        if (auto rule = std::dynamic_pointer_cast<QuorvanticRuleNodeData>(child->nodeData())) rules.push_back(rule);
    return rules;
}

// Forwards to the global function and converts its message to a QString. The leading :: is needed
// because this member hides the global name. errorMessage may be null.
bool QuorvanticPreferences::validateRule(const QuorvanticRuleNodeData& rule, int* errorIndex, QString* errorMessage) {
    std::string message;
    bool ok = ::validateRule(rule, errorIndex, &message);
    if (errorMessage) *errorMessage = qstr(message);
    return ok;
}

QWidget* QuorvanticPreferences::visiblePanel() const {
    // The runtime looks classes up by name and the cast is unchecked, so the name and the type
    // must stay matched. If the class, its shared object or its window is missing, or the window
    // is hidden, the result is null.
    auto* cls = static_cast<qvhost::PreferencesClass*>(qvhost::host().runtime().classNamed(qvhost::kNSPreferences));
    if (!cls) return nullptr;
    qvhost::Preferences* prefs = cls->sharedPreferences();
    QWidget* panel = prefs ? cls->window(*prefs) : nullptr;
    return panel && panel->isVisible() ? panel : nullptr;
}

void QuorvanticPreferences::errorAlert(const QString& title, const QString& format, const QVariantList& args) {
    QString t = alertText(title);
    // alertText sees the format before the arguments go in, so rule text or error reasons are not
    // passed through it.
    QString message = formatMessage(alertText(format), args);
    qv::log(sstr(t + "\n" + message));
    // The message has been logged by now, so it is kept even when no window is there to carry a
    // sheet.
    if (QWidget* panel = visiblePanel()) qvhost::host().beginAlertSheet(panel, t, message, {}, {}, {});
}

// ---- outline data source ---------------------------------------------------------------------------
int QuorvanticPreferences::outlineViewNumberOfChildrenOfItem(TreeNode* item) const {
    // A null item stands for the root throughout these methods, matching the model's invalid
    // index.
    TreeNode* node = item ? item : treeData_.get();
    if (!node) {
        qv::log("outlineView:numberOfChildren: safe node nil");
        return 0;
    }
    return static_cast<int>(node->numberOfChildren());
}

TreeNode* QuorvanticPreferences::outlineViewChildOfItem(int index, TreeNode* item) const {
    TreeNode* node = item ? item : treeData_.get();
    if (!node) {
        qv::log(qv::format("nil node from item at index %d", index));
        return nullptr;
    }
    // Valid indexes run from 0 to one less than the child count: with four groups, 3 is accepted
    // and 4 is logged and refused. The negative test comes before the cast to an unsigned type.
    if (index < 0 || static_cast<size_t>(index) >= node->numberOfChildren()) {
        qv::log(qv::format("out of bounds index %d, number of children %d", index, static_cast<int>(node->numberOfChildren())));
        return nullptr;
    }
    return node->childAtIndex(static_cast<size_t>(index)).get();
}

bool QuorvanticPreferences::outlineViewIsItemExpandable(TreeNode* item) const { return isGroupNode(item); }

QVariant QuorvanticPreferences::outlineViewObjectValue(const QString& column, TreeNode* item) const {
    if (column != kNameColumn) return {};
    QuorvanticNodeData* data = payload(item);
    if (!data) {
        qv::log("objectValueForTableColumn data is nil");
        return {};
    }
    return qstr(data->name());
}

// Stores the edited text in the rule and then checks it. A syntax error brings a beep and an
// alert, but the text is not rolled back, so the user can correct it in place.
void QuorvanticPreferences::outlineViewSetObjectValue(const QVariant& value, const QString& column, TreeNode* item) {
    if (!item) {
        qv::log(sstr(QStringLiteral("setObjectValue '%1' for nil item").arg(value.toString())));
        return;
    }
    if (column != kNameColumn) return;
    QuorvanticRuleNodeData* rule = rulePayload(item);
    if (!rule) return;  // group titles are not edited
    std::string text = sstr(value.toString());
    // Closing an editor without a change ends here and raises no alert, even if the rule was
    // already invalid.
    if (text == rule->rule()) return;
    rule->setRule(text);
    int index = -1;
    QString message;
    if (!validateRule(*rule, &index, &message)) {
        qvhost::host().beep();
        errorAlert(QStringLiteral("Quorvantic Rule Syntax Error"), QStringLiteral("Error at index %d (%@)"), {index, message});
    }
}

bool QuorvanticPreferences::outlineViewShouldEditTableColumn(const QString& column, TreeNode* item) const {
    return column == kNameColumn && rulePayload(item) != nullptr;
}

// Validity is tested before the type, so a broken rule shows the warning image whatever its type.
// The names must match those preloaded in awakeFromNib, since an unregistered name gives a null
// pixmap and the row then has no image.
QPixmap QuorvanticPreferences::outlineViewImageForItem(TreeNode* item) const {
    QuorvanticRuleNodeData* rule = rulePayload(item);
    if (!rule) return {};
    if (!rule->isValid()) return registeredImage("InvalidRule");
    if (rule->type() == kRegexMatchType) return registeredImage("URL");
    if (rule->type() == kRegexDomainMatchType) return registeredImage("World");
    if (rule->type() == kDomainMatchType) return registeredImage("BoringWorld");
    return {};
}

void QuorvanticPreferences::outlineViewWillDisplayCell(TreeNode* item, const QFont& font) {
    QuorvanticNodeData* data = payload(item);
    if (!data || !rulesOutlineView_) return;
    // The row's text, its indentation (the groups' own included: their rows are decorated too),
    // its image and a margin. The outline's viewport already leaves the vertical scroll bar out.
    int levels = levelOf(item) + (rulesOutlineView_->rootIsDecorated() ? 1 : 0);
    // For a rule at level 1 in an outline that decorates its root, levels is 2. With text 150 wide
    // and an indentation of 20 this gives 150 + 40 + 20 = 210, and the fallback icon width of 16
    // below raises it to 226.
    int needed = QFontMetrics(font).horizontalAdvance(qstr(data->name())) + levels * rulesOutlineView_->indentation() + 20;
    if (!outlineViewImageForItem(item).isNull()) needed += rulesOutlineView_->iconSize().isValid() ? rulesOutlineView_->iconSize().width() : 16;
    if (needed <= rulesColumnNeed_) return;
    // Widened after this paint; what a rule once needed stays.
    rulesColumnNeed_ = needed;
    // Resizing the section during a paint would change the layout being drawn. The outline is the
    // timer's context object, so the call is dropped if the outline is deleted first.
    QTimer::singleShot(0, rulesOutlineView_, [this] { fitRulesColumn(); });
}

// The outline allows a single selection, so the first row is the only one. The pointer belongs to
// the tree and must not be used after the node has been removed.
TreeNode* QuorvanticPreferences::selectedItem() const {
    if (!rulesOutlineView_ || !model_) return nullptr;
    QModelIndexList rows = rulesOutlineView_->selectionModel() ? rulesOutlineView_->selectionModel()->selectedRows() : QModelIndexList();
    return rows.isEmpty() ? nullptr : model_->nodeForIndex(rows.front());
}

void QuorvanticPreferences::endEditing() {
    // Commits an edit in progress (the editor's text becomes the rule's).
    if (!rulesOutlineView_) return;
    QWidget* editor = QApplication::focusWidget();
    // Only a focused widget inside the outline's viewport can be its editor; focus elsewhere means
    // there is nothing to commit.
    if (!editor || !rulesOutlineView_->viewport()->isAncestorOf(editor)) return;
    // Both slots are protected in QAbstractItemView, so they are invoked by name. The commit has
    // to come first, as it reads the editor that the second call closes. It goes through the
    // model's setData and can therefore raise the syntax alert.
    QMetaObject::invokeMethod(rulesOutlineView_, "commitData", Q_ARG(QWidget*, editor));
    QMetaObject::invokeMethod(rulesOutlineView_, "closeEditor", Q_ARG(QWidget*, editor),
                              Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::NoHint));
}

QString QuorvanticPreferences::keyForCheckbox(QObject* sender) const {
    const std::pair<QObject*, const char*> table[] = {
        {collapseBlockedContentCheckbox_, kQVCollapseBlockedContent}, {collapseAdSizedImagesCheckbox_, kQVCollapseAdSizedImages},
        {blockCrossSiteContentCheckbox_, kQVBlockCrossSiteContent},   {enableContextualMenuCheckbox_, kQVEnableContextualMenu},
        {enableLoggingCheckbox_, kQVEnableLogging},                   {enableTransmogrifierCheckbox_, kQVEnableTransmogrifier},
        {enableDebugMenuCheckbox_, kIncludeDebugMenu},
    };
    for (auto [box, key] : table)
        if (box && box == sender) return QString::fromLatin1(key);
    return {};
}

// ---- actions ----------------------------------------------------------------------------------------------
void QuorvanticPreferences::addRule(QObject* sender) {
    if (!treeData_) return;
    QuorvanticRuleNode* group = nullptr;
    if (qobject_cast<QAction*>(sender)) {
        // The tags follow the order in which awakeFromNib builds the groups: tag 1 is the first
        // row, tag 4 the last.
        switch (qvhost::tagOf(sender)) {
        case 1: group = blockDomainRulesGroup_.get(); break;
        case 2: group = blockRulesGroup_.get(); break;
        case 3: group = allowDomainRulesGroup_.get(); break;
        case 4: group = allowRulesGroup_.get(); break;
        default: return;
        }
    } else {
        TreeNode* selected = selectedItem();
        if (!selected) {
            qvhost::host().beep();
            return;
        }
        group = dynamic_cast<QuorvanticRuleNode*>(isGroupNode(selected) ? selected : selected->nodeParent());
        if (!group) return;
    }
    // The starting type depends on the group: the two pattern groups get the regular expression
    // type, the two domain groups the plain domain type. The user can change it later through
    // setRuleType.
    bool patterns = group == blockRulesGroup_.get() || group == allowRulesGroup_.get();
    auto leaf = QuorvanticRuleNode::ruleNodeWithRule("", patterns ? kRegexMatchType : kDomainMatchType);
    if (!leaf) return;
    if (model_) model_->beginAppend(group);
    group->appendChild(leaf);
    if (model_) model_->endAppend();
    if (!rulesOutlineView_ || !model_) return;
    QModelIndex groupIndex = model_->indexForNode(group);
    // The group is opened first, because a row inside a collapsed group could be neither scrolled
    // to nor edited in view.
    if (!rulesOutlineView_->isExpanded(groupIndex)) rulesOutlineView_->expand(groupIndex);
    QModelIndex row = model_->indexForNode(leaf.get());
    rulesOutlineView_->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    rulesOutlineView_->setCurrentIndex(row);
    rulesOutlineView_->scrollTo(row);
    rulesOutlineView_->edit(row);
}

void QuorvanticPreferences::removeRule(QObject*) {
    TreeNode* selected = selectedItem();
    if (!selected || isGroupNode(selected) || !selected->nodeParent()) {
        qvhost::host().beep();
        return;
    }
    // The parent and the row are read while the node is still attached. After removeFromParent the
    // row cannot be found, and the node itself may no longer exist.
    TreeNode* parent = selected->nodeParent();
    if (model_) model_->beginRemove(parent, static_cast<int>(parent->indexOfChildIdenticalTo(selected)));
    selected->removeFromParent();
    if (model_) model_->endRemove();
}

// Gives the selected rule a new data object with the same text and the type chosen by the menu
// tag, so tag 2 selects kRegexDomainMatchType. If no object can be made for that type, the old one
// stays. A list collected earlier still holds the old object, so the engine sees the change only
// after a save.
void QuorvanticPreferences::setRuleType(QObject* sender) {
    TreeNode* selected = selectedItem();
    if (!selected || isGroupNode(selected)) {
        qvhost::host().beep();
        return;
    }
    const char* type = nullptr;
    switch (int tag = qvhost::tagOf(sender)) {
    case 1: type = kRegexMatchType; break;
    case 2: type = kRegexDomainMatchType; break;
    case 3: type = kDomainMatchType; break;
    default: qv::log(qv::format("invalid rule tag: %d", tag)); return;
    }
    QuorvanticRuleNodeData* old = rulePayload(selected);
    QuorvanticRule rule = QuorvanticRuleNodeData::ruleDataWithRule(old ? old->rule() : std::string(), type);
    if (!rule) {
        errorAlert(QStringLiteral("Error changing Quorvantic rule type."), QStringLiteral("Doesn't like type %@"), {QString::fromLatin1(type)});
        return;
    }
    selected->setNodeData(rule);  // a retyped rule is the user's, not a factory rule
    if (model_) model_->nodeChanged(selected);
}

void QuorvanticPreferences::saveRules(QObject*) {
    // Takes in the text still being typed, which would otherwise be missing from the saved rules.
    endEditing();
    try {
        saveChangesOrThrow();
    } catch (const QuorvanticError& e) {
        qv::log(std::string(e.name()) + ": " + e.reason());
        quorvantic::errorAlert(QStringLiteral("Error saving Quorvantic rules"), QStringLiteral("%@"), {qstr(e.reason())});
    }
}

void QuorvanticPreferences::reloadRules(QObject*) {
    // Closes the editor before its node is removed from the tree below. The committed text is then
    // replaced along with the other unsaved edits.
    endEditing();
    try {
        engine().reloadRules();
    } catch (const QuorvanticError& e) {
        qv::log(std::string(e.name()) + ": " + e.reason());
        quorvantic::errorAlert(QStringLiteral("Error reloading Quorvantic rules"), QStringLiteral("%@"), {qstr(e.reason())});
    }
    // Runs after a failed reload too, so the tree shows whatever rules the engine holds at that
    // point.
    readRulesFromQuorvantic();
    reloadOutline();
}

// Tests the address against the rules now in the tree, including edits not yet saved, without
// changing the engine's lists.
void QuorvanticPreferences::performRulesTest(QObject*) {
    if (!testUrlTextView_ || !testResultTextView_ || !treeData_) return;
    // An address typed as in the address field ("ads.example.com/banner.gif") is tested as the
    // browser would load it; without a scheme it would have no host and no domain rule would match.
    QString typed = testUrlTextView_->text().trimmed();
    if (!typed.isEmpty() && !typed.contains(QLatin1String("://")) && QUrl(typed).scheme().isEmpty())
        typed = QUrl::fromUserInput(typed).toString(QUrl::FullyEncoded);
    // The four lists have the same type, so the compiler would not notice a swap. The order is
    // allow, block, allow domains, block domains.
    std::string report = engine().rulesTestReport(
        qv::Url(sstr(typed)), makeRulesArrayFromRuleNode(*allowRulesGroup_),
        makeRulesArrayFromRuleNode(*blockRulesGroup_), makeRulesArrayFromRuleNode(*allowDomainRulesGroup_),
        makeRulesArrayFromRuleNode(*blockDomainRulesGroup_));
    testResultTextView_->setPlainText(qstr(report));
}

void QuorvanticPreferences::clearRulesTest(QObject*) {
    if (testUrlTextView_) testUrlTextView_->clear();
    if (testResultTextView_) testResultTextView_->clear();
}

void QuorvanticPreferences::truncateLog(QObject*) {
    try {
        // The confirmation needs a visible preferences window to attach to; without one the log is
        // left alone. The truncation itself happens in the sheet's callback.
        if (QWidget* panel = visiblePanel())
            qvhost::host().beginAlertSheet(panel, alertText(QStringLiteral("Quorvantic Warning")),
                                           alertText(QStringLiteral("Truncating the log will delete it permanently. Countinue?")),
                                           alertText(QStringLiteral("Cancel")), alertText(QStringLiteral("Truncate")),
                                           [this](int returnCode) { truncateSheetDidEnd(returnCode); });
    } catch (const QuorvanticError& e) {
        errorAlert(QStringLiteral("Error truncating Quorvantic log"), QStringLiteral("%@"), {qstr(e.reason())});
    }
}

void QuorvanticPreferences::truncateSheetDidEnd(int returnCode) {
    if (returnCode != qvhost::kAlertAlternateReturn) return;  // "Cancel"
    // The callback can run after truncateLog has returned, beyond the reach of its catch block, so
    // errors are handled again here.
    try {
        engine().truncateLogFile();
        engine().loadLogFile();
    } catch (const QuorvanticError& e) {
        errorAlert(QStringLiteral("Error truncating Quorvantic log"), QStringLiteral("%@"), {qstr(e.reason())});
    }
}

void QuorvanticPreferences::toggleCheckbox(QObject* sender) {
    QString key = keyForCheckbox(sender);
    if (key.isEmpty()) {
        qv::log("trying to toggle unknown checkbox");
        return;
    }
    auto* box = qobject_cast<QAbstractButton*>(sender);
    // The box already has its new state when this runs, so that state is stored as it is.
    qvhost::host().standardUserDefaults().setBool(key, box && box->isChecked());
    // The default is stored before the scriptlet is rebuilt, so the rebuild can see the new
    // setting.
    if (sender == collapseAdSizedImagesCheckbox_) engine().buildContentScriptlet();
}

// Sets the sender's check mark to the state that filtering is about to have, then switches the
// engine. With filtering on, the mark goes off and the engine follows. The order matters: after
// the switch, the negated value would show the opposite of the real state.
void QuorvanticPreferences::toggleContentFiltering(QObject* sender) {
    if (auto* item = qobject_cast<QAction*>(sender)) {
        // The item's check mark follows the switch (Qt already flipped a checkable item).
        item->setCheckable(true);
        item->setChecked(!engine().enableFiltering());
    } else if (auto* button = qobject_cast<QAbstractButton*>(sender)) {
        button->setChecked(!engine().enableFiltering());
    }
    engine().toggleContentFiltering();
}

void QuorvanticPreferences::reloadPageUnfiltered(QObject*) { reloadWithoutFilter(); }

void QuorvanticPreferences::reportBug(QObject*) {
    QString browserVersion = qvhost::host().mainBundle().objectForInfoDictionaryKey("CFBundleVersion").toString();
    QString address = qvhost::host().standardUserDefaults().objectForKey(kQVBugReportAddress).toString();
    QString link = QStringLiteral("mailto:") + address +
                   formatMessage(QStringLiteral("?subject=Quorvantic v%@-%@ Bug Report (Safari v%@)"),
                                 {qstr(Quorvantic::version()), qstr(Quorvantic::bundleVersion()), browserVersion});
    // The subject contains spaces, which StrictMode rejects, so the link is encoded before it is
    // parsed.
    qvhost::host().openURL(QUrl(qstr(urlEncode(sstr(link))), QUrl::StrictMode));
}

void QuorvanticPreferences::aboutQuorvantic(QObject*) {
    qvhost::Bundle* b = pluginBundle();
    QString path = b ? b->pathForResource(QStringLiteral("Quorvantic"), QStringLiteral("html")) : QString();
    if (path.isEmpty()) return;
    qvhost::host().openURL(QUrl(QStringLiteral("file://") + path));
}

void QuorvanticPreferences::donate(QObject*) {
    qvhost::host().openURL(QUrl(qvhost::host().standardUserDefaults().objectForKey(kQVDonationURL).toString()));
}

// Decides whether a menu item is enabled. Items are recognised by title, so renaming one in the
// nib can change its rule here. Removing a rule and the titles ending in "Match" need a selected
// rule, not a group.
bool QuorvanticPreferences::validateMenuItem(QObject* item) {
    auto* action = qobject_cast<QAction*>(item);
    if (!action) return true;
    // Qt marks keyboard mnemonics with an ampersand in the text, which would spoil the comparison.
    QString title = action->text().remove('&');
    TreeNode* selected = selectedItem();
    bool ruleSelected = selected && !isGroupNode(selected);
    if (title == QLatin1String("Remove Rule") || title.endsWith(QLatin1String("Match"))) return ruleSelected;
    if (title == QLatin1String("Transmogrification")) return false;
    return true;
}

}  // namespace quorvantic
