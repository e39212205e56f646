#include "olm/OlmMessageEncoders.h"
#include "olm/OlmMessageWriter.h"
#include "olm/OlmRecord.h"
#include "platform/FinderInfo.h"
#include "worker/ConversionState.h"
#include "worker/FileOperations.h"
#include "worker/QMessageSavingThread.h"
#include "worker/SourceFormat.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Length of the UTF-8 sequence at data[i], or 0 when it is not a valid one
// (overlong forms, surrogates and values past U+10FFFF included).
qsizetype utf8SequenceLength(const QByteArray &data, qsizetype i)
{
    const uchar lead = uchar(data.at(i));
    if (lead < 0x80)
        return lead == 0 ? 0 : 1;
    qsizetype length = 0;
    uint min = 0;
    uint value = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > data.size())
        return 0;
    for (qsizetype k = 1; k < length; ++k) {
        const uchar next = uchar(data.at(i + k));
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A file name from a folder name of the backup, read as UTF-8. A byte that
// is not part of valid UTF-8 shows as "%" and its two hex digits, so names
// that differ only there stay apart and the user can still tell them. A "%"
// that two hex digits follow in the name itself is written "%25", or the
// name would meet the one with that byte in one file.
QString fileNameFromBytes(const QByteArray &bytes)
{
    QByteArray utf8;
    for (qsizetype i = 0; i < bytes.size();) {
        const qsizetype length = utf8SequenceLength(bytes, i);
        if (bytes.at(i) == '%' && i + 2 < bytes.size() && isHexDigit(bytes.at(i + 1)) && isHexDigit(bytes.at(i + 2))) {
            utf8 += "%25";
            ++i;
        } else if (length > 0) {
            utf8.append(bytes.constData() + i, length);
            i += length;
        } else {
            utf8 += '%' + QByteArray::number(uchar(bytes.at(i)), 16).toUpper().rightJustified(2, '0');
            ++i;
        }
    }
    return QString::fromUtf8(utf8);
}

// The folder names below the mail root. The folder text comes from the
// backup, so "." and ".." are dropped and every file stays inside the root.
QStringList folderComponents(const QByteArray &folderPath)
{
    QStringList components;
    for (const QByteArray &name : folderPath.split('/')) {
        if (name.isEmpty() || name == "." || name == "..")
            continue;
        components << fileNameFromBytes(name);
    }
    if (components.isEmpty())
        components << QStringLiteral("Folder1");
    return components;
}

// Takes a message made on the writer's own thread to its mailbox file as it
// is made, gathered so that one of usual size still goes in one system call.
class GatheringSink : public OlmMessageSink
{
public:
    GatheringSink(int fd, QByteArray &buffer)
        : m_fd(fd)
        , m_buffer(buffer)
    {
        m_buffer.resize(0);
    }

    bool write(const char *data, qint64 size) override
    {
        if (m_error || (m_buffer.size() + size > GatherBytes && !flush()))
            return false;
        m_buffer.append(data, size);
        return true;
    }

    // Writes what is gathered; false once a write has failed.
    bool flush()
    {
        if (!m_error && !m_buffer.isEmpty()) {
            m_error = WriteAll(m_fd, m_buffer.constData(), m_buffer.size());
            m_written += m_buffer.size();
            m_buffer.resize(0);
        }
        return !m_error;
    }

    int error() const { return m_error; }
    // What went to the file, once it has all gone.
    qint64 written() const { return m_written; }

private:
    static constexpr qsizetype GatherBytes = 256 * 1024;

    const int m_fd;
    QByteArray &m_buffer;
    qint64 m_written = 0;
    int m_error = 0;
};

// A file as the system knows it, whatever name it was reached by.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileIdentity &other) const { return device == other.device && inode == other.inode; }
};

size_t qHash(const FileIdentity &identity, size_t seed = 0)
{
    return qHashMulti(seed, quint64(identity.device), quint64(identity.inode));
}

