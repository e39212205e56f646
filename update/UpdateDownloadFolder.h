#pragma once

#include <QString>

// Where the update's downloads go; touched on the GUI thread only.

// The downloaded version file inside the download folder; it follows the
// folder.
extern QString VersionFilePath;

// The folder into which updates are downloaded, owned by this user alone
// (mode 0700) and created when missing: "/var/tmp/Mailvane-<uid>/", or, when
// what stands there is a link, not a folder or someone else's, "Updates/" in
// the user's cache folder. VersionFilePath follows it. Empty, with *error
// set, when neither can be used.
QString UpdateDownloadFolder(QString *error = nullptr);

// Moves the download folder into another parent folder than "/var/tmp", so
// tests run apart from each other; VersionFilePath follows.
void SetUpdateDownloadRoot(const QString &root);
