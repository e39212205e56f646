#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdio>

// A file opened for appending through a large stdio buffer, which remembers
// the first failure (open, write or close) so the caller can tell the user
// which file failed and why.
class MailboxFile
{
public:
    static constexpr size_t BufferSize = 1 << 20;

    // A bufferSize of 0 writes unbuffered, for callers that hand over whole
    // messages at a time.
    explicit MailboxFile(const QString &path, size_t bufferSize = BufferSize);
    ~MailboxFile();
    MailboxFile(const MailboxFile &) = delete;
    MailboxFile &operator=(const MailboxFile &) = delete;

    // Opens (creating when missing) for appending; false when it cannot.
    // The file is the conversion's own: a link at its path is replaced by
    // the file, never followed.
    bool open();
    bool isOpen() const { return m_file != nullptr; }

    bool write(const char *data, qint64 size);
    bool write(const QByteArray &bytes) { return write(bytes.constData(), bytes.size()); }

    // Flushes and closes; false when this or any earlier step failed.
    bool close();

    bool failed() const { return m_errno != 0; }
    int error() const { return m_errno; }
    const QString &path() const { return m_path; }
    // "Could not write <path>: <reason>" for the first failure; empty if none.
    QString errorSentence() const;

private:
    void fail(const char *verb);

    QString m_path;
    FILE *m_file = nullptr;
    char *m_buffer = nullptr;
    size_t m_bufferSize = BufferSize;
    int m_errno = 0;
    const char *m_verb = "write";
};

// Creates a mailbox file empty when nothing exists at path yet and gives it
// its Finder type and creator; an existing file keeps what it has, and a
// link there is replaced by the new file.
void CreateMailboxFile(const QString &path, quint32 finderType, quint32 finderCreator);
