#pragma once

#include <QString>
#include <QUrl>

// The update stages share this state; all of it is touched on the GUI thread
// only. The download folder and the version file in it are in
// UpdateDownloadFolder.h.

// Set when a check opened an offer; cleared only by a failed version download.
extern bool UpdateFound;

// The offer last opened: kind ("Major"/"Minor"), version, update text
// ("Major Update"/"Minor Update"). Each field keeps at most 31 characters.
struct UpdateRecordFields
{
    QString kind;
    QString version;
    QString updateText;
};
extern UpdateRecordFields UpdateRecord;

// Fills UpdateRecord, each field cut to what it holds (31 Latin-1 characters).
void SetUpdateRecord(const QString &kind, const QString &version, const QString &updateText);

// Bounds of what the update takes from the server. Tests lower them.
struct UpdateLimitValues
{
    // A transfer that receives nothing for this long fails; every byte
    // received starts the wait again.
    int transferTimeoutMs = 30000;
    // So a version check ends after this long however its server sends,
    // even one byte at a time (0: no deadline).
    int versionCheckDeadlineMs = 60000;
    // A package download ends when it receives less than minimumRate bytes
    // a second over any rateWindowMs (0: no lowest rate).
    qint64 minimumRate = 4096;
    int rateWindowMs = 60000;
    // A real version file holds one short line.
    qint64 versionFileSize = 4096;
    // Far beyond a real package, which takes a few megabytes.
    qint64 packageSize = qint64(512) * 1024 * 1024;
    // What a download leaves free on the disk of the download folder for
    // the programs that share it, as the unpacking does.
    qint64 freeSpaceMargin = qint64(256) * 1024 * 1024;
    // The most of a reply held in memory at once, and so the most the window
    // writes at once: the network layer stops reading from the server while
    // this much waits to be written.
    qint64 readBufferSize = qint64(1) << 20;
};
extern UpdateLimitValues UpdateLimits;

// Set when an installation begins; cleared again when it fails, and kept
// once an update is installed.
extern bool InstallStarted;

class QObject;
// At most one update is downloaded and installed at a time in the process.
// The download dialog that starts one takes the turn (false when another
// holds it) and gives it back when its download or installation fails; it
// keeps it once the update is installed, which waits for the restart. A turn
// whose holder is gone is free.
bool TakeUpdateTurn(QObject *holder);
void ReturnUpdateTurn(QObject *holder);

// The file of that name at the update link of the link settings, without the
// link's query or fragment.
QUrl UpdateFileUrl(const QString &fileName);
