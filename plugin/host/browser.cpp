/*
 * Runs a small tabbed browser on Qt WebEngine that plug-in bundles can extend. BrowserApp holds
 * what its windows share: the profile, the class registry, the defaults, the menus and the loaded
 * bundles; a window holds tabs, and a tab holds a view with its page. Requests pass from the
 * profile to the interceptor and its dispatcher, while finished loads, context menus and the
 * Preferences window look up their handler class in the registry and do without it when none is
 * there. prepareBrowserProcess() comes before the application object, prepareRendering() after it
 * and before the first profile.
 */
#include "plugin/host/browser.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineHistory>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "plugin/host/nib.h"
#include "plugin/host/preferences.h"

#ifndef QVBROWSER_VERSION
#define QVBROWSER_VERSION "1.0"
#endif

namespace qvhost {
namespace {

// The app made last, for instance(); the destructor clears it only while it still points at that
// app.
BrowserApp* g_app = nullptr;

// Delivers notifications synchronously, in the order observers were added, to those whose name
// matches exactly. An observer is a bare pointer used as a key and is not dereferenced, so it has
// to be removed before whatever its callback uses goes away.
class HostNotificationCenter : public NotificationCenter {
public:
    void addObserver(const void* observer, const QString& name, std::function<void(const QString&)> callback) override {
        observers_.push_back({observer, name, std::move(callback)});
    }
    void removeObserver(const void* observer) override {
        std::erase_if(observers_, [observer](const Observer& o) { return o.observer == observer; });
    }
    void postNotification(const QString& name) override {
        // Callbacks may add or remove observers, which would invalidate a loop over observers_
        // itself. With the copy, an observer added during a post first hears the next one, and one
        // removed during it is still called in this round.
        auto copy = observers_;
        for (const Observer& o : copy)
            if (o.name == name && o.callback) o.callback(name);
    }

private:
    struct Observer {
        const void* observer;
        QString name;
        std::function<void(const QString&)> callback;
    };
    std::vector<Observer> observers_;
};

QString homeFolder() {
    QByteArray home = qgetenv("HOME");
    return home.isEmpty() ? QDir::homePath() : QString::fromLocal8Bit(home);
}

// An alert as wide as its title needs (the window manager cuts a title that does not fit
// beside its buttons) and never narrow, its message wrapping at a readable measure rather than
// in a column of a few words.
void sizeAlert(QMessageBox& box) {
    QFont bold = box.font();
    bold.setBold(true);
    QFontMetrics plain(box.font());
    int titleWidth = std::max(QFontMetrics(bold).horizontalAdvance(box.windowTitle()),
                              QFontMetrics(bold).horizontalAdvance(box.text()));
    constexpr int kTitleBarExtras = 160;  // the window manager's icon and buttons
    // For example, a title 300 pixels wide gives 300 + 160 = 460, while one of 100 gives 260 and
    // is raised to 400.
    int width = std::max(400, titleWidth + kTitleBarExtras);
    int measure = plain.averageCharWidth() * 72;
    // The title heads the alert in bold, the message below it in the plain font.
    if (auto* heading = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) heading->setFont(bold);
    if (auto* info = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        // (A label lays a wrapped text out a little wider than its advance.)
        int textWidth = plain.boundingRect(QRect(0, 0, 100000, 1000), Qt::TextWordWrap, info->text()).width() + plain.averageCharWidth();
        // textWidth was measured in a rectangle far wider than a usual message, so it is the
        // length of the longest line. A short text keeps that width and a long one wraps at 72
        // average characters.
        info->setMinimumWidth(std::min(textWidth, measure));
        info->setTextInteractionFlags(Qt::TextSelectableByMouse);  // an address or a reason can be copied
    }
    if (QScreen* screen = box.screen()) width = std::min(width, screen->availableGeometry().width() - 40);
    // A message box fixes its size from its layout, so a plain resize would not hold. An empty
    // item of fixed width in a new row across the grid's columns makes the layout itself that
    // wide.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      std::max(1, grid->columnCount()));
}

// The alerts of the browser and its plug-ins: sized for their texts when shown (a message box
// works out its size as it is shown) and centred over the window in front.
class AlertBox : public QMessageBox {
public:
    AlertBox(const QString& title, QWidget* parent) : QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent) {}

protected:
    void showEvent(QShowEvent* e) override {
        // sizeAlert() adds a spacer row on each call, so a box shown a second time must not go
        // through it again.
        if (!sized_) {
            sized_ = true;
            sizeAlert(*this);
        }
        QMessageBox::showEvent(e);
        // Centring follows the base handler, which settles the size. Without a parent the active
        // window is used, and that may be this box itself, in which case it is centred on the
        // screen instead.
        QWidget* over = parentWidget() ? parentWidget()->window() : QApplication::activeWindow();
        if (over == this) over = nullptr;
        centreWindowOver(this, over);
    }

private:
    bool sized_ = false;
};

}  // namespace

