#pragma once
// qvbrowser's interface for plug-ins: everything a bundle loaded into the browser may see.
// A plug-in includes this header only; it links Qt but never the browser's implementation.
// Every object here is an abstract interface (or inline code), reached from the Host object
// the browser hands to the bundle's load hook.
//
// The browser's loading code reaches its loader classes only through the class runtime:
// a plug-in class can pose as a browser class, after which it receives every call meant for
// that class and reaches the browser's own code through super().

#include <QAction>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <string>

namespace qvhost {

class Host;

// ---- class runtime -----------------------------------------------------------------------
// A class object: a name and, once it poses as another class, that class as its superclass.
// Class objects live for the whole process.
class Class {
public:
    explicit Class(std::string name) : name_(std::move(name)) {}
    virtual ~Class() = default;
    Class(const Class&) = delete;
    Class& operator=(const Class&) = delete;

    const std::string& name() const { return name_; }
    Class* superclass() const { return superclass_; }
    // Set by the runtime when this class poses as another.
    void setSuperclass(Class* superclass) { superclass_ = superclass; }

private:
    std::string name_;
    Class* superclass_ = nullptr;
};

// A plug-in subclass of a browser class: Base is the class interface it poses as; super()
// is the class it replaced (the browser's own, or an earlier poser).
template <class Base>
class Posing : public Base {
public:
    using Base::Base;

protected:
    Base& super() const { return static_cast<Base&>(*this->superclass()); }
};

class Runtime {
public:
    virtual ~Runtime() = default;
    // The class registered under name, null when there is none.
    virtual Class* classNamed(const std::string& name) const = 0;
    // Makes subclass take the place of the class named name; subclass's superclass becomes
    // the replaced class. False (and nothing changed) when no class has that name. Posing a
    // class that already stands in that place, or below it, changes nothing.
    virtual bool poseAsClass(Class* subclass, const std::string& name) = 0;
};

// ---- loads ----------------------------------------------------------------------------------
inline constexpr const char* kWebSubresourceClient = "WebSubresourceClient";
inline constexpr const char* kWebMainResourceClient = "WebMainResourceClient";
inline constexpr const char* kWebNetscapePluginStream = "WebNetscapePluginStream";
inline constexpr const char* kLocationChangeHandler = "LocationChangeHandler";
inline constexpr const char* kContextMenuHandler = "ContextMenuHandler";
inline constexpr const char* kNSPreferences = "NSPreferences";

// The element dictionary's key for an image's address (a QUrl).
inline constexpr const char* kWebElementImageURLKey = "WebElementImageURL";
inline constexpr const char* kWebElementLinkURLKey = "WebElementLinkURL";

// A load request: the URL it asks for.
class UrlRequest {
public:
    explicit UrlRequest(QUrl url = {}) : url_(std::move(url)) {}
    static UrlRequest requestWithURL(const QUrl& url) { return UrlRequest(url); }
    const QUrl& URL() const { return url_; }
    void setURL(const QUrl& url) { url_ = url; }

private:
    QUrl url_;
};

struct WebError {
    int code = 0;
    QString description;
};

// The document shown in a web view.
class WebDocument {
public:
    virtual ~WebDocument() = default;
    virtual bool isDocumentHTML() const = 0;
    // Runs the script in the page; its result is not reported.
    virtual void evaluateJavaScript(const QString& script) = 0;
};

class WebView {
public:
    virtual ~WebView() = default;
    // The page's document, null while there is none.
    virtual WebDocument* document() = 0;
    virtual QWidget* widget() = 0;
};

// What a page load came from. Its page address is private: "_URL".
class WebDataSource {
public:
    virtual ~WebDataSource() = default;
    virtual bool respondsToSelector(const std::string& selector) const = 0;
    // The "_URL" of the data source (only when it responds to "_URL").
    virtual QUrl url() const = 0;
};

// Opaque objects of the browser's loading code, handed on to super() unchanged.
class WebLoader {
public:
    virtual ~WebLoader() = default;
};
class WebMainResourceClient {
public:
    virtual ~WebMainResourceClient() = default;
};
class WebNetscapePluginStream {
public:
    virtual ~WebNetscapePluginStream() = default;
};
class LocationChangeHandler {
public:
    virtual ~LocationChangeHandler() = default;
};
class ContextMenuHandler {
public:
    virtual ~ContextMenuHandler() = default;
};
// The client object a sub-resource load answers: the URL being loaded.
class WebResourceClient {
public:
    virtual ~WebResourceClient() = default;
    virtual QUrl url() const = 0;
};

// "WebSubresourceClient": starts sub-resource loads (class operation).
class WebSubresourceClientClass : public Class {
public:
    using Class::Class;
    // referrer: the referring page's address (QUrl::FullyEncoded text), or a null QString
    // when there is none.
    virtual WebResourceClient* startLoadingResource(WebLoader& loader, const QUrl& url, const QString& referrer,
                                                    WebDataSource& dataSource) = 0;
};

// "WebMainResourceClient": loads pages.
class WebMainResourceClientClass : public Class {
public:
    using Class::Class;
    // Loads the page of the request as the request stands when called.
    virtual bool loadWithRequest(WebMainResourceClient& self, UrlRequest& request) = 0;
};

// "WebNetscapePluginStream": opens plug-in and object streams.
class WebNetscapePluginStreamClass : public Class {
public:
    using Class::Class;
    virtual WebNetscapePluginStream* initWithRequest(WebNetscapePluginStream& self, const UrlRequest& request,
                                                     void* pluginPointer, void* notifyData) = 0;
};

// "LocationChangeHandler": told when a page has finished loading (error null on success).
class LocationChangeHandlerClass : public Class {
public:
    using Class::Class;
    virtual void webView(LocationChangeHandler& self, WebView& webView, const WebError* locationChangeDone,
                         WebDataSource& forDataSource) = 0;
};

// "ContextMenuHandler": the items of a context menu for an element description.
class ContextMenuHandlerClass : public Class {
public:
    using Class::Class;
    virtual QList<QAction*> webView(ContextMenuHandler& self, WebView& webView, const QVariantMap& element,
                                    const QList<QAction*>& defaultMenuItems) = 0;
};

// ---- documents --------------------------------------------------------------------------------
class BrowserDocument {
public:
    virtual ~BrowserDocument() = default;
    virtual QUrl currentURL() const = 0;
    // Drops the cached copy of the page, so that the next reload fetches it and its
    // resources again.
    virtual void clearPageCache() = 0;
    virtual void reload(QObject* sender) = 0;
};

class BrowserDocumentController {
public:
    virtual ~BrowserDocumentController() = default;
    // The front browser window's document, null without a window.
    virtual BrowserDocument* frontmostBrowserDocument() = 0;
};

// ---- user defaults ------------------------------------------------------------------------------
// The browser's defaults domain. Values are QVariant of bool, qint64, double, QString,
// QByteArray, QDateTime, QVariantList and QVariantMap.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    // The stored value, else the registered default, else an invalid QVariant.
    virtual QVariant objectForKey(const QString& key) const = 0;
    virtual void setObject(const QString& key, const QVariant& value) = 0;
    virtual void removeObject(const QString& key) = 0;
    virtual void registerDefaults(const QVariantMap& defaults) = 0;
    // Writes the domain to disk; false when that failed.
    virtual bool synchronize() = 0;

