/*
 * Sets up one browser test per process. SetUp builds the home and a server whose news page mixes
 * the site's own resources with advertising ones; start() then loads the plug-in and opens a
 * window, so a test writes its rules and host defaults between the two. loadNews() and the helpers
 * after it work on that window and need start() to have run. The tables at the top name what the
 * page asks for, split by the expected outcome. TearDown takes the browser down before the home it
 * uses.
 */
#pragma once
// The fixture of the Quorvantic end-to-end tests: a private home, a local HTTP server with a
// news site and advertising hosts, and qvbrowser (in this process, off-the-record profile)
// with the plug-in of this build loaded from its PlugIns folder.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTreeView>
#include <QWebEnginePage>

#include <memory>

#include "plugin/host/browser.h"
#include "plugin/host/plist_qt.h"
#include "plugin/host/preferences.h"
#include "support/temp_home.h"
#include "web_fixture.h"

namespace qvuitest {

using qvhost::AlertRecord;
using qvhost::BrowserApp;
using qvhost::BrowserWindow;

// Host and path pairs. SetUp registers each of them with the server, so a request that does get
// out is answered with content, and a blocked resource can't be confused with a missing page.
inline const char* const kRefused[][2] = {
    {"pagead2.googlesyndication.com", "/pagead/show_ads.js"},  // Block Domains
    {"news.test", "/ads/banner.png"},                          // Block (pattern)
    {"ad.doubleclick.net", "/pixel.png"},                      // Block Domains, cross-site image
    {"ad.doubleclick.net", "/promo.html"},                     // embedded object
    {"ads.adnxs.com", "/frame.html"},                          // frame
};
// The page itself and its own resources, plus an image from another host: being cross-site alone
// must not get a resource refused.
inline const char* const kAllowed[][2] = {
    {"news.test", "/news.html"},
    {"news.test", "/js/site.js"},
    {"news.test", "/img/photo.png"},
    {"img.partner.test", "/logo.png"},
};
// Ids of the page elements whose resources are refused, and of those that stay.
inline const char* const kCollapsedIds[] = {"banner", "tracker", "promo", "adframe"};
// Together with the collapsed ids this covers the page's six resource elements. The refused script
// has no id and nothing to collapse, hence four collapsed ids for five refused pairs.
inline const char* const kKeptIds[] = {"photo", "partner"};

// A function and not a constant, because the home directory must be looked up after the fixture
// has made its private one.
inline QString rulesPath() { return QDir::homePath() + "/Library/Application Support/Quorvantic/Quorvantic.plist"; }

class QuorvanticInBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag is static, so it outlives the fixture object, which gtest makes anew for each
        // test. After the skip the pointers stay null, and TearDown's resets do nothing on them.
        static bool used = false;
        if (used) GTEST_SKIP() << "the plug-in loads once per process; run one test per process (ctest does)";
        used = true;
        qvtest::application();
        home_ = std::make_unique<bvtest::TempHome>();
        server_ = std::make_unique<qvtest::HttpServer>();
        int p = server_->port();
        auto at = [p](const char* host, const char* path) { return QStringLiteral("http://%1:%2%3").arg(host).arg(p).arg(path); };
        // The five URLs go into one arg call, which fills %1 to %5 in a single pass; text in an
        // inserted URL is never taken for a marker.
        server_->addPage("news.test", "/news.html", "text/html",
                        QStringLiteral(
                            "<html><head><title>Daily News</title>"
                            "<script src='%1'></script><script src='/js/site.js'></script></head><body>"
                            "<h1>Daily News</h1><p id='story'>The story of the day.</p>"
                            "<img id='photo' src='/img/photo.png' width='320' height='200'>"
                            "<img id='banner' src='/ads/banner.png' width='468' height='60'>"
                            "<img id='tracker' src='%2' width='2' height='2'>"
                            "<object id='promo' data='%3' width='300' height='250'></object>"
                            "<iframe id='adframe' src='%4' width='160' height='600'></iframe>"
                            "<img id='partner' src='%5' width='120' height='40'>"
                            "</body></html>")
                            .arg(at("pagead2.googlesyndication.com", "/pagead/show_ads.js"), at("ad.doubleclick.net", "/pixel.png"),
                                 at("ad.doubleclick.net", "/promo.html"), at("ads.adnxs.com", "/frame.html"),
                                 at("img.partner.test", "/logo.png"))
                            .toUtf8());
        // Leaves a trace in the page, so a test can tell that the site's own script ran and wasn't
        // merely fetched.
        server_->addPage("news.test", "/js/site.js", "text/javascript", "window.siteScriptRan = true;");
        server_->addPage("news.test", "/img/photo.png", "image/png", qvtest::pngImage(320, 200, 0x3070b0));
        server_->addPage("news.test", "/ads/banner.png", "image/png", qvtest::pngImage(468, 60, 0xff0000));
        server_->addPage("img.partner.test", "/logo.png", "image/png", qvtest::pngImage(120, 40, 0x20a040));
        server_->addPage("ad.doubleclick.net", "/pixel.png", "image/png", qvtest::pngImage(2, 2, 0xff0000));
        server_->addPage("ad.doubleclick.net", "/promo.html", "text/html", "<html><body>BUY NOW</body></html>");
        server_->addPage("ads.adnxs.com", "/frame.html", "text/html", "<html><body>AD</body></html>");
        // If this script runs, it replaces the title "Daily News" set earlier in the head, which
        // makes a missed block visible in the page.
        server_->addPage("pagead2.googlesyndication.com", "/pagead/show_ads.js", "text/javascript", "document.title='ad';");
    }

    // Starts the browser with the plug-in (files written by prepare before it starts).
    void start(const QStringList& omittedClasses = {}) {
        BrowserApp::Options options;
        options.offTheRecord = true;
        options.omittedClasses = omittedClasses;
        app_ = std::make_unique<BrowserApp>(options);
        // responder_ is looked up at each alert, so a test may set or change it after start().
        // With none set, the alert takes its default answer.
        app_->setAlertResponder([this](const AlertRecord& r) { return responder_ ? responder_(r) : qvhost::kAlertDefaultReturn; });
        app_->setUrlOpener([this](const QUrl& u) {
            opened_ << u;
            return true;
        });
        app_->loadPlugIns(QStringLiteral(QV_HOST_DIR "/PlugIns"));
        window_ = app_->newWindow();
        window_->resize(1024, 760);
        window_->show();
    }

    // The callbacks given to the browser use responder_ and opened_, which are declared after app_
    // and would be destroyed before it. Resetting app_ here ends the browser while they, the home
    // and the server still exist. window_ must not be used afterwards.
    void TearDown() override {
        app_.reset();
        home_.reset();
    }

    QString url(const char* host, const char* path) const { return server_->url(host, path); }
    // Records the failure itself, with what the server saw, but doesn't end the test; a caller
    // that can't go on checks the result.
    bool loadNews() {
        bool ok = qvtest::loadAndWait(window_, QUrl(url("news.test", "/news.html")));
        if (!ok) ADD_FAILURE() << "page did not finish; server saw:\n" << server_->describe().toStdString() << "\nflags: " << qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString();
        return ok;
    }
    QWebEnginePage* page() const { return window_->page(); }
    // Needs both the plug-in's mark and the computed style: the mark alone could leave the element
    // visible, and display none could come from elsewhere. A missing element gives false.
    bool collapsed(const char* id) {
        return qvtest::evalJs(page(), QStringLiteral("(function(){var e=document.getElementById('%1');"
                                                     "return !!e && e.getAttribute('data-quorvantic-collapsed')==='1' &&"
                                                     " getComputedStyle(e).display==='none';})()")
                                          .arg(id))
            .toBool();
    }
    // Takes one reading without waiting, so a test that expects the collapse some time after the
    // load has to poll it.
    bool allCollapsed() {
        for (const char* id : kCollapsedIds)
            if (!collapsed(id)) return false;
        return true;
    }
    // Compares the exact text and looks only at this menu's own actions, not into submenus; null
    // if none matches.
    QAction* menuItem(QMenu* menu, const QString& text) {
        for (QAction* a : menu->actions())
            if (a->text() == text) return a;
        return nullptr;
    }
    // Searches the widgets of the whole process, which works because the browser runs inside the
    // test.
    QMenu* nibMenu(const QString& name) {
        for (QWidget* w : QApplication::allWidgets())
            if (auto* m = qobject_cast<QMenu*>(w); m && m->objectName() == name) return m;
        return nullptr;
    }
    // Returns the preferences object even if the panel didn't become visible within the limit.
    qvhost::HostPreferences* openPreferences(const QString& module) {
        app_->showPreferences();
        qvhost::HostPreferences* prefs = app_->preferencesObject();
        prefs->selectModule(module);
        qvtest::waitFor([prefs] { return prefs->preferencesPanel() && prefs->preferencesPanel()->isVisible(); }, 5000);
        return prefs;
    }
    // Needs an existing panel, so openPreferences() comes first. The search goes down through
    // nested widgets and gives null if name or type doesn't match.
    template <class T>
    T* paneChild(qvhost::HostPreferences* prefs, const char* name) {
        return prefs->preferencesPanel()->findChild<T*>(QString::fromLatin1(name));
    }
    // Reads the file anew on each call, so it shows what has reached the disk. A file that can't
    // be read looks the same as an empty one.
    QVariantMap rulesFile() {
        auto v = qvhost::readPlistFile(rulesPath());
        return v ? v->toMap() : QVariantMap();
    }

    std::unique_ptr<bvtest::TempHome> home_;
    std::unique_ptr<qvtest::HttpServer> server_;
    std::unique_ptr<BrowserApp> app_;
    BrowserWindow* window_ = nullptr;
    std::function<int(const AlertRecord&)> responder_;
    QList<QUrl> opened_;
};

// Call it after SetUp, so that the path lies in the private home, and before start(). It returns
// void because ASSERT_TRUE needs that; a failure ends this function but not the calling test.
inline void writeHostDefaults(const QVariantMap& values) {
    qvhost::PlistDomain d(QDir::homePath() + "/Library/Preferences/" + BrowserApp::defaultsDomain() + ".plist");
    for (auto it = values.begin(); it != values.end(); ++it) d.setObject(it.key(), it.value());
    ASSERT_TRUE(d.synchronize());
}

}  // namespace qvuitest