// Centres the window's outer frame on that of over, or on the screen's free area when over is null
// or not visible, and then pushes it back inside that area. move() takes the position of the
// frame, so the sums are done with the frame included.
void centreWindowOver(QWidget* window, QWidget* over) {
    QScreen* screen = over ? over->screen() : window->screen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    // The frame the window manager adds: the other window's, as this one may have none yet.
    QSize frame = over ? over->frameGeometry().size() - over->geometry().size() : QSize(0, 0);
    QRect outer(QPoint(0, 0), window->size() + frame);
    outer.moveCenter(over && over->isVisible() ? over->frameGeometry().center() : area.center());
    // right() is the last pixel inside, hence the + 1: an area from 0 to 1919 and a frame 500 wide
    // allow a left edge from 0 to 1420. For a window wider than the area, std::max keeps the upper
    // bound from falling below the lower one, which std::clamp requires, and the left edge stays
    // in view.
    outer.moveLeft(std::clamp(outer.left(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
    outer.moveTop(std::clamp(outer.top(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
    window->move(outer.topLeft());
}

// Custom schemes and the shared OpenGL attribute have to be set before the application object
// exists, and the web engine reads its flags from the environment when it starts, so a later call
// would come too late for them.
void prepareBrowserProcess(const QStringList& extraSwitches) {
    QWebEngineUrlScheme scheme(kResourceScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);

    // A small browser has no business talking to anyone but the pages it shows.
    QStringList switches = {"--disable-background-networking", "--disable-component-update",
                            "--disable-domain-reliability", "--disable-sync",
                            "--no-pings", "--disable-breakpad",
                            "--disable-client-side-phishing-detection"};
    switches += extraSwitches;
    QString flags = QString::fromLocal8Bit(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
    for (const QString& s : switches) {
        // Only the name before "=" is looked for, so a switch already in the environment wins with
        // its value: "--foo=1" there keeps "--foo=2" from being added. The same holds between
        // extraSwitches and the list above.
        if (flags.contains(s.section('=', 0, 0))) continue;
        flags += ' ';
        // A switch with a space is quoted to stay one argument when the variable is split.
        flags += s.contains(' ') ? '"' + s + '"' : s;
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed().toLocal8Bit());
    // The web engine's sandbox cannot run as root.
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The web engine describes its graphics set-up on every start; that is for whoever looks
    // into its rendering (QT_LOGGING_RULES="qt.webenginecontext.info=true" brings it back).
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
}

// Makes a real context on an offscreen surface, which needs a running QGuiApplication, and reads
// the renderer's name. A step that fails counts as software: no context, a context that cannot be
// made current, or an empty name.
bool renderingInSoftware() {
    // No OpenGL at all, or a rasteriser in software (a virtual display, a machine without a
    // graphics driver): the web engine's GPU process would fail to make its command buffers
    // and say so on every start. It then draws in software from the start instead.
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create() || !context.makeCurrent(&surface)) return true;
    QString renderer = QString::fromLatin1(reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER)));
    context.doneCurrent();
    static const char* const software[] = {"llvmpipe", "softpipe", "swrast", "SwiftShader", "Software Rasterizer"};
    for (const char* name : software)
        if (renderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
    return renderer.isEmpty();
}

void prepareRendering() {
    if (!renderingInSoftware()) return;
    QString flags = QString::fromLocal8Bit(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
    if (flags.contains(QLatin1String("--disable-gpu"))) return;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + QStringLiteral(" --disable-gpu")).trimmed().toLocal8Bit());
}

// ---- requests -----------------------------------------------------------------------------------
RequestInterceptor::RequestInterceptor(BrowserApp& app, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent),
      dispatcher_(app.registry(), [&app] { return app.resourceRoots(); }) {}

// Sorts a request into one of three kinds and lets the dispatcher decide. Main frames have a kind
// of their own, as do objects and plug-in data; the rest, frames inside a page included, count as
// subresources. A decision that is neither Block nor Redirect changes nothing, so the request goes
// on.
void RequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
    LoadKind kind = LoadKind::Subresource;
    switch (info.resourceType()) {
    case QWebEngineUrlRequestInfo::ResourceTypeMainFrame:
        kind = LoadKind::MainFrame;
        break;
    case QWebEngineUrlRequestInfo::ResourceTypeObject:
    case QWebEngineUrlRequestInfo::ResourceTypePluginResource:
        kind = LoadKind::PluginStream;
        break;
    default:
        break;
    }
    // For a main-frame load the requested address is itself the page; for the others the page is
    // the one they are loaded for.
    QUrl page = kind == LoadKind::MainFrame ? info.requestUrl() : info.firstPartyUrl();
    LoadDecision d = dispatcher_.dispatch(kind, info.requestUrl(), page);
    if (d.kind == LoadDecision::Block)
        info.block(true);
    else if (d.kind == LoadDecision::Redirect)
        info.redirect(d.url);
}

void ResourceSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    QString file = resourceFileForUrl(job->requestUrl(), app_.resourceRoots());
    if (file.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // reply() returns before the data is read, so the file cannot live on the stack. As a child of
    // the job it lasts as long as the job and is deleted with it, on the failure path too.
    auto* f = new QFile(file, job);
    if (!f->open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    QMimeDatabase db;
    job->reply(db.mimeTypeForFile(file).name().toUtf8(), f);
}

void HostDocument::evaluateJavaScript(const QString& script) {
    // The application world shares the document with the page's scripts but not their variables,
    // so neither side can overwrite the other's globals.
    if (page_ && !script.isEmpty()) page_->runJavaScript(script, QWebEngineScript::ApplicationWorld);
}

// ---- view ------------------------------------------------------------------------------------------
BrowserView::BrowserView(BrowserApp& app, BrowserWindow* window, QWidget* parent)
    : QWebEngineView(parent), app_(app), window_(window) {}

void BrowserView::contextMenuEvent(QContextMenuEvent* event) {
    QVariantMap element;
    // Only valid addresses go into the map: an image inside a link gives both keys, plain text
    // gives an empty map.
    if (QWebEngineContextMenuRequest* r = lastContextMenuRequest()) {
        if (r->mediaType() == QWebEngineContextMenuRequest::MediaTypeImage && r->mediaUrl().isValid())
            element.insert(kWebElementImageURLKey, r->mediaUrl());
        if (r->linkUrl().isValid()) element.insert(kWebElementLinkURLKey, r->linkUrl());
    }
    QMenu* standard = createStandardContextMenu();
    QMenu* menu = app_.showContextMenu(this, element, standard->actions(), event->globalPos());
    // The shown menu may reuse actions that belong to the standard menu, so the standard one has
    // to live until the shown menu is destroyed; deleting it here would take those items off the
    // screen.
    QObject::connect(menu, &QObject::destroyed, standard, &QObject::deleteLater);
}

QWebEngineView* BrowserView::createWindow(QWebEnginePage::WebWindowType type) {
    // Tabs asked for by a page open in the same window, with the background kind left unselected.
    // A window or dialog gets a new BrowserWindow, whose constructor has already made the tab
    // whose view is returned.
    if (window_ && (type == QWebEnginePage::WebBrowserTab || type == QWebEnginePage::WebBrowserBackgroundTab))
        return window_->newTab(type == QWebEnginePage::WebBrowserTab)->view();
    BrowserWindow* w = app_.newWindow();
    w->show();
    return w->view();
}

// ---- tab ---------------------------------------------------------------------------------------------
BrowserTab::BrowserTab(BrowserApp& app, BrowserWindow* window) : QWidget(window), app_(app) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new BrowserView(app, window, this);
    // The page is the view's child but uses the app's profile, so the tab has to be destroyed
    // before the profile.
    auto* page = new QWebEnginePage(app.profile(), view_);
    view_->setPage(page);
    layout->addWidget(view_);
    // Focus given to the tab lands in the view, which is how keys reach the page after an address
    // is entered.
    setFocusProxy(view_);
    connect(view_, &QWebEngineView::loadFinished, this, &BrowserTab::pageLoadFinished);
}

QWebEnginePage* BrowserTab::page() const { return view_->page(); }

RequestInterceptor* BrowserTab::interceptor() const { return app_.interceptor(); }

void BrowserTab::load(const QUrl& url) { view_->load(url); }

QUrl BrowserTab::currentURL() const { return page()->url(); }

// Clears nothing at once: it makes the next reload() bypass the cache, after which reloads are
// ordinary again.
void BrowserTab::clearPageCache() { bypassCache_ = true; }

void BrowserTab::reload(QObject*) {
    page()->triggerAction(bypassCache_ ? QWebEnginePage::ReloadAndBypassCache : QWebEnginePage::Reload);
    bypassCache_ = false;
}

void BrowserTab::pageLoadFinished(bool ok) {
    // The script's answer comes later, when the tab may be gone, so the callback holds a guarded
    // pointer. It touches app only after checking that pointer.
    QPointer<BrowserTab> self(this);
    QUrl url = page()->url();
    BrowserApp* app = &app_;
    // The page-finished handlers want to know whether the document is HTML; ask it first.
    page()->runJavaScript(QStringLiteral("document.contentType"), QWebEngineScript::ApplicationWorld,
                          [self, app, ok, url](const QVariant& type) {
                              if (!self) return;
                              QString t = type.toString();
                              bool html = t == "text/html" || t == "application/xhtml+xml";
                              // The document is set before the handler runs, so that code reached
                              // through the view finds this page's document and not the last
                              // one's.
                              self->view_->setDocument(std::make_unique<HostDocument>(self->page(), html));
                              if (auto* cls = app->registry().lookup<LocationChangeHandlerClass>(kLocationChangeHandler)) {
                                  HostLocationChangeHandler handler;
                                  HostDataSource dataSource(url);
                                  WebError error{-1, QStringLiteral("The page could not be loaded.")};
                                  // A null error tells the handler that the load succeeded. The
                                  // handler object, the data source and the error are locals, so
                                  // nothing may keep a reference to them after the call.
                                  cls->webView(handler, *self->view_, ok ? nullptr : &error, dataSource);
                              }
                              // The handler may have closed the tab, so the pointer is checked
                              // once more before the signal.
                              if (self) emit self->pageFinished(url, ok);
                          });
}

// ---- window -----------------------------------------------------------------------------------------
BrowserWindow::BrowserWindow(BrowserApp& app) : app_(app) {
    // Closing deletes the window, so nobody has to own it; the app keeps guarded pointers and
    // hears of the window's end from the destructor.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("BrowserWindow"));
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("tabs"));
    tabs_->setDocumentMode(true);
    tabs_->setTabsClosable(true);
    tabs_->setMovable(true);
    tabs_->setTabBarAutoHide(true);
    setCentralWidget(tabs_);
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int) { currentTabChanged(); });
    connect(tabs_, &QTabWidget::tabCloseRequested, this, &BrowserWindow::closeTab);

    auto* bar = addToolBar(QStringLiteral("Navigation"));
    // The View menu finds this toolbar by its object name, so a new name has to be changed there
    // too.
    bar->setObjectName(QStringLiteral("navigationBar"));
    bar->setMovable(false);
    back_ = bar->addAction(style()->standardIcon(QStyle::SP_ArrowBack), QStringLiteral("Back"), this,
                           [this] { currentTab()->view()->back(); });
    forward_ = bar->addAction(style()->standardIcon(QStyle::SP_ArrowForward), QStringLiteral("Forward"), this,
                              [this] { currentTab()->view()->forward(); });
    reload_ = bar->addAction(style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Reload"), this,
                             [this] { currentTab()->page()->triggerAction(QWebEnginePage::Reload); });
    address_ = new QLineEdit(bar);
    address_->setObjectName(QStringLiteral("addressField"));
    address_->setPlaceholderText(QStringLiteral("Address"));
    address_->setClearButtonEnabled(true);
    bar->addWidget(address_);
    connect(address_, &QLineEdit::returnPressed, this, [this] {
        // fromUserInput() completes what was typed, adding a scheme to a bare host name. An
        // invalid address is ignored and stays in the field to be corrected.
        QUrl url = QUrl::fromUserInput(address_->text().trimmed());
        if (!url.isValid()) return;
        load(url);
        currentTab()->setFocus();
    });

    // The menus belong to the app and are shared by its windows; the menu bar only refers to them.
    for (QMenu* m : app.mainMenu()) menuBar()->addMenu(m);
    // Comes after the toolbar is built: adding the first tab raises currentChanged, and
    // currentTabChanged() uses the address field and the navigation actions. From here on
    // currentTab() has a tab to return.
    newTab();
    setWindowTitle(QStringLiteral("qvbrowser"));
    resize(1024, 768);
}

