// qvbrowser on the real web engine with a small test bundle in its plug-ins folder: bundle
// loading, loads routed through the posed classes, the resource scheme, the finished-page
// hook, menus, the Preferences window (its keys, size and place), context menus, alerts,
// opening addresses and the will-terminate notification.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QWebEnginePage>

#include <memory>

#include "plugin/host/browser.h"
#include "plugin/host/plist_qt.h"
#include "plugin/host/preferences.h"
#include "support/temp_home.h"
#include "web_fixture.h"

namespace {

using namespace qvhost;

// Gives each test its own home folder, HTTP server and application with one window, so defaults,
// request counts and the bundle's recorded calls start afresh. The home comes first because the
// plug-ins folder is placed under it.
class BrowserWithTestBundle : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, with whatever members
    // were set by then; resetting an empty unique_ptr does nothing.
    void SetUp() override {
        qvtest::application();
        home_ = std::make_unique<bvtest::TempHome>();
        server_ = std::make_unique<qvtest::HttpServer>();
        // The bundle: Info.plist, the library (a fresh copy, so its classes are new), "blocked".
        QString plugins = QDir::homePath() + "/PlugIns";
        QString contents = plugins + "/Test.plugin/Contents";
        ASSERT_TRUE(QDir().mkpath(contents + "/Linux") && QDir().mkpath(contents + "/Resources"));
        // The executable name must match the file copied to Contents/Linux below, and the
        // identifier is the one the first test looks the bundle up by.
        auto info = toXmlPlist(QVariantMap{{"CFBundleIdentifier", "org.test.bundle"}, {"CFBundleExecutable", "libtest.so"}});
        ASSERT_TRUE(writeFileAtomically(contents + "/Info.plist", *info));
        ASSERT_TRUE(QFile::copy(QStringLiteral(QVHOST_TEST_BUNDLE), contents + "/Linux/libtest.so"));
        ASSERT_TRUE(writeFileAtomically(contents + "/Resources/blocked", qvtest::pngImage(3, 3, 0)));
        ASSERT_TRUE(QDir().mkpath(plugins + "/NotABundle.plugin"));  // no Info.plist: skipped with a log line

        server_->addPage("site.test", "/index.html", "text/html",
                         "<html><body><img id='ok' src='/img/ok.png'><img id='refused' src='/refuse/a.png'>"
                         "<img id='secret' src='/secret/b.png'></body></html>");
        server_->addPage("site.test", "/img/ok.png", "image/png", qvtest::pngImage(8, 8, 0x00ff00));
        server_->addPage("site.test", "/refuse/a.png", "image/png", qvtest::pngImage(50, 50, 0xff0000));
        server_->addPage("site.test", "/secret/b.png", "image/png", qvtest::pngImage(50, 50, 0xff0000));
        server_->addPage("site.test", "/new.html", "text/html", "<html><body id='new'>new</body></html>");
        server_->addPage("site.test", "/old.html", "text/html", "<html><body id='old'>old</body></html>");
        server_->addPage("site.test", "/forbidden.html", "text/html", "<html><body>forbidden</body></html>");

        BrowserApp::Options options;
        options.offTheRecord = true;
        app_ = std::make_unique<BrowserApp>(options);
        // Answers alerts at once, since a real modal box would block the test until someone
        // clicked it.
        app_->setAlertResponder([](const AlertRecord&) { return kAlertDefaultReturn; });
        // The bundle is loaded before the window is made, so its classes are in place for the
        // window's first load.
        app_->loadPlugIns(plugins);
        window_ = app_->newWindow();
        window_->resize(900, 640);
        window_->show();
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp: the application goes while its server and home
        // folder still exist.
        app_.reset();
        server_.reset();
        home_.reset();
    }
    QString url(const char* path) const { return server_->url("site.test", path); }
    QVariant js(const QString& script) { return qvtest::evalJs(window_->page(), script); }

    std::unique_ptr<bvtest::TempHome> home_;
    std::unique_ptr<qvtest::HttpServer> server_;
    std::unique_ptr<BrowserApp> app_;
    BrowserWindow* window_ = nullptr;
};