// The mailbox files of a conversion, each kept open from one of its
// messages to the next: opening and closing a file for every message costs
// as much as writing it. When many folders are written, the one used least
// recently is closed to make room. Two folder names may reach one file
// ("Inbox" and "INBOX" on a disk that ignores letter case), so a file is
// known by its identity and has one descriptor and one size, whatever
// names it is written by.
class OpenMailboxes
{
public:
    OpenMailboxes() = default;
    ~OpenMailboxes() { closeAll(); }
    OpenMailboxes(const OpenMailboxes &) = delete;
    OpenMailboxes &operator=(const OpenMailboxes &) = delete;

    // Appends the encoders' current message to the mailbox file at path.
    // False, with the reason in *failure, when it could not be written
    // whole; what was written of it is then cut off again.
    bool append(const QString &path, OlmMessageEncoders &encoders, QString *failure);

    // Closes every file.
    void closeAll();
    // The first file that failed to close, as a sentence; empty if none.
    const QString &closeFailure() const { return m_closeFailure; }
    // The first file that kept part of a message because it could not be
    // cut back, as a sentence; empty if none.
    const QString &cutFailure() const { return m_cutFailure; }

private:
    static constexpr int MaxOpen = 32;

    struct Mailbox
    {
        int fd = -1;
        // Its size, kept as it is written, so that a message broken off
        // can be cut off again.
        qint64 size = 0;
        // Only a regular file keeps what was written, to be cut back.
        bool regular = true;
        quint64 lastUse = 0;
        // The names it was opened by.
        QStringList paths;
    };

    Mailbox *mailbox(const QString &path, FileIdentity *identity);
    void close(FileIdentity identity);

    QHash<FileIdentity, Mailbox> m_open;
    QHash<QString, FileIdentity> m_names; // of the open files
    quint64 m_uses = 0;
    QByteArray m_gathered; // of a message made here
    QString m_closeFailure;
    QString m_cutFailure;
};

bool OpenMailboxes::append(const QString &path, OlmMessageEncoders &encoders, QString *failure)
{
    FileIdentity identity;
    Mailbox *box = mailbox(path, &identity);
    if (!box) {
        *failure = FailureSentence("open", path, errno);
        return false;
    }
    qint64 written = 0;
    int error = 0;
    if (const QByteArray *message = encoders.madeAhead()) {
        error = WriteAll(box->fd, message->constData(), message->size());
        written = message->size();
    } else {
        GatheringSink sink(box->fd, m_gathered);
        encoders.writeHere(sink);
        sink.flush();
        error = sink.error();
        written = sink.written();
    }
    if (!error) {
        box->size += written;
        return true;
    }
    *failure = FailureSentence("write", path, error);
    // A message broken off would run into the next one's separator.
    if (box->regular && ::ftruncate(box->fd, box->size) != 0 && m_cutFailure.isEmpty()) {
        m_cutFailure = FailureSentence("truncate", path, errno)
            + QStringLiteral(". Part of a message that was not written stays in it.");
    }
    // The next message opens the file afresh, as if it were the first.
    close(identity);
    return false;
}

OpenMailboxes::Mailbox *OpenMailboxes::mailbox(const QString &path, FileIdentity *identity)
{
    const auto named = m_names.constFind(path);
    if (named != m_names.cend()) {
        *identity = *named;
        Mailbox &box = m_open[*identity];
        box.lastUse = ++m_uses;
        return &box;
    }
    if (m_open.size() >= MaxOpen) {
        auto oldest = m_open.cbegin();
        for (auto it = m_open.cbegin(); it != m_open.cend(); ++it) {
            if (it->lastUse < oldest->lastUse)
                oldest = it;
        }
        close(oldest.key());
    }
    // A mailbox file made here gets its Finder type and creator; one that
    // is there already keeps what it has.
    const QByteArray native = QFile::encodeName(path);
    constexpr int Flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    FileDescriptor file(::open(native.constData(), Flags | O_EXCL, 0666));
    if (file.isOpen())
        Platform::setFinderInfo(path, Platform::fourCharCode("MBOX"), Platform::fourCharCode("OPIM"));
    else if (errno == EEXIST)
        file = FileDescriptor(::open(native.constData(), Flags, 0666));
    if (!file.isOpen())
        return nullptr;
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0)
        return nullptr;
    *identity = FileIdentity { status.st_dev, status.st_ino };
    m_names.insert(path, *identity);
    const auto same = m_open.find(*identity);
    if (same != m_open.end()) {
        // Another name of a file that is open: its descriptor and its size,
        // which holds what was written by the other name, serve for both;
        // the descriptor just opened goes.
        same->paths << path;
        same->lastUse = ++m_uses;
        return &*same;
    }
    const Mailbox opened { file.release(), qint64(status.st_size), S_ISREG(status.st_mode), ++m_uses, { path } };
    return &*m_open.insert(*identity, opened);
}

