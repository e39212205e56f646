#include "worker/QMessageSavingThread.h"

#include "worker/FileOperations.h"
#include "worker/SourceFormat.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <sys/stat.h>

QString QMessageSavingThread::OutputFolderPath(QLatin1String extension) const
{
    return m_request.destinationPath + QLatin1Char('/') + OutputIdentityName(m_request.identityCounter, extension);
}

bool QMessageSavingThread::PrepareOutput(const QString &folder, const QStringList &replaced, const QStringList &layout)
{
    QString failure;
    struct stat status = {};
    if (::lstat(QFile::encodeName(folder).constData(), &status) == 0) {
        if (S_ISLNK(status.st_mode) || (S_ISDIR(status.st_mode) && replaced.isEmpty())) {
            RemoveTree(folder, &failure);
        } else if (!S_ISDIR(status.st_mode)) {
            // A file of the user's that happens to have the output's name.
            ReportFailure(QStringLiteral("%1 exists and is not a folder").arg(folder));
            return false;
        } else {
            for (const QString &entry : replaced)
                RemoveTree(folder + QLatin1Char('/') + entry, &failure);
        }
    }
    // Left in place, old mail would be mixed with the new.
    if (!failure.isEmpty()) {
        ReportFailure(failure);
        return false;
    }
    const QString inside = folder + QLatin1Char('/');
    for (const QString &path : layout) {
        // A link inside the folder, left by an earlier conversion or put
        // there since, would lead what is made below it out of the folder.
        if (path.startsWith(inside) && !RemoveLinksBelow(folder, path.mid(inside.size()), &failure)) {
            ReportFailure(failure);
            return false;
        }
        errno = 0;
        if (!QDir().mkpath(path)) {
            ReportFailure(FailureSentence("create", path, errno ? errno : EIO));
            return false;
        }
    }
    return true;
}