TEST_F(BrowserWithTestBundle, LoadsTheBundleAndRoutesSubresourcesThroughThePosedClass) {
    EXPECT_TRUE(app_->standardUserDefaults().boolForKey("TestBundleLoaded"));
    ASSERT_EQ(app_->bundles().size(), 1u);
    EXPECT_TRUE(app_->bundleWithIdentifier("org.test.bundle"));
    EXPECT_TRUE(app_->logLines().filter("NotABundle.plugin").size() == 1);

    ASSERT_TRUE(qvtest::loadAndWait(window_, QUrl(url("/index.html"))));
    // The server's counts show what really went over the network; the widths below only show what
    // the page ended up with.
    EXPECT_EQ(server_->count("site.test", "/img/ok.png"), 1);
    EXPECT_EQ(server_->count("site.test", "/refuse/a.png"), 0);
    EXPECT_EQ(server_->count("site.test", "/secret/b.png"), 0);
    // naturalWidth is 0 until the image is available, so the value is polled instead of read once.
    EXPECT_TRUE(qvtest::waitFor([this] { return js("document.getElementById('ok').naturalWidth").toInt() == 8; }));
    EXPECT_EQ(js("document.getElementById('refused').naturalWidth").toInt(), 3);  // the bundle's "blocked" file
    EXPECT_EQ(js("document.getElementById('secret').naturalWidth").toInt(), 0);   // a file outside the bundle: refused
    // The finished-page hook ran a script in the HTML page.
    EXPECT_TRUE(qvtest::waitFor([this] { return js("document.body.getAttribute('data-finished')").toString() == "/index.html"; }));
    // Sub-resources carry the page's address as referrer.
    EXPECT_TRUE(app_->standardUserDefaults().objectForKey("Referrers").toStringList().contains("/img/ok.png " + url("/index.html")));
    qvtest::saveScreenshot(window_, "qvbrowser-window");
}

TEST_F(BrowserWithTestBundle, MainPagesLoadTheAddressTheClassesHandOn) {
    // The old address is exchanged before a request is made: the server sees only /new.html, and
    // the window's address and field follow the page really loaded.
    ASSERT_TRUE(qvtest::loadAndWait(window_, QUrl(url("/old.html"))));
    EXPECT_EQ(server_->count("site.test", "/old.html"), 0);
    EXPECT_EQ(server_->count("site.test", "/new.html"), 1);
    EXPECT_EQ(js("document.body.id").toString(), "new");
    EXPECT_EQ(window_->currentURL().path(), "/new.html");
    EXPECT_TRUE(window_->addressField()->text().endsWith("/new.html"));

    ASSERT_TRUE(qvtest::loadAndWait(window_, QUrl(url("/forbidden.html"))));
    EXPECT_EQ(server_->count("site.test", "/forbidden.html"), 0);
    // The main page itself was replaced by the bundle's picture, so the document is an image
    // although the server has HTML at this address.
    EXPECT_EQ(js("document.contentType").toString(), "image/png");

    // A page that cannot be loaded still reaches the finished-page handlers, with its error.
    bool finishedOk = true;
    // Starts from true, so a false below proves that the signal came. The handler refers to this
    // local variable and must be disconnected before the test ends.
    auto c = QObject::connect(window_, &BrowserWindow::pageFinished, [&](const QUrl&, bool ok) { finishedOk = ok; });
    // loadAndWait is true here although the load fails: it reports that the page finished, not
    // that it succeeded.
    ASSERT_TRUE(qvtest::loadAndWait(window_, QUrl("http://unreachable.test:9/")));
    QObject::disconnect(c);
    EXPECT_FALSE(finishedOk);
}

