/*
 * Connects the filter engine to the browser. bundleDidLoad stores the host and the bundle, gives
 * the engine its defaults, bundle path and log, and then runs quorvanticLoad, which prepares the
 * engine before it puts the hook classes in place. From then on a load passes through a hook,
 * which converts the address, asks the engine, and calls super() with either the same address or a
 * replacement. The conversions between Qt values and engine values serve both the hooks and the
 * defaults adapter, and failures during start-up end in a log line and an alert.
 */
#include "plugin/ui/quorvantic_plugin.h"

#include <QDateTime>
#include <QRegularExpression>

#include <exception>
#include <typeinfo>
#include <variant>

#include "plugin/engine/quorvantic.h"
#include "plugin/engine/quorvantic_error.h"
#include "plugin/ui/quorvantic_preferences.h"

namespace quorvantic {
namespace {

qvhost::Bundle* g_bundle = nullptr;

Quorvantic& engine() { return Quorvantic::sharedInstance(); }

// Addresses reach the engine in this one fully encoded form, so the page given to
// startLoadWithoutFilter is spelled the same way as the one given to finishLoad.
std::string text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

// ---- the four loader hooks ---------------------------------------------------------------------
class QuorvanticWebSubresourceClient : public qvhost::Posing<qvhost::WebSubresourceClientClass> {
public:
    QuorvanticWebSubresourceClient() : Posing("QuorvanticWebSubresourceClient") {}
    // A refused load is not cancelled: super() is called with the address of the engine's blocked
    // file, and the client it creates carries that address back to the dispatcher. The referrer
    // goes on unchanged.
    qvhost::WebResourceClient* startLoadingResource(qvhost::WebLoader& loader, const QUrl& url, const QString& referrer,
                                                    qvhost::WebDataSource& dataSource) override {
        std::optional<qv::Url> referrerUrl;
        // A null referrer leaves the optional empty, which differs from a referrer that is present
        // but empty.
        if (!referrer.isNull()) referrerUrl = qv::Url(sstr(referrer));
        QUrl resource = url;
        const qv::Url address = toEngineUrl(url);
        if (!engine().allowResourceLoad(address, referrerUrl))
            resource = toQUrl(engine().blockedFileForUrl(address.absoluteString()));
        return super().startLoadingResource(loader, resource, referrer, dataSource);
    }
};

class QuorvanticWebMainResourceClient : public qvhost::Posing<qvhost::WebMainResourceClientClass> {
public:
    QuorvanticWebMainResourceClient() : Posing("QuorvanticWebMainResourceClient") {}
    // Edits the request in place before calling super(), so the base class records the final
    // address. The rewrite is tried first, and the block rules are asked only when it gives
    // nothing. No referrer is passed, as none is available here.
    bool loadWithRequest(qvhost::WebMainResourceClient& self, qvhost::UrlRequest& request) override {
        const qv::Url address = toEngineUrl(request.URL());
        if (std::optional<std::string> rewritten = engine().transmogrify(address)) {
            request.setURL(toQUrl(*rewritten));  // a rewritten page is not tested against the block rules
        } else if (!engine().allowResourceLoad(address, std::nullopt)) {
            request.setURL(toQUrl(engine().blockedFileForUrl(address.absoluteString())));
        }
        return super().loadWithRequest(self, request);
    }
};

class QuorvanticWebNetscapePluginStream : public qvhost::Posing<qvhost::WebNetscapePluginStreamClass> {
public:
    QuorvanticWebNetscapePluginStream() : Posing("QuorvanticWebNetscapePluginStream") {}
    qvhost::WebNetscapePluginStream* initWithRequest(qvhost::WebNetscapePluginStream& self, const qvhost::UrlRequest& request,
                                                     void* pluginPointer, void* notifyData) override {
        const qv::Url address = toEngineUrl(request.URL());
        if (!engine().allowResourceLoad(address, std::nullopt)) {
            // The incoming request is const, so a refused stream gets a fresh request for the
            // blocked file; the plug-in pointer and notify data are passed on as they came.
            qvhost::UrlRequest blocked =
                qvhost::UrlRequest::requestWithURL(toQUrl(engine().blockedFileForUrl(address.absoluteString())));
            return super().initWithRequest(self, blocked, pluginPointer, notifyData);
        }
        return super().initWithRequest(self, request, pluginPointer, notifyData);
    }
};

class QuorvanticLocationChangeHandler : public qvhost::Posing<qvhost::LocationChangeHandlerClass> {
public:
    QuorvanticLocationChangeHandler() : Posing("QuorvanticLocationChangeHandler") {}
    // Lets the browser finish its own handling first, then runs the collapse script where the
    // engine wants it and reports the page as finished. The error is only passed on to super(), so
    // a page that ended in an error takes the same path. Without a usable address both the script
    // and finishLoad are skipped.
    void webView(qvhost::LocationChangeHandler& self, qvhost::WebView& webView, const qvhost::WebError* error,
                 qvhost::WebDataSource& dataSource) override {
        super().webView(self, webView, error, dataSource);
        if (!dataSource.respondsToSelector("_URL")) {
            qv::log("unable to bind method URL");
            return;
        }
        QUrl url = dataSource.url();
        if (url.isEmpty()) return;
        std::string page = text(url);
        if (engine().shouldCollapseContentForUrl(page)) {
            // The document may be null, and the script is only run in HTML documents.
            qvhost::WebDocument* doc = webView.document();
            if (doc && doc->isDocumentHTML()) doc->evaluateJavaScript(scriptText());
        }
        engine().finishLoad(page);
    }

private:
    // The script as the web engine takes it, converted once per build of the script rather
    // than once per page.
    const QString& scriptText() {
        // The generation alone cannot show that nothing has been converted yet, because the stored
        // number starts at 0 and could equal the engine's; converted_ covers that first call.
        if (scriptGeneration_ != engine().scriptletGeneration() || !converted_) {
            const std::optional<std::string>& script = engine().collapseContentScriptlet();
            scriptText_ = script ? qstr(*script) : QString();
            // Read after the script has been fetched, so the stored number is the one in force at
            // that point. With no script the cached text is an empty string.
            scriptGeneration_ = engine().scriptletGeneration();
            converted_ = true;
        }
        return scriptText_;
    }
    QString scriptText_;
    uint64_t scriptGeneration_ = 0;
    bool converted_ = false;
};

// ---- the preferences window -----------------------------------------------------------------------
class NSPreferences_Quorvantic : public qvhost::Posing<qvhost::PreferencesClass> {
public:
    NSPreferences_Quorvantic() : Posing("NSPreferences_Quorvantic") {}
    qvhost::Preferences* sharedPreferences() override {
        qvhost::Preferences* prefs = super().sharedPreferences();
        // A null result leaves the flag unset, so a later call tries again. The flag is set before
        // the module is added, so a nested call to this method would not add it a second time.
        if (prefs && !moduleRegistered_) {
            moduleRegistered_ = true;
            prefs->addPreferenceNamed(kPreferencesTitle, &QuorvanticPreferences::sharedInstance());
        }
        return prefs;
    }
    QWidget* window(qvhost::Preferences& self) override { return self.preferencesPanel(); }

private:
    bool moduleRegistered_ = false;
};

// A single static object, so posing from bundleDidLoad and again from step 8 hands the runtime the
// same class both times.
NSPreferences_Quorvantic& preferencesPoser() {
    static NSPreferences_Quorvantic poser;
    return poser;
}

// The hooks are function statics, built on the first call and kept until the program ends, so the
// pointers given to the runtime stay valid. The index must follow the order of kHookedClasses;
// index 4 falls to the default case, the context menu.
qvhost::Class* hookClass(int i) {
    static QuorvanticWebSubresourceClient subresource;
    static QuorvanticWebMainResourceClient mainResource;
    static QuorvanticWebNetscapePluginStream pluginStream;
    static QuorvanticLocationChangeHandler locationChange;
    switch (i) {
    case 0: return &subresource;
    case 1: return &mainResource;
    case 2: return &pluginStream;
    case 3: return &locationChange;
    default: return contextMenuHookClass();
    }
}

// Entry i is the class that hookClass(i) poses as. A new entry needs a matching case there and a
// higher loop bound in quorvanticLoad.
const char* const kHookedClasses[] = {qvhost::kWebSubresourceClient, qvhost::kWebMainResourceClient,
                                      qvhost::kWebNetscapePluginStream, qvhost::kLocationChangeHandler,
                                      qvhost::kContextMenuHandler};

// The formatter's conversion letters (after flags, width, precision and length).
bool isConversion(QChar c) { return QStringLiteral("@diuxXfFeEgGsc").contains(c); }

}  // namespace

// ---- conversions ------------------------------------------------------------------------------
qv::Url toEngineUrl(const QUrl& url) { return qv::Url(text(url)); }
QUrl toQUrl(const qv::Url& url) { return toQUrl(url.absoluteString()); }
// Tolerant mode lets Qt repair common slips, such as a stray percent sign, where strict parsing
// would give an invalid URL.
QUrl toQUrl(const std::string& s) { return QUrl(qstr(s), QUrl::TolerantMode); }

QVariant toVariant(const qv::PlistValue& value) {
    // The branches test the exact type held, so a bool never turns into a number. Dates shift by
    // 978307200 seconds between the two epochs: 10.5 seconds since 2001 becomes 978307210500 ms.
    // Whatever is left at the end is treated as a dictionary, and arrays and dictionaries convert
    // their items by recursion.
    return std::visit(
        [](const auto& v) -> QVariant {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) return QVariant(v);
            else if constexpr (std::is_same_v<T, int64_t>) return QVariant(static_cast<qint64>(v));
            else if constexpr (std::is_same_v<T, double>) return QVariant(v);
            else if constexpr (std::is_same_v<T, std::string>) return QVariant(qstr(v));
            else if constexpr (std::is_same_v<T, qv::PlistData>)
                return QVariant(QByteArray(reinterpret_cast<const char*>(v.bytes.data()), static_cast<qsizetype>(v.bytes.size())));
            else if constexpr (std::is_same_v<T, qv::PlistDate>)
                return QVariant(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>((v.secondsSince2001 + 978307200.0) * 1000), Qt::UTC));
            else if constexpr (std::is_same_v<T, qv::PlistArray>) {
                QVariantList list;
                for (const auto& item : v) list.append(toVariant(item));
                return QVariant(list);
            } else {
                QVariantMap map;
                for (const auto& [k, item] : v) map.insert(qstr(k), toVariant(item));
                return QVariant(map);
            }
        },
        value.value);
}

