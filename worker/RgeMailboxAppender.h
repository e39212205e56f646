#pragma once

#include "worker/FileOperations.h"

#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>

// Appends the messages of an Apple Mail store to the mbox files of their
// mailboxes in the "Mail" tree of an Outlook archive package, one file for
// every source mailbox. A message is handed over in pieces (begin, write,
// finish), so that a body need not be whole in memory; the file of the last
// mailbox stays open, so that the consecutive messages of a mailbox cost a
// write each and nothing more.
class RgeMailboxAppender
{
public:
    // sourceRoot is the store's folder as the messages' paths begin with it;
    // packagePath the package, without a trailing "/".
    RgeMailboxAppender(const QString &sourceRoot, const QString &packagePath);
    ~RgeMailboxAppender();
    RgeMailboxAppender(const RgeMailboxAppender &) = delete;
    RgeMailboxAppender &operator=(const RgeMailboxAppender &) = delete;

    // Starts the message of the .emlx file at messagePath in its mailbox's
    // file. False when that file cannot be opened; *failure then says why
    // and nothing is written.
    bool begin(const QString &messagePath, QString *failure);
    // Appends bytes of the message begun; a failure shows at finish().
    void write(const char *data, qsizetype size);
    void write(QByteArrayView bytes) { write(bytes.data(), bytes.size()); }
    // Ends the message. False when any of it could not be written: what was
    // written of it is taken out of the mailbox again, so that it cannot run
    // into the next one, and *failure names the file and the reason.
    bool finish(QString *failure);

    // Closes the open mailbox file. False when closing reports a failure
    // of the writes before; *message is then the last message written
    // there and *failure the sentence.
    bool close(QString *message, QString *failure);
    // The same for the file that begin() closed to open another one: true,
    // once, when that close failed.
    bool takeCloseFailure(QString *message, QString *failure);

private:
    struct Mailbox
    {
        QString relative; // inside the package: "/Mail/.../" and the file's name
    };

    // The source mailbox folder of a message: its path up to its last
    // ".imapmbox/", or else its last ".mbox/"; empty when it has neither.
    // *folderEnd is where the mailbox folder's name and "/" end.
    static QString mailboxOf(const QString &messagePath, qsizetype *folderEnd);
    QString naturalFolder(const QString &mailbox, const QString &name) const;
    const Mailbox &mailboxFor(const QString &messagePath, const QString &mailbox, qsizetype folderEnd);
    bool open(const Mailbox &mailbox, QString *failure);
    void flush();

    QString m_root;
    QString m_package;

    // Every source mailbox met, by its folder's path with the "/" behind
    // it, and the file each was given.
    QHash<QString, Mailbox> m_mailboxes;
    QHash<QString, QString> m_owners; // file inside the package -> source mailbox
    // Source mailboxes given another name than their own, so that the
    // mailboxes inside them follow: the source mailbox, the package folder
    // it would have had, the one it got.
    struct Moved
    {
        QString source;
        QString from;
        QString to;
    };
    QList<Moved> m_moved;

    FileDescriptor m_file;
    QString m_openMailbox;
    QString m_path;
    QString m_lastMessage;
    QString m_lateMessage;
    QString m_lateFailure;
    qint64 m_size = 0;
    qint64 m_messageStart = 0;
    int m_error = 0;
    std::unique_ptr<char[]> m_buffer;
    qsizetype m_buffered = 0;
};