TEST_F(BrowserWithTestBundle, MenusPreferencesContextMenusAndQuitting) {
    // Positions matter: other tests fetch the application menu as item 0 and the View menu as item
    // 3.
    QList<QMenu*> menus = app_->mainMenu();
    ASSERT_GE(menus.size(), 6);
    EXPECT_EQ(menus[0]->title(), "qvbrowser");
    EXPECT_EQ(menus[3]->title(), "View");
    EXPECT_EQ(window_->menuBar()->actions().value(0), menus[0]->menuAction());

    app_->showPreferences();
    HostPreferences* prefs = app_->preferencesObject();
    EXPECT_EQ(prefs->titles(), QStringList({"General", "Test Module"}));
    ASSERT_TRUE(prefs->preferencesPanel());
    EXPECT_EQ(prefs->currentTitle(), "General");
    ASSERT_TRUE(prefs->selectModule("Test Module"));
    // On first display the module is asked for its view, told that it will be displayed, and only
    // then told that it was installed.
    EXPECT_EQ(app_->standardUserDefaults().objectForKey("ModuleCalls").toStringList(),
              QStringList({"view", "willBeDisplayed", "moduleWasInstalled"}));
    qvtest::saveScreenshot(prefs->preferencesPanel(), "qvbrowser-preferences");
    prefs->selectModule("General");
    prefs->selectModule("Test Module");
    // Leaving the module adds saveChanges and then moduleWillBeRemoved. Coming back adds only
    // willBeDisplayed, so the view is requested once and kept, and the installed call is not
    // repeated.
    EXPECT_EQ(app_->standardUserDefaults().objectForKey("ModuleCalls").toStringList(),
              QStringList({"view", "willBeDisplayed", "moduleWasInstalled", "saveChanges", "moduleWillBeRemoved",
                           "willBeDisplayed"}));
    prefs->preferencesPanel()->close();
    EXPECT_EQ(app_->standardUserDefaults().objectForKey("ModuleCalls").toStringList().last(), "saveChanges");

    // A right click on an image: the posed class adds its item with the element.
    ASSERT_TRUE(qvtest::loadAndWait(window_, QUrl(url("/index.html"))));
    // The click position is measured from the image's box, so the image must have its 8 by 8 size
    // first; the offset of 4 then lands in its middle.
    ASSERT_TRUE(qvtest::waitFor([this] { return js("document.getElementById('ok').naturalWidth").toInt() == 8; }));
    QVariantList box = js("(function(){var b=document.getElementById('ok').getBoundingClientRect();return [b.left+4,b.top+4];})()").toList();
    ASSERT_EQ(box.size(), 2);
    QPointer<QMenu> shown;
    QObject::connect(app_.get(), &BrowserApp::contextMenuShown, [&](QMenu* m) { shown = m; });
    // The web view takes its input through an inner widget, its focus proxy. Mouse events sent to
    // the outer view would not reach the page.
    QWidget* target = window_->view()->focusProxy() ? window_->view()->focusProxy() : window_->view();
    QPoint at(box[0].toInt(), box[1].toInt());
    QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), Qt::RightButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    ASSERT_TRUE(qvtest::waitFor([&] { return !shown.isNull(); }, 15000));
    // The bundle's item is expected last, after the entries that were already in the menu.
    QAction* item = shown->actions().isEmpty() ? nullptr : shown->actions().last();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->text(), "Test Item");
    EXPECT_EQ(item->data().toMap().value(kWebElementImageURLKey).toUrl().path(), "/img/ok.png");
    shown->close();

    // Quitting tells the bundle once and writes the defaults.
    app_->applicationWillTerminate();
    app_->applicationWillTerminate();
    // Read back from the file through a separate PlistDomain, so a value held only in the
    // application's memory would not pass.
    EXPECT_TRUE(PlistDomain(QDir::homePath() + "/Library/Preferences/" + BrowserApp::defaultsDomain() + ".plist")
                    .boolForKey("TestBundleTerminated"));
}

