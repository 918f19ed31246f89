// A round trip of imported lists: quorvantic-import writes them into the rules file, the pane
// of the browser shows them and saves them with Save Rules, the browser quits, and the next
// start-up (quorvantic-check runs the plug-in's) loads every rule as it was imported. With the
// full EasyList and EasyPrivacy when they are beside the checkout, else the tests' excerpt.

#include "quorvantic_fixture.h"

#include <QProcess>
#include <QPushButton>

namespace {

using namespace qvuitest;

QString listsDir() {
    for (const QString& d : {qEnvironmentVariable("QV_LISTS_DIR"), QStringLiteral(BV_SOURCE_DIR "/../shared/data/filterlists"),
                             QStringLiteral(BV_SOURCE_DIR "/../../shared/data/filterlists")})
        if (!d.isEmpty() && QFile::exists(d + "/easylist.txt") && QFile::exists(d + "/easyprivacy.txt")) return d;
    return {};
}

class ImportedLists : public QuorvanticInBrowser {};

TEST_F(ImportedLists, SurviveSaveInThePaneAndTheNextStart) {
    const QString lists = listsDir();
    const QStringList files = lists.isEmpty() ? QStringList{QStringLiteral(BV_SOURCE_DIR "/tests/plugin/engine/data/easylist_excerpt.txt")}
                                              : QStringList{lists + "/easylist.txt", lists + "/easyprivacy.txt"};
    if (lists.isEmpty()) std::printf("the full lists are not beside this checkout: the excerpt is imported\n");
    QProcess import;
    import.start(QStringLiteral(QV_IMPORT_PROGRAM), QStringList{"--home", QDir::homePath()} + files);
    ASSERT_TRUE(import.waitForFinished(120000));
    ASSERT_EQ(import.exitCode(), 0) << import.readAllStandardError().toStdString();
    const QVariantMap imported = rulesFile();
    const QStringList keys = {"Block Domains", "Block", "Allow Domains", "Allow", "Transmogrifications"};
    int count = 0;
    for (const QString& k : keys) count += imported.value(k).toList().size();
    ASSERT_GT(count, lists.isEmpty() ? 20 : 90000);

    start();
    qvhost::HostPreferences* prefs = openPreferences("Quorvantic");
    auto* outline = paneChild<QTreeView>(prefs, "rulesOutlineView");
    ASSERT_TRUE(outline && outline->model());
    int shown = 0;
    for (int g = 0; g < outline->model()->rowCount(); ++g) shown += outline->model()->rowCount(outline->model()->index(g, 0));
    EXPECT_EQ(shown, count - imported.value("Transmogrifications").toList().size());
    paneChild<QPushButton>(prefs, "saveRulesButton")->click();
    app_.reset();  // quit

    const QVariantMap saved = rulesFile();
    for (const QString& k : keys) EXPECT_EQ(saved.value(k), imported.value(k)) << k.toStdString();
    EXPECT_TRUE(QFile::exists(rulesPath() + ".bak.1"));

    // The next start: every rule loads, and an imported host rule decides.
    QProcess check;
    check.start(QStringLiteral(QV_CHECK_PROGRAM), {"--home", QDir::homePath(), "http://ads.2cnt.net/pixel.gif", "http://news.test/"});
    ASSERT_TRUE(check.waitForFinished(120000));
    const QString out = QString::fromUtf8(check.readAllStandardOutput());
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("\"decision\":\"blocked\""))) << out.toStdString();
    EXPECT_EQ(rulesFile(), saved);  // the start-up had nothing to upgrade
}

}  // namespace
