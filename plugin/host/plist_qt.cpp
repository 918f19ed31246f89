/*
 * Converts between libplist's node trees and QVariant values, and reads and writes the files that
 * hold them. Reading runs from bytes through parsePlist to fromNode, which copies everything out
 * so the tree can be freed at once. Writing builds a tree with toNode, serialises it in toXmlPlist
 * and leaves the caller to store the bytes with writeFileAtomically. Failures come back as an
 * empty optional or false, with a text in error where the function takes one and the caller passed
 * it.
 */
#include "plugin/host/plist_qt.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <plist/plist.h>

#include <memory>

namespace qvhost {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the property-list epoch.
constexpr qint64 kPlistEpoch = 978307200;

// Frees a whole tree from its root. Only roots go into a PlistPtr, since child nodes belong to
// their container and would otherwise be freed twice.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Copies a node and, by recursion, all it contains into a QVariant; the node stays the caller's.
// Node types without a case here give an invalid QVariant.
QVariant fromNode(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return QVariant(static_cast<qint64>(v));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        QString text = QString::fromUtf8(s ? s : "");
        // libplist hands out a copy of the string that the caller must free; fromUtf8 has made its
        // own by now. The data case works the same way.
        free(s);
        return QVariant(text);
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &d, &len);
        QByteArray bytes(d ? d : "", static_cast<qsizetype>(len));
        free(d);
        return QVariant(bytes);
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Property-list dates count from 2001, Qt's from 1970. With sec 1 and usec 500000 the
        // result is (978307200 + 1) * 1000 + 500 = 978307201500 ms.
        return QVariant(QDateTime::fromMSecsSinceEpoch((kPlistEpoch + sec) * 1000 + usec / 1000, Qt::UTC));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) list.append(fromNode(plist_array_get_item(node, i)));
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // A null key marks the end of the dictionary. Each key is a copy to free, while value
            // still belongs to the dictionary and must not be freed.
            if (!key) break;
            map.insert(QString::fromUtf8(key), fromNode(value));
            free(key);
        }
        free(it);
        return QVariant(map);
    }
    default:
        return {};
    }
}

// Builds a new tree that the caller owns. One value of an unsupported type, however deep, makes
// the whole conversion return null, with its type name in error.
plist_t toNode(const QVariant& v, QString* error) {
    switch (v.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::Short:
        // Signed values pass through as their 64-bit pattern: -1 becomes 2^64 - 1, and the cast in
        // fromNode turns the same bits back into -1.
        return plist_new_uint(static_cast<uint64_t>(v.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(v.toDouble());
    case QMetaType::QString:
        return plist_new_string(v.toString().toUtf8().constData());
    case QMetaType::QByteArray: {
        QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), static_cast<uint64_t>(b.size()));
    }
    case QMetaType::QDateTime: {
        qint64 ms = v.toDateTime().toMSecsSinceEpoch() - kPlistEpoch * 1000;
        // Rounds down rather than towards zero, so the microseconds are never negative. For ms =
        // -1, sec is -((1 + 999) / 1000) = -1 and the remainder is (-1 + 1000) * 1000 = 999000
        // microseconds.
        qint64 sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>((ms - sec * 1000) * 1000));
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        plist_t a = plist_new_array();
        for (const QVariant& item : v.toList()) {
            plist_t n = toNode(item, error);
            if (!n) {
                // Items already appended belong to the array, so freeing it frees them too. The
                // dictionary case does the same.
                plist_free(a);
                return nullptr;
            }
            plist_array_append_item(a, n);
        }
        return a;
    }
    case QMetaType::QVariantMap: {
        plist_t d = plist_new_dict();
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            plist_t n = toNode(it.value(), error);
            if (!n) {
                plist_free(d);
                return nullptr;
            }
            plist_dict_set_item(d, it.key().toUtf8().constData(), n);
        }
        return d;
    }
    default:
        if (error) *error = QStringLiteral("value of type %1 cannot be stored in a property list").arg(v.typeName());
        return nullptr;
    }
}

}  // namespace

std::optional<QVariant> parsePlist(const QByteArray& bytes, QString* error) {
    plist_t root = nullptr;
    // root stays null for empty input as well as for bytes libplist cannot parse, so one test
    // covers both.
    if (!bytes.isEmpty()) plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) {
        if (error) *error = QStringLiteral("not a property list");
        return std::nullopt;
    }
    PlistPtr guard(root);
    return fromNode(root);
}

std::optional<QByteArray> toXmlPlist(const QVariant& value, QString* error) {
    plist_t root = toNode(value, error);
    if (!root) return std::nullopt;
    PlistPtr guard(root);
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(root, &xml, &len);
    if (!xml) {
        if (error) *error = QStringLiteral("serialisation failed");
        return std::nullopt;
    }
    // Copies the text before libplist's buffer is released.
    QByteArray out(xml, static_cast<qsizetype>(len));
    plist_to_xml_free(xml);
    return out;
}

std::optional<QVariant> readPlistFile(const QString& path, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = f.errorString();
        return std::nullopt;
    }
    return parsePlist(f.readAll(), error);
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes) {
    // Makes missing parent folders first. If that fails, opening the temporary file fails too and
    // the call returns false.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);  // a temporary file in the same folder, flushed and renamed on commit
    if (!f.open(QIODevice::WriteOnly)) return false;
    if (f.write(bytes) != bytes.size()) {
        // A short write drops the temporary file and leaves the old file at path untouched.
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

}  // namespace qvhost
