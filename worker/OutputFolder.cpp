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
    bool madeHere = true;
    if (::lstat(QFile::encodeName(folder).constData(), &status) == 0) {
        if (S_ISLNK(status.st_mode) || (S_ISDIR(status.st_mode) && replaced.isEmpty())) {
            RemoveTree(folder, &failure);
        } else if (!S_ISDIR(status.st_mode)) {
            // A file of the user's that happens to have the output's name.
            ReportFailure(QStringLiteral("%1 exists and is not a folder").arg(folder));
            return false;
        } else {
            // What else the folder holds is not this conversion's.
            madeHere = false;
            for (const QString &entry : replaced)
                RemoveTree(folder + QLatin1Char('/') + entry, &failure);
        }
    }
    // Left in place, old mail would be mixed with the new.
    if (!failure.isEmpty()) {
        ReportFailure(failure);
        return false;
    }
    if (madeHere)
        m_madeOutputFolder = folder;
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

namespace {

// Whether what is at native, below the output folder at the relative path,
// is what a conversion leaves when it writes no message: folders, empty
// files and the package files (or a start of them, where a write was cut).
// Anything else, a link among them, holds the user's data.
bool HoldsOnlyScaffolding(const QByteArray &native, const QString &relative)
{
    struct stat status = {};
    if (::lstat(native.constData(), &status) != 0)
        return false;
    if (S_ISREG(status.st_mode)) {
        if (status.st_size == 0)
            return true;
        const QByteArray own = QMessageSavingThread::RgePackageInfoText(relative);
        if (own.isNull() || status.st_size > own.size())
            return false;
        QFile file(QFile::decodeName(native));
        return file.open(QIODevice::ReadOnly) && own.startsWith(file.readAll());
    }
    if (!S_ISDIR(status.st_mode))
        return false;
    QList<QByteArray> names;
    if (!ListFolderNames(native, &names))
        return false;
    const QString prefix = relative.isEmpty() ? QString() : relative + QLatin1Char('/');
    for (const QByteArray &name : names) {
        if (!HoldsOnlyScaffolding(native + '/' + name, prefix + QFile::decodeName(name)))
            return false;
    }
    return true;
}

} // namespace

void QMessageSavingThread::RemoveUnwrittenOutput()
{
    if (m_madeOutputFolder.isEmpty())
        return;
    // An output that is not there or holds mail stays as it is; a folder
    // that cannot be removed is only clutter, so it goes unreported.
    if (HoldsOnlyScaffolding(QFile::encodeName(m_madeOutputFolder), QString()))
        RemoveTree(m_madeOutputFolder);
    m_madeOutputFolder.clear();
}
