#include "worker/QMessageSavingThread.h"

#include "platform/FinderInfo.h"
#include "worker/FileOperations.h"
#include "worker/MailboxFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString MboxSuffix = QStringLiteral(".mbox");

// Folder names come from mailbox names, which an IMAP server may choose; a
// mailbox called ".." would otherwise place its file outside the package.
QString withoutDotElements(const QString &relative)
{
    QStringList elements = relative.split(QLatin1Char('/'));
    for (QString &element : elements) {
        if (element == QLatin1String(".") || element == QLatin1String(".."))
            element.prepend(QLatin1Char('_'));
    }
    return elements.join(QLatin1Char('/'));
}

} // namespace

bool QMessageSavingThread::AppendMessageToRgeMailbox(const QByteArray &message, const QString &packagePath,
                                                     const QString &messagePath, QString *failure)
{
    // Listed paths join the root and the names below it with one "/", so a
    // root given with a trailing "/" must lose it to be found in them.
    QString root = m_request.sourcePath;
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);

    QString mailboxFolder;
    const int imap = messagePath.lastIndexOf(QLatin1String(".imapmbox/"));
    const int local = messagePath.lastIndexOf(QLatin1String(".mbox/"));
    if (imap >= 0)
        mailboxFolder = messagePath.left(imap);
    else if (local >= 0)
        mailboxFolder = messagePath.left(local);
    const QString name = mailboxFolder.mid(mailboxFolder.lastIndexOf(QLatin1Char('/')) + 1);

    QString relative;
    if (root.startsWith(mailboxFolder)) {
        // The user chose the mailbox itself, or a folder inside it.
        QString rest = root;
        if (!mailboxFolder.isEmpty())
            rest.remove(mailboxFolder);
        relative = QStringLiteral("/Mail") + rest + QLatin1Char('/') + name + MboxSuffix;
        relative.remove(MboxSuffix);
        relative += QLatin1Char('/');
    } else {
        relative = mailboxFolder + QLatin1Char('/');
        if (!root.isEmpty())
            relative.remove(root);
        relative.remove(MboxSuffix);
        relative.prepend(QStringLiteral("/Mail"));
    }
    relative = withoutDotElements(relative);
    if (!RemoveLinksBelow(packagePath, relative, failure))
        return false;
    const QString folder = packagePath + relative;
    QDir().mkpath(folder);

    const QString path = folder + name + MboxSuffix;
    CreateMailboxFile(path, Platform::fourCharCode("MBOX"), Platform::fourCharCode("OPIM"));

    static const char Separator[] = "From - &&&&&@@@####\n";
    const qint64 sizeBefore = QFileInfo(path).size();
    // One file open per message: a large buffer would only be filled once.
    MailboxFile file(path, 0);
    if (file.open()) {
        file.write(Separator, sizeof Separator - 1);
        file.write(message);
        file.write("\n", 1);
    }
    if (file.close())
        return true;
    // A message cut short by a full disk would run into the next one.
    if (QFileInfo(path).size() > sizeBefore)
        QFile::resize(path, sizeBefore);
    if (failure)
        *failure = file.errorSentence();
    return false;
}
