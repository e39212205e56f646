#include "platform/RegularFileHead.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

// Closes the descriptor on every way out.
struct Descriptor
{
    explicit Descriptor(int fd)
        : fd(fd)
    {
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    const int fd;
};

} // namespace

bool readRegularFileHead(const QString &path, qint64 maxBytes, QByteArray *head)
{
    head->clear();
    // O_NONBLOCK keeps the open of a pipe without a writer from waiting;
    // O_NOFOLLOW makes a link at the path fail instead of leading elsewhere.
    const QByteArray native = QFile::encodeName(path);
    const Descriptor file(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0)
        return false;
    // Checked on the open descriptor, so the file cannot be swapped between
    // the check and the read.
    struct stat status = {};
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode))
        return false;

    QByteArray bytes(int(maxBytes), Qt::Uninitialized);
    qint64 filled = 0;
    while (filled < maxBytes) {
        const ssize_t got = ::read(file.fd, bytes.data() + filled, size_t(maxBytes - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        filled += got;
    }
    bytes.truncate(int(filled));
    *head = bytes;
    return true;
}

} // namespace Platform
