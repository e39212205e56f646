#include "worker/MailboxFile.h"

#include "platform/FinderInfo.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

MailboxFile::MailboxFile(const QString &path, size_t bufferSize)
    : m_path(path)
    , m_bufferSize(bufferSize)
{
}

MailboxFile::~MailboxFile()
{
    close();
}

bool MailboxFile::open()
{
    if (m_file)
        return true;
    const QByteArray native = QFile::encodeName(m_path);
    m_file = std::fopen(native.constData(), "a+");
    if (!m_file) {
        fail("open");
        return false;
    }
    if (m_bufferSize == 0) {
        std::setvbuf(m_file, nullptr, _IONBF, 0);
        return true;
    }
    m_buffer = static_cast<char *>(std::malloc(m_bufferSize));
    if (m_buffer)
        std::setvbuf(m_file, m_buffer, _IOFBF, m_bufferSize);
    return true;
}

bool MailboxFile::write(const char *data, qint64 size)
{
    if (!m_file || failed())
        return false;
    if (size <= 0)
        return true;
    if (std::fwrite(data, 1, size_t(size), m_file) != size_t(size)) {
        fail("write");
        return false;
    }
    return true;
}

bool MailboxFile::close()
{
    if (m_file) {
        // A full disk often shows only when the buffer is flushed.
        if (std::fflush(m_file) != 0)
            fail("write");
        if (std::fclose(m_file) != 0)
            fail("write");
        m_file = nullptr;
    }
    std::free(m_buffer);
    m_buffer = nullptr;
    return !failed();
}

void MailboxFile::fail(const char *verb)
{
    if (m_errno == 0) {
        m_errno = errno ? errno : EIO;
        m_verb = verb;
    }
}

QString MailboxFile::errorSentence() const
{
    return failed() ? FailureSentence(m_verb, m_path, m_errno) : QString();
}

QString FailureSentence(const char *verb, const QString &path, int errnum)
{
    return QStringLiteral("Could not %1 %2: %3")
        .arg(QString::fromLatin1(verb), path, qt_error_string(errnum));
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

void CreateMailboxFile(const QString &path, quint32 finderType, quint32 finderCreator)
{
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        return;
    QFile file(path);
    if (!file.open(QIODevice::Append))
        return;
    file.close();
    Platform::setFinderInfo(path, finderType, finderCreator);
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
    struct stat status {};
    if (::lstat(path.constData(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR || fail(path);
    if (!S_ISDIR(status.st_mode))
        return ::unlink(path.constData()) == 0 || errno == ENOENT || fail(path);

    bool ok = true;
    DIR *folder = ::opendir(path.constData());
    if (!folder)
        return fail(path);
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.append(QByteArray(entry->d_name));
    }
    ::closedir(folder);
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
