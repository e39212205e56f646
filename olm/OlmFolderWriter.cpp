#include "olm/OlmMessageWriter.h"
#include "olm/OlmRecord.h"
#include "platform/FinderInfo.h"
#include "worker/ConversionState.h"
#include "worker/FileOperations.h"
#include "worker/MailboxFile.h"
#include "worker/QMessageSavingThread.h"
#include "worker/SourceFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>

#include <cerrno>

#include <fcntl.h>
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

// A file name from a folder name of the backup, read as UTF-8. A byte that
// is not part of valid UTF-8 shows as "%" and its two hex digits, so names
// that differ only there stay apart and the user can still tell them.
QString fileNameFromBytes(const QByteArray &bytes)
{
    QByteArray utf8;
    for (qsizetype i = 0; i < bytes.size();) {
        const qsizetype length = utf8SequenceLength(bytes, i);
        if (length > 0) {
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
    const int backup = ::open(QFile::encodeName(backupPath).constData(), O_RDONLY | O_CLOEXEC);
    const int backupErrno = errno;

    qint64 taken = 0;
    qint64 notWritten = 0;
    QString firstFailure;
    QHash<QByteArray, QString> madeMailboxes;
    for (const OlmMessageRecord *record = OlmMessageListHead; record; record = record->next) {
        if (ConversionAborted)
            break;
        ++taken;
        Q_EMIT OnProgressValueForMail();

        // A folder's mailbox, once made in this run, is not made again for
        // each of its messages.
        QString mailboxPath = madeMailboxes.value(record->folderPath);
        if (mailboxPath.isEmpty()) {
            const QStringList components = folderComponents(record->folderPath);
            const QString folder = mailRoot + components.join(QLatin1Char('/'));
            const bool folderMade = QDir().mkpath(folder);
            mailboxPath = folder + QLatin1Char('/') + components.last() + QStringLiteral(".mbox");
            CreateMailboxFile(mailboxPath, Platform::fourCharCode("MBOX"), Platform::fourCharCode("OPIM"));
            if (folderMade)
                madeMailboxes.insert(record->folderPath, mailboxPath);
        }

        const qint64 sizeBefore = QFileInfo(mailboxPath).size();
        MailboxFile mailbox(mailboxPath);
        bool written = mailbox.open();
        if (written)
            written = WriteOlmMessage(mailbox, *record, backup);
        written = mailbox.close() && written;
        if (!written) {
            // A message broken off would run into the next one's separator.
            if (QFileInfo(mailboxPath).size() > sizeBefore)
                QFile::resize(mailboxPath, sizeBefore);
            ++notWritten;
            if (firstFailure.isEmpty())
                firstFailure = mailbox.errorSentence();
        }
    }

    if (backup >= 0)
        ::close(backup);

    // Messages written without their texts, or not at all, are no success.
    QStringList problems;
    if (backup < 0 && taken > 0) {
        problems << FailureSentence("open", backupPath, backupErrno)
                + QStringLiteral(". The messages were written without their texts and attachments.");
    }
    if (notWritten > 0) {
        problems
            << QStringLiteral("%1 of %2 messages were not written. %3").arg(notWritten).arg(taken).arg(firstFailure);
    }
    if (!problems.isEmpty())
        ReportFailure(problems.join(QLatin1Char('\n')));
}
