/*
 * Registers itself as the QDesktopServices handler of each scheme, so openUrl calls its open slot
 * instead of the desktop, and unregisters them when destroyed.
 */
#include "gui/support/UrlCatcher.h"

#include <QDesktopServices>

UrlCatcher::UrlCatcher(const QStringList &schemes)
    : m_schemes(schemes)
{
    for (const QString &scheme : m_schemes)
        QDesktopServices::setUrlHandler(scheme, this, "open");
}

UrlCatcher::~UrlCatcher()
{
    for (const QString &scheme : m_schemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

QStringList UrlCatcher::openedTexts() const
{
    QStringList texts;
    for (const QUrl &url : m_opened)
        texts.append(url.toString());
    return texts;
}

void UrlCatcher::open(const QUrl &url)
{
    m_opened.append(url);
}
