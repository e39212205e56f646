/*
 * Maps each Apple Mail message path to a mailbox file inside the package and appends the message
 * to it. begin finds the source mailbox (mailboxOf) and its package file (mailboxFor,
 * naturalFolder), and reopens a file only when the mailbox changes. write gathers bytes in a 1 MiB
 * buffer, and finish flushes them and cuts the file back if a write failed. m_mailboxes and
 * m_owners remember every file given out for the appender's life, so two source mailboxes never
 * share a file. AppendMessageToRgeMailbox makes a fresh appender for each message, so each call
 * starts with empty maps.
 */
#include "worker/RgeMailboxAppender.h"

#include "platform/FinderInfo.h"
#include "worker/MailboxFile.h"
#include "worker/QMessageSavingThread.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Taken off every folder element and added to each file name.
const QString MboxSuffix = QStringLiteral(".mbox");
const QLatin1String ImapFolder(".imapmbox/");
const QLatin1String LocalFolder(".mbox/");

// Written in front of every message, so finish takes it out with a failed message.
const char Separator[] = "From - &&&&&@@@####\n";

// Messages of up to this size go into their mailbox with one write.
constexpr qsizetype BufferSize = qsizetype(1) << 20;

// Folder names come from mailbox names, which an IMAP server may choose; a
// mailbox called ".." would otherwise place its file outside the package.
QString withoutDotElements(const QString &relative)
{
    // For example "/Mail/a/../b/" becomes "/Mail/a/_../b/"; every other element, an empty one
    // included, stays as it is.
    QStringList elements = relative.split(QLatin1Char('/'));
    for (QString &element : elements) {
        if (element == QLatin1String(".") || element == QLatin1String(".."))
            element.prepend(QLatin1Char('_'));
    }
    return elements.join(QLatin1Char('/'));
}

} // namespace

RgeMailboxAppender::RgeMailboxAppender(const QString &sourceRoot, const QString &packagePath)
    : m_root(sourceRoot)
    , m_package(packagePath)
{
    // Listed paths join the root and the names below it with one "/", so a
    // root given with a trailing "/" must lose it to be found in them.
    while (m_root.endsWith(QLatin1Char('/')))
        m_root.chop(1);
}

// A failure to close cannot be reported from here; callers who need it call close themselves
// first.
RgeMailboxAppender::~RgeMailboxAppender()
{
    QString message;
    QString failure;
    close(&message, &failure);
}

QString RgeMailboxAppender::mailboxOf(const QString &messagePath, qsizetype *folderEnd)
{
    // The IMAP marker wins even when a ".mbox/" stands later: "/S/A.imapmbox/B.mbox/1.emlx" gives
    // "/S/A".
    const qsizetype imap = messagePath.lastIndexOf(ImapFolder);
    const qsizetype local = messagePath.lastIndexOf(LocalFolder);
    if (imap >= 0) {
        *folderEnd = imap + ImapFolder.size();
        return messagePath.left(imap);
    }
    if (local >= 0) {
        *folderEnd = local + LocalFolder.size();
        return messagePath.left(local);
    }
    *folderEnd = 0;
    return QString();
}

// The folder of the package that a mailbox's file takes its path from:
// "/Mail", the mailbox's folder path below the source root with every
// ".mbox" taken away, and "/".
QString RgeMailboxAppender::naturalFolder(const QString &mailbox, const QString &name) const
{
    QString relative;
    if (m_root.startsWith(mailbox)) {
        // The user chose the mailbox itself, or a folder inside it.
        QString rest = m_root;
        if (!mailbox.isEmpty())
            rest.remove(mailbox);
        // With root "/S/Work.mbox", mailbox "/S/Work" and name "Work", rest is ".mbox" and
        // relative is "/Mail.mbox/Work.mbox"; every ".mbox" is then removed, and a "/" is added to
        // give "/Mail/Work/".
        relative = QStringLiteral("/Mail") + rest + QLatin1Char('/') + name + MboxSuffix;
        relative.remove(MboxSuffix);
        relative += QLatin1Char('/');
    } else {
        // Root "/S" and mailbox "/S/A.mbox/B" give "/S/A.mbox/B/", then "/A.mbox/B/", "/A/B/" and
        // finally "/Mail/A/B/".
        relative = mailbox + QLatin1Char('/');
        if (!m_root.isEmpty())
            relative.remove(m_root);
        relative.remove(MboxSuffix);
        relative.prepend(QStringLiteral("/Mail"));
    }
    return withoutDotElements(relative);
}

