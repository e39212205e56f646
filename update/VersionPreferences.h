#pragma once

#include <QSettings>
#include <QString>

// The update-version preferences: the kind (VInfoType), version (VNo) and
// text (VUpdate) of the update recorded as installed. The main window writes
// the defaults, the version check reads VNo, an installation records itself.
class VersionPreferences : public QSettings
{
public:
    VersionPreferences();
};

// The root user's copy of the update-version preferences, whichever user
// runs the program: while it exists, a start leaves the preferences alone,
// and an installed update removes it. Tests point it into a temporary folder.
extern QString RootVersionPreferencesPath;
