#pragma once
// The Quorvantic plug-in inside qvbrowser: its start-up when the bundle is loaded, the five
// loader hooks (classes posing as the browser's), the error alert, reloading a page without
// the filter, and the conversions between the browser's objects and the engine's.

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>

#include <optional>
#include <string>

#include "plugin/engine/host.h"
#include "plugin/host/host_api.h"

class Quorvantic;

namespace quorvantic {

// ---- conversions ------------------------------------------------------------------------------
qv::Url toEngineUrl(const QUrl& url);
QUrl toQUrl(const qv::Url& url);
QUrl toQUrl(const std::string& text);
inline QString qstr(const std::string& s) { return QString::fromStdString(s); }
inline std::string sstr(const QString& s) { return s.toStdString(); }

// The browser's defaults domain as the engine's user defaults.
class HostUserDefaults : public qv::UserDefaults {
public:
    explicit HostUserDefaults(qvhost::UserDefaults& defaults) : defaults_(defaults) {}
    std::optional<qv::PlistValue> objectForKey(const std::string& key) const override;
    void setObject(const std::string& key, qv::PlistValue value) override;
    void removeObject(const std::string& key) override;
    void registerDefaults(const qv::PlistDict& defaults) override;
    bool synchronize() override { return defaults_.synchronize(); }

private:
    qvhost::UserDefaults& defaults_;
};

QVariant toVariant(const qv::PlistValue& value);
std::optional<qv::PlistValue> toPlistValue(const QVariant& value);

// printf-style formatting of a message format with "%@" (any value as text), "%d", "%i",
// "%u", "%ld", "%f", "%g", "%s" and "%%", the values taken in order. Conversions without a
// value stay as they stand.
QString formatMessage(const QString& format, const QVariantList& args);

// ---- the plug-in ---------------------------------------------------------------------------------
// The plug-in's own bundle (set when the browser loads it).
qvhost::Bundle* pluginBundle();
inline constexpr const char* kAlertTable = "Alert";
inline constexpr const char* kPreferencesTitle = "Quorvantic";

// The engine class's alert: title and message format looked up in the "Alert" table, the
// message formatted with args, shown with only the default button and no parent window.
void errorAlert(const QString& title, const QString& format, const QVariantList& args = {});
// Title and message as the "Alert" table gives them (and the message formatted).
QString alertText(const QString& key);

// Start-up (the engine class's load): ten steps inside one exception handler.
void quorvanticLoad();
// The preferences-window poser's load: pose as "NSPreferences" (again harmless).
void preferencesPoserLoad();

// Menu command: reload the front page with every load unfiltered once.
void reloadWithoutFilter();

// Runs when the browser loads the bundle.
void bundleDidLoad(qvhost::Host* host, qvhost::Bundle* bundle);

}  // namespace quorvantic
