#pragma once
// Property lists as QVariant (bool, qint64, double, QString, QByteArray, QDateTime,
// QVariantList, QVariantMap) through libplist: XML or binary in, XML out.

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace qvhost {

std::optional<QVariant> parsePlist(const QByteArray& bytes, QString* error = nullptr);
std::optional<QByteArray> toXmlPlist(const QVariant& value, QString* error = nullptr);
// Reads a whole property-list file; nullopt when it is missing, unreadable or malformed.
std::optional<QVariant> readPlistFile(const QString& path, QString* error = nullptr);
// Writes bytes to a temporary file in the same folder, flushes it and renames it over path.
bool writeFileAtomically(const QString& path, const QByteArray& bytes);

}  // namespace qvhost