BrowserWindow::~BrowserWindow() { app_.windowClosed(this); }

BrowserTab* BrowserWindow::currentTab() const { return static_cast<BrowserTab*>(tabs_->currentWidget()); }
BrowserTab* BrowserWindow::tabAt(int index) const { return static_cast<BrowserTab*>(tabs_->widget(index)); }
int BrowserWindow::tabCount() const { return tabs_->count(); }

// The toolbar and status bar are shared by the tabs, so the handlers below touch them only for the
// current tab, while pageFinished is passed on for background tabs too. The senders are the tab,
// its view and its page, so the connections end with the tab they captured.
BrowserTab* BrowserWindow::newTab(bool makeCurrent) {
    auto* tab = new BrowserTab(app_, this);
    int index = tabs_->addTab(tab, QStringLiteral("New Tab"));
    QWebEnginePage* page = tab->page();
    connect(tab, &BrowserTab::pageFinished, this, [this, tab](const QUrl& url, bool ok) {
        if (tab == currentTab()) {
            statusBar()->clearMessage();
            updateNavigation();
        }
        emit pageFinished(url, ok);
    });
    connect(tab->view(), &QWebEngineView::urlChanged, this, [this, tab](const QUrl& url) {
        if (tab != currentTab()) return;
        // Addresses of the resource scheme are not shown; the field keeps what it had.
        if (url.scheme() != kResourceScheme) address_->setText(url.toString());
        updateNavigation();
    });
    connect(tab->view(), &QWebEngineView::titleChanged, this, [this, tab](const QString& title) { tabTitleChanged(tab, title); });
    connect(tab->view(), &QWebEngineView::loadStarted, this, [this, tab] {
        if (tab == currentTab()) statusBar()->showMessage(QStringLiteral("Loading…"));
    });
    connect(page, &QWebEnginePage::linkHovered, this, [this, tab](const QString& link) {
        // Leaving a link gives an empty string, which clears the message.
        if (tab == currentTab()) statusBar()->showMessage(link);
    });
    // The index is looked up when the page asks, since tabs can be moved or closed in the
    // meantime.
    connect(page, &QWebEnginePage::windowCloseRequested, this, [this, tab] { closeTab(tabs_->indexOf(tab)); });
    if (makeCurrent) tabs_->setCurrentIndex(index);
    return tab;
}

