#include "update/VersionPreferences.h"

#include "platform/RootSettingsPath.h"

namespace {

// The names every release has kept the preferences under; other names would
// lose the record of the installed update.
const QLatin1String Organization("apple");
const QLatin1String Application("Vanecfg.db");
const QLatin1String KindKey("VInfoType");
const QLatin1String VersionKey("VNo");
const QLatin1String UpdateTextKey("VUpdate");

} // namespace

VersionPreferences::VersionPreferences()
    : QSettings(Organization, Application)
{
}

QString VersionPreferences::InstalledVersion() const
{
    return value(VersionKey).toString();
}

void VersionPreferences::RecordInstalled(const QString &kind, const QString &version)
{
    setValue(KindKey, kind);
    setValue(VersionKey, version);
}

void VersionPreferences::RecordUpdateText(const QString &updateText)
{
    setValue(UpdateTextKey, updateText);
}

QString RootVersionPreferencesPath = Platform::rootSettingsPath(Organization, Application);