TEST_F(BrowserWithTestBundle, LinksOpenTabsWhoseLoadsTakeTheSameRoad) {
    server_->addPage("site.test", "/links.html", "text/html",
                     "<html><head><title>Links</title></head><body><a id='l' href='/index.html' target='_blank'>open</a></body></html>");
    ASSERT_TRUE(qvtest::loadAndWait(window_, QUrl(url("/links.html"))));
    ASSERT_EQ(window_->tabCount(), 1);
    // Forgets the requests for the links page, so the counts below belong to the new tab's load
    // alone.
    server_->clearLog();
    // The click is passed in as a callback, which lets the wait be in place before the load
    // begins; a quick load could otherwise finish unseen.
    ASSERT_TRUE(qvtest::waitForPageFinished(window_, [this] { js("document.getElementById('l').click()"); }));
    ASSERT_EQ(window_->tabCount(), 2);
    BrowserTab* second = window_->currentTab();
    EXPECT_EQ(second, window_->tabAt(1));
    EXPECT_EQ(second->currentURL().path(), "/index.html");
    EXPECT_EQ(app_->frontmostBrowserDocument()->currentURL().path(), "/index.html");  // the window's current tab
    EXPECT_EQ(server_->count("site.test", "/refuse/a.png"), 0);
    EXPECT_EQ(server_->count("site.test", "/img/ok.png"), 1);
    EXPECT_TRUE(window_->addressField()->text().endsWith("/index.html"));
    qvtest::saveScreenshot(window_, "qvbrowser-tabs");
    // Closing the second tab makes the first current again, and the address field has to go back
    // to its address as well.
    window_->closeCurrentTab();
    ASSERT_EQ(window_->tabCount(), 1);
    EXPECT_EQ(window_->currentURL().path(), "/links.html");
    EXPECT_TRUE(window_->addressField()->text().endsWith("/links.html"));
}