void BrowserWindow::closeTab(int index) {
    BrowserTab* tab = tabAt(index);
    if (!tab) return;
    // The last tab takes the window with it, so the toolbar actions, which use currentTab()
    // unchecked, do not meet a window without tabs.
    if (tabs_->count() == 1) {
        close();
        return;
    }
    tabs_->removeTab(index);
    // removeTab() does not delete the widget. The deletion waits for the event loop because the
    // request may come from a signal of this tab's own page.
    tab->deleteLater();
}

void BrowserWindow::closeCurrentTab() { closeTab(tabs_->currentIndex()); }

void BrowserWindow::load(const QUrl& url) {
    address_->setText(url.toString());
    currentTab()->load(url);
}

void BrowserWindow::tabTitleChanged(BrowserTab* tab, const QString& title) {
    int index = tabs_->indexOf(tab);
    if (index < 0) return;
    QString text = title.isEmpty() ? QStringLiteral("Untitled") : title;
    // A title of 40 characters becomes its first 31 and an ellipsis, 32 in all; the tooltip keeps
    // it whole.
    tabs_->setTabText(index, text.size() > 32 ? text.left(31) + QStringLiteral("…") : text);
    tabs_->setTabToolTip(index, text);
    if (tab == currentTab()) setWindowTitle(title.isEmpty() ? QStringLiteral("qvbrowser") : title);
}

// Brings the shared parts of the window into line with the tab now in front. A page of the
// resource scheme gets an empty address, since the field would otherwise keep that of the previous
// tab.
void BrowserWindow::currentTabChanged() {
    BrowserTab* tab = currentTab();
    if (!tab) return;
    QUrl url = tab->currentURL();
    address_->setText(url.scheme() == kResourceScheme ? QString() : url.toString());
    QString title = tab->page()->title();
    setWindowTitle(title.isEmpty() ? QStringLiteral("qvbrowser") : title);
    statusBar()->clearMessage();
    updateNavigation();
}

void BrowserWindow::updateNavigation() {
    BrowserTab* tab = currentTab();
    if (!tab) return;
    back_->setEnabled(tab->page()->history()->canGoBack());
    forward_->setEnabled(tab->page()->history()->canGoForward());
}

void BrowserWindow::changeEvent(QEvent* event) {
    // This event comes on losing activation as well, hence the isActiveWindow() test. event()
    // below reports activation too; a second report only sets the same pointer again.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) app_.windowActivated(this);
    QMainWindow::changeEvent(event);
}

bool BrowserWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) app_.windowActivated(this);
    return QMainWindow::event(event);
}

