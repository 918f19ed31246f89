#pragma once
// QuorvanticPreferences: the plug-in's pane in the browser's Preferences window and the owner
// of everything the user sees of the plug-in: the rules editor over the engine's four
// block/allow lists, the settings, the statistics, the rules test, the log, and the items the
// plug-in adds to the browser's menus and to image context menus.

#include <QAbstractItemModel>
#include <QHash>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QStyledItemDelegate>

#include <memory>

#include "plugin/engine/rule_node.h"
#include "plugin/host/host_api.h"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTreeView;

namespace quorvantic {

class QuorvanticPreferences;

// The outline's model: reads the rules tree directly through the module's data-source
// operations (no copy of the tree).
class RulesOutlineModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit RulesOutlineModel(QuorvanticPreferences& module, QObject* parent = nullptr)
        : QAbstractItemModel(parent), module_(module) {}

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& = {}) const override { return 1; }
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    TreeNode* nodeForIndex(const QModelIndex& index) const;
    QModelIndex indexForNode(TreeNode* node) const;
    void reloadData();
    void beginAppend(TreeNode* parent);
    void endAppend() { endInsertRows(); }
    void beginRemove(TreeNode* parent, int row);
    void endRemove() { endRemoveRows(); }
    void nodeChanged(TreeNode* node);

private:
    QuorvanticPreferences& module_;
};

// ImageAndTextCell: draws the row's image before its text, and lets the module widen the
// column before a row is drawn.
class ImageAndTextCell : public QStyledItemDelegate {
public:
    ImageAndTextCell(QuorvanticPreferences& module, QObject* parent) : QStyledItemDelegate(parent), module_(module) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QuorvanticPreferences& module_;
};

class QuorvanticPreferences : public QObject, public qvhost::PreferencesModule {
    Q_OBJECT
public:
    static QuorvanticPreferences& sharedInstance();

    // Loads the main nib (the menus) with this module as owner (start-up step 9).
    void loadMainNib(const QString& name);

    // ---- module operations (called by the browser's Preferences window) ---------------------
    QObject* nibTarget() override { return this; }
    bool setOutlet(const QString& name, QObject* object) override;
    void awakeFromNib() override;
    QString preferencesNibName() const override { return QStringLiteral("QuorvanticPreferences"); }
    QPixmap imageForPreferenceNamed(const QString& name) override;
    QWidget* viewForPreferenceNamed(const QString& name) override;
    void willBeDisplayed() override;
    // Saves and reports a failure with "Error saving Quorvantic rules".
    void saveChanges() override;
    void moduleWasInstalled() override;

    // ---- class operations ----------------------------------------------------------------------
    static RuleList makeRulesArrayFromRuleNode(const TreeNode& group);
    static bool validateRule(const QuorvanticRuleNodeData& rule, int* errorIndex, QString* errorMessage);
    static QPixmap preloadImage(const QString& name);
    static QPixmap registeredImage(const QString& name);

    // ---- other operations ----------------------------------------------------------------------
    void readRulesFromQuorvantic();
    void initializeFromDefaults();
    // The module's alert: logged; a sheet on the Preferences window when it is on screen.
    void errorAlert(const QString& title, const QString& format, const QVariantList& args = {});
    // Saving without the alert (raises QuorvanticError).
    void saveChangesOrThrow();

    // ---- outline data source and delegate -------------------------------------------------------
    int outlineViewNumberOfChildrenOfItem(TreeNode* item) const;
    TreeNode* outlineViewChildOfItem(int index, TreeNode* item) const;
    bool outlineViewIsItemExpandable(TreeNode* item) const;
    QVariant outlineViewObjectValue(const QString& column, TreeNode* item) const;
    void outlineViewSetObjectValue(const QVariant& value, const QString& column, TreeNode* item);
    bool outlineViewShouldEditTableColumn(const QString& column, TreeNode* item) const;
    QPixmap outlineViewImageForItem(TreeNode* item) const;
    void outlineViewWillDisplayCell(TreeNode* item, const QFont& font);

