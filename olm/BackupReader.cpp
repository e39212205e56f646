/*
 * Serves reads of a backup file through one buffer of WindowSize bytes. cover refills the window
 * from an offset whenever a request lies outside it, and copy, span, matches and find all work
 * from the window. The first read error is kept and later ones are dropped.
 */
#include "olm/BackupReader.h"

#include "worker/FileOperations.h"

#include <cstring>
#include <new>

BackupReader::BackupReader(int fd, qint64 size)
    : m_fd(fd)
    , m_size(size)
    , m_window(new (std::nothrow) char[WindowSize])
{
}

qint64 BackupReader::copy(qint64 offset, char *out, qint64 count)
{
    qint64 have = 0;
    if (offset >= 0 && offset < m_size) {
        const qint64 wanted = qMin(count, m_size - offset);
        const bool inWindow = offset >= m_start && offset + wanted <= m_start + m_length;
        // A large read that the window does not already hold goes straight into out and leaves the
        // window untouched.
        if (!inWindow && wanted > WindowSize / 2) {
            have = readAt(offset, out, wanted);
        } else if (cover(offset, wanted)) {
            have = qMin(wanted, m_start + m_length - offset);
            std::memcpy(out, m_window.get() + (offset - m_start), size_t(have));
        }
    }
    // The bytes not read are zero-filled, so out is fully written even on a short read.
    std::memset(out + have, 0, size_t(count - have));
    return have;
}

QByteArrayView BackupReader::span(qint64 offset, qint64 count)
{
    if (!cover(offset, count))
        return QByteArrayView();
    return QByteArrayView(m_window.get() + (offset - m_start), m_start + m_length - offset);
}

bool BackupReader::matches(qint64 offset, QByteArrayView text)
{
    if (!cover(offset, text.size()) || m_start + m_length - offset < text.size())
        return false;
    return std::memcmp(m_window.get() + (offset - m_start), text.data(), size_t(text.size())) == 0;
}

qint64 BackupReader::find(qint64 from, QByteArrayView needle)
{
    qint64 at = from;
    while (at + needle.size() <= m_size) {
        // A window shorter than the needle: the file ends sooner than its
        // size said (it shrank, or a read failed) and the needle is not there.
        if (!cover(at, needle.size()) || m_start + m_length - at < needle.size())
            return -1;
        const QByteArrayView haystack(m_window.get(), m_length);
        const qsizetype found = haystack.indexOf(needle, at - m_start);
        if (found >= 0)
            return m_start + found;
        if (m_start + m_length >= m_size)
            return -1;
        // Restarts needle.size() - 1 bytes before the window's end so that a match across the
        // boundary is found. For example, with a window of [0, 262144) and an 8-byte needle, the
        // next search starts at 262137.
        at = m_start + m_length - needle.size() + 1;
    }
    return -1;
}

bool BackupReader::fill(qint64 offset)
{
    m_start = offset;
    m_length = readAt(offset, m_window.get(), qMin(WindowSize, m_size - offset));
    return m_length > 0;
}

qint64 BackupReader::readAt(qint64 offset, char *out, qint64 count)
{
    qint64 done = 0;
    const int reason = ReadAllAt(m_fd, out, count, offset, &done);
    if (reason && !m_errno)
        m_errno = reason;
    return done;
}