// ---- application ----------------------------------------------------------------------------------
BrowserApp::BrowserApp(Options options) : options_(std::move(options)) {
    g_app = this;
    currentHost = this;
    openlog("qvbrowser", LOG_PID, LOG_USER);

    preferencesClass_ = std::make_unique<HostPreferencesClass>(*this);
    // Classes named in omittedClasses stay out of the registry, and the lookups in this browser
    // skip their step when they get null. The registry is given pointers to objects that this app
    // holds.
    for (Class* c : std::initializer_list<Class*>{&subresource_, &mainResource_, &pluginStream_, &locationChange_,
                                                 &contextMenu_, preferencesClass_.get()})
        if (!options_.omittedClasses.contains(QString::fromStdString(c->name()))) registry_.registerClass(c);

    QString prefs = options_.preferencesFolder.isEmpty() ? homeFolder() + "/Library/Preferences" : options_.preferencesFolder;
    // With HOME at /home/u and no folder given, the file is in /home/u/Library/Preferences and is
    // named after defaultsDomain().
    defaults_ = std::make_unique<PlistDomain>(prefs + "/" + defaultsDomain() + ".plist");
    notifications_ = std::make_unique<HostNotificationCenter>();
    mainBundle_ = std::make_unique<HostBundle>(
        QCoreApplication::applicationDirPath(),
        QVariantMap{{"CFBundleIdentifier", defaultsDomain()},
                    {"CFBundleName", QStringLiteral("qvbrowser")},
                    {"CFBundleShortVersionString", QStringLiteral(QVBROWSER_VERSION)},
                    {"CFBundleVersion", QStringLiteral(QVBROWSER_VERSION)}});

    // A profile without a storage name keeps cookies and cache in memory; with a name they go to
    // disk, in the folders set here.
    if (options_.offTheRecord) {
        profile_ = new QWebEngineProfile(this);
    } else {
        profile_ = new QWebEngineProfile(QStringLiteral("qvbrowser"), this);
        profile_->setPersistentStoragePath(homeFolder() + "/Library/Application Support/qvbrowser");
        profile_->setCachePath(homeFolder() + "/Library/Caches/qvbrowser");
    }
    // The interceptor asks for the resource roots through a callback, so bundles loaded after this
    // point count as well. The profile refers to the interceptor and the scheme handler without
    // owning them, so both must stay alive while it is in use.
    interceptor_ = new RequestInterceptor(*this, this);
    profile_->setUrlRequestInterceptor(interceptor_);
    schemeHandler_ = std::make_unique<ResourceSchemeHandler>(*this);
    profile_->installUrlSchemeHandler(kResourceScheme, schemeHandler_.get());

    // Needs defaults_, which decides on the Debug menu, and has to be done before the first
    // window, which copies the menu list into its menu bar.
    buildMainMenu();
    if (qApp) connect(qApp, &QCoreApplication::aboutToQuit, this, &BrowserApp::applicationWillTerminate);
}

BrowserApp::~BrowserApp() {
    applicationWillTerminate();
    for (auto& w : windows_)
        if (w) delete w.data();
    prefsObject_.reset();
    qDeleteAll(menus_);
    // The profile is a child of this object but is deleted by hand, after the windows with their
    // pages and before the scheme handler, a member, goes away.
    delete profile_;
    profile_ = nullptr;
    if (g_app == this) g_app = nullptr;
    if (currentHost == this) currentHost = nullptr;
    closelog();
}

BrowserApp* BrowserApp::instance() { return g_app; }

void BrowserApp::applicationWillTerminate() {
    // Runs both on aboutToQuit and from the destructor; the flag lets the first call do the work.
    if (terminating_) return;
    terminating_ = true;
    // Quitting with the Preferences window open saves its modules, as closing the window does.
    if (prefsObject_ && prefsObject_->preferencesPanel() && prefsObject_->preferencesPanel()->isVisible())
        prefsObject_->saveAll();
    // Observers may still change the defaults, so they are told before the file is written.
    notifications_->postNotification(kApplicationWillTerminateNotification);
    defaults_->synchronize();
}

NotificationCenter& BrowserApp::defaultCenter() { return *notifications_; }

HostPreferences* BrowserApp::preferencesObject() {
    if (!prefsObject_) prefsObject_ = std::make_unique<HostPreferences>(*this);
    return prefsObject_.get();
}

QUrl BrowserApp::homePage() const {
    QString home = defaults_->objectForKey("HomePage").toString();
    return home.isEmpty() ? QUrl(QStringLiteral("about:blank")) : QUrl::fromUserInput(home);
}

QStringList BrowserApp::resourceRoots() const {
    QStringList roots;
    for (const auto& b : bundles_) roots << b->resourcePath();
    return roots;
}

Bundle* BrowserApp::bundleWithIdentifier(const QString& identifier) {
    // Without this test an empty identifier could match a bundle that has none.
    if (identifier.isEmpty()) return nullptr;
    for (const auto& b : bundles_)
        if (b->bundleIdentifier() == identifier) return b.get();
    if (mainBundle_->bundleIdentifier() == identifier) return mainBundle_.get();
    return nullptr;
}

