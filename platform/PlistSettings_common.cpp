/*
 * Parses an XML property list into a flat QSettings map. readPlist checks the plist root and hands
 * its top dictionary to readDict, which pairs each key with the element after it and reads that
 * through readValue. The two recurse into each other for nested dictionaries, which store their
 * entries themselves under joined keys; every other value is returned to the caller. plistFormat
 * registers readPlist with QSettings beside a writer that always fails.
 */
#include "platform/PlistSettings.h"

#include <QDateTime>
#include <QXmlStreamReader>

namespace Platform {

namespace {

QVariant readValue(QXmlStreamReader &xml, const QString &prefix, QSettings::SettingsMap &map, bool *stored);

void readDict(QXmlStreamReader &xml, const QString &prefix, QSettings::SettingsMap &map)
{
    QString key;
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("key")) {
            key = xml.readElementText();
            continue;
        }
        // Key "b" inside the dictionary under "a" becomes "a/b".
        const QString fullKey = prefix.isEmpty() ? key : prefix + QLatin1Char('/') + key;
        bool stored = false;
        const QVariant value = readValue(xml, fullKey, map, &stored);
        // A value with no key before it is dropped; clearing the key below means each key names
        // one value only.
        if (!stored && !key.isNull())
            map.insert(fullKey, value);
        key.clear();
    }
}

QVariant readValue(QXmlStreamReader &xml, const QString &prefix, QSettings::SettingsMap &map, bool *stored)
{
    const auto name = xml.name();
    if (name == QLatin1String("dict")) {
        readDict(xml, prefix, map);
        *stored = true;
        return QVariant();
    }
    if (name == QLatin1String("array")) {
        QVariantList list;
        while (xml.readNextStartElement()) {
            bool inner = false;
            // A dictionary inside an array stores its entries under the array's own key and leaves
            // an empty value in the list.
            list.append(readValue(xml, prefix, map, &inner));
        }
        return list;
    }
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        const bool value = name == QLatin1String("true");
        xml.skipCurrentElement();
        return value;
    }
    // Nested elements inside a scalar contribute their text instead of raising an error.
    const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements);
    if (name == QLatin1String("integer"))
        return text.trimmed().toLongLong();
    if (name == QLatin1String("real"))
        return text.trimmed().toDouble();
    if (name == QLatin1String("date"))
        return QDateTime::fromString(text.trimmed(), Qt::ISODate);
    if (name == QLatin1String("data"))
        return QByteArray::fromBase64(text.toLatin1());
    return text;
}

bool refuseWrite(QIODevice &, const QSettings::SettingsMap &)
{
    return false;
}

} // namespace

bool readPlist(QIODevice &device, QSettings::SettingsMap &map)
{
    QXmlStreamReader xml(&device);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist"))
        return false;
    if (xml.readNextStartElement() && xml.name() == QLatin1String("dict"))
        readDict(xml, QString(), map);
    // Entries read before an XML error stay in map even though false is returned.
    return !xml.hasError();
}

QSettings::Format plistFormat()
{
    // The function-local static registers the format once, on the first call.
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("plist"), readPlist, refuseWrite, Qt::CaseSensitive);
    return format;
}

} // namespace Platform
