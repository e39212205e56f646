#include "platform/SystemVersion.h"

#include <QFile>
#include <QHash>

namespace Platform {

namespace {

GestaltAnswer &answerOverride()
{
    static GestaltAnswer answer;
    return answer;
}

// A value as a shell reads it: quotes removed, and inside double quotes the
// backslash escapes of ", \, $ and ` undone.
QString unquote(const QByteArray &raw)
{
    QByteArray value;
    char quote = 0;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw.at(i);
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                value.append(c);
        } else if (c == '\'' || c == '"') {
            if (quote == c)
                quote = 0;
            else if (!quote)
                quote = c;
            else
                value.append(c);
        } else if (c == '\\' && i + 1 < raw.size() && (!quote || QByteArrayView("\"\\$`").contains(raw.at(i + 1)))) {
            value.append(raw.at(++i));
        } else {
            value.append(c);
        }
    }
    return QString::fromUtf8(value);
}

} // namespace

bool gestalt(quint32 selector, qint32 *response)
{
    if (const GestaltAnswer &answer = answerOverride())
        return answer(selector, response);
    // Linux has no Mac product version to report.
    return false;
}

void setGestaltAnswer(GestaltAnswer answer)
{
    answerOverride() = std::move(answer);
}

SystemRelease readSystemRelease(const QString &path)
{
    QFile file(path);
    QHash<QByteArray, QString> fields;
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            const qsizetype equals = line.indexOf('=');
            if (equals > 0)
                fields.insert(line.left(equals), unquote(line.mid(equals + 1)));
        }
    }
    SystemRelease release;
    // os-release(5) names the system "Linux" when it does not say otherwise.
    release.name = fields.value("NAME", QStringLiteral("Linux"));
    release.version = fields.value("VERSION_ID");
    if (release.version.isEmpty())
        release.version = fields.value("VERSION");
    return release;
}

SystemRelease systemRelease()
{
    // The standard place first, then the vendor's copy that it may link to.
    for (const char *path : { "/etc/os-release", "/usr/lib/os-release" }) {
        if (QFile::exists(QString::fromLatin1(path)))
            return readSystemRelease(QString::fromLatin1(path));
    }
    return readSystemRelease(QString());
}

} // namespace Platform
