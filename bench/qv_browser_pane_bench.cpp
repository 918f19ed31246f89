// The Quorvantic pane at list scale, in qvbrowser (this process, off-the-record profile) with
// the plug-in of this build and the rules file of $HOME (bench/qv_pane_bench.sh imports lists
// there). Times, each up to the window being drawn again: opening the pane, expanding the
// largest group, scrolling to its end, a rules test and Save Rules. Prints one JSON object.
//
//   HOME=DIR qv_browser_pane_bench
#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTreeView>

#include <cstdio>

#include "bench/qv_browser_support.h"
#include "plugin/host/browser.h"
#include "plugin/host/preferences.h"
#include "web_fixture.h"

namespace {

// Runs what the action left queued (layout, timers of zero delay) and draws the window.
void settle(QWidget* w) {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    if (w) w->repaint();
    QApplication::processEvents();
}

}  // namespace

int main() {
    qvtest::application();
    BrowserWithPlugIns browser = startBrowserWithPlugIns();
    qvhost::BrowserApp& app = *browser.app;
    settle(browser.window);

    QElapsedTimer t;
    t.start();
    app.showPreferences();
    qvhost::HostPreferences* prefs = app.preferencesObject();
    prefs->selectModule(QStringLiteral("Quorvantic"));
    QWidget* panel = prefs->preferencesPanel();
    settle(panel);
    const double openMs = t.nsecsElapsed() / 1e6;
    auto* outline = panel ? panel->findChild<QTreeView*>(QStringLiteral("rulesOutlineView")) : nullptr;
    if (!outline || !outline->model()) {
        std::fprintf(stderr, "qv_browser_pane_bench: no rules outline\n");
        return 1;
    }
    QAbstractItemModel* model = outline->model();
    QModelIndex largest;
    int rules = 0;
    for (int i = 0; i < model->rowCount(); ++i) {
        QModelIndex g = model->index(i, 0);
        rules += model->rowCount(g);
        if (!largest.isValid() || model->rowCount(g) > model->rowCount(largest)) largest = g;
    }

    t.restart();
    outline->expand(largest);
    settle(panel);
    const double expandMs = t.nsecsElapsed() / 1e6;

    t.restart();
    outline->verticalScrollBar()->setValue(outline->verticalScrollBar()->maximum());
    settle(panel);
    const double scrollMs = t.nsecsElapsed() / 1e6;

    auto* field = panel->findChild<QLineEdit*>(QStringLiteral("testUrlTextView"));
    auto* report = panel->findChild<QPlainTextEdit*>(QStringLiteral("testResultTextView"));
    auto* testButton = panel->findChild<QPushButton*>(QStringLiteral("testButton"));
    auto* saveButton = panel->findChild<QPushButton*>(QStringLiteral("saveRulesButton"));
    if (!field || !report || !testButton || !saveButton) return 1;
    field->setText(QStringLiteral("https://www.example.org/ads/banner.gif"));
    t.restart();
    testButton->click();
    settle(panel);
    const double testMs = t.nsecsElapsed() / 1e6;

    t.restart();
    saveButton->click();
    settle(panel);
    const double saveMs = t.nsecsElapsed() / 1e6;

    std::printf("{\"rules\": %d, \"largest_group\": %d, \"open_ms\": %.1f, \"expand_ms\": %.1f, \"scroll_to_end_ms\": %.1f, "
                "\"rules_test_ms\": %.1f, \"save_ms\": %.1f, \"report_starts\": \"%s\"}\n",
                rules, model->rowCount(largest), openMs, expandMs, scrollMs, testMs, saveMs,
                qPrintable(report->toPlainText().section('\n', 0, 0)));
    std::fflush(stdout);
    std::_Exit(0);
}
