// The image context menu: the plug-in's items after the browser's own, and blocking every
// image from an image's server.

#include <QAction>
#include <QMenu>
#include <QTreeView>

#include "plugin/engine/quorvantic.h"
#include "plugin/engine/quorvantic_error.h"
#include "plugin/ui/quorvantic_plugin.h"
#include "plugin/ui/quorvantic_preferences.h"

namespace quorvantic {
namespace {

class QuorvanticContextMenu : public qvhost::Posing<qvhost::ContextMenuHandlerClass> {
public:
    QuorvanticContextMenu() : Posing("QuorvanticContextMenu") {}

    QList<QAction*> webView(qvhost::ContextMenuHandler& self, qvhost::WebView& webView, const QVariantMap& element,
                            const QList<QAction*>& defaultMenuItems) override {
        // The browser's own items come first and are returned alone when the preference is off or
        // the clicked element has no image.
        QList<QAction*> items = super().webView(self, webView, element, defaultMenuItems);
        if (!qvhost::host().standardUserDefaults().boolForKey(kQVEnableContextualMenu) ||
            !element.contains(qvhost::kWebElementImageURLKey))
            return items;
        if (!additionsTaken_) {
            // Set before the menu is asked for, so the actions are taken once and a null menu is
            // not asked for again.
            additionsTaken_ = true;
            if (QMenu* menu = QuorvanticPreferences::sharedInstance().imageContextMenuAdditions()) {
                // actions() is copied before the loop because removeAction changes the menu's own
                // list. The same QAction objects are then reused for each image menu.
                additions_ = menu->actions();
                for (QAction* a : additions_) menu->removeAction(a);
            }
        }
        // blockImagesFromServer later reads the element back from the action that triggered it, so
        // the data must be renewed each time a menu is built.
        for (QAction* a : additions_) a->setData(element);
        return items + additions_;
    }

private:
    bool additionsTaken_ = false;
    QList<QAction*> additions_;
};

}  // namespace

qvhost::Class* contextMenuHookClass() {
    static QuorvanticContextMenu hook;
    return &hook;
}

void QuorvanticPreferences::blockImagesFromServer(QObject* sender) {
    auto* item = qobject_cast<QAction*>(sender);
    if (!item) return;
    QVariantMap element = item->data().toMap();
    if (element.isEmpty()) return;
    QUrl imageUrl = element.value(qvhost::kWebElementImageURLKey).toUrl();
    if (imageUrl.isEmpty()) return;
    try {
        std::optional<std::string> host = toEngineUrl(imageUrl).host();
        if (!host || host->empty()) {
            // An image without a server (data:, file:) would give an empty rule.
            qv::log("no server to block for " + imageUrl.toString(QUrl::FullyEncoded).toStdString());
            return;
        }
        if (!treeData()) return;
        auto node = QuorvanticRuleNode::ruleNodeWithRule(*host, kDomainMatchType);
        // The model may be absent, so the tree is changed either way; when it exists, the append
        // has to sit between beginAppend and endAppend.
        if (outlineModel()) outlineModel()->beginAppend(blockDomainRulesGroup());
        blockDomainRulesGroup()->appendChild(node);
        if (outlineModel()) outlineModel()->endAppend();
        // On failure this throws, which skips the view reload and goes to the alert below.
        saveChangesOrThrow();
        if (visiblePanel() && outlineModel()) outlineModel()->reloadData();
    } catch (const QuorvanticError& e) {
        qv::log(std::string(e.name()) + ": " + e.reason());
        // The reason is passed as an argument and not as the format, so a percent sign in it is
        // shown as it stands.
        quorvantic::errorAlert(QStringLiteral("Error saving Quorvantic rules"), QStringLiteral("%@"), {qstr(e.reason())});
    }
}

}  // namespace quorvantic
