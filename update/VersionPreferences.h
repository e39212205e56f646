#pragma once

#include <QSettings>
#include <QString>

// The update-version preferences: the kind, version and text of the update
// recorded as installed. The main window writes the defaults, the version
// check reads the version, an installation records itself.
class VersionPreferences : public QSettings
{
public:
    VersionPreferences();

    // The version recorded as installed; empty when none is.
    QString InstalledVersion() const;
    // Records the kind ("Major"/"Minor") and version of the installed update.
    void RecordInstalled(const QString &kind, const QString &version);
    // Records the text ("Major Update"/"Minor Update") of the installed update.
    void RecordUpdateText(const QString &updateText);
};

// The root user's copy of the update-version preferences, whichever user
// runs the program: while it exists, a start leaves the preferences alone,
// and an installed update removes it. Tests point it into a temporary folder.
extern QString RootVersionPreferencesPath;
