#include "update/VersionPreferences.h"

#include "platform/RootSettingsPath.h"

namespace {

// The names every release has kept the preferences under; other names would
// lose the record of the installed update.
const QLatin1String Organization("apple");
const QLatin1String Application("Vanecfg.db");

} // namespace

VersionPreferences::VersionPreferences()
    : QSettings(Organization, Application)
{
}

QString RootVersionPreferencesPath = Platform::rootSettingsPath(Organization, Application);
