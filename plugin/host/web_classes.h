#pragma once
// The browser's own loader classes (the bases every posing plug-in class reaches through
// super()) and the dispatch that turns the web engine's requests into calls on the classes
// standing in the class runtime.

#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

#include "plugin/host/host_api.h"
#include "plugin/host/runtime.h"

namespace qvhost {

// The scheme that serves bundle resource files to web pages (the web engine refuses file
// URLs from web pages): "qvresource:///<absolute path>".
inline constexpr const char* kResourceScheme = "qvresource";

// ---- instances handed to the classes --------------------------------------------------------
class HostLoader : public WebLoader {};

class HostDataSource : public WebDataSource {
public:
    explicit HostDataSource(QUrl url, bool hasURL = true) : url_(std::move(url)), hasURL_(hasURL) {}
    bool respondsToSelector(const std::string& selector) const override { return hasURL_ && selector == "_URL"; }
    QUrl url() const override { return url_; }

private:
    QUrl url_;
    bool hasURL_;
};

class HostResourceClient : public WebResourceClient {
public:
    explicit HostResourceClient(QUrl url) : url_(std::move(url)) {}
    QUrl url() const override { return url_; }

private:
    QUrl url_;
};

class HostMainResourceClient : public WebMainResourceClient {
public:
    bool started = false;
    UrlRequest loadedRequest;
};

class HostPluginStream : public WebNetscapePluginStream {
public:
    bool opened = false;
    UrlRequest request;
};

class HostLocationChangeHandler : public LocationChangeHandler {};
class HostContextMenuHandler : public ContextMenuHandler {};

// ---- the browser's classes -------------------------------------------------------------------
class BaseWebSubresourceClient : public WebSubresourceClientClass {
public:
    BaseWebSubresourceClient() : WebSubresourceClientClass(kWebSubresourceClient) {}
    WebResourceClient* startLoadingResource(WebLoader& loader, const QUrl& url, const QString& referrer,
                                            WebDataSource& dataSource) override;
    // Clients answered so far for the load in progress (owned here, dropped by clearClients).
    void clearClients() { clients_.clear(); }

private:
    std::vector<std::unique_ptr<HostResourceClient>> clients_;
};

class BaseWebMainResourceClient : public WebMainResourceClientClass {
public:
    BaseWebMainResourceClient() : WebMainResourceClientClass(kWebMainResourceClient) {}
    bool loadWithRequest(WebMainResourceClient& self, UrlRequest& request) override;
};

class BaseWebNetscapePluginStream : public WebNetscapePluginStreamClass {
public:
    BaseWebNetscapePluginStream() : WebNetscapePluginStreamClass(kWebNetscapePluginStream) {}
    WebNetscapePluginStream* initWithRequest(WebNetscapePluginStream& self, const UrlRequest& request,
                                             void* pluginPointer, void* notifyData) override;
};

class BaseLocationChangeHandler : public LocationChangeHandlerClass {
public:
    BaseLocationChangeHandler() : LocationChangeHandlerClass(kLocationChangeHandler) {}
    void webView(LocationChangeHandler& self, WebView& webView, const WebError* error, WebDataSource& dataSource) override;
    // The browser's own reaction to a finished page (history, title), set by the window.
    std::function<void(WebView&, const WebError*)> onFinished;
};

class BaseContextMenuHandler : public ContextMenuHandlerClass {
public:
    BaseContextMenuHandler() : ContextMenuHandlerClass(kContextMenuHandler) {}
    QList<QAction*> webView(ContextMenuHandler& self, WebView& webView, const QVariantMap& element,
                            const QList<QAction*>& defaultMenuItems) override;
};

// ---- dispatch ----------------------------------------------------------------------------------
// The web engine's resource kinds, as far as dispatch cares.
enum class LoadKind { MainFrame, PluginStream, Subresource };

struct LoadDecision {
    enum Kind { Proceed, Redirect, Block } kind = Proceed;
    QUrl url;  // the new address for Redirect
};

// The dispatcher: asks the classes in the registry and remembers its own redirects of pages so
// that the web engine's second pass over a redirected request is not filtered again.
class LoadDispatcher {
public:
    // resourceRoots: folders whose files may be served through kResourceScheme.
    LoadDispatcher(ClassRegistry& registry, std::function<QStringList()> resourceRoots);

    LoadDecision dispatch(LoadKind kind, const QUrl& url, const QUrl& pageUrl);

    // A "file://" answer under a resource root becomes the kResourceScheme URL; anything else
    // on disk is refused (web pages never read the user's files).
    LoadDecision mapAnswer(const QUrl& asked, const QUrl& answered) const;

private:
    ClassRegistry& registry_;
    std::function<QStringList()> resourceRoots_;
    QList<QUrl> pendingMainRedirects_;  // the newest last; a few at most
};

// The file a kResourceScheme URL names, when it lies under one of roots; empty otherwise.
QString resourceFileForUrl(const QUrl& url, const QStringList& roots);

}  // namespace qvhost
