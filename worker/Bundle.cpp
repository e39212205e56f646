/*
 * Defines the shared bundle paths and version; each link lookup opens the plist settings file
 * anew.
 */
#include "worker/Bundle.h"

#include "platform/PlistSettings.h"

#include <QSettings>

QString ResourcesPath;
QString LinkPlistPath;

const char *const ProgramVersion = MAILVANE_VERSION;

QString ReadLinkSetting(const QString &key)
{
    const QSettings links(LinkPlistPath, Platform::plistFormat());
    return links.value(key).toString();
}
