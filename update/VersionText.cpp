#include "update/VersionText.h"

#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <climits>

namespace VersionText {

namespace {

constexpr int MaxComponents = 8;
// Nine digits always fit the int components of a version number.
constexpr int MaxDigits = 9;

} // namespace

QString FirstLine(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('\r') || text.at(i) == QLatin1Char('\n'))
            return text.left(i);
    }
    return text;
}

bool ReadFirstLine(const QString &path, qint64 maxLength, QString *line)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QTextStream stream(&file);
    *line = FirstLine(stream.read(maxLength));
    return true;
}

QVersionNumber Normalised(const QString &text)
{
    QList<int> values;
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    for (const QString &part : parts) {
        bool ok = false;
        const qulonglong value = part.trimmed().toULongLong(&ok);
        // Only a stored record can hold a longer number than an update
        // version may; it stays above every number of nine digits.
        values.append(ok ? int(qMin(value, qulonglong(INT_MAX))) : 0);
    }
    return QVersionNumber(values).normalized();
}

bool IsUpdateVersion(const QString &text)
{
    if (text.isEmpty() || text.size() > MaxLength)
        return false;
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() > MaxComponents)
        return false;
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > MaxDigits)
            return false;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
    }
    return true;
}

int Compare(const QString &a, const QString &b)
{
    return QVersionNumber::compare(Normalised(a), Normalised(b));
}

} // namespace VersionText