void BrowserApp::loadPlugIns(const QString& folder) {
    QDir dir(folder);
    // Sorted by name, so the load order does not depend on how the folder happens to list its
    // entries.
    const QStringList names = dir.entryList({QStringLiteral("*.plugin")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        auto bundle = std::make_unique<HostBundle>(dir.absoluteFilePath(name));
        if (!bundle->hasInfo()) {
            log(QStringLiteral("cannot load plug-in %1: no Contents/Info.plist").arg(bundle->bundlePath()));
            continue;
        }
        bundle->setLog([this](const QString& line) { log(line); });
        // The raw pointer stays good after the move and when bundles_ grows, as only the
        // unique_ptr changes place.
        HostBundle* b = bundle.get();
        bundles_.push_back(std::move(bundle));  // findable by identifier while its hook runs
        QString error;
        if (!b->load(this, &error)) {
            log(QStringLiteral("cannot load plug-in %1: %2").arg(b->bundlePath(), error));
            // Removes the right bundle as long as the load hook added none itself, since the
            // failed one is then still the last entry.
            bundles_.pop_back();
        }
    }
}

BrowserWindow* BrowserApp::newWindow() {
    auto* w = new BrowserWindow(*this);
    windows_.append(w);
    // Set before the window is shown or activated, so a command used right away finds it. Loading
    // a page and showing the window are left to the caller.
    front_ = w;
    return w;
}

BrowserWindow* BrowserApp::frontWindow() const {
    // When the front window has closed and no other has reported activation yet, the newest window
    // still open stands in.
    if (front_) return front_;
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
        if (*it) return *it;
    return nullptr;
}

void BrowserApp::windowActivated(BrowserWindow* w) { front_ = w; }

void BrowserApp::windowClosed(BrowserWindow* w) {
    windows_.removeIf([w](const QPointer<BrowserWindow>& p) { return !p || p.data() == w; });
    if (front_ == w) front_ = nullptr;
}

void BrowserApp::log(const QString& message) {
    QByteArray line = message.toUtf8();
    // The message is an argument and not the format, because it can hold "%", as escaped addresses
    // do.
    syslog(LOG_NOTICE, "%s", line.constData());
    std::fprintf(stderr, "qvbrowser: %s\n", line.constData());
    logLines_.append(message);
    if (logLines_.size() > 5000) logLines_.removeFirst();
    emit logged(message);
}

void BrowserApp::beep() {
    ++beeps_;
    QApplication::beep();
}

bool BrowserApp::openURL(const QUrl& url) {
    // An opener set here takes the place of the desktop's, and its answer is known at once, so a
    // failure is both shown and returned.
    if (urlOpener_) {
        bool ok = urlOpener_(url);
        if (!ok) couldNotOpen(url);
        return ok;
    }
    // The desktop's opener. It says whether it found a program for the address only when it
    // ends, so the answer here is whether it started; a failure is told when it comes. The
    // address is one argument; no shell sees it.
    auto* opener = new QProcess(this);
    opener->setProcessChannelMode(QProcess::ForwardedChannels);
    QUrl shown = url;
    connect(opener, &QProcess::finished, this, [this, opener, shown](int code, QProcess::ExitStatus status) {
        opener->deleteLater();
        if (status != QProcess::NormalExit || code != 0) couldNotOpen(shown);
    });
    connect(opener, &QProcess::errorOccurred, this, [this, opener, shown](QProcess::ProcessError error) {
        // Of the errors only a failed start comes without finished(). A crash is followed by
        // finished() and told there, so acting on it here as well would alert twice.
        if (error != QProcess::FailedToStart) return;
        opener->deleteLater();
        couldNotOpen(shown);
    });
    opener->start(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
    return true;
}

void BrowserApp::couldNotOpen(const QUrl& url) {
    QString address = url.toString(QUrl::PrettyDecoded);
    log(QStringLiteral("no program opened %1").arg(address));
    runAlert(QStringLiteral("The address could not be opened"),
             QStringLiteral("No program on this computer opened \u201c%1\u201d. Copy the address and open it yourself, "
                            "or set up a web browser or mail program for the desktop (xdg-open).")
                 .arg(address),
             {}, {}, {});
}

int BrowserApp::runAlert(const QString& title, const QString& message, const QString& defaultButton,
                         const QString& alternateButton, const QString& otherButton) {
    // The record is kept and alertShown sent before an answer is sought, whichever way it comes.
    // An empty text drops a button, save for the default one, which becomes OK.
    AlertRecord rec{title, message, {defaultButton.isEmpty() ? QStringLiteral("OK") : defaultButton}, false};
    if (!alternateButton.isEmpty()) rec.buttons << alternateButton;
    if (!otherButton.isEmpty()) rec.buttons << otherButton;
    alerts_.append(rec);
    emit alertShown(title, message);
    // A responder answers in place of the dialog, and no box is made.
    if (alertResponder_) return alertResponder_(rec);
    // The title heads the alert inside it as well: window titles of dialogs are often not shown.
    AlertBox box(title, QApplication::activeWindow());
    box.setInformativeText(message);
    QPushButton* def = box.addButton(rec.buttons[0], QMessageBox::AcceptRole);
    QPushButton* alt = alternateButton.isEmpty() ? nullptr : box.addButton(alternateButton, QMessageBox::RejectRole);
    if (!otherButton.isEmpty()) box.addButton(otherButton, QMessageBox::DestructiveRole);
    box.setDefaultButton(def);
    box.exec();
    if (box.clickedButton() == def) return kAlertDefaultReturn;
    if (alt && box.clickedButton() == alt) return kAlertAlternateReturn;
    // By now the answer is neither the default nor the alternate button, so a clicked one is the
    // third. An alert closed with no button counts as the default.
    return box.clickedButton() ? kAlertOtherReturn : kAlertDefaultReturn;
}

void BrowserApp::beginAlertSheet(QWidget* window, const QString& title, const QString& message,
                                 const QString& defaultButton, const QString& alternateButton,
                                 std::function<void(int)> done) {
    // Unlike runAlert(), this returns without waiting and hands the answer to done later; it
    // offers two buttons at most.
    AlertRecord rec{title, message, {defaultButton.isEmpty() ? QStringLiteral("OK") : defaultButton}, true};
    if (!alternateButton.isEmpty()) rec.buttons << alternateButton;
    alerts_.append(rec);
    emit alertShown(title, message);
    if (alertResponder_) {
        int answer = alertResponder_(rec);
        // The answer is put off to the event loop, so done runs after this call has returned, as
        // it does with a real box.
        QTimer::singleShot(0, this, [done, answer] {
            if (done) done(answer);
        });
        return;
    }
    auto* box = new AlertBox(title, window);
    box->setInformativeText(message);  // a sheet has no title bar of its own
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    QPushButton* def = box->addButton(rec.buttons[0], QMessageBox::AcceptRole);
    QPushButton* alt = alternateButton.isEmpty() ? nullptr : box->addButton(alternateButton, QMessageBox::RejectRole);
    box->setDefaultButton(def);
    connect(box, &QMessageBox::finished, this, [box, def, alt, done](int) {
        // A box closed with no button counts here as the other answer, where runAlert() gives the
        // default.
        int answer = box->clickedButton() == def ? kAlertDefaultReturn
                     : (alt && box->clickedButton() == alt) ? kAlertAlternateReturn
                                                            : kAlertOtherReturn;
        if (done) done(answer);
    });
    box->open();
}

QMenu* BrowserApp::showContextMenu(BrowserView* view, const QVariantMap& element, const QList<QAction*>& defaults,
                                   const QPoint& globalPos) {
    QList<QAction*> items = defaults;
    // Without a registered handler the standard items are shown. With one, its list replaces them,
    // so it can drop, reorder or add items; null entries are passed over.
    if (auto* cls = registry_.lookup<ContextMenuHandlerClass>(kContextMenuHandler)) {
        HostContextMenuHandler handler;
        items = cls->webView(handler, *view, element, defaults);
    }
    auto* menu = new QMenu(view);
    menu->setObjectName(QStringLiteral("pageContextMenu"));
    // Deletion on close also releases the standard menu, which contextMenuEvent() ties to the end
    // of this one.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (QAction* a : items)
        if (a) menu->addAction(a);
    installMenuValidation(menu);
    // popup() does not wait for a choice, so the caller gets the menu back while it is still open.
    menu->popup(globalPos);
    emit contextMenuShown(menu);
    return menu;
}

void BrowserApp::showPreferences() {
    // Goes through the registry instead of calling preferencesObject(), so the registered class
    // decides which object answers.
    auto* cls = registry_.lookup<PreferencesClass>(kNSPreferences);
    if (!cls) return;
    if (Preferences* p = cls->sharedPreferences()) p->showPreferencesPanel();
}

void BrowserApp::buildMainMenu() {
    // The menus are built once for all windows, so the front window is looked up when a command
    // runs, not here. Without a window the page commands do nothing.
    auto frontPage = [this]() -> QWebEnginePage* {
        BrowserWindow* w = frontWindow();
        return w ? w->page() : nullptr;
    };
    auto pageAction = [frontPage](QWebEnginePage::WebAction a) {
        return [frontPage, a] {
            if (QWebEnginePage* p = frontPage()) p->triggerAction(a);
        };
    };

    auto* appMenu = new QMenu(QStringLiteral("qvbrowser"));
    appMenu->setObjectName(QStringLiteral("applicationMenu"));
    appMenu->addAction(QStringLiteral("About qvbrowser"), this, [this] {
        QMessageBox::about(frontWindow(), QStringLiteral("About qvbrowser"),
                           QStringLiteral("qvbrowser %1\nA small browser on Qt WebEngine.").arg(QVBROWSER_VERSION));
    });
    appMenu->addSeparator();
    QAction* prefs = appMenu->addAction(QStringLiteral("Preferences…"), this, [this] { showPreferences(); });
    prefs->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // NoRole keeps Qt from moving the item to another menu on platforms that place items by their
    // text.
    prefs->setMenuRole(QAction::NoRole);
    appMenu->addSeparator();
    appMenu->addAction(QStringLiteral("Empty Cache"), this, [this] { profile_->clearHttpCache(); });
    appMenu->addSeparator();
    QAction* quit = appMenu->addAction(QStringLiteral("Quit qvbrowser"), qApp, &QCoreApplication::quit);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));  // (QKeySequence::Quit is empty on some platforms)
    quit->setShortcutContext(Qt::ApplicationShortcut);  // from the Preferences window too
    quit->setMenuRole(QAction::NoRole);

    auto* file = new QMenu(QStringLiteral("File"));
    file->addAction(QStringLiteral("New Window"), this, [this] {
        BrowserWindow* w = newWindow();
        w->load(homePage());
        w->show();
    })->setShortcut(QKeySequence::New);
    file->addAction(QStringLiteral("New Tab"), this, [this] {
        BrowserWindow* w = frontWindow();
        if (!w) {
            // A new window comes with its first tab, so only an existing one needs another.
            w = newWindow();
            w->show();
        } else {
            w->newTab();
        }
        w->load(homePage());
    })->setShortcut(QKeySequence::AddTab);
    file->addAction(QStringLiteral("Open Location…"), this, [this] {
        if (BrowserWindow* w = frontWindow()) {
            w->addressField()->setFocus();
            w->addressField()->selectAll();
        }
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    file->addSeparator();
    file->addAction(QStringLiteral("Close Tab"), this, [this] {
        if (BrowserWindow* w = frontWindow()) w->closeCurrentTab();
    })->setShortcut(QKeySequence::Close);
    file->addAction(QStringLiteral("Close Window"), this, [this] {
        if (BrowserWindow* w = frontWindow()) w->close();
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W));

    auto* edit = new QMenu(QStringLiteral("Edit"));
    edit->addAction(QStringLiteral("Undo"), this, pageAction(QWebEnginePage::Undo));
    edit->addAction(QStringLiteral("Redo"), this, pageAction(QWebEnginePage::Redo));
    edit->addSeparator();
    edit->addAction(QStringLiteral("Cut"), this, pageAction(QWebEnginePage::Cut));
    edit->addAction(QStringLiteral("Copy"), this, pageAction(QWebEnginePage::Copy));
    edit->addAction(QStringLiteral("Paste"), this, pageAction(QWebEnginePage::Paste));
    edit->addAction(QStringLiteral("Select All"), this, pageAction(QWebEnginePage::SelectAll));

    auto* view = new QMenu(QStringLiteral("View"));
    view->setObjectName(QStringLiteral("viewMenu"));
    // Toolbar and Status Bar show whether the front window shows them (checked as the menu opens).
    auto barOf = [this](bool status) -> QWidget* {
        BrowserWindow* w = frontWindow();
        if (!w) return nullptr;
        return status ? static_cast<QWidget*>(w->statusBar()) : w->findChild<QToolBar*>(QStringLiteral("navigationBar"));
    };
    QList<QAction*> barItems;
    // The order matters: the toolbar item lands at 0 and the status bar item at 1, which the i ==
    // 1 test below turns back into the flag.
    for (bool status : {false, true}) {
        QAction* item = view->addAction(status ? QStringLiteral("Status Bar") : QStringLiteral("Toolbar"));
        item->setObjectName(status ? QStringLiteral("statusBarItem") : QStringLiteral("toolbarItem"));
        item->setCheckable(true);
        item->setChecked(true);
        // triggered comes from the user's choice and not from the setChecked() below, so bringing
        // the marks up to date moves no bar.
        connect(item, &QAction::triggered, this, [barOf, status](bool checked) {
            if (QWidget* bar = barOf(status)) bar->setVisible(checked);
        });
        barItems << item;
    }
    connect(view, &QMenu::aboutToShow, this, [barOf, barItems] {
        // isHidden() tells whether the bar itself was hidden, where isVisible() would also be
        // false for a bar in a window that is not shown. With no window the marks stay as they
        // were.
        for (int i = 0; i < barItems.size(); ++i)
            if (QWidget* bar = barOf(i == 1)) barItems[i]->setChecked(!bar->isHidden());
    });
    view->addSeparator();
    view->addAction(QStringLiteral("Stop"), this, pageAction(QWebEnginePage::Stop));
    view->addAction(QStringLiteral("Reload Page"), this, pageAction(QWebEnginePage::Reload))->setShortcut(QKeySequence::Refresh);
    view->addSeparator();
    auto zoom = [frontPage](double factor) {
        return [frontPage, factor] {
            // A factor of 0 stands for the actual size. The others multiply: two steps up from 1
            // give 1.1 * 1.1 = 1.21, and as the way down uses 1 / 1.1, two steps down lead back to
            // 1.
            if (QWebEnginePage* p = frontPage()) p->setZoomFactor(factor == 0 ? 1.0 : p->zoomFactor() * factor);
        };
    };
    view->addAction(QStringLiteral("Make Text Bigger"), this, zoom(1.1))->setShortcut(QKeySequence::ZoomIn);
    view->addAction(QStringLiteral("Make Text Smaller"), this, zoom(1 / 1.1))->setShortcut(QKeySequence::ZoomOut);
    view->addAction(QStringLiteral("Actual Size"), this, zoom(0));
    view->addSeparator();
    view->addAction(QStringLiteral("View Source"), this, pageAction(QWebEnginePage::ViewSource));
    view->addSeparator();

    auto* history = new QMenu(QStringLiteral("History"));
    history->addAction(QStringLiteral("Back"), this, pageAction(QWebEnginePage::Back))->setShortcut(QKeySequence::Back);
    history->addAction(QStringLiteral("Forward"), this, pageAction(QWebEnginePage::Forward))->setShortcut(QKeySequence::Forward);
    history->addAction(QStringLiteral("Home"), this, [this] {
        if (BrowserWindow* w = frontWindow()) w->load(homePage());
    });

    auto* window = new QMenu(QStringLiteral("Window"));
    window->addAction(QStringLiteral("Minimize"), this, [this] {
        if (BrowserWindow* w = frontWindow()) w->showMinimized();
    });

    // The order here is that of the menu bar. These menus have no parent, so the destructor
    // deletes them.
    menus_ = {appMenu, file, edit, view, history, window};

    // The Debug menu, when the defaults ask for it ("IncludeDebugMenu", read at start-up).
    if (defaults_->boolForKey(QStringLiteral("IncludeDebugMenu"))) {
        auto* debug = new QMenu(QStringLiteral("Debug"));
        debug->setObjectName(QStringLiteral("debugMenu"));
        debug->addAction(QStringLiteral("Show Web Inspector"), this, [this, frontPage] {
            QWebEnginePage* inspected = frontPage();
            if (!inspected) return;
            // The inspector is a window of its own, without a parent, and deletes itself on close
            // together with its page.
            auto* inspector = new QWebEngineView;
            inspector->setAttribute(Qt::WA_DeleteOnClose);
            inspector->setWindowTitle(QStringLiteral("Web Inspector"));
            auto* tools = new QWebEnginePage(profile_, inspector);
            inspector->setPage(tools);
            inspected->setDevToolsPage(tools);
            inspector->resize(900, 600);
            inspector->show();
        });
        debug->addAction(QStringLiteral("Reload Ignoring Cache"), this, pageAction(QWebEnginePage::ReloadAndBypassCache));
        menus_.append(debug);
    }
    // Comes last, so that the Debug menu is included when there is one.
    for (QMenu* m : menus_) installMenuValidation(m);
}

}  // namespace qvhost