// Compares the whole text exactly and gives null when no entry matches, so callers assert the
// result before using it.
QAction* menuItem(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

// The larger of the horizontal and vertical distances between the two frame centres. Centres at
// (600, 410) and (601, 408) give 2, which the callers still accept, as halving odd sizes can shift
// a centre by a pixel.
int offCentre(const QWidget* w, const QWidget* over) {
    QPoint d = w->frameGeometry().center() - over->frameGeometry().center();
    return std::max(std::abs(d.x()), std::abs(d.y()));
}

TEST_F(BrowserWithTestBundle, ThePreferencesWindowFitsItsPaneOpensOverTheBrowserAndAnswersItsKeys) {
    // A known place and size, larger than the 760 by 560 pane used later. The events are processed
    // first so that the panel is centred on the final geometry.
    window_->setGeometry(100, 60, 1000, 700);
    QApplication::processEvents();
    app_->showPreferences();
    HostPreferences* prefs = app_->preferencesObject();
    QWidget* panel = prefs->preferencesPanel();
    ASSERT_TRUE(panel && panel->isVisible());
    // The General pane has one field: a small window, over the middle of the browser's.
    EXPECT_LT(panel->height(), 250);
    EXPECT_LT(panel->width(), 700);
    EXPECT_LE(offCentre(panel, window_), 2);
    qvtest::saveScreenshot(panel, "qvbrowser-preferences-general");
    // A larger pane makes a larger window, over the browser's and wholly on the screen; back
    // on the small pane the window shrinks again.
    ASSERT_TRUE(prefs->selectModule("Test Module"));
    QLabel* testPane = nullptr;
    for (QLabel* l : panel->findChildren<QLabel*>())
        if (l->text() == "The test module's pane") testPane = l;
    ASSERT_TRUE(testPane);
    // The minimum size changes while the pane is on display; switching away and back makes the
    // window fit itself to the pane again.
    testPane->setMinimumSize(760, 560);
    ASSERT_TRUE(prefs->selectModule("General"));
    ASSERT_TRUE(prefs->selectModule("Test Module"));
    EXPECT_GE(panel->width(), 760);
    EXPECT_GE(panel->height(), 560);
    EXPECT_LE(offCentre(panel, window_), 2);
    EXPECT_TRUE(panel->screen()->availableGeometry().contains(panel->frameGeometry()));
    ASSERT_TRUE(prefs->selectModule("General"));
    EXPECT_LT(panel->height(), 250);

    // Close Window and Escape close it, saving its modules as its close box does.
    for (QKeySequence key : {QKeySequence(QKeySequence::Close), QKeySequence(Qt::Key_Escape)}) {
        // Each round opens the window anew, since the previous key closed it.
        app_->showPreferences();
        // Qt delivers shortcuts by active window, and a test run cannot count on the window
        // manager to activate the panel.
        QApplication::setActiveWindow(panel);
        ASSERT_TRUE(panel->isVisible());
        // Emptied after the window is shown, so a saveChanges found below can only come from this
        // closing.
        app_->standardUserDefaults().setObject("ModuleCalls", QStringList());
        QTest::keyClick(panel, key[0].key(), key[0].keyboardModifiers());
        EXPECT_FALSE(panel->isVisible()) << key.toString().toStdString();
        EXPECT_TRUE(app_->standardUserDefaults().objectForKey("ModuleCalls").toStringList().contains("saveChanges"))
            << key.toString().toStdString();
    }
    // Quit reaches the application from the Preferences window.
    app_->showPreferences();
    QApplication::setActiveWindow(panel);
    QAction* quit = menuItem(app_->mainMenu().value(0), "Quit qvbrowser");
    ASSERT_TRUE(quit);
    int quits = 0;
    // The null signal and slot act as wildcards: every connection from this action to the
    // application object goes, and the counter below takes its place.
    QObject::disconnect(quit, nullptr, qApp, nullptr);  // (this test process goes on)
    QObject::connect(quit, &QAction::triggered, [&quits] { ++quits; });
    QTest::keyClick(panel, Qt::Key_Q, Qt::ControlModifier);
    // Exactly one also rules out a clash: when two enabled actions share a shortcut, Qt reports it
    // as ambiguous and triggers neither.
    EXPECT_EQ(quits, 1);
}

TEST_F(BrowserWithTestBundle, ViewMenuItemsShowWhetherTheBarsAreShown) {
    QMenu* view = app_->mainMenu().value(3);
    ASSERT_TRUE(view);
    QAction* toolbar = menuItem(view, "Toolbar");
    QAction* status = menuItem(view, "Status Bar");
    ASSERT_TRUE(toolbar && status);
    auto* bar = window_->findChild<QToolBar*>("navigationBar");
    ASSERT_TRUE(bar);
    // The marks are brought up to date when the menu is about to open, so the signal is sent by
    // hand instead of popping up a menu.
    emit view->aboutToShow();
    EXPECT_TRUE(toolbar->isCheckable() && toolbar->isChecked());
    EXPECT_TRUE(status->isCheckable() && status->isChecked());
    toolbar->trigger();
    // isHidden() tells whether the bar itself was hidden; isVisible() would also depend on the
    // window around it.
    EXPECT_TRUE(bar->isHidden());
    // trigger() flips the mark of a checkable action by itself, so the signal is sent again to
    // compare the mark with the bar's real state.
    emit view->aboutToShow();
    EXPECT_FALSE(toolbar->isChecked());
    status->trigger();
    EXPECT_TRUE(window_->statusBar()->isHidden());
    emit view->aboutToShow();
    EXPECT_FALSE(status->isChecked());
    // Another window in front: the marks follow it.
    BrowserWindow* second = app_->newWindow();
    second->show();
    // Told directly which window is in front, without relying on the window manager. Both bars are
    // hidden in the first window and shown in this one, so both marks must return.
    app_->windowActivated(second);
    emit view->aboutToShow();
    EXPECT_TRUE(toolbar->isChecked());
    EXPECT_TRUE(status->isChecked());
    toolbar->trigger();
    EXPECT_TRUE(second->findChild<QToolBar*>("navigationBar")->isHidden());
    // Still hidden from the earlier trigger: the item acted on the front window and did not toggle
    // this bar back.
    EXPECT_TRUE(bar->isHidden());
    delete second;
}

TEST_F(BrowserWithTestBundle, AlertsAreAsWideAsTheirTitleAndWrapTheirMessageReadably) {
    // Without a responder, runAlert shows a real message box, whose layout can then be measured.
    app_->setAlertResponder(nullptr);
    struct Shown {
        QRect box, message;
        int lines = 0;
    } shown;
    // Must be called before runAlert, which blocks in its own event loop. The zero timer fires
    // inside that loop, measures the open box and clicks its first button, which lets runAlert
    // return. If no box is up, shown stays empty and the validity check after the alert fails.
    auto answer = [&shown](const char* picture) {
        QTimer::singleShot(0, [&shown, picture] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            shown.box = box->frameGeometry();
            // This is the object name Qt gives the message label. The line count is a whole
            // division: a height of 36 with a line spacing of 17 counts as 2.
            if (auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
                shown.message = info->geometry();
                shown.lines = info->height() / info->fontMetrics().lineSpacing();
            }
            qvtest::saveScreenshot(box, picture);
            box->buttons().value(0)->click();
        });
    };
    window_->setGeometry(100, 60, 1000, 700);
    QApplication::setActiveWindow(window_);
    QApplication::processEvents();
    QString title = QStringLiteral("Quorvantic Rule Syntax Error");
    answer("qvbrowser-alert");
    app_->runAlert(title, QStringLiteral("Error at character 3: unescaped / character - replace with \\/"), {}, {}, {});
    ASSERT_TRUE(shown.box.isValid());
    QFont bold = QApplication::font();
    bold.setBold(true);
    // Room for the whole title beside the window manager's buttons.
    EXPECT_GE(shown.box.width(), QFontMetrics(bold).horizontalAdvance(title) + 120);
    QPoint off = shown.box.center() - window_->frameGeometry().center();
    EXPECT_LE(std::max(std::abs(off.x()), std::abs(off.y())), 2) << "over the middle of the browser window";
    // A question of one sentence takes a line or two, not a column of four.
    shown = {};
    answer("qvbrowser-alert-question");
    app_->runAlert(QStringLiteral("Quorvantic Warning"), QStringLiteral("Truncating the log will delete it permanently. Continue?"),
                   QStringLiteral("Cancel"), QStringLiteral("Truncate"), {});
    ASSERT_TRUE(shown.box.isValid());
    EXPECT_LE(shown.lines, 2);
    EXPECT_GE(shown.box.width(), 400);
}

