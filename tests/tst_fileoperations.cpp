#include "support/TestFiles.h"
#include "worker/FileOperations.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

class TstFileOperations : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void gatheredWriteKeepsOrder_data();
    void gatheredWriteKeepsOrder();
    void gatheredWriteReportsFailure();
};

void TstFileOperations::gatheredWriteKeepsOrder_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("none") << 0;
    QTest::newRow("one") << 1;
    // More buffers than one system call takes.
    QTest::newRow("many") << 150;
}

// Buffers of every size, empty ones among them, reach the file whole and in
// their order.
void TstFileOperations::gatheredWriteKeepsOrder()
{
    QFETCH(int, count);
    QList<QByteArray> buffers;
    QByteArray expected;
    for (int i = 0; i < count; ++i) {
        buffers << QByteArray((i * 7919) % 20000 * (i % 5 != 0), char('a' + i % 26));
        expected += buffers.last();
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    QVERIFY(fd >= 0);
    QVERIFY(::write(fd, "lead", 4) == 4);
    QCOMPARE(WriteAll(fd, buffers.constData(), int(buffers.size())), 0);
    ::close(fd);
    QCOMPARE(TestSupport::readFile(path), "lead" + expected);
}

void TstFileOperations::gatheredWriteReportsFailure()
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full here");
    const int fd = ::open("/dev/full", O_WRONLY);
    QVERIFY(fd >= 0);
    const QByteArray buffers[2] = { "one", "two" };
    QCOMPARE(WriteAll(fd, buffers, 2), ENOSPC);
    ::close(fd);
}

QTEST_GUILESS_MAIN(TstFileOperations)
#include "tst_fileoperations.moc"
