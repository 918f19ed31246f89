// The collapse script in the real browser host: qvbrowser (this process, off-the-record
// profile) with the plug-in of this build, the rules file of $HOME (bench/qv_collapse_bench.sh
// imports EasyList and EasyPrivacy there), and a page of 200 images served from a server on
// 127.0.0.1 (port 0): 100 from hosts the lists block, 100 from the page's own site. Each
// run loads the page and times, in the page's clock, from its load event to the end of the
// plug-in's script (a probe queued behind the script reads the clock). Prints one JSON object:
// the times of the runs and their median, the script's size and which images it hid.
//
//   HOME=DIR qv_browser_collapse_bench [RUNS]
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QWebEnginePage>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/qv_browser_support.h"
#include "plugin/host/browser.h"
#include "plugin/host/plist_qt.h"
#include "web_fixture.h"

namespace {

// Hosts of the rules file's host rules ("Block Domains"), the first n of them.
QStringList blockedHosts(int n) {
    QStringList hosts;
    auto v = qvhost::readPlistFile(QDir::homePath() + "/Library/Application Support/Quorvantic/Quorvantic.plist");
    if (!v) return hosts;
    const QString prefix = QStringLiteral("^[\\w.+-]+:\\/\\/([^\\/?#]*[.@])?");
    const QString suffix = QStringLiteral("([^\\w%.\\x80-\\xff-]|$)");
    for (const QVariant& r : v->toMap().value(QStringLiteral("Block Domains")).toList()) {
        QString text = r.toMap().value(QStringLiteral("MatchPattern")).toString();
        if (!text.startsWith(prefix) || !text.endsWith(suffix)) continue;
        hosts << text.mid(prefix.size(), text.size() - prefix.size() - suffix.size()).replace(QStringLiteral("\\."), QStringLiteral("."));
        if (hosts.size() >= n) break;
    }
    return hosts;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    qvtest::application();
    qvtest::HttpServer server;
    const QStringList hosts = blockedHosts(100);
    if (hosts.size() < 100) {
        std::fprintf(stderr, "qv_browser_collapse_bench: the rules file of $HOME has too few host rules\n");
        return 1;
    }
    QString body = QStringLiteral("<html><head><title>200 images</title></head><body>"
                                  "<script>window.addEventListener('load', function () { window.__loadAt = performance.now(); });</script>");
    const QByteArray png = qvtest::pngImage(64, 48, 0x3070b0);
    for (int i = 0; i < 200; ++i) {
        QString src;
        if (i % 2 == 0) {
            src = QStringLiteral("http://%1:%2/img/%3.png").arg(hosts[i / 2]).arg(server.port()).arg(i);
        } else {
            server.addPage(QStringLiteral("photos.test"), QStringLiteral("/img/%1.png").arg(i), "image/png", png);
            src = QStringLiteral("/img/%1.png").arg(i);
        }
        body += QStringLiteral("<img id='i%1' src='%2' width='64' height='48'>").arg(i).arg(src);
    }
    body += QStringLiteral("</body></html>");
    server.addPage(QStringLiteral("photos.test"), QStringLiteral("/page.html"), "text/html", body.toUtf8());

    BrowserWithPlugIns browser = startBrowserWithPlugIns();
    qvhost::BrowserWindow* window = browser.window;

    // A script the page cannot run to its end (its renderer out of memory) ends the figure.
    QString terminated;
    QObject::connect(window->page(), &QWebEnginePage::renderProcessTerminated,
                     [&](QWebEnginePage::RenderProcessTerminationStatus, int code) {
                         terminated = QStringLiteral("the page's renderer ended (exit code %1)").arg(code);
                     });
    std::vector<double> times;
    QString hidden;
    for (int r = 0; r < runs; ++r) {
        if (!qvtest::loadAndWait(window, QUrl(server.url(QStringLiteral("photos.test"), QStringLiteral("/page.html"))), 120000)) {
            std::fprintf(stderr, "qv_browser_collapse_bench: the page did not finish\n");
            return 1;
        }
        // Queued behind the plug-in's script, which the page-finished signal started.
        QVariant ms = qvtest::evalJs(window->page(), QStringLiteral("performance.now() - window.__loadAt"), 300000);
        if (!terminated.isEmpty() || !ms.isValid()) {
            std::printf("{\"error\": \"%s\"}\n", qPrintable(terminated.isEmpty() ? QStringLiteral("the script did not end in 300 s") : terminated));
            std::fflush(stdout);
            std::_Exit(1);
        }
        times.push_back(ms.toDouble());
        hidden = qvtest::evalJs(window->page(),
                                QStringLiteral("Array.prototype.map.call(document.querySelectorAll('[data-quorvantic-collapsed]'),"
                                               " function (e) { return e.id; }).join(',')"))
                     .toString();
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    QString all;
    for (double t : times) all += (all.isEmpty() ? "" : ", ") + QString::number(t, 'f', 1);
    std::printf("{\"runs_ms\": [%s], \"median_ms\": %.1f, \"hidden\": %d, \"hidden_ids_sha1\": \"%s\"}\n", qPrintable(all),
                sorted[sorted.size() / 2], hidden.isEmpty() ? 0 : static_cast<int>(hidden.count(',') + 1),
                QCryptographicHash::hash(hidden.toUtf8(), QCryptographicHash::Sha1).toHex().constData());
    std::fflush(stdout);
    std::_Exit(0);  // the web engine's threads need not be wound down for a figure
}