    bool boolForKey(const QString& key) const {
        QVariant v = objectForKey(key);
        if (v.typeId() == QMetaType::QString) {
            QString s = v.toString().trimmed();
            return s.compare("YES", Qt::CaseInsensitive) == 0 || s.compare("true", Qt::CaseInsensitive) == 0 ||
                   s.toLongLong() != 0;
        }
        return v.isValid() && v.toBool();
    }
    qint64 integerForKey(const QString& key) const { return objectForKey(key).toLongLong(); }
    void setBool(const QString& key, bool value) { setObject(key, QVariant(value)); }
    void setInteger(const QString& key, qint64 value) { setObject(key, QVariant(value)); }
};

// ---- notifications ------------------------------------------------------------------------------
inline constexpr const char* kApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    virtual void addObserver(const void* observer, const QString& name, std::function<void(const QString&)> callback) = 0;
    virtual void removeObserver(const void* observer) = 0;
    virtual void postNotification(const QString& name) = 0;
};

// ---- bundles and nibs -----------------------------------------------------------------------------
// The owner of a loaded nib (a Qt Designer .ui file). Objects whose name is an outlet of the
// owner are handed to setOutlet; objects with a dynamic property "action" (for example
// "addRule:") send that action to their target when clicked or triggered: the owner's
// nibTarget() unless setTarget() chose another. The action is invoked by name (the text
// before the first ":") through Qt's meta-object system with the sender as its one argument,
// so an action is a slot or Q_INVOKABLE method "void addRule(QObject* sender)". Integer
// dynamic property "tag" is the control's tag. After connecting, the owner's awakeFromNib runs.
class NibOwner {
public:
    virtual ~NibOwner() = default;
    virtual QObject* nibTarget() = 0;
    // True when name is an outlet of this owner (and the object was kept).
    virtual bool setOutlet(const QString& name, QObject* object) {
        (void)name;
        (void)object;
        return false;
    }
    virtual void awakeFromNib() {}
};

inline int tagOf(const QObject* object) { return object ? object->property("tag").toInt() : 0; }
inline void setTag(QObject* object, int tag) { object->setProperty("tag", tag); }
// The object that receives the control's action from now on.
inline void setTarget(QObject* control, QObject* target) {
    control->setProperty("qvTarget", QVariant::fromValue(target));
}
inline QObject* targetOf(const QObject* control) { return control->property("qvTarget").value<QObject*>(); }
// A menu item's represented object is its QAction::data().

