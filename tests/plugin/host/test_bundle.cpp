// A plug-in bundle for qvbrowser's tests. Its load hook poses the loader classes:
//   sub-resources whose address contains "/refuse/" get the bundle's "blocked" file,
//   "/secret/" ones get a file outside the bundle (the browser must refuse that),
//   page "/old.html" loads "/new.html", page "/forbidden.html" gets the "blocked" file,
//   finished HTML pages get data-finished on their body (set by a script),
//   image context menus get an item "Test Item" carrying the element,
// registers a preferences module "Test Module" and notes the will-terminate notification.

#include <QAction>
#include <QLabel>
#include <QUrl>

#include "plugin/host/host_api.h"

namespace {

using namespace qvhost;

// The load hook sets this before it registers any posing object, because blockedFile() uses it
// without a null check.
Bundle* g_bundle = nullptr;

QUrl blockedFile() { return QUrl(QStringLiteral("file://") + g_bundle->pathForResource("blocked", "")); }

class Subresource : public Posing<WebSubresourceClientClass> {
public:
    Subresource() : Posing("TestSubresource") {}
    WebResourceClient* startLoadingResource(WebLoader& loader, const QUrl& url, const QString& referrer,
                                            WebDataSource& ds) override {
        // The substitute goes into a copy, so that the "Referrers" entry below still records the
        // path the page asked for.
        QUrl u = url;
        if (url.path().contains("/refuse/")) u = blockedFile();
        // This test runs after the "/refuse/" one and overwrites its result, so an address
        // containing both parts ends at /etc/hostname.
        if (url.path().contains("/secret/")) u = QUrl::fromLocalFile("/etc/hostname");
        QStringList seen = host().standardUserDefaults().objectForKey("Referrers").toStringList();
        seen << url.path() + " " + referrer;
        host().standardUserDefaults().setObject("Referrers", seen);
        return super().startLoadingResource(loader, u, referrer, ds);
    }
};

class MainResource : public Posing<WebMainResourceClientClass> {
public:
    MainResource() : Posing("TestMainResource") {}
    bool loadWithRequest(WebMainResourceClient& self, UrlRequest& request) override {
        QUrl u = request.URL();
        if (u.path() == "/old.html") {
            u.setPath("/new.html");
            request.setURL(u);
        } else if (u.path() == "/forbidden.html") {
            request.setURL(blockedFile());
        }
        return super().loadWithRequest(self, request);
    }
};

class LocationChange : public Posing<LocationChangeHandlerClass> {
public:
    LocationChange() : Posing("TestLocationChange") {}
    void webView(LocationChangeHandler& self, WebView& view, const WebError* error, WebDataSource& ds) override {
        // The inherited handler runs first, so the browser has dealt with the load before the
        // script marks the page.
        super().webView(self, view, error, ds);
        // The address is read from the data source below, so one that does not answer to "_URL"
        // leaves the page unmarked.
        if (!ds.respondsToSelector("_URL")) return;
        WebDocument* doc = view.document();
        if (doc && doc->isDocumentHTML())
            doc->evaluateJavaScript(QStringLiteral("document.body.setAttribute('data-finished', '%1')").arg(ds.url().path()));
    }
};

class ContextMenu : public Posing<ContextMenuHandlerClass> {
public:
    ContextMenu() : Posing("TestContextMenu") {}
    QList<QAction*> webView(ContextMenuHandler& self, WebView& view, const QVariantMap& element,
                            const QList<QAction*>& defaults) override {
        QList<QAction*> items = super().webView(self, view, element, defaults);
        if (!element.contains(kWebElementImageURLKey)) return items;
        // One action is created at the first image menu and then reused. setData replaces its
        // element, so it describes the latest image menu only.
        if (!item_) item_ = new QAction(QStringLiteral("Test Item"));
        item_->setData(element);
        return items << item_;
    }

private:
    QAction* item_ = nullptr;
};

// The QObject base lets the module serve as its own nib target and as the observer of the
// termination notification.
class Module : public QObject, public PreferencesModule {
public:
    QObject* nibTarget() override { return this; }
    QWidget* viewForPreferenceNamed(const QString&) override {
        // The label is built on the first request and kept, so later requests return the same
        // widget.
        if (!preferencesView_) preferencesView_ = new QLabel(QStringLiteral("The test module's pane"));
        note("view");
        return preferencesView_;
    }
    void willBeDisplayed() override { note("willBeDisplayed"); }
    void saveChanges() override { note("saveChanges"); }
    void moduleWasInstalled() override { note("moduleWasInstalled"); }
    void moduleWillBeRemoved() override { note("moduleWillBeRemoved"); }

private:
    // Calls are appended in the order they arrive, so a test can check their sequence as well as
    // their presence.
    static void note(const char* call) {
        QStringList calls = host().standardUserDefaults().objectForKey("ModuleCalls").toStringList();
        host().standardUserDefaults().setObject("ModuleCalls", calls << QString::fromLatin1(call));
    }
};

}  // namespace

// C linkage and default visibility keep the symbol unmangled and exported, so it can be looked up
// by name in the loaded library.
extern "C" __attribute__((visibility("default"))) void qvhost_bundle_load(Host* h, Bundle* bundle) {
    // Both globals are set before anything is registered, so a callback made during registration
    // already finds them.
    currentHost = h;
    g_bundle = bundle;
    // The runtime and the preferences receive the addresses of these objects, so they are static
    // and outlive this call.
    static Subresource subresource;
    static MainResource mainResource;
    static LocationChange locationChange;
    static ContextMenu contextMenu;
    static Module module;
    Runtime& rt = h->runtime();
    rt.poseAsClass(&subresource, kWebSubresourceClient);
    rt.poseAsClass(&mainResource, kWebMainResourceClient);
    rt.poseAsClass(&locationChange, kLocationChangeHandler);
    rt.poseAsClass(&contextMenu, kContextMenuHandler);
    // If the class is not found the cast yields null and only the pane is left out; the observer
    // and the loaded flag still follow.
    if (auto* prefs = static_cast<PreferencesClass*>(rt.classNamed(kNSPreferences)))
        prefs->sharedPreferences()->addPreferenceNamed(QStringLiteral("Test Module"), &module);
    h->defaultCenter().addObserver(&module, kApplicationWillTerminateNotification,
                                   [](const QString&) { host().standardUserDefaults().setBool("TestBundleTerminated", true); });
    // Set last, so the flag appears only after all the registrations above have returned.
    h->standardUserDefaults().setBool("TestBundleLoaded", true);
}
