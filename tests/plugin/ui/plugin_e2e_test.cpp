// Quorvantic inside qvbrowser, on the real web engine: pages come from a local HTTP server
// with several sites; the tests read the server's request log and the page's DOM.

#include "quorvantic_fixture.h"

namespace {

using namespace qvuitest;

// Checks one load of the news page from both ends: the server's log shows what was requested, the
// DOM shows what became of the elements. The stream class is then asked directly, without a page.
TEST_F(QuorvanticInBrowser, FactoryRulesKeepAdsFromTheServerAndCollapseTheirElements) {
    start();
    // The message after << is evaluated only when the assertion fails, so front() is not called on
    // an empty list.
    ASSERT_TRUE(app_->alerts().isEmpty()) << app_->alerts().front().message.toStdString();
    ASSERT_TRUE(loadNews());
    // A count of zero means the request was stopped before it reached the network, not merely
    // hidden in the page.
    for (auto& r : kRefused) EXPECT_EQ(server_->count(r[0], r[1]), 0) << r[0] << r[1] << "\n" << server_->describe().toStdString();
    // Exactly one request is expected, so an allowed resource fetched twice fails as well.
    for (auto& r : kAllowed) EXPECT_EQ(server_->count(r[0], r[1]), 1) << r[0] << r[1] << "\n" << server_->describe().toStdString();
    EXPECT_TRUE(qvtest::evalJs(page(), "window.siteScriptRan === true").toBool());
    // Elements collapse some time after the load, hence the polling. The kept elements are checked
    // only afterwards, when collapsing has demonstrably happened; checked earlier, they would pass
    // for the wrong reason.
    EXPECT_TRUE(qvtest::waitFor([this] { return allCollapsed(); }, 10000));
    for (const char* id : kKeptIds) EXPECT_FALSE(collapsed(id)) << id;
    // A refused image received the blocked file (a 1x1 picture) in place of its 468x60 content.
    EXPECT_EQ(qvtest::evalJs(page(), "document.getElementById('banner').naturalWidth").toInt(), 1);
    EXPECT_EQ(qvtest::evalJs(page(), "document.getElementById('photo').naturalWidth").toInt(), 320);
    EXPECT_TRUE(QFile::exists(rulesPath()));  // first run: the factory rules were copied
    // Plug-in and object streams (which this web engine reports as frames) take the stream
    // class's road: a refused stream is opened on the blocked file.
    qvhost::LoadDispatcher& dispatch = window_->interceptor()->dispatcher();
    // The dispatcher only returns a decision here and nothing is fetched, so the server needs no
    // page for /movie.swf.
    qvhost::LoadDecision stream = dispatch.dispatch(qvhost::LoadKind::PluginStream, QUrl(url("ad.doubleclick.net", "/movie.swf")),
                                                    QUrl(url("news.test", "/news.html")));
    EXPECT_EQ(stream.kind, qvhost::LoadDecision::Redirect);
    EXPECT_EQ(stream.url.scheme(), "qvresource");
    // Only the end of the path is compared, because the bundle's location depends on the build
    // directory.
    EXPECT_TRUE(stream.url.path().endsWith("/Contents/Resources/blocked"));
    // The counter-check: the same kind of load from an unlisted host proceeds, so it was the
    // address and not the kind that got the first stream refused.
    EXPECT_EQ(dispatch.dispatch(qvhost::LoadKind::PluginStream, QUrl(url("news.test", "/movie.swf")), QUrl()).kind,
              qvhost::LoadDecision::Proceed);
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
    // toList() returned a copy, so the extended list has to be stored back in the map, which the
    // next statement does.
    block.append(QVariantMap{{"MatchPattern", "story\\.html"}, {"RuleType", "regex_match"}, {"FactoryRule", false}});
    rules["Block"] = block;
    auto xml = qvhost::toXmlPlist(rules);
    // The rules file and the setting must both be in place before start(), since the plug-in takes
    // them up when the browser starts.
    ASSERT_TRUE(xml && qvhost::writeFileAtomically(rulesPath(), *xml));
    writeHostDefaults({{"QV_EnableTransmogrifier", true}});
    server_->addPage("old.test", "/story.html", "text/html", "<html><body>old</body></html>");
    server_->addPage("new.test", "/story.html", "text/html", "<html><body id='b'>new <img src='/img/p.png'></body></html>");
    server_->addPage("new.test", "/img/p.png", "image/png", qvtest::pngImage(10, 10, 0x000000));
    start();
    ASSERT_TRUE(qvtest::loadAndWait(window_, QUrl(url("old.test", "/story.html"))));
    // Zero for the old address and one for the new shows that the rewrite came before any request,
    // and that the block rule did not stop the rewritten page.
    EXPECT_EQ(server_->count("old.test", "/story.html"), 0);
    EXPECT_EQ(server_->count("new.test", "/story.html"), 1) << server_->describe().toStdString();
    EXPECT_EQ(server_->count("new.test", "/img/p.png"), 1);
    EXPECT_EQ(window_->currentURL().host(), "new.test");
    EXPECT_EQ(qvtest::evalJs(page(), "document.body.id").toString(), "b");
}

// Makes three loads in a row: filtered, unfiltered through the menu item, then an ordinary reload.
// The last one shows that the exemption covers a single load and does not linger.
TEST_F(QuorvanticInBrowser, ReloadWithoutFilterLoadsEverythingOnceThenFiltersAgain) {
    start();
    ASSERT_TRUE(loadNews());
    // value() gives a null pointer when there are fewer menus, so the assertion reports it instead
    // of an index running out of range.
    QMenu* viewMenu = app_->mainMenu().value(3);
    ASSERT_TRUE(viewMenu);
    QAction* unfiltered = menuItem(viewMenu, "Reload Page Without Quorvantic");
    ASSERT_TRUE(unfiltered) << "the View menu lacks the plug-in's item";
    // The first load already counted each allowed resource once; without clearing, the unfiltered
    // reload would bring those counts to two.
    server_->clearLog();
    // The action is triggered from a callable handed to the helper, so that waiting can begin
    // before the reload does.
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

// Follows the user's whole path: a real right click, the menu item, the rule in the file, and the
// next load of the page. The new rule must work without a restart.
TEST_F(QuorvanticInBrowser, BlockingAnImageFromItsServerAddsSavesAndAppliesTheDomainRule) {
    start();
    ASSERT_TRUE(loadNews());
    // The baseline: the image does load at first, so the zero at the end can only come from the
    // new rule.
    ASSERT_EQ(server_->count("img.partner.test", "/logo.png"), 1);
    QRect r;
    // The image may have no layout yet, so the box is polled until it has four numbers and a
    // positive width. Its viewport coordinates then serve as widget coordinates for the click.
    ASSERT_TRUE(qvtest::waitFor([&] {
        QVariantList box = qvtest::evalJs(page(), "(function(){var b=document.getElementById('partner').getBoundingClientRect();"
                                                   "return [b.left,b.top,b.width,b.height];})()")
                               .toList();
        if (box.size() != 4 || box[2].toDouble() <= 0) return false;
        r = QRect(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
        return true;
    }));
    // A QPointer becomes null if the menu is deleted, so the wait below cannot end on a dangling
    // pointer.
    QPointer<QMenu> shown;
    QObject::connect(app_.get(), &BrowserApp::contextMenuShown, [&](QMenu* m) { shown = m; });
    // A right click on the image, as the user makes it.
    QWidget* target = window_->view()->focusProxy() ? window_->view()->focusProxy() : window_->view();
    QPoint at = r.center();
    QPoint global = target->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    // The held buttons are NoButton here because a release event describes the state after the
    // button has gone up.
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    // The events are delivered synchronously, but the web engine works out the clicked element in
    // its own time, so the menu appears later.
    ASSERT_TRUE(qvtest::waitFor([&] { return !shown.isNull(); }, 15000)) << "no context menu";
    QAction* block = menuItem(shown, "Block Images From This Server");
    ASSERT_TRUE(block) << "the image menu lacks the plug-in's item";
    EXPECT_EQ(block->data().toMap().value("WebElementImageURL").toUrl().host(), "img.partner.test");
    qvtest::saveScreenshot(shown, "qvbrowser-image-context-menu");
    block->trigger();
    shown->close();

    // The expectations inside the loop say nothing when no rule matches; this flag makes a missing
    // rule fail.
    bool found = false;
    // The file is read straight after the trigger with no waiting, so the rule must be written
    // before trigger() returns.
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
    // The photo still loads, which shows that the rule covers the one server and not images in
    // general.
    EXPECT_EQ(server_->count("news.test", "/img/photo.png"), 1);
}

// One class is withheld at start-up. The plug-in must report it once, keep filtering and
// collapsing with the hooks it has, and replace its pane with a placeholder.
TEST_F(QuorvanticInBrowser, MissingContextMenuClassAlertsFiltersThroughFourHooksAndDisablesThePane) {
    start({QStringLiteral("ContextMenuHandler")});
    // An assertion, not an expectation, because the lines below index the list. Exactly one alert
    // also means that the other classes were found.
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
    // The start-up alert stays in the list, so the pane's alert makes the total two and sits at
    // index 1.
    ASSERT_TRUE(qvtest::waitFor([this] { return app_->alerts().size() == 2; }, 5000));
    EXPECT_EQ(app_->alerts()[1].title, "Quorvantic could not be loaded");
    EXPECT_EQ(app_->alerts()[1].message, "The preferences pane has been disabled.");
    // This alert is attached to the Preferences window, whereas the start-up alert above was not a
    // sheet.
    EXPECT_TRUE(app_->alerts()[1].sheet);
    QLabel* placeholder = paneChild<QLabel>(prefs, "unavailablePane");
    ASSERT_TRUE(placeholder);
    EXPECT_TRUE(placeholder->isVisible());
    qvtest::saveScreenshot(prefs->preferencesPanel(), "quorvantic-pane-disabled");
}

TEST_F(QuorvanticInBrowser, MenusAdditionsAndTheMasterSwitch) {
    // Stored before start(), because the menu bar is examined as soon as the browser is up.
    writeHostDefaults({{"IncludeDebugMenu", true}});
    start();
    // This count guards the fixed indexes 3 and 6 used next; without the debug setting there would
    // be no menu at 6.
    ASSERT_EQ(app_->mainMenu().size(), 7);
    EXPECT_EQ(app_->mainMenu()[6]->title(), "Debug");  // the browser's own, asked for by the setting
    EXPECT_EQ(app_->mainMenu()[3]->actions().last()->text(), "Reload Page Without Quorvantic");
    QMenu* appMenu = app_->mainMenu().value(0);
    ASSERT_TRUE(appMenu);
    // The item is found by position, so inserting another one ahead of it in the application menu
    // breaks this test.
    QAction* toggle = appMenu->actions().value(5);
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->text(), "Block Advertisements");
    EXPECT_TRUE(toggle->isChecked());
    toggle->trigger();
    EXPECT_FALSE(toggle->isChecked());
    // This is the first load of the test, so the log needs no clearing. The loads after it do,
    // because each refused address now stands at one.
    ASSERT_TRUE(loadNews());
    for (auto& r : kRefused) EXPECT_EQ(server_->count(r[0], r[1]), 1) << r[0] << r[1];
    toggle->trigger();
    EXPECT_TRUE(toggle->isChecked());
    server_->clearLog();
    ASSERT_TRUE(loadNews());
    for (auto& r : kRefused) EXPECT_EQ(server_->count(r[0], r[1]), 0) << r[0] << r[1];
}

TEST_F(QuorvanticInBrowser, ImageMenusCarryTheirOwnElementAndOtherMenusStayTheBrowsers) {
    start();
    ASSERT_TRUE(loadNews());
    QList<QAction*> defaults = {window_->view()->pageAction(QWebEnginePage::Back),
                                window_->view()->pageAction(QWebEnginePage::Reload)};
    // The actions are collected before the menu closes, and the checks read them afterwards, so
    // they must outlive the closing.
    auto menuFor = [&](const QVariantMap& element) {
        QMenu* m = app_->showContextMenu(window_->view(), element, defaults, QPoint(10, 10));
        QList<QAction*> items = m->actions();
        m->close();
        return items;
    };
    QVariantMap first{{"WebElementImageURL", QUrl("http://img.one.test/a.png")}};
    QVariantMap second{{"WebElementImageURL", QUrl("http://img.two.test/b.png")}};
    // The browser's items, a separator, the plug-in's item.
    QList<QAction*> a = menuFor(first);
    ASSERT_EQ(a.size(), 4);
    // The lists compare pointers, so the browser's own actions must come through unchanged and in
    // order, not as copies.
    EXPECT_EQ(a.mid(0, 2), defaults);
    EXPECT_TRUE(a[2]->isSeparator());
    // This must be checked before the second menu is built, because the shared action's data is
    // then replaced.
    EXPECT_EQ(a[3]->data().toMap(), first);
    QList<QAction*> b = menuFor(second);
    ASSERT_EQ(b.size(), 4);
    EXPECT_EQ(b[3], a[3]);  // the same item, now carrying the second image
    EXPECT_EQ(b[3]->data().toMap(), second);
    // A link that is no image, and any element with the setting off: the browser's own menu.
    EXPECT_EQ(menuFor({{"WebElementLinkURL", QUrl("http://x.test/")}}), defaults);
    // Changed while the browser runs, so the setting has to be consulted for each menu and not
    // just at start-up.
    app_->standardUserDefaults().setBool("QV_EnableContextualMenu", false);
    EXPECT_EQ(menuFor(first), defaults);
    // Choosing the item twice for the same image adds two equal rules.
    app_->standardUserDefaults().setBool("QV_EnableContextualMenu", true);
    // Index 3 exists only because the setting is on again; the browser's own menu has just two
    // items.
    QAction* block = menuFor(first)[3];
    block->trigger();
    block->trigger();
    // Counted in the saved file, so both triggers must have been written and equal rules must not
    // be merged.
    int n = 0;
    for (const QVariant& rule : rulesFile().value("Block Domains").toList())
        if (rule.toMap()["MatchPattern"] == "img.one.test") ++n;
    EXPECT_EQ(n, 2);
}

}  // namespace
