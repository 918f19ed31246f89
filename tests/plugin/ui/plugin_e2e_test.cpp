// Quorvantic inside qvbrowser, on the real web engine: pages come from a local HTTP server
// with several sites; the tests read the server's request log and the page's DOM.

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

namespace {

using qvhost::AlertRecord;
using qvhost::BrowserApp;
using qvhost::BrowserWindow;

const char* const kRefused[][2] = {
    {"pagead2.googlesyndication.com", "/pagead/show_ads.js"},  // Block Domains
    {"news.test", "/ads/banner.png"},                          // Block (pattern)
    {"ad.doubleclick.net", "/pixel.png"},                      // Block Domains, cross-site image
    {"ad.doubleclick.net", "/promo.html"},                     // embedded object
    {"ads.adnxs.com", "/frame.html"},                          // frame
};
const char* const kAllowed[][2] = {
    {"news.test", "/news.html"},
    {"news.test", "/js/site.js"},
    {"news.test", "/img/photo.png"},
    {"img.partner.test", "/logo.png"},
};
// Ids of the page elements whose resources are refused, and of those that stay.
const char* const kCollapsedIds[] = {"banner", "tracker", "promo", "adframe"};
const char* const kKeptIds[] = {"photo", "partner"};

QString rulesPath() { return QDir::homePath() + "/Library/Application Support/Quorvantic/Quorvantic.plist"; }

class QuorvanticInBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        static bool used = false;
        if (used) GTEST_SKIP() << "the plug-in loads once per process; run one test per process (ctest does)";
        used = true;
        qvtest::application();
        home_ = std::make_unique<bvtest::TempHome>();
        server_ = std::make_unique<qvtest::HttpServer>();
        int p = server_->port();
        auto at = [p](const char* host, const char* path) { return QStringLiteral("http://%1:%2%3").arg(host).arg(p).arg(path); };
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
        server_->addPage("news.test", "/js/site.js", "text/javascript", "window.siteScriptRan = true;");
        server_->addPage("news.test", "/img/photo.png", "image/png", qvtest::pngImage(320, 200, 0x3070b0));
        server_->addPage("news.test", "/ads/banner.png", "image/png", qvtest::pngImage(468, 60, 0xff0000));
        server_->addPage("img.partner.test", "/logo.png", "image/png", qvtest::pngImage(120, 40, 0x20a040));
        server_->addPage("ad.doubleclick.net", "/pixel.png", "image/png", qvtest::pngImage(2, 2, 0xff0000));
        server_->addPage("ad.doubleclick.net", "/promo.html", "text/html", "<html><body>BUY NOW</body></html>");
        server_->addPage("ads.adnxs.com", "/frame.html", "text/html", "<html><body>AD</body></html>");
        server_->addPage("pagead2.googlesyndication.com", "/pagead/show_ads.js", "text/javascript", "document.title='ad';");
    }

    // Starts the browser with the plug-in (files written by prepare before it starts).
    void start(const QStringList& omittedClasses = {}) {
        BrowserApp::Options options;
        options.offTheRecord = true;
        options.omittedClasses = omittedClasses;
        app_ = std::make_unique<BrowserApp>(options);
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

    void TearDown() override {
        app_.reset();
        home_.reset();
    }

    QString url(const char* host, const char* path) const { return server_->url(host, path); }
    bool loadNews() {
        bool ok = qvtest::loadAndWait(window_, QUrl(url("news.test", "/news.html")));
        if (!ok) ADD_FAILURE() << "page did not finish; server saw:\n" << server_->describe().toStdString() << "\nflags: " << qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString();
        return ok;
    }
    QWebEnginePage* page() const { return window_->page(); }
    bool collapsed(const char* id) {
        return qvtest::evalJs(page(), QStringLiteral("(function(){var e=document.getElementById('%1');"
                                                     "return !!e && e.getAttribute('data-quorvantic-collapsed')==='1' &&"
                                                     " getComputedStyle(e).display==='none';})()")
                                          .arg(id))
            .toBool();
    }
    bool allCollapsed() {
        for (const char* id : kCollapsedIds)
            if (!collapsed(id)) return false;
        return true;
    }
    QAction* menuItem(QMenu* menu, const QString& text) {
        for (QAction* a : menu->actions())
            if (a->text() == text) return a;
        return nullptr;
    }
    QMenu* nibMenu(const QString& name) {
        for (QWidget* w : QApplication::allWidgets())
            if (auto* m = qobject_cast<QMenu*>(w); m && m->objectName() == name) return m;
        return nullptr;
    }
    qvhost::HostPreferences* openPreferences(const QString& module) {
        app_->showPreferences();
        qvhost::HostPreferences* prefs = app_->preferencesObject();
        prefs->selectModule(module);
        qvtest::waitFor([prefs] { return prefs->preferencesPanel() && prefs->preferencesPanel()->isVisible(); }, 5000);
        return prefs;
    }
    template <class T>
    T* paneChild(qvhost::HostPreferences* prefs, const char* name) {
        return prefs->preferencesPanel()->findChild<T*>(QString::fromLatin1(name));
    }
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

void writeHostDefaults(const QVariantMap& values) {
    qvhost::PlistDomain d(QDir::homePath() + "/Library/Preferences/" + BrowserApp::defaultsDomain() + ".plist");
    for (auto it = values.begin(); it != values.end(); ++it) d.setObject(it.key(), it.value());
    ASSERT_TRUE(d.synchronize());
}

TEST_F(QuorvanticInBrowser, FactoryRulesKeepAdsFromTheServerAndCollapseTheirElements) {
    start();
    ASSERT_TRUE(app_->alerts().isEmpty()) << app_->alerts().front().message.toStdString();
    ASSERT_TRUE(loadNews());
    for (auto& r : kRefused) EXPECT_EQ(server_->count(r[0], r[1]), 0) << r[0] << r[1] << "\n" << server_->describe().toStdString();
    for (auto& r : kAllowed) EXPECT_EQ(server_->count(r[0], r[1]), 1) << r[0] << r[1] << "\n" << server_->describe().toStdString();
    EXPECT_TRUE(qvtest::evalJs(page(), "window.siteScriptRan === true").toBool());
    EXPECT_TRUE(qvtest::waitFor([this] { return allCollapsed(); }, 10000));
    for (const char* id : kKeptIds) EXPECT_FALSE(collapsed(id)) << id;
    // A refused image received the blocked file (a 1x1 picture) in place of its 468x60 content.
    EXPECT_EQ(qvtest::evalJs(page(), "document.getElementById('banner').naturalWidth").toInt(), 1);
    EXPECT_EQ(qvtest::evalJs(page(), "document.getElementById('photo').naturalWidth").toInt(), 320);
    EXPECT_TRUE(QFile::exists(rulesPath()));  // first run: the factory rules were copied
    qvtest::saveScreenshot(window_, "qvbrowser-news-filtered");
}

TEST_F(QuorvanticInBrowser, RewrittenMainPageLoadsItsNewAddressEvenWhenBlockRulesMatch) {
    // The user's rules file: the factory rules plus a rewrite of old.test to new.test and a
    // block rule that matches both the old and the new address.
    auto factory = qvhost::readPlistFile(QStringLiteral(QV_BUNDLE_DIR "/Resources/Quorvantic.plist"));
    ASSERT_TRUE(factory);
    QVariantMap rules = factory->toMap();
    rules["Transmogrifications"] = QVariantList{QVariantMap{{"MatchPattern", "^http:\\/\\/old\\.test:(\\d+)\\/"},
                                                            {"RuleType", "regex_replace"},
                                                            {"ReplacementString", "http://new.test:$1/"},
                                                            {"FactoryRule", false}}};
    QVariantList block = rules["Block"].toList();
    block.append(QVariantMap{{"MatchPattern", "story\\.html"}, {"RuleType", "regex_match"}, {"FactoryRule", false}});
    rules["Block"] = block;
    auto xml = qvhost::toXmlPlist(rules);
    ASSERT_TRUE(xml && qvhost::writeFileAtomically(rulesPath(), *xml));
    writeHostDefaults({{"QV_EnableTransmogrifier", true}});
    server_->addPage("old.test", "/story.html", "text/html", "<html><body>old</body></html>");
    server_->addPage("new.test", "/story.html", "text/html", "<html><body id='b'>new <img src='/img/p.png'></body></html>");
    server_->addPage("new.test", "/img/p.png", "image/png", qvtest::pngImage(10, 10, 0x000000));
    start();
    ASSERT_TRUE(qvtest::loadAndWait(window_, QUrl(url("old.test", "/story.html"))));
    EXPECT_EQ(server_->count("old.test", "/story.html"), 0);
    EXPECT_EQ(server_->count("new.test", "/story.html"), 1) << server_->describe().toStdString();
    EXPECT_EQ(server_->count("new.test", "/img/p.png"), 1);
    EXPECT_EQ(window_->currentURL().host(), "new.test");
    EXPECT_EQ(qvtest::evalJs(page(), "document.body.id").toString(), "b");
}

TEST_F(QuorvanticInBrowser, ReloadWithoutFilterLoadsEverythingOnceThenFiltersAgain) {
    start();
    ASSERT_TRUE(loadNews());
    QMenu* viewMenu = app_->mainMenu().value(3);
    ASSERT_TRUE(viewMenu);
    QAction* unfiltered = menuItem(viewMenu, "Reload Page Without Quorvantic");
    ASSERT_TRUE(unfiltered) << "the View menu lacks the plug-in's item";
    server_->clearLog();
    ASSERT_TRUE(qvtest::waitForPageFinished(window_, [&] { unfiltered->trigger(); }));
    for (auto& r : kRefused) EXPECT_EQ(server_->count(r[0], r[1]), 1) << r[0] << r[1] << "\n" << server_->describe().toStdString();
    for (auto& r : kAllowed) EXPECT_EQ(server_->count(r[0], r[1]), 1) << r[0] << r[1];
    for (const char* id : kCollapsedIds) EXPECT_FALSE(collapsed(id)) << id;  // the script did not run

    server_->clearLog();
    ASSERT_TRUE(qvtest::waitForPageFinished(window_, [&] { window_->reload(nullptr); }));
    for (auto& r : kRefused) EXPECT_EQ(server_->count(r[0], r[1]), 0) << r[0] << r[1] << "\n" << server_->describe().toStdString();
    EXPECT_EQ(server_->count("news.test", "/img/photo.png"), 1);
    EXPECT_TRUE(qvtest::waitFor([this] { return allCollapsed(); }, 10000));
}

TEST_F(QuorvanticInBrowser, BlockingAnImageFromItsServerAddsSavesAndAppliesTheDomainRule) {
    start();
    ASSERT_TRUE(loadNews());
    ASSERT_EQ(server_->count("img.partner.test", "/logo.png"), 1);
    QRect r;
    ASSERT_TRUE(qvtest::waitFor([&] {
        QVariantList box = qvtest::evalJs(page(), "(function(){var b=document.getElementById('partner').getBoundingClientRect();"
                                                   "return [b.left,b.top,b.width,b.height];})()")
                               .toList();
        if (box.size() != 4 || box[2].toDouble() <= 0) return false;
        r = QRect(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
        return true;
    }));
    QPointer<QMenu> shown;
    QObject::connect(app_.get(), &BrowserApp::contextMenuShown, [&](QMenu* m) { shown = m; });
    // A right click on the image, as the user makes it.
    QWidget* target = window_->view()->focusProxy() ? window_->view()->focusProxy() : window_->view();
    QPoint at = r.center();
    QPoint global = target->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    ASSERT_TRUE(qvtest::waitFor([&] { return !shown.isNull(); }, 15000)) << "no context menu";
    QAction* block = menuItem(shown, "Block Images From This Server");
    ASSERT_TRUE(block) << "the image menu lacks the plug-in's item";
    EXPECT_EQ(block->data().toMap().value("WebElementImageURL").toUrl().host(), "img.partner.test");
    qvtest::saveScreenshot(shown, "qvbrowser-image-context-menu");
    block->trigger();
    shown->close();

    bool found = false;
    for (const QVariant& rule : rulesFile().value("Block Domains").toList()) {
        QVariantMap m = rule.toMap();
        if (m["MatchPattern"] == "img.partner.test") {
            found = true;
            EXPECT_EQ(m["RuleType"], "domain_match");
            EXPECT_FALSE(m["FactoryRule"].toBool());
        }
    }
    EXPECT_TRUE(found) << "the rule was not saved";
    server_->clearLog();
    ASSERT_TRUE(loadNews());
    EXPECT_EQ(server_->count("img.partner.test", "/logo.png"), 0) << server_->describe().toStdString();
    EXPECT_EQ(server_->count("news.test", "/img/photo.png"), 1);
}

TEST_F(QuorvanticInBrowser, MissingContextMenuClassAlertsFiltersThroughFourHooksAndDisablesThePane) {
    start({QStringLiteral("ContextMenuHandler")});
    ASSERT_EQ(app_->alerts().size(), 1);
    EXPECT_EQ(app_->alerts()[0].title, "Quorvantic could not be loaded");  // through the "Alert" table
    EXPECT_EQ(app_->alerts()[0].message, "Failed loading class ContextMenuHandler");
    EXPECT_FALSE(app_->alerts()[0].sheet);

    ASSERT_TRUE(loadNews());
    for (auto& r : kRefused) EXPECT_EQ(server_->count(r[0], r[1]), 0) << r[0] << r[1];
    EXPECT_EQ(server_->count("news.test", "/img/photo.png"), 1);
    EXPECT_TRUE(qvtest::waitFor([this] { return allCollapsed(); }, 10000));

    qvhost::HostPreferences* prefs = openPreferences("Quorvantic");
    EXPECT_TRUE(prefs->titles().contains("Quorvantic"));
    ASSERT_TRUE(qvtest::waitFor([this] { return app_->alerts().size() == 2; }, 5000));
    EXPECT_EQ(app_->alerts()[1].title, "Quorvantic could not be loaded");
    EXPECT_EQ(app_->alerts()[1].message, "The preferences pane has been disabled.");
    EXPECT_TRUE(app_->alerts()[1].sheet);
    QLabel* placeholder = paneChild<QLabel>(prefs, "unavailablePane");
    ASSERT_TRUE(placeholder);
    EXPECT_TRUE(placeholder->isVisible());
    qvtest::saveScreenshot(prefs->preferencesPanel(), "quorvantic-pane-disabled");
}

TEST_F(QuorvanticInBrowser, MenusAdditionsAndTheMasterSwitch) {
    start();
    QMenu* appMenu = app_->mainMenu().value(0);
    ASSERT_TRUE(appMenu);
    QAction* toggle = appMenu->actions().value(5);
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->text(), "Block Advertisements");
    EXPECT_TRUE(toggle->isChecked());
    toggle->trigger();
    EXPECT_FALSE(toggle->isChecked());
    ASSERT_TRUE(loadNews());
    for (auto& r : kRefused) EXPECT_EQ(server_->count(r[0], r[1]), 1) << r[0] << r[1];
    toggle->trigger();
    EXPECT_TRUE(toggle->isChecked());
    server_->clearLog();
    ASSERT_TRUE(loadNews());
    for (auto& r : kRefused) EXPECT_EQ(server_->count(r[0], r[1]), 0) << r[0] << r[1];
}

}  // namespace
