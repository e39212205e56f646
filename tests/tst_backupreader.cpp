#include "olm/BackupReader.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray CloseTag = "</emails>";
constexpr qint64 Window = BackupReader::WindowSize;

// Letters that differ from place to place, so that bytes from the wrong
// offset show; the only "<" is the one a row writes.
QByteArray letters(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 1;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = char('a' + (x >> 16) % 26);
    }
    return bytes;
}

} // namespace

class TstBackupReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void windowEdges_data();
    void windowEdges();
};

void TstBackupReader::windowEdges_data()
{
    QTest::addColumn<qint64>("fileSize");
    // Where the close tag is written; the file's end may cut it.
    QTest::addColumn<qint64>("tagAt");
    // What a search for the tag from the file's start gives.
    QTest::addColumn<qint64>("found");
    // The read that follows the search.
    QTest::addColumn<qint64>("readAt");
    QTest::addColumn<qint64>("count");

    QTest::newRow("close-tag-across-window-edge")
        << Window + 4096 << Window - 4 << Window - 4 << Window - 4 << qint64(CloseTag.size());
    QTest::newRow("read-over-half-window-from-inside-it")
        << 2 * Window << qint64(5000) << qint64(5000) << Window - 100 << Window / 2 + 1;
    QTest::newRow("read-at-file-end") << Window + 500 << Window + 496 << qint64(-1) << Window + 490 << qint64(100);
}

// Files larger than the window: what the reader gives is the file's bytes
// wherever the window stands, and zeros past the file's end.
void TstBackupReader::windowEdges()
{
    QFETCH(qint64, fileSize);
    QFETCH(qint64, tagAt);
    QFETCH(qint64, found);
    QFETCH(qint64, readAt);
    QFETCH(qint64, count);

    QByteArray bytes = letters(fileSize);
    bytes.replace(tagAt, qMin<qint64>(CloseTag.size(), fileSize - tagAt), CloseTag);
    bytes.truncate(fileSize);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("backup.olm")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), fileSize);
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    BackupReader reader(file.handle(), fileSize);

    QCOMPARE(reader.find(0, CloseTag), found);
    QByteArray out(count, '?');
    const qint64 have = qMin(count, fileSize - readAt);
    QCOMPARE(reader.copy(readAt, out.data(), count), have);
    QCOMPARE(out, bytes.mid(readAt, have) + QByteArray(count - have, '\0'));
    QCOMPARE(reader.matches(tagAt, CloseTag), found >= 0);
    QCOMPARE(reader.byteAt(fileSize), -1);
    QVERIFY(!reader.failed());
}

QTEST_GUILESS_MAIN(TstBackupReader)
#include "tst_backupreader.moc"
