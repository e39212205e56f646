#include "support/TestFiles.h"
#include "worker/FileOperations.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TstFileOperations : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void descriptorClosesOnce();
    void descriptorKeepsErrno();
    void listingKeepsNameBytes();
    void listingReportsReason_data();
    void listingReportsReason();
};

// Each owner the descriptor passes through closes it at most once: the
// owners it was moved out of leave alone a file that takes its number
// after the explicit close.
void TstFileOperations::descriptorClosesOnce()
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("file")));
    const int fd = ::open(path.constData(), O_RDONLY | O_CREAT, 0600);
    QVERIFY(fd >= 0);
    const FileDescriptor spare(::open(path.constData(), O_RDONLY));
    QVERIFY(spare.isOpen());
    {
        FileDescriptor first(fd);
        FileDescriptor second(std::move(first));
        FileDescriptor third;
        third = std::move(second);
        QVERIFY(!first.isOpen());
        QVERIFY(!second.isOpen());
        QCOMPARE(third.get(), fd);
        QVERIFY(third.close());
        QVERIFY(!third.isOpen());
        QCOMPARE(::dup2(spare.get(), fd), fd);
    }
    const FileDescriptor reused(fd);
    QVERIFY(::fcntl(fd, F_GETFD) != -1);

    // An owner given another descriptor closes the one it had.
    FileDescriptor replaced(::dup(spare.get()));
    const int old = replaced.get();
    QVERIFY(old >= 0);
    replaced = FileDescriptor(::dup(spare.get()));
    QVERIFY(replaced.isOpen());
    QVERIFY(::fcntl(old, F_GETFD) == -1);
}

// A caller reads the errno of its failure after the owner has gone, also
// when the owner's own close fails.
void TstFileOperations::descriptorKeepsErrno()
{
    const int fd = ::open("/dev/null", O_RDONLY);
    QVERIFY(fd >= 0);
    QCOMPARE(::close(fd), 0);
    {
        const FileDescriptor stale(fd);
        errno = ENOENT;
    }
    QCOMPARE(errno, ENOENT);

    FileDescriptor closed(fd);
    QVERIFY(!closed.close());
    QCOMPARE(errno, EBADF);
}

// Every name but "." and ".." comes back as the bytes the file system
// holds, hidden names and names that are no text among them.
void TstFileOperations::listingKeepsNameBytes()
{
    QTemporaryDir dir;
    // QTemporaryDir removes only names it can read as text.
    const auto removeAll = qScopeGuard([&dir] { RemoveTree(dir.path()); });
    const QByteArray folder = QFile::encodeName(dir.path());
    QList<QByteArray> expected = { "plain", ".hidden", "...", "..x", "\xff\xfe not text", "line\nbreak" };
    for (const QByteArray &name : std::as_const(expected)) {
        const FileDescriptor made(::open((folder + '/' + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        QVERIFY2(made.isOpen(), name.toHex().constData());
    }
    QVERIFY(::mkdir((folder + "/folder").constData(), 0700) == 0);
    expected << "folder";

    QList<QByteArray> names;
    QVERIFY(ListFolderNames(folder, &names));
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(names, expected);
}

void TstFileOperations::listingReportsReason_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("reason");
    QTest::newRow("missing") << QStringLiteral("missing") << int(ENOENT);
    QTest::newRow("file") << QStringLiteral("file") << int(ENOTDIR);
}

// Callers tell a folder that is not there from one they cannot read.
void TstFileOperations::listingReportsReason()
{
    QFETCH(QString, entry);
    QFETCH(int, reason);
    QTemporaryDir dir;
    QVERIFY(TestSupport::writeFile(dir.filePath(QStringLiteral("file")), "text"));
    QList<QByteArray> names;
    errno = 0;
    QVERIFY(!ListFolderNames(QFile::encodeName(dir.filePath(entry)), &names));
    QCOMPARE(errno, reason);
}

QTEST_GUILESS_MAIN(TstFileOperations)
#include "tst_fileoperations.moc"
