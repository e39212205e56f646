#include "update/VersionText.h"

#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <algorithm>

namespace VersionText {

namespace {

constexpr int MaxComponents = 8;
// Nine digits always fit the numbers the comparison uses.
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

QList<qulonglong> Components(const QString &text)
{
    QList<qulonglong> values;
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    for (const QString &part : parts) {
        bool ok = false;
        const qulonglong value = part.trimmed().toULongLong(&ok);
        values.append(ok ? value : 0);
    }
    return values;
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
    const QList<qulonglong> x = Components(a);
    const QList<qulonglong> y = Components(b);
    const qsizetype count = std::max(x.size(), y.size());
    for (qsizetype i = 0; i < count; ++i) {
        const qulonglong p = x.value(i, 0);
        const qulonglong q = y.value(i, 0);
        if (p != q)
            return p < q ? -1 : 1;
    }
    return 0;
}

} // namespace VersionText
