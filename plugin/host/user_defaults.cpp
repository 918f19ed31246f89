/*
 * Keeps one set of preferences in memory, backed by a property-list file. Stored values hide
 * registered defaults, which are never written out. Changes only mark the domain dirty;
 * synchronize writes the whole map, and the destructor does so for changes still pending.
 */
#include "plugin/host/user_defaults.h"

#include <QFileInfo>

#include <cstdio>

#include "plugin/host/plist_qt.h"

namespace qvhost {

PlistDomain::PlistDomain(QString path) : path_(std::move(path)) {
    if (!QFileInfo::exists(path_)) return;
    QString error;
    auto v = readPlistFile(path_, &error);
    if (v && v->typeId() == QMetaType::QVariantMap)
        values_ = v->toMap();
    else
        std::fprintf(stderr, "qvbrowser: ignoring unreadable defaults file %s\n", qPrintable(path_));
}

PlistDomain::~PlistDomain() {
    if (dirty_) synchronize();
}

QVariant PlistDomain::objectForKey(const QString& key) const {
    auto it = values_.find(key);
    if (it != values_.end()) return it.value();
    return registered_.value(key);
}

// An invalid QVariant means removal, since toXmlPlist could not store it.
void PlistDomain::setObject(const QString& key, const QVariant& value) {
    if (!value.isValid()) {
        removeObject(key);
        return;
    }
    values_.insert(key, value);
    dirty_ = true;
}

void PlistDomain::removeObject(const QString& key) {
    if (values_.remove(key)) dirty_ = true;
}

void PlistDomain::registerDefaults(const QVariantMap& defaults) {
    for (auto it = defaults.begin(); it != defaults.end(); ++it) registered_.insert(it.key(), it.value());
}

bool PlistDomain::synchronize() {
    auto xml = toXmlPlist(QVariant(values_));
    // On failure dirty_ keeps its value, so pending changes are tried again later.
    if (!xml || !writeFileAtomically(path_, *xml)) return false;
    dirty_ = false;
    return true;
}

}  // namespace qvhost
