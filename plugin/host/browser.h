#pragma once
// qvbrowser: the browser application (the Host a plug-in sees), its windows and its web views.

#include <QList>
#include <QMainWindow>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "plugin/host/bundle.h"
#include "plugin/host/host_api.h"
#include "plugin/host/runtime.h"
#include "plugin/host/user_defaults.h"
#include "plugin/host/web_classes.h"

class QLineEdit;
class QWebEngineProfile;

namespace qvhost {

class BrowserApp;
class BrowserWindow;
class HostPreferences;

// Process set-up that must come before the QApplication: the resource scheme, the web
// engine's switches (background networking off; extraSwitches such as host-resolver rules,
// each one switch with any spaces kept), and no sandbox when running as root.
void prepareBrowserProcess(const QStringList& extraSwitches = {});
// Moves a top-level window over the middle of another (of the screen when that is null or
// hidden), wholly inside the screen's free area.
void centreWindowOver(QWidget* window, QWidget* over);
// After the QApplication is made, before the first web view: on a display that renders in
// software the web engine draws without its GPU process.
void prepareRendering();

class RequestInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    RequestInterceptor(BrowserApp& app, QObject* parent);
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
    LoadDispatcher& dispatcher() { return dispatcher_; }

private:
    LoadDispatcher dispatcher_;
};

class ResourceSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    explicit ResourceSchemeHandler(BrowserApp& app) : QWebEngineUrlSchemeHandler(nullptr), app_(app) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    BrowserApp& app_;
};

class HostDocument : public WebDocument {
public:
    HostDocument(QWebEnginePage* page, bool isHTML) : page_(page), isHTML_(isHTML) {}
    bool isDocumentHTML() const override { return isHTML_; }
    void evaluateJavaScript(const QString& script) override;

private:
    QPointer<QWebEnginePage> page_;
    bool isHTML_;
};

// The web view: context menus go through "ContextMenuHandler".
class BrowserView : public QWebEngineView, public WebView {
    Q_OBJECT
public:
    BrowserView(BrowserApp& app, BrowserWindow* window, QWidget* parent);
    WebDocument* document() override { return document_.get(); }
    QWidget* widget() override { return this; }
    void setDocument(std::unique_ptr<HostDocument> doc) { document_ = std::move(doc); }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Links and scripts that open a window get a new tab, or a new window when they ask.
    QWebEngineView* createWindow(QWebEnginePage::WebWindowType type) override;

private:
    BrowserApp& app_;
    QPointer<BrowserWindow> window_;
    std::unique_ptr<HostDocument> document_;
};

// One page of a window: its view, its loads (each tab dispatches its own) and its document.
class BrowserTab : public QWidget, public BrowserDocument {
    Q_OBJECT
public:
    BrowserTab(BrowserApp& app, BrowserWindow* window);

    BrowserView* view() const { return view_; }
    QWebEnginePage* page() const;
    RequestInterceptor* interceptor() const;
    void load(const QUrl& url);

    // BrowserDocument
    QUrl currentURL() const override;
    void clearPageCache() override;
    void reload(QObject* sender) override;

signals:
    // After the page-finished handlers have run for a finished page load.
    void pageFinished(const QUrl& url, bool ok);

private:
    void pageLoadFinished(bool ok);

    BrowserApp& app_;
    BrowserView* view_ = nullptr;
    bool bypassCache_ = false;
};

// A browser window: tabs (the bar shows from two on), back, forward, reload and the address.
// As a document it stands for its current tab.
class BrowserWindow : public QMainWindow, public BrowserDocument {
    Q_OBJECT
public:
    BrowserWindow(BrowserApp& app);
    ~BrowserWindow() override;

    BrowserTab* currentTab() const;
    BrowserTab* tabAt(int index) const;
    int tabCount() const;
    BrowserTab* newTab(bool makeCurrent = true);
    // Closes the tab; the window closes with its last tab.
    void closeTab(int index);
    void closeCurrentTab();

    // The current tab's.
    BrowserView* view() const { return currentTab()->view(); }
    QWebEnginePage* page() const { return currentTab()->page(); }
    RequestInterceptor* interceptor() const { return currentTab()->interceptor(); }
    QLineEdit* addressField() const { return address_; }
    void load(const QUrl& url);

    // BrowserDocument: the current tab.
    QUrl currentURL() const override { return currentTab()->currentURL(); }
    void clearPageCache() override { currentTab()->clearPageCache(); }
    void reload(QObject* sender) override { currentTab()->reload(sender); }

signals:
    // A tab of this window finished a page (after the page-finished handlers ran).
    void pageFinished(const QUrl& url, bool ok);

protected:
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void currentTabChanged();
    void updateNavigation();
    void tabTitleChanged(BrowserTab* tab, const QString& title);

    BrowserApp& app_;
    class QTabWidget* tabs_ = nullptr;
    QLineEdit* address_ = nullptr;
    QAction* back_ = nullptr;
    QAction* forward_ = nullptr;
    QAction* reload_ = nullptr;
};

// An alert or sheet as shown, for tests that answer them.
struct AlertRecord {
    QString title;
    QString message;
    QStringList buttons;  // default, alternate, other (present ones)
    bool sheet = false;
};