    // ---- for the context-menu hook and tests ------------------------------------------------
    QMenu* imageContextMenuAdditions() const { return imageContextMenuAdditions_; }
    QMenu* contextMenu() const { return contextMenu_; }
    QuorvanticRuleNode* treeData() const { return treeData_.get(); }
    QuorvanticRuleNode* blockRulesGroup() const { return blockRulesGroup_.get(); }
    QuorvanticRuleNode* allowRulesGroup() const { return allowRulesGroup_.get(); }
    QuorvanticRuleNode* blockDomainRulesGroup() const { return blockDomainRulesGroup_.get(); }
    QuorvanticRuleNode* allowDomainRulesGroup() const { return allowDomainRulesGroup_.get(); }
    QTreeView* rulesOutlineView() const { return rulesOutlineView_; }
    RulesOutlineModel* outlineModel() const { return model_; }
    // The Preferences window when it exists and is on screen.
    QWidget* visiblePanel() const;

public slots:
    // Actions (connected by name from the nibs; the sender is the control).
    void addRule(QObject* sender);
    void removeRule(QObject* sender);
    void setRuleType(QObject* sender);
    void saveRules(QObject* sender);
    void reloadRules(QObject* sender);
    void performRulesTest(QObject* sender);
    void clearRulesTest(QObject* sender);
    void truncateLog(QObject* sender);
    void truncateSheetDidEnd(int returnCode);
    void toggleCheckbox(QObject* sender);
    void toggleContentFiltering(QObject* sender);
    void reloadPageUnfiltered(QObject* sender);
    void reportBug(QObject* sender);
    void aboutQuorvantic(QObject* sender);
    void donate(QObject* sender);
    void blockImagesFromServer(QObject* sender);
    bool validateMenuItem(QObject* item);

private:
    QuorvanticPreferences();
    TreeNode* selectedItem() const;
    void endEditing();
    void reloadOutline();
    QString keyForCheckbox(QObject* sender) const;
    // The rules column spans the outline, and is wider when a rule shown needs it.
    void fitRulesColumn();

    // Outlets.
    QLabel* buildLabel_ = nullptr;
    QAbstractButton* collapseBlockedContentCheckbox_ = nullptr;
    QAbstractButton* collapseAdSizedImagesCheckbox_ = nullptr;
    QAbstractButton* blockCrossSiteContentCheckbox_ = nullptr;
    QAbstractButton* enableContextualMenuCheckbox_ = nullptr;
    QAbstractButton* enableLoggingCheckbox_ = nullptr;
    QAbstractButton* enableTransmogrifierCheckbox_ = nullptr;
    QAbstractButton* enableDebugMenuCheckbox_ = nullptr;
    QTreeView* rulesOutlineView_ = nullptr;
    QLabel* statsLabel_ = nullptr;
    QPlainTextEdit* testResultTextView_ = nullptr;
    QLineEdit* testUrlTextView_ = nullptr;
    QMenu* safariMenuAdditions_ = nullptr;
    QMenu* viewMenuAdditions_ = nullptr;
    QMenu* contextMenu_ = nullptr;
    QMenu* imageContextMenuAdditions_ = nullptr;
    // Own fields.
    std::optional<QString> statsLabelFormat_;
    QuorvanticRuleNode::Ptr treeData_;
    QuorvanticRuleNode::Ptr blockRulesGroup_;
    QuorvanticRuleNode::Ptr allowRulesGroup_;
    QuorvanticRuleNode::Ptr blockDomainRulesGroup_;
    QuorvanticRuleNode::Ptr allowDomainRulesGroup_;

    RulesOutlineModel* model_ = nullptr;
    int rulesColumnNeed_ = 0;  // the widest rule shown so far
    QWidget* mainNib_ = nullptr;  // keeps the menus' items alive
    QPixmap icon_;
    bool iconLoaded_ = false;
};

// The context-menu hook class (posing as "ContextMenuHandler").
qvhost::Class* contextMenuHookClass();

// Defaults keys of the plug-in's own settings: the bug-report mail address and the donation
// page (registered values below, changeable in the defaults file).
inline constexpr const char* kQVBugReportAddress = "QV_BugReportAddress";
inline constexpr const char* kQVDonationURL = "QV_DonationURL";
inline constexpr const char* kDefaultBugReportAddress = "quorvantic-bugs@users.noreply.invalid";
inline constexpr const char* kDefaultDonationURL = "https://quorvantic.invalid/donate";
inline constexpr const char* kIncludeDebugMenu = "IncludeDebugMenu";
inline constexpr const char* kNameColumn = "NameColumn";

}  // namespace quorvantic