class Bundle {
public:
    virtual ~Bundle() = default;
    virtual QString bundleIdentifier() const = 0;
    virtual QString bundlePath() const = 0;  // the ".plugin" (or application) folder
    virtual QString resourcePath() const = 0;
    // Path of resource name.type (type empty: the name alone) in Resources, empty when missing.
    virtual QString pathForResource(const QString& name, const QString& type) const = 0;
    // A value of Contents/Info.plist, invalid when missing.
    virtual QVariant objectForInfoDictionaryKey(const QString& key) const = 0;
    // The entry of string table "<table>.strings" in Resources; value (or, when that is
    // empty, key) when there is none.
    virtual QString localizedString(const QString& key, const QString& value, const QString& table) const = 0;
    // Loads Resources/<name>.ui with owner (see NibOwner). Answers the top-level widget, which
    // the caller owns, or null when the file cannot be loaded.
    virtual QWidget* loadNibNamed(const QString& name, NibOwner* owner) = 0;
};

// ---- preferences window ---------------------------------------------------------------------------
class PreferencesModule;

// The browser's preferences window object.
class Preferences {
public:
    virtual ~Preferences() = default;
    // Shows the module under the title; adding the same title again changes nothing.
    virtual void addPreferenceNamed(const QString& title, PreferencesModule* owner) = 0;
    // The window, null until it has been made.
    virtual QWidget* preferencesPanel() const = 0;
    virtual void showPreferencesPanel() = 0;
};

// "NSPreferences".
class PreferencesClass : public Class {
public:
    using Class::Class;
    // The browser's preferences object, made on the first call.
    virtual Preferences* sharedPreferences() = 0;
    virtual QWidget* window(Preferences& self) = 0;
};

// Base of a preferences pane (the browser's module base class). The window calls
// viewForPreferenceNamed when it first shows the module, then willBeDisplayed each time it
// shows it, moduleWasInstalled once its view is in the window, moduleWillBeRemoved when
// another module takes its place, and saveChanges when it saves (on leaving the module and on
// closing the window).
class PreferencesModule : public NibOwner {
public:
    explicit PreferencesModule(Bundle* bundle = nullptr) : bundle_(bundle) {}
    ~PreferencesModule() override { delete preferencesView_.data(); }

    void setBundle(Bundle* bundle) { bundle_ = bundle; }
    Bundle* bundle() const { return bundle_; }

    virtual QString preferencesNibName() const { return {}; }
    virtual QPixmap imageForPreferenceNamed(const QString& name) {
        (void)name;
        return {};
    }
    // Loads preferencesNibName() with this module as owner on first use; the nib's top-level
    // widget is the view.
    virtual QWidget* viewForPreferenceNamed(const QString& name) {
        (void)name;
        if (!preferencesView_ && bundle_) preferencesView_ = bundle_->loadNibNamed(preferencesNibName(), this);
        return preferencesView_;
    }
    virtual void willBeDisplayed() {}
    virtual void saveChanges() {}
    virtual void moduleWasInstalled() {}
    virtual void moduleWillBeRemoved() {}
    virtual void didChange() { hasChanges_ = true; }
    virtual bool hasChangesPending() const { return hasChanges_; }
    QWidget* preferencesView() const { return preferencesView_; }

protected:
    Bundle* bundle_ = nullptr;
    // The window may own the view once it shows it; the pointer clears when it goes.
    QPointer<QWidget> preferencesView_;
    bool hasChanges_ = false;
};

// ---- the browser ----------------------------------------------------------------------------------
// Return codes of alerts and sheets.
inline constexpr int kAlertDefaultReturn = 1;
inline constexpr int kAlertAlternateReturn = 0;
inline constexpr int kAlertOtherReturn = -1;

class Host {
public:
    virtual ~Host() = default;
    virtual Runtime& runtime() = 0;
    virtual UserDefaults& standardUserDefaults() = 0;
    virtual NotificationCenter& defaultCenter() = 0;
    virtual BrowserDocumentController& sharedDocumentController() = 0;
    virtual Bundle& mainBundle() = 0;
    // A loaded bundle by its CFBundleIdentifier, null when none.
    virtual Bundle* bundleWithIdentifier(const QString& identifier) = 0;
    // The main menu's items, in order: the application menu first, the View menu fourth.
    virtual QList<QMenu*> mainMenu() = 0;
    // The system log.
    virtual void log(const QString& message) = 0;
    virtual void beep() = 0;
    // Opens the address with the system's default handler.
    virtual bool openURL(const QUrl& url) = 0;
    // A modal alert with no parent window; empty button titles are left out (the default
    // button is "OK" when empty). Answers one of the kAlert... codes.
    virtual int runAlert(const QString& title, const QString& message, const QString& defaultButton = {},
                         const QString& alternateButton = {}, const QString& otherButton = {}) = 0;
    // A sheet on window: returns at once; done receives one of the kAlert... codes.
    virtual void beginAlertSheet(QWidget* window, const QString& title, const QString& message,
                                 const QString& defaultButton, const QString& alternateButton,
                                 std::function<void(int)> done) = 0;
};

// The browser a plug-in was loaded into (set before the load hook runs).
inline Host* currentHost = nullptr;
inline Host& host() { return *currentHost; }

// Every bundle library exports this function; the browser calls it once after loading the
// library (the bundle's load-time class hooks run from it).
using BundleLoadHook = void (*)(Host* host, Bundle* bundle);
inline constexpr const char* kBundleLoadHookName = "qvhost_bundle_load";

}  // namespace qvhost
