#include "worker/FileOperations.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FileDescriptor::~FileDescriptor()
{
    if (m_fd >= 0) {
        const int reason = errno;
        ::close(m_fd);
        errno = reason;
    }
}

FileDescriptor::FileDescriptor(FileDescriptor &&other) noexcept
    : m_fd(other.release())
{
}

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept
{
    if (this != &other) {
        // What this one held is closed as the old owner goes.
        const FileDescriptor old(release());
        m_fd = other.release();
    }
    return *this;
}

bool FileDescriptor::close()
{
    // Linux frees the descriptor even when close fails, so it is never
    // tried again.
    return ::close(release()) == 0;
}

int FileDescriptor::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

QString FailureSentence(const char *verb, const QString &path, int errnum)
{
    return QStringLiteral("Could not %1 %2: %3").arg(QString::fromLatin1(verb), path, qt_error_string(errnum));
}

int WriteAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        data += written;
        size -= written;
    }
    return 0;
}

namespace {

// Calls readSome(into, count, done) until size bytes are in, it reads
// nothing (the end of the file) or it fails other than by an interruption.
template <typename ReadSome>
int readFully(char *data, qint64 size, qint64 *got, ReadSome readSome)
{
    *got = 0;
    while (*got < size) {
        const ssize_t count = readSome(data + *got, size_t(size - *got), *got);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return errno;
        if (count == 0)
            break;
        *got += count;
    }
    return 0;
}

} // namespace

int ReadAll(int fd, char *data, qint64 size, qint64 *got)
{
    return readFully(data, size, got, [fd](char *into, size_t count, qint64) { return ::read(fd, into, count); });
}

int ReadAllAt(int fd, char *data, qint64 size, qint64 offset, qint64 *got)
{
    return readFully(data, size, got, [fd, offset](char *into, size_t count, qint64 done) {
        return ::pread(fd, into, count, off_t(offset + done));
    });
}

int OpenOutputFile(const QString &path, int flags, const char **verb)
{
    const QByteArray native = QFile::encodeName(path);
    flags |= O_NOFOLLOW | O_CLOEXEC;
    const char *unusedVerb = nullptr;
    if (!verb)
        verb = &unusedVerb;
    *verb = "open";
    const int fd = ::open(native.constData(), flags, 0666);
    // A link at path fails with ELOOP, or with EEXIST where the file must be new.
    if (fd >= 0 || (errno != ELOOP && errno != EEXIST))
        return fd;
    const int reason = errno;
    struct stat status = {};
    if (::lstat(native.constData(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        errno = reason;
        return -1;
    }
    if (::unlink(native.constData()) != 0) {
        *verb = "remove";
        return -1;
    }
    return ::open(native.constData(), flags, 0666);
}

bool RemoveLinksBelow(const QString &root, const QString &relative, QString *failure)
{
    QByteArray path = QFile::encodeName(root);
    for (const QString &name : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += '/' + QFile::encodeName(name);
        struct stat status = {};
        // Nothing further stands on the way once an entry is missing or
        // not a folder; what is made there is made anew.
        if (::lstat(path.constData(), &status) != 0 || (!S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)))
            return true;
        if (S_ISLNK(status.st_mode)) {
            if (::unlink(path.constData()) == 0)
                return true;
            if (failure)
                *failure = FailureSentence("remove", QFile::decodeName(path), errno);
            return false;
        }
    }
    return true;
}

namespace {

// Removes what is at path (a native path without a trailing "/"), the
// entries of a folder first; goes on past entries that cannot be removed so
// that as much as possible goes, and keeps the first failure.
bool removeEntry(const QByteArray &path, QString *failure)
{
    auto fail = [&](const QByteArray &where) {
        if (failure && failure->isEmpty())
            *failure = FailureSentence("remove", QFile::decodeName(where), errno ? errno : EIO);
        return false;
    };
    struct stat status = {};
    if (::lstat(path.constData(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR || fail(path);
    if (!S_ISDIR(status.st_mode))
        return ::unlink(path.constData()) == 0 || errno == ENOENT || fail(path);

    QList<QByteArray> names;
    if (!ListFolderNames(path, &names))
        return fail(path);
    bool ok = true;
    for (const QByteArray &name : std::as_const(names))
        ok = removeEntry(path + '/' + name, failure) && ok;
    if (::rmdir(path.constData()) != 0 && errno != ENOENT)
        return ok ? fail(path) : false;
    return ok;
}

} // namespace

bool RemoveTree(const QString &path, QString *failure)
{
    QByteArray native = QFile::encodeName(path);
    // "link/" names the folder the link points to; the link itself is meant.
    while (native.size() > 1 && native.endsWith('/'))
        native.chop(1);
    errno = 0;
    return removeEntry(native, failure);
}

bool ListFolderNames(const QByteArray &folder, QList<QByteArray> *names)
{
    names->clear();
    DIR *listing = ::opendir(folder.constData());
    if (!listing)
        return false;
    // readdir tells its end from a failure only by errno.
    errno = 0;
    while (const dirent *entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->append(QByteArray(entry->d_name));
        errno = 0;
    }
    const int reason = errno;
    ::closedir(listing);
    errno = reason;
    return reason == 0;
}
