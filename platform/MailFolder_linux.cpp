#include "platform/MailFolder.h"

namespace Platform {

// This system keeps no Apple Mail store, so the Mac's paths are proposed as
// they are; the Mac keeps root's home under /private/var.
QString defaultMailFolder(const QString &userName)
{
    if (userName == QLatin1String("root"))
        return QStringLiteral("/private/var/") + userName + QStringLiteral("/Library/Mail");
    return QStringLiteral("/Users/") + userName + QStringLiteral("/Library/Mail");
}

} // namespace Platform
