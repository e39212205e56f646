/*
 * Opens a mailbox file for appending by wrapping the descriptor from OpenOutputFile in a stdio
 * stream with an optional heap buffer. write() goes through fwrite, and close() flushes, closes
 * and frees the buffer. fail() keeps only the first errno and verb, so errorSentence names the
 * earliest failure.
 */
#include "worker/MailboxFile.h"

#include "platform/FinderInfo.h"
#include "worker/FileOperations.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>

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
    const char *verb = nullptr;
    FileDescriptor descriptor(OpenOutputFile(m_path, O_WRONLY | O_APPEND | O_CREAT, &verb));
    if (!descriptor.isOpen()) {
        fail(verb);
        return false;
    }
    // The stream owns the descriptor only once fdopen succeeds, so release() follows the check; on
    // failure the destructor closes it.
    m_file = ::fdopen(descriptor.get(), "a");
    if (!m_file) {
        fail("open");
        return false;
    }
    descriptor.release();
    if (m_bufferSize == 0) {
        std::setvbuf(m_file, nullptr, _IONBF, 0);
        return true;
    }
    // If malloc fails, stdio keeps its own buffer; m_buffer is freed only after fclose.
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
        // A short fwrite need not set errno; EIO keeps failed() true.
        m_errno = errno ? errno : EIO;
        m_verb = verb;
    }
}

QString MailboxFile::errorSentence() const
{
    return failed() ? FailureSentence(m_verb, m_path, m_errno) : QString();
}

void CreateMailboxFile(const QString &path, quint32 finderType, quint32 finderCreator)
{
    // O_EXCL fails on an existing file, so it keeps its Finder info; made closes on return.
    const FileDescriptor made(OpenOutputFile(path, O_WRONLY | O_CREAT | O_EXCL, nullptr));
    if (!made.isOpen())
        return;
    Platform::setFinderInfo(path, finderType, finderCreator);
}