// The identity is a copy: the key it may come from goes with the entry.
void OpenMailboxes::close(FileIdentity identity)
{
    const Mailbox mailbox = m_open.take(identity);
    for (const QString &path : mailbox.paths)
        m_names.remove(path);
    // A full disk may show only here, on some file systems.
    if (mailbox.fd >= 0 && ::close(mailbox.fd) != 0 && m_closeFailure.isEmpty())
        m_closeFailure = FailureSentence("write", mailbox.paths.value(0), errno);
}

void OpenMailboxes::closeAll()
{
    while (!m_open.isEmpty())
        close(m_open.cbegin().key());
}

} // namespace

void QMessageSavingThread::SaveOlmMailFolders()
{
    Q_EMIT ShowProgressLabel();
    Q_EMIT Setting(OlmMessageCount);

    const QString output = OutputFolderPath(AppleMailFolderExtension);
    const QString mailRoot = output + QStringLiteral("/Mail/");
    // The mail root itself is made with its first folder, so a backup
    // without messages leaves none behind.
    if (!PrepareOutput(output, { QStringLiteral("Mail") }, {}))
        return;

    const QString backupPath = m_request.sourcePath;
    const FileDescriptor backup(::open(QFile::encodeName(backupPath).constData(), O_RDONLY | O_CLOEXEC));
    const int backupErrno = errno;

    qint64 taken = 0;
    qint64 notWritten = 0;
    QString firstFailure;
    QHash<QByteArray, QString> madeMailboxes;
    QString closeFailure;
    QString cutFailure;
    {
        OlmMessageEncoders encoders(OlmMessageListHead, backup.get());
        OpenMailboxes mailboxes;
        for (const OlmMessageRecord *record = OlmMessageListHead; record; record = record->next) {
            if (ConversionAborted)
                break;
            ++taken;
            Q_EMIT OnProgressValueForMail();
            encoders.next(*record);

            // A folder's mailbox, once made in this run, is not made again for
            // each of its messages.
            QString mailboxPath = madeMailboxes.value(record->folderPath);
            if (mailboxPath.isEmpty()) {
                const QStringList components = folderComponents(record->folderPath);
                const QString folder = mailRoot + components.join(QLatin1Char('/'));
                const bool folderMade = QDir().mkpath(folder);
                mailboxPath = folder + QLatin1Char('/') + components.last() + QStringLiteral(".mbox");
                if (folderMade)
                    madeMailboxes.insert(record->folderPath, mailboxPath);
            }

            QString failure;
            if (!mailboxes.append(mailboxPath, encoders, &failure)) {
                ++notWritten;
                if (firstFailure.isEmpty())
                    firstFailure = failure;
            }
        }
        mailboxes.closeAll();
        closeFailure = mailboxes.closeFailure();
        cutFailure = mailboxes.cutFailure();
    }

    // Messages written without their texts, or not at all, are no success.
    QStringList problems;
    if (!backup.isOpen() && taken > 0) {
        problems << FailureSentence("open", backupPath, backupErrno)
                + QStringLiteral(". The messages were written without their texts and attachments.");
    }
    if (notWritten > 0) {
        problems
            << QStringLiteral("%1 of %2 messages were not written. %3").arg(notWritten).arg(taken).arg(firstFailure);
    }
    if (!cutFailure.isEmpty())
        problems << cutFailure;
    if (!closeFailure.isEmpty())
        problems << closeFailure;
    if (!problems.isEmpty())
        ReportFailure(problems.join(QLatin1Char('\n')));
}
