// qvbrowser: a small browser on Qt WebEngine that loads the plug-in bundles in its PlugIns
// folder at start-up.
//
//   qvbrowser [--plugins FOLDER] [--host-resolver-rules=RULES] [--omit-class NAME]... [ADDRESS]
//
// --omit-class leaves a browser class out of the class runtime, as in a build without it.

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "plugin/host/browser.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    char c = 1;
    ssize_t n = write(g_signalPipe[1], &c, 1);
    (void)n;
}

}  // namespace

int main(int argc, char** argv) {
    QString pluginsFolder;
    QString address;
    QStringList switches;
    QStringList omitted;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--plugins") == 0 && i + 1 < argc) {
            pluginsFolder = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(a, "--omit-class") == 0 && i + 1 < argc) {
            omitted << QString::fromLocal8Bit(argv[++i]);
        } else if (std::strncmp(a, "--host-resolver-rules=", 22) == 0) {
            switches << QString::fromLocal8Bit(a);
        } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            std::printf("usage: qvbrowser [--plugins FOLDER] [--host-resolver-rules=RULES] [--omit-class NAME]... [ADDRESS]\n");
            return 0;
        } else if (a[0] != '-') {
            address = QString::fromLocal8Bit(a);
        }
    }
    qvhost::prepareBrowserProcess(switches);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qvbrowser"));
    qvhost::prepareRendering();

    // SIGTERM and SIGINT quit the ordinary way, so the plug-ins hear that the browser quits.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            char c;
            ssize_t n = read(g_signalPipe[0], &c, 1);
            (void)n;
            QCoreApplication::quit();
        });
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
    }

    qvhost::BrowserApp::Options options;
    options.omittedClasses = omitted;
    qvhost::BrowserApp browser(options);
    browser.loadPlugIns(pluginsFolder.isEmpty() ? QCoreApplication::applicationDirPath() + "/PlugIns" : pluginsFolder);
    qvhost::BrowserWindow* window = browser.newWindow();
    window->load(address.isEmpty() ? browser.homePage() : QUrl::fromUserInput(address));
    window->show();
    return app.exec();
}