class BrowserApp : public QObject, public Host, public BrowserDocumentController {
    Q_OBJECT
public:
    struct Options {
        // Where the defaults domain lives; "~/Library/Preferences" when empty.
        QString preferencesFolder;
        // A profile that keeps nothing on disk (tests).
        bool offTheRecord = false;
        // Browser classes left out of the class runtime (as in a build without them).
        QStringList omittedClasses;
    };
    explicit BrowserApp(Options options);
    ~BrowserApp() override;

    static BrowserApp* instance();
    static QString defaultsDomain() { return QStringLiteral("org.qvbrowser.qvbrowser"); }

    // Posts the will-terminate notification (once) and writes the defaults; runs when the
    // application is about to quit.
    void applicationWillTerminate();
    // Loads every bundle (a folder ending in ".plugin") in folder, in name order.
    void loadPlugIns(const QString& folder);
    BrowserWindow* newWindow();
    BrowserWindow* frontWindow() const;
    const QList<QPointer<BrowserWindow>>& windows() const { return windows_; }
    void windowActivated(BrowserWindow* w);
    void windowClosed(BrowserWindow* w);

    QWebEngineProfile* profile() const { return profile_; }
    // Every request of the profile's pages passes here (new windows' included).
    RequestInterceptor* interceptor() const { return interceptor_; }
    ClassRegistry& registry() { return registry_; }
    BaseLocationChangeHandler& baseLocationChangeHandler() { return locationChange_; }
    QStringList resourceRoots() const;
    HostPreferences* preferencesObject();
    void showPreferences();
    QUrl homePage() const;

    // ---- Host -------------------------------------------------------------------------------
    Runtime& runtime() override { return registry_; }
    UserDefaults& standardUserDefaults() override { return *defaults_; }
    NotificationCenter& defaultCenter() override;
    BrowserDocumentController& sharedDocumentController() override { return *this; }
    Bundle& mainBundle() override { return *mainBundle_; }
    Bundle* bundleWithIdentifier(const QString& identifier) override;
    QList<QMenu*> mainMenu() override { return menus_; }
    void log(const QString& message) override;
    void beep() override;
    bool openURL(const QUrl& url) override;
    int runAlert(const QString& title, const QString& message, const QString& defaultButton,
                 const QString& alternateButton, const QString& otherButton) override;
    void beginAlertSheet(QWidget* window, const QString& title, const QString& message, const QString& defaultButton,
                         const QString& alternateButton, std::function<void(int)> done) override;

    // ---- BrowserDocumentController ------------------------------------------------------------
    BrowserDocument* frontmostBrowserDocument() override { return frontWindow(); }

    // ---- for tests and the command line -------------------------------------------------------
    // Answers every alert and sheet instead of showing it (return one of the kAlert... codes).
    void setAlertResponder(std::function<int(const AlertRecord&)> responder) { alertResponder_ = std::move(responder); }
    const QList<AlertRecord>& alerts() const { return alerts_; }
    const QStringList& logLines() const { return logLines_; }
    // Replaces xdg-open (tests record the addresses).
    void setUrlOpener(std::function<bool(const QUrl&)> opener) { urlOpener_ = std::move(opener); }
    int beepCount() const { return beeps_; }
    const std::vector<std::unique_ptr<HostBundle>>& bundles() const { return bundles_; }
    // Shows the context menu a right click on the element would show (also used by the view).
    QMenu* showContextMenu(BrowserView* view, const QVariantMap& element, const QList<QAction*>& defaults,
                           const QPoint& globalPos);

signals:
    void logged(const QString& line);
    void alertShown(const QString& title, const QString& message);
    void contextMenuShown(QMenu* menu);

private:
    void buildMainMenu();
    // Tells the user that no program opened the address.
    void couldNotOpen(const QUrl& url);

    Options options_;
    ClassRegistry registry_;
    BaseWebSubresourceClient subresource_;
    BaseWebMainResourceClient mainResource_;
    BaseWebNetscapePluginStream pluginStream_;
    BaseLocationChangeHandler locationChange_;
    BaseContextMenuHandler contextMenu_;
    std::unique_ptr<PreferencesClass> preferencesClass_;
    std::unique_ptr<HostPreferences> prefsObject_;
    std::unique_ptr<PlistDomain> defaults_;
    std::unique_ptr<NotificationCenter> notifications_;
    std::unique_ptr<HostBundle> mainBundle_;
    std::vector<std::unique_ptr<HostBundle>> bundles_;
    QWebEngineProfile* profile_ = nullptr;
    RequestInterceptor* interceptor_ = nullptr;
    std::unique_ptr<ResourceSchemeHandler> schemeHandler_;
    QList<QMenu*> menus_;
    QList<QPointer<BrowserWindow>> windows_;
    QPointer<BrowserWindow> front_;
    std::function<int(const AlertRecord&)> alertResponder_;
    std::function<bool(const QUrl&)> urlOpener_;
    QList<AlertRecord> alerts_;
    QStringList logLines_;
    int beeps_ = 0;
    bool terminating_ = false;
};

}  // namespace qvhost