const RgeMailboxAppender::Mailbox &RgeMailboxAppender::mailboxFor(const QString &messagePath, const QString &mailbox,
                                                                  qsizetype folderEnd)
{
    // The key runs through the mailbox folder's "/", so every later message of that mailbox gets
    // the file it was given first.
    const QString source = messagePath.left(folderEnd);
    const auto known = m_mailboxes.constFind(source);
    if (known != m_mailboxes.cend())
        return *known;

    const QString name = mailbox.mid(mailbox.lastIndexOf(QLatin1Char('/')) + 1);
    QString folder = naturalFolder(mailbox, name);
    // A mailbox inside one that was numbered goes into the numbered folder, not the one it would
    // have had.
    for (const Moved &moved : std::as_const(m_moved)) {
        if (messagePath.startsWith(moved.source) && folder.startsWith(moved.from))
            folder = moved.to + folder.mid(moved.from.size());
    }
    // Folder "/Mail/A/B/" and name "B" give "/Mail/A/B/B.mbox".
    QString file = folder + name + MboxSuffix;
    const auto owner = m_owners.constFind(file);
    if (owner != m_owners.cend() && *owner != source) {
        // Another source mailbox reached this file first ("Projects/Work"
        // and "Projects.mbox/Work" both lead to "Projects/Work"): this one
        // gets its folder and file numbered, and the mailboxes inside it
        // follow it there.
        const qsizetype lastStart = folder.lastIndexOf(QLatin1Char('/'), folder.size() - 2) + 1;
        // For "/Mail/Projects/Work/", the search starts before the closing "/", so parent is
        // "/Mail/Projects/" and last is "Work"; the first free number gives "/Mail/Projects/Work
        // 2/Work 2.mbox".
        const QString parent = folder.left(lastStart);
        const QString last = folder.mid(lastStart, folder.size() - 1 - lastStart);
        QString numbered;
        for (int number = 2;; ++number) {
            const QString suffix = QLatin1Char(' ') + QString::number(number);
            numbered = parent + last + suffix + QLatin1Char('/');
            file = numbered + name + suffix + MboxSuffix;
            if (!m_owners.contains(file))
                break;
        }
        m_moved.append({ source, folder, numbered });
    }
    // Recorded numbered or not, so that later mailboxes see the file as taken.
    m_owners.insert(file, source);
    return *m_mailboxes.insert(source, { file });
}

bool RgeMailboxAppender::open(const Mailbox &mailbox, QString *failure)
{
    const QString folder = mailbox.relative.left(mailbox.relative.lastIndexOf(QLatin1Char('/')) + 1);
    if (!RemoveLinksBelow(m_package, folder, failure))
        return false;
    // Not checked here: a folder that could not be made shows up as the open below failing.
    QDir().mkpath(m_package + folder);
    m_path = m_package + mailbox.relative;
    CreateMailboxFile(m_path, Platform::fourCharCode("MBOX"), Platform::fourCharCode("OPIM"));
    const char *verb = nullptr;
    FileDescriptor file(OpenOutputFile(m_path, O_WRONLY | O_APPEND | O_CREAT, &verb));
    struct stat status = {};
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0) {
        *failure = FailureSentence(verb ? verb : "open", m_path, errno);
        return false;
    }
    m_file = std::move(file);
    // The file is opened for appending and may already hold messages, so its size at opening is
    // the offset where the next message starts.
    m_size = status.st_size;
    // Allocated once and kept; when it cannot be allocated, write sends every piece straight to
    // the file.
    if (!m_buffer)
        m_buffer.reset(new (std::nothrow) char[BufferSize]);
    return true;
}