TEST_F(BrowserWithTestBundle, AnAddressNoProgramOpensIsNamedInAnAlert) {
    // The desktop's opener, as found on the path: one that finds no program, one that does.
    QString bin = QDir::homePath() + "/bin";
    ASSERT_TRUE(QDir().mkpath(bin));
    // Kept so the last line can put it back; the environment belongs to the whole process, later
    // tests included.
    QByteArray path = qgetenv("PATH");
    // Writes a script that does nothing but exit with the given status. Truncating lets a later
    // call replace the earlier script under the same name, and the execute permission is needed
    // for it to be started.
    auto opener = [&bin](int status) {
        QFile f(bin + "/xdg-open");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral("#!/bin/sh\nexit %1\n").arg(status).toUtf8());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    // Put in front of the old path, so the script is found before any real opener on the machine.
    qputenv("PATH", (bin + ":").toLocal8Bit() + path);
    opener(3);
    QUrl mail(QStringLiteral("mailto:bugs@example.test?subject=Hello"));
    EXPECT_TRUE(app_->openURL(mail));  // started; the failure is told when it comes
    ASSERT_TRUE(qvtest::waitFor([this] { return !app_->alerts().isEmpty(); }, 10000));
    EXPECT_EQ(app_->alerts().back().title, "The address could not be opened");
    EXPECT_TRUE(app_->alerts().back().message.contains("mailto:bugs@example.test?subject=Hello"))
        << app_->alerts().back().message.toStdString();
    opener(0);
    int before = app_->alerts().size();
    EXPECT_TRUE(app_->openURL(QUrl(QStringLiteral("https://example.test/"))));
    // The condition is never true, so this simply keeps events running for a second and a half,
    // time for a late failure to arrive; its result is ignored because running out is expected.
    qvtest::waitFor([] { return false; }, 1500);
    EXPECT_EQ(app_->alerts().size(), before);
    // No opener at all.
    qputenv("PATH", bin.toLocal8Bit());
    QFile::remove(bin + "/xdg-open");
    app_->openURL(QUrl(QStringLiteral("https://example.test/donate")));
    // One more than before means exactly one new alert for this address, whether the failure is
    // told at once or later.
    ASSERT_TRUE(qvtest::waitFor([&] { return app_->alerts().size() == before + 1; }, 10000));
    EXPECT_TRUE(app_->alerts().back().message.contains("https://example.test/donate"));
    qputenv("PATH", path);
}

}  // namespace
