#pragma once
// Bundles: a folder with Contents/Info.plist, Contents/Resources and, for plug-ins, a library
// Contents/Linux/<CFBundleExecutable> whose load hook runs when the bundle is loaded.

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "plugin/host/host_api.h"

namespace qvhost {

// "key" = "value"; pairs of a .strings file (comments and the usual escapes); malformed
// input ends the table where it stops making sense.
QHash<QString, QString> parseStringsFile(const QString& text);

class HostBundle : public Bundle {
public:
    // A bundle folder on disk; Info.plist read when present.
    explicit HostBundle(QString path);
    // A bundle whose Info values are given (the browser's own).
    HostBundle(QString path, QVariantMap info);

    QString bundleIdentifier() const override;
    QString bundlePath() const override { return path_; }
    QString resourcePath() const override;
    QString pathForResource(const QString& name, const QString& type) const override;
    QVariant objectForInfoDictionaryKey(const QString& key) const override;
    QString localizedString(const QString& key, const QString& value, const QString& table) const override;
    QWidget* loadNibNamed(const QString& name, NibOwner* owner) override;

    bool hasInfo() const { return !info_.isEmpty(); }
    // The library inside the bundle, empty when Info.plist names none.
    QString executablePath() const;
    // dlopen()s the library and runs its load hook; false (and *error) when that fails.
    bool load(Host* host, QString* error);
    bool isLoaded() const { return handle_ != nullptr; }

    void setLog(std::function<void(const QString&)> log) { log_ = std::move(log); }

private:
    QString path_;
    QVariantMap info_;
    void* handle_ = nullptr;
    mutable QHash<QString, QHash<QString, QString>> tables_;
    std::function<void(const QString&)> log_;
};

}  // namespace qvhost
