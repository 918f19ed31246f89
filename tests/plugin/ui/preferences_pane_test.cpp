// The Quorvantic pane in qvbrowser's Preferences window: the rules outline over the engine's
// lists, editing and validation, saving, the settings, the statistics, the rules test, the
// log and the links.

#include "quorvantic_fixture.h"

#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

namespace {

using namespace qvuitest;

class QuorvanticPane : public QuorvanticInBrowser {
protected:
    qvhost::HostPreferences* openPane() {
        qvhost::HostPreferences* prefs = openPreferences("Quorvantic");
        outline_ = paneChild<QTreeView>(prefs, "rulesOutlineView");
        model_ = outline_ ? outline_->model() : nullptr;
        return prefs;
    }
    QModelIndex group(const QString& name) {
        for (int i = 0; model_ && i < model_->rowCount(); ++i)
            if (model_->index(i, 0).data().toString() == name) return model_->index(i, 0);
        return {};
    }
    QModelIndex childNamed(const QModelIndex& parent, const QString& text) {
        for (int i = 0; i < model_->rowCount(parent); ++i)
            if (model_->index(i, 0, parent).data().toString() == text) return model_->index(i, 0, parent);
        return {};
    }
    void select(const QModelIndex& index) {
        outline_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        outline_->setCurrentIndex(index);
    }
    QAction* rulesMenuItem(const QString& text) {
        QMenu* menu = nibMenu("contextMenu");
        return menu ? menuItem(menu, text) : nullptr;
    }
    QVariantList fileList(const char* key) { return rulesFile().value(key).toList(); }
    static bool listHas(const QVariantList& list, const QString& pattern, const QString& type, bool factory) {
        for (const QVariant& v : list) {
            QVariantMap m = v.toMap();
            if (m["MatchPattern"] == pattern && m["RuleType"] == type && m["FactoryRule"].toBool() == factory) return true;
        }
        return false;
    }

