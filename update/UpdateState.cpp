#include "update/UpdateState.h"

QString VersionFilePath;
bool UpdateFound = false;
UpdateRecordFields UpdateRecord;
bool InstallStarted = false;

QString UpdateDownloadFolder(QString *error)
{
    if (error)
        error->clear();
    return QString();
}
