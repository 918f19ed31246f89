#pragma once
// What the benchmarks in the browser host share: qvbrowser in this process (off-the-record
// profile) with the plug-ins of this build loaded, and one window on screen.
#include <memory>

#include "plugin/host/browser.h"

struct BrowserWithPlugIns {
    std::unique_ptr<qvhost::BrowserApp> app;
    qvhost::BrowserWindow* window = nullptr;
};

inline BrowserWithPlugIns startBrowserWithPlugIns() {
    qvhost::BrowserApp::Options options;
    options.offTheRecord = true;
    BrowserWithPlugIns b;
    b.app = std::make_unique<qvhost::BrowserApp>(options);
    b.app->loadPlugIns(QStringLiteral(QV_HOST_DIR "/PlugIns"));
    b.window = b.app->newWindow();
    b.window->resize(1024, 760);
    b.window->show();
    return b;
}
