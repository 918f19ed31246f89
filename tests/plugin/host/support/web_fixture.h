#pragma once
// Helpers for tests that drive qvbrowser on the real web engine: a small HTTP server on
// 127.0.0.1 serving several "sites" (every host name resolves to 127.0.0.1 through the web
// engine's host-resolver rules), waiting on conditions and signals, running scripts in a
// page, and PNG screenshots under the build's screenshots folder.

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QVariant>

#include <functional>

class QWebEnginePage;
class QWidget;

namespace qvhost {
class BrowserWindow;
}

namespace qvtest {

// The QApplication for the whole test process, made on first use after the browser's
// process set-up (resource scheme, switches, host-resolver rules).
QApplication& application();

struct Request {
    QString host;
    QString path;
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    quint16 port() const { return server_.serverPort(); }
    void addPage(const QString& host, const QString& path, const QByteArray& contentType, const QByteArray& body);
    // "http://host:port/path".
    QString url(const QString& host, const QString& path) const;
    const QList<Request>& requests() const { return requests_; }
    int count(const QString& host, const QString& path) const;
    void clearLog() { requests_.clear(); }
    // Everything requested so far, one "host path" per line (for failure messages).
    QString describe() const;

private:
    void serve(class QTcpSocket* socket);
    QTcpServer server_;
    QMap<QString, QPair<QByteArray, QByteArray>> pages_;  // "host path" -> (type, body)
    QList<Request> requests_;
};

// Runs the event loop until cond holds or the time is up (checked every 20 ms).
bool waitFor(const std::function<bool()>& cond, int timeoutMs = 30000);
// Runs script in the page's main world and answers its result (invalid on time-out).
QVariant evalJs(QWebEnginePage* page, const QString& script, int timeoutMs = 20000);
// Loads url in the window and waits for the window's page-finished signal.
bool loadAndWait(qvhost::BrowserWindow* window, const QUrl& url, int timeoutMs = 30000);
// Waits for the next page-finished signal of the window after trigger() runs.
bool waitForPageFinished(qvhost::BrowserWindow* window, const std::function<void()>& trigger, int timeoutMs = 30000);
// Saves widget as <build>/screenshots/<name>.png; answers the path.
QString saveScreenshot(QWidget* widget, const QString& name);
// A small PNG image of the given size and colour, drawn by code.
QByteArray pngImage(int width, int height, unsigned rgb);

}  // namespace qvtest
