#include "platform/RootSettingsPath.h"

namespace Platform {

// QSettings keeps a user's native settings under the XDG configuration
// folder, which for root is /root/.config.
QString rootSettingsPath(const QString &organization, const QString &application)
{
    return QStringLiteral("/root/.config/") + organization + QLatin1Char('/') + application + QStringLiteral(".conf");
}

} // namespace Platform
