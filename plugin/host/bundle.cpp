/*
 * Gives a bundle folder its working form: Info values, resource paths, string tables, interface
 * files and the plug-in library. The constructors fix the cleaned path and the Info map, and the
 * other methods derive their answers from these two. String tables and interface files are both
 * found through pathForResource, so its rules on names hold for them too. load() takes the
 * library's path from the Info map, opens it and hands control to the bundle's hook.
 */
#include "plugin/host/bundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

#include "plugin/host/nib.h"
#include "plugin/host/plist_qt.h"

namespace qvhost {

// The lambdas share the cursor i, which only moves forward. Pairs read before an error are kept:
// "a" = "b"; "c" = x gives a table with just a.
QHash<QString, QString> parseStringsFile(const QString& text) {
    QHash<QString, QString> table;
    const int n = static_cast<int>(text.size());
    int i = 0;
    auto skipSpace = [&] {
        // Loops because a comment may be followed by more space or another comment.
        for (;;) {
            while (i < n && text[i].isSpace()) ++i;
            if (i + 1 < n && text[i] == '/' && text[i + 1] == '*') {
                int end = static_cast<int>(text.indexOf(QStringLiteral("*/"), i + 2));
                i = end < 0 ? n : end + 2;
            } else if (i + 1 < n && text[i] == '/' && text[i + 1] == '/') {
                while (i < n && text[i] != '\n') ++i;
            } else {
                return;
            }
        }
    };
    auto quoted = [&](QString* out) {
        if (i >= n || text[i] != '"') return false;
        ++i;
        out->clear();
        while (i < n && text[i] != '"') {
            QChar c = text[i++];
            // Taking the escaped character here keeps \" from ending the string; an unlisted
            // escape yields the character itself.
            if (c == '\\' && i < n) {
                QChar e = text[i++];
                if (e == 'n') c = '\n';
                else if (e == 't') c = '\t';
                else if (e == 'r') c = '\r';
                else c = e;
            }
            out->append(c);
        }
        if (i >= n) return false;
        ++i;
        return true;
    };
    for (;;) {
        skipSpace();
        QString key, value;
        if (!quoted(&key)) break;
        skipSpace();
        if (i < n && text[i] == ';') {  // "key"; means the key is its own value
            ++i;
            table.insert(key, key);
            continue;
        }
        if (i >= n || text[i] != '=') break;
        ++i;
        skipSpace();
        if (!quoted(&value)) break;
        skipSpace();
        // The semicolon is optional, so a last pair without one still counts. A repeated key keeps
        // its latest value.
        if (i < n && text[i] == ';') ++i;
        table.insert(key, value);
    }
    return table;
}

HostBundle::HostBundle(QString path) : path_(QDir::cleanPath(std::move(path))) {
    // A missing or non-dictionary plist leaves info_ empty, and lookups then answer with invalid
    // or empty values.
    if (auto info = readPlistFile(path_ + "/Contents/Info.plist"); info && info->typeId() == QMetaType::QVariantMap)
        info_ = info->toMap();
}

HostBundle::HostBundle(QString path, QVariantMap info) : path_(QDir::cleanPath(std::move(path))), info_(std::move(info)) {}

QString HostBundle::bundleIdentifier() const { return info_.value("CFBundleIdentifier").toString(); }

QString HostBundle::resourcePath() const { return path_ + "/Contents/Resources"; }

QString HostBundle::pathForResource(const QString& name, const QString& type) const {
    // A slash gets the same empty answer as a missing file, so callers cannot name resources in
    // subfolders.
    if (name.isEmpty() || name.contains('/') || type.contains('/')) return {};
    QString file = type.isEmpty() ? name : name + "." + type;
    QString p = resourcePath() + "/" + file;
    return QFileInfo::exists(p) ? p : QString();
}

QVariant HostBundle::objectForInfoDictionaryKey(const QString& key) const { return info_.value(key); }

QString HostBundle::localizedString(const QString& key, const QString& value, const QString& table) const {
    QString name = table.isEmpty() ? QStringLiteral("Localizable") : table;
    auto it = tables_.find(name);
    if (it == tables_.end()) {
        QHash<QString, QString> entries;
        QString p = pathForResource(name, "strings");
        QFile f(p);
        if (!p.isEmpty() && f.open(QIODevice::ReadOnly)) entries = parseStringsFile(QString::fromUtf8(f.readAll()));
        // A missing file is cached as an empty table, so each table is looked for on disk once per
        // bundle object.
        it = tables_.insert(name, entries);
    }
    auto e = it->find(key);
    if (e != it->end()) return *e;
    return value.isEmpty() ? key : value;
}

QWidget* HostBundle::loadNibNamed(const QString& name, NibOwner* owner) {
    QString p = pathForResource(name, "ui");
    if (p.isEmpty()) {
        if (log_) log_(QStringLiteral("no interface file %1 in %2").arg(name, path_));
        return nullptr;
    }
    return loadNib(p, owner, log_);
}

QString HostBundle::executablePath() const {
    QString exe = info_.value("CFBundleExecutable").toString();
    if (exe.isEmpty() || exe.contains('/')) return {};
    return path_ + "/Contents/Linux/" + exe;
}

// error must not be null, as each failure writes to it. Failures leave handle_ null, so a later
// call tries again.
bool HostBundle::load(Host* host, QString* error) {
    if (handle_) return true;
    QString exe = executablePath();
    if (exe.isEmpty()) {
        *error = QStringLiteral("%1 names no library (CFBundleExecutable)").arg(path_);
        return false;
    }
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps one
    // plug-in's symbols from resolving another's.
    void* h = dlopen(QFile::encodeName(exe).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        *error = QString::fromLocal8Bit(dlerror());
        return false;
    }
    auto hook = reinterpret_cast<BundleLoadHook>(dlsym(h, kBundleLoadHookName));
    if (!hook) {
        *error = QStringLiteral("%1 has no %2").arg(exe, kBundleLoadHookName);
        dlclose(h);
        return false;
    }
    handle_ = h;  // never closed: the bundle's classes live as long as the process
    // Set before the hook runs, because host() dereferences it unchecked.
    currentHost = host;
    hook(host, this);
    return true;
}

}  // namespace qvhost