    QTreeView* outline_ = nullptr;
    QAbstractItemModel* model_ = nullptr;
};

TEST_F(QuorvanticPane, ShowsTheFourRuleGroupsTheSettingsAndTheStatistics) {
    start();
    ASSERT_TRUE(loadNews());
    qvhost::HostPreferences* prefs = openPane();
    ASSERT_TRUE(outline_);
    EXPECT_EQ(prefs->titles(), QStringList({"General", "Quorvantic"}));  // registered twice, shown once
    ASSERT_EQ(model_->rowCount(), 4);
    const char* groups[] = {"Block Domains", "Block", "Allow Domains", "Allow"};
    const char* keys[] = {"Block Domains", "Block", "Allow Domains", "Allow"};
    auto factory = qvhost::readPlistFile(QStringLiteral(QV_BUNDLE_DIR "/Resources/Quorvantic.plist"))->toMap();
    for (int i = 0; i < 4; ++i) {
        QModelIndex g = model_->index(i, 0);
        EXPECT_EQ(g.data().toString(), groups[i]);
        EXPECT_EQ(model_->rowCount(g), factory[keys[i]].toList().size()) << groups[i];
        EXPECT_FALSE(model_->flags(g) & Qt::ItemIsEditable);
    }
    // Rows show the image of their kind.
    QModelIndex domainRule = model_->index(0, 0, group("Block Domains"));
    QModelIndex patternRule = model_->index(0, 0, group("Block"));
    EXPECT_FALSE(domainRule.data(Qt::DecorationRole).value<QPixmap>().isNull());
    EXPECT_FALSE(patternRule.data(Qt::DecorationRole).value<QPixmap>().isNull());
    EXPECT_TRUE(model_->flags(patternRule) & Qt::ItemIsEditable);

    EXPECT_TRUE(paneChild<QAbstractButton>(prefs, "collapseBlockedContentCheckbox")->isChecked());
    EXPECT_TRUE(paneChild<QAbstractButton>(prefs, "collapseAdSizedImagesCheckbox")->isChecked());
    EXPECT_TRUE(paneChild<QAbstractButton>(prefs, "enableContextualMenuCheckbox")->isChecked());
    EXPECT_FALSE(paneChild<QAbstractButton>(prefs, "enableLoggingCheckbox")->isChecked());
    EXPECT_FALSE(paneChild<QAbstractButton>(prefs, "blockCrossSiteContentCheckbox")->isChecked());

    QString stats = paneChild<QLabel>(prefs, "statsLabel")->text();
    QRegularExpressionMatch m = QRegularExpression(R"(^(\d+) of (\d+) loads blocked \((\d+\.\d)%\)$)").match(stats);
    ASSERT_TRUE(m.hasMatch()) << stats.toStdString();
    EXPECT_EQ(m.captured(1).toInt(), 5);  // the five refused loads of the news page
    EXPECT_GT(m.captured(2).toInt(), 5);
    EXPECT_NEAR(m.captured(3).toDouble(), 100.0 * 5 / m.captured(2).toInt(), 0.051);
    EXPECT_EQ(paneChild<QLabel>(prefs, "buildLabel")->text(), "Quorvantic 1.2 (build 3)");

    outline_->expand(group("Block"));
    outline_->expand(group("Allow"));
    qvtest::waitFor([] { return false; }, 100);  // let the window lay out and paint once
    qvtest::saveScreenshot(prefs->preferencesPanel(), "quorvantic-preferences");
    // Closing the window saves the module, and with it the counters.
    prefs->preferencesPanel()->close();
    qvhost::PlistDomain saved(QDir::homePath() + "/Library/Preferences/" + qvhost::BrowserApp::defaultsDomain() + ".plist");
    EXPECT_EQ(saved.integerForKey("QV_BlockedUrlCount"), 5);
    // (The page's icon may have been asked for since the pane showed its figures.)
    EXPECT_GE(saved.integerForKey("QV_TotalUrlCount"), m.captured(2).toInt());
}

TEST_F(QuorvanticPane, AddingEditingRetypingAndSavingRules) {
    start();
    qvhost::HostPreferences* prefs = openPane();
    ASSERT_TRUE(outline_);
    QModelIndex block = group("Block");
    int before = model_->rowCount(block);

    // From the menu with nothing selected: tag 2 adds an empty pattern rule to "Block",
    // expands it and opens the new row for editing; tag 5 does nothing.
    outline_->selectionModel()->clearSelection();
    QAction* addBlock = rulesMenuItem("Add Block Rule");
    ASSERT_TRUE(addBlock);
    addBlock->trigger();
    ASSERT_EQ(model_->rowCount(block), before + 1);
    QModelIndex added = model_->index(before, 0, block);
    EXPECT_EQ(added.data().toString(), "");
    EXPECT_TRUE(outline_->isExpanded(block));
    EXPECT_EQ(outline_->currentIndex(), added);
    QAction other;
    qvhost::setTag(&other, 5);
    QMetaObject::invokeMethod(qvhost::targetOf(addBlock), "addRule", Q_ARG(QObject*, &other));
    EXPECT_EQ(model_->rowCount(block), before + 1);

    // An unescaped slash: a beep and the syntax alert (a sheet on the window); the text stays.
    int beeps = app_->beepCount();
    model_->setData(added, QStringLiteral("ads/x"), Qt::EditRole);
    EXPECT_EQ(app_->beepCount(), beeps + 1);
    ASSERT_FALSE(app_->alerts().isEmpty());
    EXPECT_EQ(app_->alerts().back().title, "Quorvantic Rule Syntax Error");
    EXPECT_EQ(app_->alerts().back().message, "Error at character 3: unescaped / character - replace with \\/");
    EXPECT_TRUE(app_->alerts().back().sheet);
    EXPECT_EQ(added.data().toString(), "ads/x");
    QPixmap invalid = added.data(Qt::DecorationRole).value<QPixmap>();
    model_->setData(added, QStringLiteral("promo\\/"), Qt::EditRole);
    EXPECT_EQ(app_->beepCount(), beeps + 1);
    EXPECT_NE(added.data(Qt::DecorationRole).value<QPixmap>().cacheKey(), invalid.cacheKey());

    // With a rule of "Allow Domains" selected, the button adds a domain rule there.
    QModelIndex allowDomains = group("Allow Domains");
    select(model_->index(0, 0, allowDomains));
    int allowBefore = model_->rowCount(allowDomains);
    paneChild<QPushButton>(prefs, "addRuleButton")->click();
    ASSERT_EQ(model_->rowCount(allowDomains), allowBefore + 1);
    model_->setData(model_->index(allowBefore, 0, allowDomains), QStringLiteral("partner.test"), Qt::EditRole);

    // Menu validation: rule items need a rule selected; the rewrite type is never offered.
    select(block);
    QMenu* menu = nibMenu("contextMenu");
    qvhost::host().mainMenu();  // (the menu validates itself before it shows)
    QMetaObject::invokeMethod(menu, "aboutToShow");
    EXPECT_FALSE(rulesMenuItem("Remove Rule")->isEnabled());
    EXPECT_FALSE(rulesMenuItem("Domain Match")->isEnabled());
    EXPECT_TRUE(rulesMenuItem("Add Allow Rule")->isEnabled());
    select(model_->index(0, 0, block));
    QMetaObject::invokeMethod(menu, "aboutToShow");
    EXPECT_TRUE(rulesMenuItem("Remove Rule")->isEnabled());
    EXPECT_TRUE(rulesMenuItem("Domain Match")->isEnabled());
    EXPECT_FALSE(rulesMenuItem("Transmogrification")->isEnabled());

    // Retyping a factory rule makes it the user's.
    QModelIndex factoryRule = model_->index(0, 0, block);
    QString factoryText = factoryRule.data().toString();
    rulesMenuItem("Regular Expression Domain Match")->trigger();

    paneChild<QPushButton>(prefs, "saveRulesButton")->click();
    EXPECT_TRUE(listHas(fileList("Block"), "promo\\/", "regex_match", false));
    EXPECT_TRUE(listHas(fileList("Block"), "ads/x", "regex_match", false) == false);
    EXPECT_TRUE(listHas(fileList("Block"), factoryText, "regex_domain_match", false));
    EXPECT_TRUE(listHas(fileList("Allow Domains"), "partner.test", "domain_match", false));

    // The saved rules filter at once: /promo/ is refused, partner.test allowed.
    server_->addPage("news.test", "/promo/", "text/html", "<html><body>promo</body></html>");
    server_->addPage("news.test", "/page.html", "text/html",
                     QStringLiteral("<html><body><iframe src='/promo/'></iframe><img src='%1'></body></html>")
                         .arg(url("ads.partner.test", "/ads/a.png")).toUtf8());
    server_->addPage("ads.partner.test", "/ads/a.png", "image/png", qvtest::pngImage(4, 4, 0));
    ASSERT_TRUE(qvtest::loadAndWait(window_, QUrl(url("news.test", "/page.html"))));
    EXPECT_EQ(server_->count("news.test", "/promo/"), 0) << server_->describe().toStdString();
    EXPECT_EQ(server_->count("ads.partner.test", "/ads/a.png"), 1);  // an allow rule overrides /ads/

    // Removing a rule: a group cannot be removed; the rule leaves the tree and the file on save.
    int beepsBefore = app_->beepCount();
    select(block);
    paneChild<QPushButton>(prefs, "removeRuleButton")->click();
    EXPECT_EQ(app_->beepCount(), beepsBefore + 1);
    QModelIndex promo = childNamed(block, "promo\\/");
    ASSERT_TRUE(promo.isValid());
    select(promo);
    paneChild<QPushButton>(prefs, "removeRuleButton")->click();
    EXPECT_FALSE(childNamed(block, "promo\\/").isValid());
    paneChild<QPushButton>(prefs, "saveRulesButton")->click();
    EXPECT_FALSE(listHas(fileList("Block"), "promo\\/", "regex_match", false));

    // Quitting with the window open saves what the pane holds, as closing the window does.
    QModelIndex blockDomains = group("Block Domains");
    select(blockDomains);
    paneChild<QPushButton>(prefs, "addRuleButton")->click();
    model_->setData(model_->index(model_->rowCount(blockDomains) - 1, 0, blockDomains), QStringLiteral("quit.test"),
                    Qt::EditRole);
    ASSERT_TRUE(prefs->preferencesPanel()->isVisible());
    app_->applicationWillTerminate();
    EXPECT_TRUE(listHas(fileList("Block Domains"), "quit.test", "domain_match", false));
}

TEST_F(QuorvanticPane, RulesTestLogTruncationSettingsAndLinks) {
    writeHostDefaults({{"QV_EnableLogging", true}});
    start();
    ASSERT_TRUE(loadNews());
    QString logPath = QDir::homePath() + "/Library/Application Support/Quorvantic/Quorvantic.log";
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = log.readAll().split('\n');
    log.close();
    int blockLines = 0;
    for (const QByteArray& l : lines)
        if (l.startsWith("block\t")) ++blockLines;
    EXPECT_EQ(blockLines, 5);

    qvhost::HostPreferences* prefs = openPane();
    auto* testField = paneChild<QLineEdit>(prefs, "testUrlTextView");
    auto* report = paneChild<QPlainTextEdit>(prefs, "testResultTextView");
    testField->setText(QStringLiteral("http://news.test/ads/x.png"));
    paneChild<QPushButton>(prefs, "testButton")->click();
    EXPECT_TRUE(report->toPlainText().startsWith("overall result: blocked\naction: block\nrule: \\/ads\\/\nresult: none\n"
                                                 "blocked file replacement: file://"))
        << report->toPlainText().toStdString();
    // Typed as in the address field, without a scheme: tested as the browser would load it.
    testField->setText(QStringLiteral("ad.doubleclick.net/x.gif"));
    paneChild<QPushButton>(prefs, "testButton")->click();
    EXPECT_TRUE(report->toPlainText().startsWith("overall result: blocked\naction: block\nrule: doubleclick.net\n"))
        << report->toPlainText().toStdString();
    paneChild<QPushButton>(prefs, "clearTestButton")->click();
    EXPECT_TRUE(testField->text().isEmpty());
    EXPECT_TRUE(report->toPlainText().isEmpty());

    // Truncating asks first; "Cancel" keeps the log, "Truncate" empties it.
    responder_ = [](const qvhost::AlertRecord& r) {
        return r.title == "Quorvantic Warning" ? qvhost::kAlertDefaultReturn : qvhost::kAlertDefaultReturn;
    };
    paneChild<QPushButton>(prefs, "truncateLogButton")->click();
    ASSERT_TRUE(qvtest::waitFor([this] { return !app_->alerts().isEmpty(); }, 5000));
    EXPECT_EQ(app_->alerts().back().message, "Truncating the log will delete it permanently. Continue?");
    EXPECT_EQ(app_->alerts().back().buttons, QStringList({"Cancel", "Truncate"}));
    qvtest::waitFor([] { return false; }, 100);
    EXPECT_GT(QFileInfo(logPath).size(), 0);
    responder_ = [](const qvhost::AlertRecord&) { return qvhost::kAlertAlternateReturn; };
    paneChild<QPushButton>(prefs, "truncateLogButton")->click();
    ASSERT_TRUE(qvtest::waitFor([&] { return QFileInfo::exists(logPath) && QFileInfo(logPath).size() == 0; }, 5000));
    server_->clearLog();
    ASSERT_TRUE(loadNews());
    EXPECT_GT(QFileInfo(logPath).size(), 0);  // reopened: new lines are appended

    // The ad-size option rebuilds the page script at once: an allowed 468x60 image stays.
    server_->addPage("news.test", "/sized.html", "text/html",
                     "<html><body><img id='wide' src='/img/photo.png' width='468' height='60'></body></html>");
    auto wideCollapsed = [this] {
        return qvtest::evalJs(page(), "document.getElementById('wide').getAttribute('data-quorvantic-collapsed')==='1'").toBool();
    };
    ASSERT_TRUE(qvtest::loadAndWait(window_, QUrl(url("news.test", "/sized.html"))));
    EXPECT_TRUE(qvtest::waitFor(wideCollapsed, 10000));
    auto* adSized = paneChild<QAbstractButton>(prefs, "collapseAdSizedImagesCheckbox");
    ASSERT_TRUE(adSized->isChecked());
    adSized->click();
    EXPECT_FALSE(app_->standardUserDefaults().boolForKey("QV_CollapseAdSizedImages"));
    EXPECT_TRUE(app_->standardUserDefaults().objectForKey("QV_CollapseAdSizedImages").isValid());
    ASSERT_TRUE(qvtest::loadAndWait(window_, QUrl(url("news.test", "/sized.html"))));
    qvtest::waitFor([] { return false; }, 300);  // the script would have run by now
    EXPECT_FALSE(wideCollapsed());

    // Links: the bug-report mail, the about page in the bundle, the donation page.
    paneChild<QPushButton>(prefs, "reportBugButton")->click();
    paneChild<QPushButton>(prefs, "aboutButton")->click();
    paneChild<QPushButton>(prefs, "donateButton")->click();
    ASSERT_EQ(opened_.size(), 3);
    EXPECT_EQ(opened_[0].toString(QUrl::FullyEncoded),
              "mailto:quorvantic-bugs@users.noreply.invalid?subject=Quorvantic%20v1.2-3%20Bug%20Report%20(Safari%20v1.2.3)");
    EXPECT_TRUE(opened_[1].isLocalFile());
    EXPECT_TRUE(opened_[1].toLocalFile().endsWith("/Contents/Resources/Quorvantic.html"));
    EXPECT_TRUE(QFile::exists(opened_[1].toLocalFile()));
    EXPECT_EQ(opened_[2].toString(), "https://quorvantic.invalid/donate");
}

TEST_F(QuorvanticPane, DeletedRulesFilterUntilSavedReloadingReadsTheFileAndLongRulesWidenTheColumn) {
    start();
    qvhost::HostPreferences* prefs = openPane();
    ASSERT_TRUE(outline_);
    QModelIndex block = group("Block");
    QModelIndex ads = childNamed(block, "\\/ads\\/");
    ASSERT_TRUE(ads.isValid());
    select(ads);
    paneChild<QPushButton>(prefs, "removeRuleButton")->click();
    ASSERT_FALSE(childNamed(block, "\\/ads\\/").isValid());
    ASSERT_TRUE(loadNews());
    EXPECT_EQ(server_->count("news.test", "/ads/banner.png"), 0);  // the engine still has the rule
    paneChild<QPushButton>(prefs, "saveRulesButton")->click();
    server_->clearLog();
    ASSERT_TRUE(loadNews());
    EXPECT_EQ(server_->count("news.test", "/ads/banner.png"), 1);

    // Reloading reads the file again: a rule added there shows up, unsaved edits are gone.
    QVariantMap file = rulesFile();
    QVariantList list = file["Block"].toList();
    list.append(QVariantMap{{"MatchPattern", "\\/sponsor\\/"}, {"RuleType", "regex_match"}, {"FactoryRule", false}});
    file["Block"] = list;
    ASSERT_TRUE(qvhost::writeFileAtomically(rulesPath(), *qvhost::toXmlPlist(file)));
    rulesMenuItem("Add Block Rule")->trigger();
    paneChild<QPushButton>(prefs, "reloadRulesButton")->click();
    block = group("Block");
    EXPECT_TRUE(childNamed(block, "\\/sponsor\\/").isValid());
    EXPECT_FALSE(childNamed(block, "").isValid());

    // A very long rule widens the column; removing it does not narrow it again.
    outline_->expand(block);
    int before = outline_->header()->sectionSize(0);
    QString longText = QString("x").repeated(300);
    rulesMenuItem("Add Block Rule")->trigger();
    QModelIndex longRule = model_->index(model_->rowCount(block) - 1, 0, block);
    model_->setData(longRule, longText, Qt::EditRole);
    outline_->scrollTo(longRule);
    prefs->preferencesPanel()->grab();  // paints the rows
    ASSERT_TRUE(qvtest::waitFor([&] { return outline_->header()->sectionSize(0) > before; }, 5000));
    int widened = outline_->header()->sectionSize(0);
    EXPECT_GE(widened, outline_->fontMetrics().horizontalAdvance(longText));
    select(longRule);
    paneChild<QPushButton>(prefs, "removeRuleButton")->click();
    prefs->preferencesPanel()->grab();
    qvtest::waitFor([] { return false; }, 100);
    EXPECT_EQ(outline_->header()->sectionSize(0), widened);
}

TEST_F(QuorvanticPane, TheOutlineTheReportAndANewRuleFitThePane) {
    start();
    qvhost::HostPreferences* prefs = openPane();
    ASSERT_TRUE(outline_);
    QWidget* panel = prefs->preferencesPanel();
    // The outline in the pane's own font, its group rows in the same weight as the rules.
    EXPECT_EQ(outline_->font().pointSizeF(), panel->font().pointSizeF());
    QVariant groupFont = model_->index(0, 0).data(Qt::FontRole);
    EXPECT_TRUE(!groupFont.isValid() || !groupFont.value<QFont>().bold());

    // The longest factory group open: its rules fit, so no horizontal scroll bar.
    outline_->expand(group("Block Domains"));
    qvtest::waitFor([] { return false; }, 200);
    panel->grab();  // paints the rows
    qvtest::waitFor([] { return false; }, 100);
    EXPECT_FALSE(outline_->horizontalScrollBar()->isVisible());
    EXPECT_EQ(outline_->header()->sectionSize(0), outline_->viewport()->width());

    // The longest report shows whole, to its last line.
    auto* report = paneChild<QPlainTextEdit>(prefs, "testResultTextView");
    paneChild<QLineEdit>(prefs, "testUrlTextView")->setText(QStringLiteral("http://ad.doubleclick.net/x.gif"));
    paneChild<QPushButton>(prefs, "testButton")->click();
    qvtest::waitFor([] { return false; }, 100);
    ASSERT_TRUE(report->toPlainText().contains("blocked file replacement"));
    EXPECT_EQ(report->verticalScrollBar()->maximum(), 0) << report->toPlainText().toStdString();

    // A new rule opens for editing across the column, not in a field a few letters wide.
    select(group("Block"));
    paneChild<QPushButton>(prefs, "addRuleButton")->click();
    qvtest::waitFor([] { return false; }, 100);
    QLineEdit* editor = nullptr;
    for (QLineEdit* e : outline_->viewport()->findChildren<QLineEdit*>())
        if (e->isVisible()) editor = e;
    ASSERT_TRUE(editor) << "the new rule is not being edited";
    EXPECT_GE(editor->width(), outline_->viewport()->width() - 3 * outline_->indentation() - outline_->iconSize().width() - 16);
    qvtest::saveScreenshot(panel, "quorvantic-pane-new-rule");
}

TEST_F(QuorvanticPane, PlugInAlertsFitTheirTitleAndLinksThatNoProgramOpensSaySo) {
    start();
    qvhost::HostPreferences* prefs = openPane();
    ASSERT_TRUE(outline_);
    // The syntax alert as the user sees it: a sheet on the Preferences window, wide enough
    // for its title.
    app_->setAlertResponder(nullptr);
    QRect shown;
    QTimer::singleShot(300, [&shown] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                shown = box->frameGeometry();
                qvtest::saveScreenshot(box, "quorvantic-alert");
                box->buttons().value(0)->click();
            }
    });
    QModelIndex block = group("Block");
    select(block);
    paneChild<QPushButton>(prefs, "addRuleButton")->click();
    model_->setData(model_->index(model_->rowCount(block) - 1, 0, block), QStringLiteral("ads/x"), Qt::EditRole);
    ASSERT_TRUE(qvtest::waitFor([&shown] { return shown.isValid(); }, 5000));
    QFont bold = QApplication::font();
    bold.setBold(true);
    EXPECT_GE(shown.width(), QFontMetrics(bold).horizontalAdvance("Quorvantic Rule Syntax Error") + 120);
    app_->setAlertResponder([this](const AlertRecord& r) { return responder_ ? responder_(r) : qvhost::kAlertDefaultReturn; });

    // Report a Bug... with no program for mail addresses: an alert names the address.
    app_->setUrlOpener([](const QUrl&) { return false; });
    int before = app_->alerts().size();
    paneChild<QPushButton>(prefs, "reportBugButton")->click();
    ASSERT_EQ(app_->alerts().size(), before + 1);
    EXPECT_EQ(app_->alerts().back().title, "The address could not be opened");
    EXPECT_TRUE(app_->alerts().back().message.contains("mailto:quorvantic-bugs@users.noreply.invalid"))
        << app_->alerts().back().message.toStdString();
    paneChild<QPushButton>(prefs, "donateButton")->click();
    EXPECT_TRUE(app_->alerts().back().message.contains("https://quorvantic.invalid/donate"));
}

}  // namespace
