#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <memory>

// The numbers of the backup's ZIP records, which are little-endian.
inline quint16 le16(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return quint16(u[0] | (u[1] << 8));
}

inline quint32 le32(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return quint32(u[0]) | (quint32(u[1]) << 8) | (quint32(u[2]) << 16) | (quint32(u[3]) << 24);
}

inline quint64 le64(const char *p)
{
    return quint64(le32(p)) | (quint64(le32(p + 4)) << 32);
}

// Reads the backup through a window of its own, so that walking a region a
// byte at a time costs no system call per byte. The window is large enough
// to hold many messages with their headers: a system call costs more than
// reading past the attachment data between them, which is never used.
class BackupReader
{
public:
    static constexpr qint64 WindowSize = 256 * 1024;

    // Reads the descriptor fd of a file of size bytes, which stays the
    // caller's.
    BackupReader(int fd, qint64 size);

    bool failed() const { return m_errno != 0; }
    int error() const { return m_errno; }

    // The byte at offset, or -1 past the end of the file.
    int byteAt(qint64 offset)
    {
        if (!cover(offset, 1))
            return -1;
        return static_cast<unsigned char>(m_window[offset - m_start]);
    }

    // Copies what the file holds of [offset, offset + count) to out and
    // zero-fills the rest; returns the number of bytes taken from the file.
    qint64 copy(qint64 offset, char *out, qint64 count);

    // What the window holds from offset on: at least count bytes (at most
    // WindowSize) where the file has them, empty past its end.
    QByteArrayView span(qint64 offset, qint64 count);

    bool matches(qint64 offset, QByteArrayView text);

    // Offset of the first occurrence of needle at or after from, or -1.
    qint64 find(qint64 from, QByteArrayView needle);

private:
    // Makes the window hold [offset, offset + count), as far as the file
    // reaches; false when nothing of it could be read. Inline, as a walk
    // a byte at a time asks for every byte.
    bool cover(qint64 offset, qint64 count)
    {
        if (offset < 0 || offset >= m_size || !m_window)
            return false;
        if (offset >= m_start && offset + qMin(count, m_size - offset) <= m_start + m_length)
            return true;
        return fill(offset);
    }

    // Fills the window from offset on; false when nothing could be read.
    bool fill(qint64 offset);
    qint64 readAt(qint64 offset, char *out, qint64 count);

    int m_fd;
    qint64 m_size;
    const std::unique_ptr<char[]> m_window;
    qint64 m_start = 0;
    qint64 m_length = 0;
    int m_errno = 0;
};
