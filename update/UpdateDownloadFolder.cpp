#include "update/UpdateDownloadFolder.h"

#include "worker/FileOperations.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString downloadRoot = QStringLiteral("/var/tmp");

// Per user, so that nobody else can have made it first.
QString downloadFolderPath()
{
    return downloadRoot + QStringLiteral("/Mailvane-%1/").arg(::geteuid());
}

} // namespace

QString VersionFilePath = downloadFolderPath() + QStringLiteral("Mailvane.txt");

void SetUpdateDownloadRoot(const QString &root)
{
    downloadRoot = root;
    VersionFilePath = downloadFolderPath() + QStringLiteral("Mailvane.txt");
}

namespace {

QString refuse(QString *error, const QString &sentence)
{
    if (error)
        *error = sentence;
    return QString();
}

// The folder, created when missing, if it is this user's own and private
// (mode 0700); empty, with *error set, when it is a link, not a folder or
// someone else's.
QString privateFolder(const QString &folder, QString *error)
{
    const QByteArray native = QFile::encodeName(folder.left(folder.size() - 1));

    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return refuse(
            error, QStringLiteral("The download folder %1 cannot be created: %2.").arg(folder, qt_error_string(errno)));

    // Whatever stands at the name is judged through one descriptor, so it
    // cannot be swapped between the test and its use.
    const FileDescriptor descriptor(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor.isOpen()) {
        const int reason = errno;
        struct stat st;
        if (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            return refuse(error, QStringLiteral("The download folder %1 is a link, so it is not used.").arg(folder));
        if (reason == ENOTDIR)
            return refuse(error,
                          QStringLiteral("The download folder %1 is not a folder, so it is not used.").arg(folder));
        return refuse(
            error, QStringLiteral("The download folder %1 cannot be opened: %2.").arg(folder, qt_error_string(reason)));
    }

    struct stat st;
    QString failure;
    if (::fstat(descriptor.get(), &st) != 0)
        failure = QStringLiteral("The download folder %1 cannot be examined: %2.").arg(folder, qt_error_string(errno));
    else if (st.st_uid != ::geteuid())
        failure = QStringLiteral("The download folder %1 belongs to another user, so it is not used.").arg(folder);
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(descriptor.get(), 0700) != 0)
        failure =
            QStringLiteral("The download folder %1 cannot be made private: %2.").arg(folder, qt_error_string(errno));
    if (!failure.isEmpty())
        return refuse(error, failure);
    return folder;
}

// "Updates" in the user's own cache folder, where no other user can put
// anything.
QString ownFolder(QString *error)
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (cache.isEmpty())
        return refuse(error, QStringLiteral("There is no cache folder for the download."));
    if (!QDir().mkpath(cache))
        return refuse(error, QStringLiteral("The cache folder %1 cannot be created.").arg(cache));
    return privateFolder(cache + QStringLiteral("/Updates/"), error);
}

} // namespace

QString UpdateDownloadFolder(QString *error)
{
    if (error)
        error->clear();
    QString sharedFailure;
    QString folder = privateFolder(downloadFolderPath(), &sharedFailure);
    // Anyone may put a link, a file or a folder of theirs at the name in
    // /var/tmp before this user first updates, which would block every
    // update for good.
    QString ownFailure;
    if (folder.isEmpty())
        folder = ownFolder(&ownFailure);
    if (folder.isEmpty())
        return refuse(error, sharedFailure + QLatin1Char(' ') + ownFailure);
    VersionFilePath = folder + QStringLiteral("Mailvane.txt");
    return folder;
}
