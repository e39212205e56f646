#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// File operations that report a failure as the system's reason, for the
// converters and the updater alike.

// An open file descriptor with one owner, closed when the owner goes, on
// every way out. A written file, whose close can fail and must then be
// reported, is closed with close(); the destructor closes silently only
// what is still open, and leaves errno as it was.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    // Takes fd, or -1 from an open that failed.
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor();
    FileDescriptor(FileDescriptor &&other) noexcept;
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int get() const { return m_fd; }

    // Closes now; false, with errno set, when the close failed. Either
    // way nothing is left to close.
    bool close();

    // Hands the descriptor to another owner (a FILE from fdopen) and keeps
    // nothing.
    int release();

private:
    int m_fd = -1;
};

// A sentence for the user naming a file and the system's reason.
QString FailureSentence(const char *verb, const QString &path, int errnum);

// Writes all of data to the descriptor, going on after interrupted and
// partial writes. Returns 0, or the errno of the write that failed.
int WriteAll(int fd, const char *data, qint64 size);

// Reads into data until size bytes are in or the file ends, going on after
// interrupted and partial reads; *got is the number of bytes read, 0 at the
// end of the file. Returns 0, or the errno of the read that failed (*got is
// then what came before it).
int ReadAll(int fd, char *data, qint64 size, qint64 *got);

// The same from offset on, leaving the descriptor's position where it is.
int ReadAllAt(int fd, char *data, qint64 size, qint64 offset, qint64 *got);

// Opens the file at path with open(2)'s flags, which create it when it is
// missing, but never through a link there: what is at path is the
// conversion's own output, so a link is removed and the file made in its
// place. Returns the descriptor, or -1 with errno set; *verb, when given,
// then names the step that failed, "open" or "remove".
int OpenOutputFile(const QString &path, int flags, const char **verb);

// Removes a link that stands, below the folder root, in place of a folder
// on the way to root + "/" + relative, so that the folders made there
// afterwards, and the files opened in them, lie inside root: what is below
// root is the conversion's own output. True when no link is left on the
// way; otherwise *failure, when given, names the link and the reason.
bool RemoveLinksBelow(const QString &root, const QString &relative, QString *failure);

// Removes a folder with everything in it, or the file or link at path. A
// link is removed, never followed, also when path ends in "/". True when
// nothing is left at path; otherwise *failure, when given, names the first
// entry that could not be removed and the reason.
bool RemoveTree(const QString &path, QString *failure = nullptr);

// The names in the folder at the native path folder, without "." and "..",
// in the order the system gives them; a name is the bytes the file system
// holds. False, with errno set, when the folder cannot be opened or read.
bool ListFolderNames(const QByteArray &folder, QList<QByteArray> *names);
