#pragma once
// The browser's user defaults: one domain kept as a property-list file in the browser's
// preferences folder, plus registered defaults that are never written.

#include <QString>
#include <QVariantMap>

#include "plugin/host/host_api.h"

namespace qvhost {

class PlistDomain : public UserDefaults {
public:
    // Reads the file when it exists; a malformed file starts an empty domain and stays on
    // disk, untouched, until the next successful synchronize.
    explicit PlistDomain(QString path);
    ~PlistDomain() override;

    QVariant objectForKey(const QString& key) const override;
    void setObject(const QString& key, const QVariant& value) override;
    void removeObject(const QString& key) override;
    void registerDefaults(const QVariantMap& defaults) override;
    bool synchronize() override;

    const QString& path() const { return path_; }
    const QVariantMap& persistentDomain() const { return values_; }

private:
    QString path_;
    QVariantMap values_;
    QVariantMap registered_;
    bool dirty_ = false;
};

}  // namespace qvhost