bool RgeMailboxAppender::begin(const QString &messagePath, QString *failure)
{
    qsizetype folderEnd = 0;
    const QString mailbox = mailboxOf(messagePath, &folderEnd);
    // "INBOX.imapmbox" and "INBOX.mbox" are two mailboxes of one name.
    const QStringView folder = QStringView(messagePath).first(folderEnd);
    // A change of mailbox closes the old file. Only the first close failure is kept, for
    // takeCloseFailure, because it belongs to a message other than this one.
    if (!m_file.isOpen() || folder != m_openMailbox) {
        QString message;
        QString closing;
        if (!close(&message, &closing) && m_lateFailure.isEmpty()) {
            m_lateMessage = message;
            m_lateFailure = closing;
        }
        if (!open(mailboxFor(messagePath, mailbox, folderEnd), failure))
            return false;
        m_openMailbox = folder.toString();
    }
    m_lastMessage = messagePath;
    // The offset finish cuts the file back to if this message fails.
    m_messageStart = m_size;
    m_error = 0;
    m_buffered = 0;
    write(Separator, sizeof Separator - 1);
    return true;
}

void RgeMailboxAppender::write(const char *data, qsizetype size)
{
    // After a failed write, the rest of the message is dropped, and finish reports the failure.
    if (m_error != 0 || size <= 0)
        return;
    if (m_buffer && m_buffered + size <= BufferSize) {
        std::memcpy(m_buffer.get() + m_buffered, data, size_t(size));
        m_buffered += size;
        return;
    }
    flush();
    // With 1,000,000 bytes buffered, a 100,000-byte piece overflows the 1,048,576: the buffer is
    // written and the piece starts it anew. A piece of 1 MiB or more goes straight to the file.
    if (m_buffer && size < BufferSize) {
        std::memcpy(m_buffer.get(), data, size_t(size));
        m_buffered = size;
    } else if (m_error == 0) {
        m_error = WriteAll(m_file.get(), data, size);
        if (m_error == 0)
            m_size += size;
    }
}

void RgeMailboxAppender::flush()
{
    if (m_buffered > 0 && m_error == 0) {
        m_error = WriteAll(m_file.get(), m_buffer.get(), m_buffered);
        if (m_error == 0)
            m_size += m_buffered;
    }
    // Emptied even after a failed write, so the failed bytes are never tried again.
    m_buffered = 0;
}

bool RgeMailboxAppender::finish(QString *failure)
{
    // One LF follows every message, before the next separator.
    write("\n", 1);
    flush();
    if (m_error == 0)
        return true;
    // A message cut short by a full disk would run into the next one.
    if (::ftruncate(m_file.get(), m_messageStart) == 0)
        m_size = m_messageStart;
    else
        m_size = ::lseek(m_file.get(), 0, SEEK_END);
    *failure = FailureSentence("write", m_path, m_error);
    // Cleared so that the next message can still be written to the open file.
    m_error = 0;
    return false;
}

bool RgeMailboxAppender::close(QString *message, QString *failure)
{
    // Cleared first, so the next begin reopens a file even when this close fails.
    m_openMailbox.clear();
    if (!m_file.isOpen() || m_file.close())
        return true;
    *message = m_lastMessage;
    *failure = FailureSentence("write", m_path, errno);
    return false;
}

bool RgeMailboxAppender::takeCloseFailure(QString *message, QString *failure)
{
    if (m_lateFailure.isEmpty())
        return false;
    *message = std::exchange(m_lateMessage, QString());
    *failure = std::exchange(m_lateFailure, QString());
    return true;
}

bool QMessageSavingThread::AppendMessageToRgeMailbox(const QByteArray &message, const QString &packagePath,
                                                     const QString &messagePath, QString *failure)
{
    QString unused;
    if (!failure)
        failure = &unused;
    // A fresh appender opens the mailbox file, writes just this message and closes it, so a close
    // failure is reported for this message.
    RgeMailboxAppender appender(m_request.sourcePath, packagePath);
    if (!appender.begin(messagePath, failure))
        return false;
    appender.write(message);
    if (!appender.finish(failure))
        return false;
    QString written;
    return appender.close(&written, failure);
}
