#pragma once

#include <QString>

namespace Platform {

// The file in which QSettings keeps the settings of that organisation and
// application for the root user, whichever user runs the program.
QString rootSettingsPath(const QString &organization, const QString &application);

} // namespace Platform