// The inverse of toVariant, with a wider input: the integer types listed all become int64_t, and
// float becomes double. A type without a case gives nullopt. Inside a list or map such an item is
// dropped, so a list can come out shorter and later items move up.
std::optional<qv::PlistValue> toPlistValue(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Bool: return qv::PlistValue(v.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long: return qv::PlistValue(static_cast<int64_t>(v.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float: return qv::PlistValue(v.toDouble());
    case QMetaType::QString: return qv::PlistValue(sstr(v.toString()));
    case QMetaType::QByteArray: {
        QByteArray b = v.toByteArray();
        return qv::PlistValue(qv::PlistData{std::vector<uint8_t>(b.begin(), b.end())});
    }
    case QMetaType::QDateTime:
        // Dividing by 1000.0 keeps the milliseconds: 978307210500 ms gives 10.5 seconds since
        // 2001.
        return qv::PlistValue(qv::PlistDate{v.toDateTime().toMSecsSinceEpoch() / 1000.0 - 978307200.0});
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        qv::PlistArray a;
        for (const QVariant& item : v.toList())
            if (auto p = toPlistValue(item)) a.push_back(*p);
        return qv::PlistValue(std::move(a));
    }
    case QMetaType::QVariantMap: {
        qv::PlistDict d;
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            if (auto p = toPlistValue(it.value())) d.emplace(sstr(it.key()), *p);
        return qv::PlistValue(std::move(d));
    }
    default: return std::nullopt;
    }
}

std::optional<qv::PlistValue> HostUserDefaults::objectForKey(const std::string& key) const {
    QVariant v = defaults_.objectForKey(qstr(key));
    // An invalid variant means the key has no value. A stored value of a type that toPlistValue
    // does not handle also reads as nullopt, so callers cannot tell the two apart.
    if (!v.isValid()) return std::nullopt;
    return toPlistValue(v);
}

void HostUserDefaults::setObject(const std::string& key, qv::PlistValue value) {
    defaults_.setObject(qstr(key), toVariant(value));
}

void HostUserDefaults::removeObject(const std::string& key) { defaults_.removeObject(qstr(key)); }

void HostUserDefaults::registerDefaults(const qv::PlistDict& defaults) {
    QVariantMap m;
    for (const auto& [k, v] : defaults) m.insert(qstr(k), toVariant(v));
    defaults_.registerDefaults(m);
}

// Walks the format once, copying plain text and replacing each directive with the next argument.
// For example, "%d of %d" with the single value 3 gives "3 of %d", and surplus arguments are
// ignored.
QString formatMessage(const QString& format, const QVariantList& args) {
    QString out;
    int next = 0;
    const int n = static_cast<int>(format.size());
    for (int i = 0; i < n; ++i) {
        QChar c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < n && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // j runs over flags, width, precision and length until it meets the conversion letter, an
        // unexpected character or the end.
        int j = i + 1;
        while (j < n && !isConversion(format[j]) && QStringLiteral("-+ #0123456789.lhqzjt").contains(format[j])) ++j;
        // An unusable directive is copied through and consumes no argument. The extra 1 includes
        // the character at j, unless the text ended there: "100%" keeps its final percent sign
        // without reading past the end.
        if (j >= n || !isConversion(format[j]) || next >= args.size()) {
            out += format.mid(i, j - i + (j < n ? 1 : 0));
            i = j;
            continue;
        }
        QChar conv = format[j];
        QString directive = format.mid(i, j - i);  // "%", flags, width, precision, length
        // The length letters go because the argument is always passed as long long or double
        // below, whatever the format said. "%ld" is cut to "%" and rebuilt as "%lld", so the
        // directive matches the value passed to asprintf.
        directive.remove(QRegularExpression(QStringLiteral("[lhqzjt]")));
        const QVariant& arg = args[next++];
        QByteArray s = directive.toLatin1();
        // Text is appended directly, so width and precision have no effect on these two
        // conversions.
        if (conv == '@' || conv == 's') {
            out += arg.toString();
        } else if (conv == 'c') {
            out += arg.toString().left(1);
        } else if (QStringLiteral("diuxX").contains(conv)) {
            s += "ll";
            s += conv.toLatin1();
            out += QString::asprintf(s.constData(), arg.toLongLong());
        } else {
            // The flags, width and precision are kept here: "%5.2f" with 3.14159 gives " 3.14",
            // padded to five characters.
            s += conv.toLatin1();
            out += QString::asprintf(s.constData(), arg.toDouble());
        }
        // Leaves i on the conversion letter; the loop's own increment steps past it.
        i = j;
    }
    return out;
}

qvhost::Bundle* pluginBundle() { return g_bundle; }

QString alertText(const QString& key) {
    // Until a bundle is set, the key itself serves as the text, so an alert can still be worded.
    return g_bundle ? g_bundle->localizedString(key, key, kAlertTable) : key;
}

void errorAlert(const QString& title, const QString& format, const QVariantList& args) {
    QString t = alertText(title);
    // The format is looked up before the arguments are put in, so the table is searched by the
    // fixed format and not by a finished message.
    QString message = formatMessage(alertText(format), args);
    qvhost::host().runAlert(t, message);
}

void preferencesPoserLoad() { qvhost::host().runtime().poseAsClass(&preferencesPoser(), qvhost::kNSPreferences); }

// The engine reads its defaults and rules before any loader hook is posed, because a hook asks the
// engine as soon as a load arrives. An exception of either caught type skips the remaining steps
// and is reported once.
void quorvanticLoad() {
    try {
        Quorvantic& e = Quorvantic::sharedInstance();  // 1
        e.readUserDefaults();                         // 2
        e.loadRulesAtStartUp();                       // 3, 4: first-run copy, upgrade, rules, script
        qvhost::host().defaultCenter().addObserver(   // 5
            &e, qvhost::kApplicationWillTerminateNotification,
            [](const QString&) { Quorvantic::sharedInstance().appWillTerminate(); });
        qvhost::Runtime& runtime = qvhost::host().runtime();
        for (int i = 0; i < 5; ++i) {  // 6
            // Checked before posing, so a missing browser class stops start-up with its name in
            // the alert.
            if (!runtime.classNamed(kHookedClasses[i]))
                throw QuorvanticError(std::string("Failed loading class ") + kHookedClasses[i]);
            runtime.poseAsClass(hookClass(i), kHookedClasses[i]);
        }
        // The lookup may give null, and so may sharedPreferences; in both cases the module is not
        // added here and start-up goes on.
        auto* prefsClass = static_cast<qvhost::PreferencesClass*>(runtime.classNamed(qvhost::kNSPreferences));
        if (qvhost::Preferences* prefs = prefsClass ? prefsClass->sharedPreferences() : nullptr)  // 7
            prefs->addPreferenceNamed(kPreferencesTitle, &QuorvanticPreferences::sharedInstance());
        preferencesPoserLoad();  // 8
        QuorvanticPreferences::sharedInstance().loadMainNib(qstr(Quorvantic::nibName()));  // 9
        // Comes last, so the engine counts as loaded only when none of the steps before it threw.
        e.setLoaded(true);  // 10
    } catch (const QuorvanticError& error) {
        qv::log(std::string(error.name()) + ": " + error.reason());
        errorAlert(QStringLiteral("Error loading Quorvantic"), QStringLiteral("%@"), {qstr(error.reason())});
    } catch (const std::exception& error) {
        // typeid on the caught reference gives the name of the actual exception type, as
        // implementation-defined text, for the log only; the alert shows just what().
        qv::log(std::string(typeid(error).name()) + ": " + error.what());
        errorAlert(QStringLiteral("Error loading Quorvantic"), QStringLiteral("%@"), {QString::fromUtf8(error.what())});
    }
}

void reloadWithoutFilter() {
    qvhost::BrowserDocument* doc = qvhost::host().sharedDocumentController().frontmostBrowserDocument();
    if (!doc) return;
    // Must come before the reload, whose requests pass through the hooks and ask the engine again.
    // Without a front document nothing is registered.
    engine().startLoadWithoutFilter(text(doc->currentURL()));
    doc->clearPageCache();
    doc->reload(nullptr);
}

void bundleDidLoad(qvhost::Host* host, qvhost::Bundle* bundle) {
    // The host and bundle are set first because the calls below reach them through host() and
    // g_bundle.
    qvhost::currentHost = host;
    g_bundle = bundle;
    // The engine's view of the browser: its defaults, this bundle, its system log.
    qv::setUserDefaults(std::make_shared<HostUserDefaults>(host->standardUserDefaults()));
    // The engine's bundle root is the Contents folder inside the bundle, not the bundle path
    // itself.
    qv::setPluginBundle(qv::PluginBundle(sstr(bundle->bundlePath()) + "/Contents"));
    qv::setLogSink([](const std::string& line) { qvhost::host().log(QStringLiteral("Quorvantic: ") + qstr(line)); });
    // The load hooks of the bundle's classes: the preferences poser's, then the engine's.
    preferencesPoserLoad();
    // Needs the defaults, bundle and log sink from above in place, since it starts by reading the
    // user defaults.
    quorvanticLoad();
}

}  // namespace quorvantic

// C linkage and default visibility keep the symbol exported under its plain name, so it can be
// looked up in the loaded library; renaming it would break that lookup.
extern "C" __attribute__((visibility("default"))) void qvhost_bundle_load(qvhost::Host* host, qvhost::Bundle* bundle) {
    quorvantic::bundleDidLoad(host, bundle);
}
