/*
 * Turns each request of the web engine into a decision to proceed, redirect or block by asking the
 * class registered for that kind of load. LoadDispatcher::dispatch builds a host object, calls the
 * class with it, and mapAnswer compares the address that comes back with the one asked. A posing
 * class changes the address and hands it to super(); the base classes here record what reaches
 * them, which is how the change gets back to the dispatcher. Files on disk are let through only as
 * kResourceScheme URLs that lie under a resource root.
 */
#include "plugin/host/web_classes.h"

#include <QDir>
#include <QFileInfo>

namespace qvhost {

WebResourceClient* BaseWebSubresourceClient::startLoadingResource(WebLoader&, const QUrl& url, const QString&,
                                                                  WebDataSource&) {
    // Trimmed before the push, so the client returned below is not among those dropped: with 65
    // held, the oldest 32 go, 33 stay and the new one makes 34.
    if (clients_.size() > 64) clients_.erase(clients_.begin(), clients_.begin() + 32);
    clients_.push_back(std::make_unique<HostResourceClient>(url));
    return clients_.back().get();
}

bool BaseWebMainResourceClient::loadWithRequest(WebMainResourceClient& self, UrlRequest& request) {
    // The cast is unchecked, so self must be the HostMainResourceClient that dispatch created.
    auto& client = static_cast<HostMainResourceClient&>(self);
    client.started = true;
    client.loadedRequest = request;
    return true;
}

WebNetscapePluginStream* BaseWebNetscapePluginStream::initWithRequest(WebNetscapePluginStream& self,
                                                                      const UrlRequest& request, void*, void*) {
    auto& stream = static_cast<HostPluginStream&>(self);
    stream.opened = true;
    stream.request = request;
    return &stream;
}

void BaseLocationChangeHandler::webView(LocationChangeHandler&, WebView& webView, const WebError* error, WebDataSource&) {
    if (onFinished) onFinished(webView, error);
}

QList<QAction*> BaseContextMenuHandler::webView(ContextMenuHandler&, WebView&, const QVariantMap&,
                                                const QList<QAction*>& defaultMenuItems) {
    return defaultMenuItems;
}

QString resourceFileForUrl(const QUrl& url, const QStringList& roots) {
    if (url.scheme() != kResourceScheme) return {};
    QFileInfo fi(url.path());
    if (!fi.isFile()) return {};
    QString canonical = fi.canonicalFilePath();
    for (const QString& root : roots) {
        QString r = QFileInfo(root).canonicalFilePath();
        // The added slash keeps a root /a/res from matching /a/resold/x.png. A missing root has an
        // empty canonical path and must be skipped, or the prefix would be a bare "/" that fits
        // every absolute path.
        if (!r.isEmpty() && canonical.startsWith(r + "/")) return canonical;
    }
    return {};
}

LoadDispatcher::LoadDispatcher(ClassRegistry& registry, std::function<QStringList()> resourceRoots)
    : registry_(registry), resourceRoots_(std::move(resourceRoots)) {}

LoadDecision LoadDispatcher::mapAnswer(const QUrl& asked, const QUrl& answered) const {
    if (answered == asked) return {};
    if (answered.isLocalFile() || answered.scheme() == "file") {
        QUrl served;
        served.setScheme(kResourceScheme);
        served.setPath(answered.toLocalFile().isEmpty() ? answered.path() : answered.toLocalFile());
        if (resourceFileForUrl(served, resourceRoots_ ? resourceRoots_() : QStringList()).isEmpty())
            return {LoadDecision::Block, {}};
        return {LoadDecision::Redirect, served};
    }
    if (!answered.isValid() || answered.isEmpty()) return {LoadDecision::Block, {}};
    return {LoadDecision::Redirect, answered};
}

LoadDecision LoadDispatcher::dispatch(LoadKind kind, const QUrl& url, const QUrl& pageUrl) {
    if (url.scheme() == kResourceScheme) return {};
    switch (kind) {
    case LoadKind::MainFrame: {
        // A redirect target decided earlier passes once without asking the class; removeOne takes
        // a single entry, so a later visit to the same address is filtered again.
        if (pendingMainRedirects_.removeOne(url)) return {};
        auto* cls = registry_.lookup<WebMainResourceClientClass>(kWebMainResourceClient);
        if (!cls) return {};
        HostMainResourceClient client;
        UrlRequest request(url);
        bool ok = cls->loadWithRequest(client, request);
        if (!ok || !client.started) return {LoadDecision::Block, {}};
        LoadDecision d = mapAnswer(url, client.loadedRequest.URL());
        if (d.kind == LoadDecision::Redirect) {
            pendingMainRedirects_.append(d.url);
            // Redirects the engine never comes back for would pile up, so the oldest goes once
            // there are 17.
            if (pendingMainRedirects_.size() > 16) pendingMainRedirects_.removeFirst();
        }
        return d;
    }
    case LoadKind::PluginStream: {
        auto* cls = registry_.lookup<WebNetscapePluginStreamClass>(kWebNetscapePluginStream);
        if (!cls) return {};
        HostPluginStream stream;
        WebNetscapePluginStream* s = cls->initWithRequest(stream, UrlRequest(url), nullptr, nullptr);
        if (!s || !stream.opened) return {LoadDecision::Block, {}};
        return mapAnswer(url, stream.request.URL());
    }
    case LoadKind::Subresource: {
        auto* cls = registry_.lookup<WebSubresourceClientClass>(kWebSubresourceClient);
        if (!cls) return {};
        HostLoader loader;
        HostDataSource dataSource(pageUrl);
        // An empty page address becomes a null string, not an empty one, because the subresource
        // hook tests isNull to tell that there is no referrer.
        QString referrer = pageUrl.isEmpty() ? QString() : pageUrl.toString(QUrl::FullyEncoded);
        WebResourceClient* client = cls->startLoadingResource(loader, url, referrer, dataSource);
        if (!client) return {LoadDecision::Block, {}};
        return mapAnswer(url, client->url());
    }
    }
    return {};
}

}  // namespace qvhost
