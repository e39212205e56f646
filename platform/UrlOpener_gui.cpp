#include "platform/UrlOpener.h"

#include <QDesktopServices>
#include <QUrl>

namespace Platform {

bool openUrlText(const QString &text)
{
    static const QString filePrefix = QStringLiteral("file://");
    QUrl url;
    if (text.startsWith(filePrefix))
        url = QUrl::fromLocalFile(text.mid(filePrefix.size()));
    else
        url = QUrl(text, QUrl::TolerantMode);
    if (!url.isValid() || url.isEmpty())
        return false;
    return QDesktopServices::openUrl(url);
}

} // namespace Platform
