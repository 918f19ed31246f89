#include "web_fixture.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebEnginePage>
#include <QWidget>

#include <memory>

#include "plugin/host/browser.h"

namespace qvtest {

namespace {

// Null until application() first runs, so a run that never needed it deletes nothing at the end.
QApplication* g_application = nullptr;

// Ends the application (and with it the web engine) in order once every test has run,
// rather than leaving it to the process's exit.
class ApplicationEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete g_application;
        g_application = nullptr;
    }
};
// This initialiser runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object.
const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

}  // namespace

QApplication& application() {
    static QApplication* app = [] {
        // Has to come before the QApplication is constructed, as it sets up the process that the
        // web engine starts from.
        qvhost::prepareBrowserProcess({QStringLiteral("--host-resolver-rules=MAP * 127.0.0.1"), QStringLiteral("--disable-gpu")});
        // QApplication keeps a reference to argc and uses argv for its whole life, so both are
        // static rather than locals of the lambda.
        static int argc = 1;
        static char name[] = "qvbrowser-test";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);  // kept to the end of the process
        QApplication::setApplicationName(QStringLiteral("qvbrowser"));
        g_application = a;
        return a;
    }();
    return *app;
}

HttpServer::HttpServer() {
    // Port 0 lets the system pick a free port, which url() then puts into each address.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { serve(s); });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
}

HttpServer::~HttpServer() { server_.close(); }

void HttpServer::addPage(const QString& host, const QString& path, const QByteArray& contentType, const QByteArray& body) {
    // serve() looks pages up by lower-case host and by path without query, so they must be added
    // in that form. Adding the same pair again replaces the page.
    pages_.insert(host + " " + path, {contentType, body});
}

QString HttpServer::url(const QString& host, const QString& path) const {
    return QStringLiteral("http://%1:%2%3").arg(host).arg(port()).arg(path);
}

int HttpServer::count(const QString& host, const QString& path) const {
    int n = 0;
    for (const Request& r : requests_)
        if (r.host == host && r.path == path) ++n;
    return n;
}

QString HttpServer::describe() const {
    QStringList lines;
    for (const Request& r : requests_) lines << r.host + " " + r.path;
    return lines.join('\n');
}

void HttpServer::serve(QTcpSocket* socket) {
    // A request may arrive in pieces, so the unfinished part is kept on the socket until the blank
    // line that ends the headers. Bodies are not read.
    QByteArray buffered = socket->property("buffer").toByteArray() + socket->readAll();
    int end = buffered.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffered.size() > 65536) socket->abort();  // no request line is that long
        else socket->setProperty("buffer", buffered);
        return;
    }
    QList<QByteArray> lines = buffered.left(end).split('\n');
    QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // For "GET /a?x=1 HTTP/1.1" this is /a?x=1, and bare below becomes /a. A malformed line gives
    // an empty path and so a 404.
    QString path = QString::fromLatin1(requestLine.value(1));
    QString host;
    for (const QByteArray& l : lines)
        if (l.toLower().startsWith("host:")) host = QString::fromLatin1(l.mid(5).trimmed()).section(':', 0, 0).toLower();
    QString bare = path.section('?', 0, 0);
    // Logged before the lookup, so requests answered with 404 are counted too.
    requests_.append({host, bare});
    auto it = pages_.find(host + " " + bare);
    QByteArray status = "200 OK", type = "text/plain", body;
    if (it == pages_.end()) {
        status = "404 Not Found";
        body = "not found";
    } else {
        type = it->first;
        body = it->second;
    }
    // no-store makes a repeated load reach the server again, so the counts stay meaningful.
    QByteArray reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                       QByteArray::number(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    socket->write(reply);
    // Closes only after the pending reply has been written, unlike abort().
    socket->disconnectFromHost();
}

bool waitFor(const std::function<bool()>& cond, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        // The condition is tested before the clock, so one that already holds succeeds even with a
        // zero time-out.
        if (t.elapsed() > timeoutMs) return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

QVariant evalJs(QWebEnginePage* page, const QString& script, int timeoutMs) {
    // Shared with the callback because the script may answer after the time-out, when this
    // function has returned.
    auto result = std::make_shared<QVariant>();
    auto done = std::make_shared<bool>(false);
    page->runJavaScript(script, [result, done](const QVariant& v) {
        *result = v;
        *done = true;
    });
    waitFor([done] { return *done; }, timeoutMs);
    return *result;
}

bool waitForPageFinished(qvhost::BrowserWindow* window, const std::function<void()>& trigger, int timeoutMs) {
    auto finished = std::make_shared<bool>(false);
    // Connected before trigger() so that a signal sent during it is not missed. The success flag
    // is ignored: a failed load also counts as finished.
    auto c = QObject::connect(window, &qvhost::BrowserWindow::pageFinished, window, [finished](const QUrl&, bool) { *finished = true; });
    trigger();
    bool ok = waitFor([finished] { return *finished; }, timeoutMs);
    QObject::disconnect(c);
    return ok;
}

bool loadAndWait(qvhost::BrowserWindow* window, const QUrl& url, int timeoutMs) {
    return waitForPageFinished(window, [&] { window->load(url); }, timeoutMs);
}

QString saveScreenshot(QWidget* widget, const QString& name) {
    QString folder = QStringLiteral(BV_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    QString path = folder + "/" + name + ".png";
    widget->grab().save(path);
    return path;
}

QByteArray pngImage(int width, int height, unsigned rgb) {
    QImage image(width, height, QImage::Format_RGB32);
    // rgb is read as 0xRRGGBB, so 0xff0000 gives a red image.
    image.fill(QColor::fromRgb(rgb));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace qvtest
