/*
 * Tests the writer that turns the global list of OLM message records into mbox files under
 * "<output>/Main Identity_3.mbox/Mail". Before each test, init resets the global conversion state,
 * writes a small backup file, points SourcePath and DestinationPath at the temporary folder and
 * makes a fresh worker. Each test builds records with appendRecord, runs the worker through
 * TakeRequestSnapshot and then SaveOlmMailFolders, and reads the mailboxes back by the numbers in
 * their Thread-Topic lines. Several tests hook OnProgressValueForMail, which fires before each
 * message is written, to change the disk partway through a run. File-size and thread-count limits
 * are used to make writes fail or to stop threads from starting, and ConversionFailed and
 * ConversionAborted are checked for each outcome.
 */
#include "olm/OlmMessageWriter.h"
#include "olm/OlmRecord.h"
#include "platform/FinderInfo.h"
#include "support/ConversionStateReset.h"
#include "support/OlmRecordAttachment.h"
#include "support/TestFiles.h"
#include "support/UserLimits.h"
#include "worker/ConversionState.h"
#include "worker/MailboxFile.h"
#include "worker/QMessageSavingThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Every record gets this same sent time, so records differ only in the fields each test sets.
const QByteArray SentText = "Tue, 05 Jan 2010 14:03:22 +0100";

// A record that names itself in its Thread-Topic so its place can be found.
OlmMessageRecord *appendRecord(const QByteArray &folder, int number)
{
    // The record joins the global list walked from OlmMessageListHead, and cleanup frees it. The
    // order of the list is the order in which messages are expected in their files.
    OlmMessageRecord *record = AppendOlmMessageRecord();
    record->folderPath = folder;
    record->sentTime = SentText;
    record->isOutgoing = 1;
    // messageNumbers reads this topic back to find where each record landed.
    record->threadTopic = "message " + QByteArray::number(number);
    return record;
}

// The numbers of the messages in a mailbox file, in file order.
QList<int> messageNumbers(const QByteArray &mailbox)
{
    QList<int> numbers;
    // Mailbox lines end in a bare CR, as the expected texts in these tests show, so the file is
    // split on '\r'.
    for (const QByteArray &line : mailbox.split('\r')) {
        // The prefix is 22 characters long, so for "Thread-Topic: message 12", mid(22) gives "12"
        // and toInt gives 12.
        if (line.startsWith("Thread-Topic: message "))
            numbers << line.mid(22).toInt();
    }
    return numbers;
}

} // namespace

class TstOlmFolderWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void layout_data();
    void layout();
    void signalsInOrder();
    void oldMailRootRemoved_data();
    void oldMailRootRemoved();
    void outputInTheWay_data();
    void outputInTheWay();
    void backupDeletedAfterScan();
    void stopBeforeSixthRecord();
    void unopenableMailboxIsCounted();
    void failedWriteIsCounted();
    void partlyWrittenMessageIsCutBack();
    void twoNamesOfOneFile();
    void mailboxNotCutBackIsNamed();
    void manyMessagesAsIfWrittenOneByOne_data();
    void manyMessagesAsIfWrittenOneByOne();

private:
    void runWriter();
    // Runs the writer where no thread can be started: the user may run only
    // as many threads as the system has already. False, with the reason in
    // *why, when the limit does not stop threads here.
    bool runWriterWithoutNewThreads(QString *why);
    // Runs the writer with file sizes limited to limit bytes, which makes a
    // write past it fail, for root too, as a full disk would.
    void runWriterUnderFileSizeLimit(rlim_t limit);
    // In bytes. A broken record's body is three times this size, so its write must fail partway
    // through.
    static constexpr rlim_t FileSizeLimit = 100000;
    // Appends a record numbered by its place for each folder; the one at
    // broken gets a body far larger than FileSizeLimit, so that its message
    // breaks off in the middle. False when the backup cannot be written.
    bool appendRecordsWithBrokenOne(const QList<QByteArray> &folders, int broken);
    // The "_3" matches the IdentityCounter of 3 that init sets.
    QString mailRoot() const { return m_output + QStringLiteral("/Main Identity_3.mbox/Mail"); }

    // Lives as long as the test object, so backup.olm is rewritten by each init while "out" is
    // removed by each cleanup.
    QTemporaryDir m_dir;
    QString m_backup;
    QString m_output;
    // Made new in init and deleted in cleanup, so no signal connection or record list carries over
    // from one test to the next.
    QMessageSavingThread *m_worker = nullptr;
};

void TstOlmFolderWriter::init()
{
    // SourcePath, DestinationPath, IdentityCounter and ConversionAborted are globals, and earlier
    // tests leave them changed.
    TestSupport::resetConversionState();
    QVERIFY(m_dir.isValid());
    m_backup = m_dir.filePath(QStringLiteral("backup.olm"));
    m_output = m_dir.filePath(QStringLiteral("out"));
    // The bytes are laid out so that bodyOffset 4 with length 11 selects "<b>text</b>", and offset
    // 15 with length 4 selects "DATA".
    QVERIFY(TestSupport::writeFile(m_backup, "BODY<b>text</b>DATA"));
    QVERIFY(QDir().mkpath(m_output));
    SourcePath = m_backup;
    DestinationPath = m_output;
    IdentityCounter = 3;
    m_worker = new QMessageSavingThread;
}

void TstOlmFolderWriter::cleanup()
{
    // Frees the global record list before the worker goes, so the next test's list starts empty.
    m_worker->FreeOlmMessageList();
    delete m_worker;
    m_worker = nullptr;
    // Output from one test would otherwise show up in the file listings of the next.
    QDir(m_output).removeRecursively();
}

void TstOlmFolderWriter::runWriter()
{
    // Each test runs the worker through this pair, with the snapshot taken before the folders are
    // saved.
    m_worker->TakeRequestSnapshot();
    m_worker->SaveOlmMailFolders();
}

void TstOlmFolderWriter::runWriterUnderFileSizeLimit(rlim_t limit)
{
    // The limit object is scoped to this method, so it covers only the single run.
    const TestSupport::FileSizeLimit sizeLimit(limit);
    QVERIFY(sizeLimit.isSet());
    runWriter();
}

bool TstOlmFolderWriter::runWriterWithoutNewThreads(QString *why)
{
    const TestSupport::ThreadLimit limit;
    // When the thread limit cannot be made to hold, for example for root, the caller gets the
    // reason and skips.
    if (!limit.holds()) {
        *why = limit.error();
        return false;
    }
    runWriter();
    return true;
}

bool TstOlmFolderWriter::appendRecordsWithBrokenOne(const QList<QByteArray> &folders, int broken)
{
    // 3 × 100000 = 300000 bytes.
    constexpr int BodySize = 3 * FileSizeLimit;
    for (int i = 0; i < folders.size(); ++i) {
        OlmMessageRecord *record = appendRecord(folders.at(i), i);
        if (i == broken) {
            // The body starts at offset 0 of a backup that is exactly BodySize bytes, so all of it
            // can be read, and only the write breaks off.
            record->bodyOffset = 0;
            record->bodyLength = BodySize;
        }
    }
    // Replaces the short backup from init, so body reads of this size succeed.
    return TestSupport::writeFile(m_backup, QByteArray(BodySize, 'x'));
}

void TstOlmFolderWriter::layout_data()
{
    QTest::addColumn<QList<QByteArray>>("folders");
    QTest::addColumn<QStringList>("expected"); // "file:numbers"

    QTest::newRow("inbox-sent-inbox") << QList<QByteArray> { "Inbox", "Sent Items", "Inbox" }
                                      << QStringList { "Inbox/Inbox.mbox:0,2", "Sent Items/Sent Items.mbox:1" };
    // An empty folder text gets the name Folder1.
    QTest::newRow("empty-folder-text") << QList<QByteArray> { "" } << QStringList { "Folder1/Folder1.mbox:0" };
    QTest::newRow("nested") << QList<QByteArray> { "A/B/C", "A" } << QStringList { "A/A.mbox:1", "A/B/C/C.mbox:0" };
    // Empty, "." and ".." components are dropped: "../../escape" becomes escape, "a/../b" becomes
    // a/b, and ".." on its own leaves nothing, so it also becomes Folder1. The order of the
    // entries does not matter, because both listings are sorted.
    QTest::newRow("dot-components") << QList<QByteArray> { "../../escape", "a/../b", "./x/.", "..", "/abs//y/" }
                                    << QStringList { "Folder1/Folder1.mbox:3", "a/b/b.mbox:1", "abs/y/y.mbox:4",
                                                     "escape/escape.mbox:0", "x/x.mbox:2" };
    // Valid UTF-8 is kept as it is, while bytes that do not form valid UTF-8 are written as %XX in
    // upper-case hex.
    QTest::newRow("eight-bit-names") << QList<QByteArray> { "caf\xc3\xa9", "caf\xe9", "caf\xe8" }
                                     << QStringList { QString::fromUtf8("caf%E8/caf%E8.mbox:2"),
                                                      QString::fromUtf8("caf%E9/caf%E9.mbox:1"),
                                                      QString::fromUtf8("caf\xc3\xa9/caf\xc3\xa9.mbox:0") };
    // A name that already reads like an escaped byte keeps apart from the
    // name with that byte.
    QTest::newRow("percent-names") << QList<QByteArray> {
        "Caf\xe9", "Caf%E9", "a%e9b", "100%", "%4", "%zz", "%%E9"
    } << QStringList { "Caf%E9/Caf%E9.mbox:0", "Caf%25E9/Caf%25E9.mbox:1", "a%25e9b/a%25e9b.mbox:2", "100%/100%.mbox:3",
                       "%4/%4.mbox:4",         "%zz/%zz.mbox:5",           "%%25E9/%%25E9.mbox:6" };
    // More folders than files are kept open, each written to twice.
    QList<QByteArray> many;
    QStringList manyFiles;
    // Folder Fi gets records i and i + 40, because the list is given twice.
    for (int i = 0; i < 40; ++i) {
        many << "F" + QByteArray::number(i);
        manyFiles << QStringLiteral("F%1/F%1.mbox:%1,%2").arg(i).arg(i + 40);
    }
    // 80 records in total.
    QTest::newRow("more-folders-than-open-files") << many + many << manyFiles;
}

void TstOlmFolderWriter::layout()
{
    QFETCH(QList<QByteArray>, folders);
    QFETCH(QStringList, expected);
    // Each record's number is its index in the row's list.
    for (int i = 0; i < folders.size(); ++i)
        appendRecord(folders.at(i), i);
    QSignalSpy failed(m_worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    runWriter();
    QCOMPARE(failed.count(), 0);

    QStringList expectedFiles;
    for (const QString &entry : expected)
        expectedFiles << QStringLiteral("Main Identity_3.mbox/Mail/") + entry.section(QLatin1Char(':'), 0, 0);
    // backup.olm lies one level above "out" in the temporary folder. Listing the whole temporary
    // folder therefore shows any file written outside the mail root.
    expectedFiles << QStringLiteral("../backup.olm");
    expectedFiles.sort();
    // Nothing lands outside the mail root, whatever the folder texts say.
    QStringList found;
    for (const QString &file : TestSupport::filesBelow(m_dir.path()))
        found << QDir(m_output).relativeFilePath(m_dir.filePath(file));
    found.sort();
    QCOMPARE(found, expectedFiles);

    // Checks whether this file system keeps Finder info at all. The mailbox type and creator are
    // checked only where it does.
    const bool finderInfoKept = Platform::setFinderInfo(m_backup, 1, 2);
    for (const QString &entry : expected) {
        const QString path = mailRoot() + QLatin1Char('/') + entry.section(QLatin1Char(':'), 0, 0);
        QList<int> numbers;
        for (const QString &n : entry.section(QLatin1Char(':'), 1).split(QLatin1Char(',')))
            numbers << n.toInt();
        QCOMPARE(messageNumbers(TestSupport::readFile(path)), numbers);
        if (finderInfoKept) {
            quint32 type = 0;
            quint32 creator = 0;
            QVERIFY(Platform::finderInfo(path, &type, &creator));
            // Each mailbox must carry type MBOX and creator OPIM.
            QCOMPARE(type, Platform::fourCharCode("MBOX"));
            QCOMPARE(creator, Platform::fourCharCode("OPIM"));
        }
    }
}

void TstOlmFolderWriter::signalsInOrder()
{
    for (int i = 0; i < 3; ++i)
        appendRecord("Inbox", i);
    QStringList seen;
    // The lambdas record the order of emissions. Setting carries the number of records, which is 3
    // here.
    connect(m_worker, &QMessageSavingThread::ShowProgressLabel, this, [&] { seen << QStringLiteral("label"); });
    connect(m_worker, &QMessageSavingThread::Setting, this,
            [&](long long n) { seen << QStringLiteral("range %1").arg(n); });
    connect(m_worker, &QMessageSavingThread::OnProgressValueForMail, this, [&] {
        // Each step comes before its message is written.
        const QByteArray mailbox = TestSupport::readFile(mailRoot() + QStringLiteral("/Inbox/Inbox.mbox"));
        // The count of messages already in the file shows that step k comes with k messages
        // written.
        seen << QStringLiteral("step after %1").arg(messageNumbers(mailbox).size());
    });
    runWriter();
    // The label comes first, then the range, then one step per message.
    QCOMPARE(seen, (QStringList { "label", "range 3", "step after 0", "step after 1", "step after 2" }));
}

void TstOlmFolderWriter::oldMailRootRemoved_data()
{
    QTest::addColumn<bool>("withRecord");
    QTest::newRow("one-record") << true;
    QTest::newRow("no-record") << false;
}

void TstOlmFolderWriter::oldMailRootRemoved()
{
    QFETCH(bool, withRecord);
    // An old folder that no record names. It must disappear, not linger beside the new output.
    QVERIFY(TestSupport::writeFile(mailRoot() + QStringLiteral("/Old/Old.mbox"), "stale"));
    // Stale content in a mailbox that will be rewritten must be replaced, not appended to.
    QVERIFY(TestSupport::writeFile(mailRoot() + QStringLiteral("/Inbox/Inbox.mbox"), "stale\r"));
    if (withRecord)
        appendRecord("Inbox", 7);
    QSignalSpy setting(m_worker, SIGNAL(Setting(long long)));
    QVERIFY(setting.isValid());
    runWriter();
    // Setting is emitted once even when there are no records, and then with 0.
    QCOMPARE(setting.count(), 1);
    QCOMPARE(setting.at(0).at(0).toLongLong(), withRecord ? 1LL : 0LL);
    if (withRecord) {
        QCOMPARE(TestSupport::filesBelow(mailRoot()), QStringList { QStringLiteral("Inbox/Inbox.mbox") });
        const QByteArray mailbox = TestSupport::readFile(mailRoot() + QStringLiteral("/Inbox/Inbox.mbox"));
        // The file begins with a new separator line, so the stale text is gone.
        QVERIFY(mailbox.startsWith("From ???@??? "));
        QCOMPARE(messageNumbers(mailbox), QList<int> { 7 });
    } else {
        // With no records, the whole old mail root is removed and nothing takes its place.
        QVERIFY(!QFileInfo::exists(mailRoot()));
    }
}

void TstOlmFolderWriter::outputInTheWay_data()
{
    QTest::addColumn<QString>("inTheWay");
    QTest::addColumn<QString>("failure"); // OUTPUT and MAIL stand for the output folder and its mail root

    QTest::newRow("plain-file-at-output-name") << "file"
                                               << "OUTPUT exists and is not a folder";
    // Removing the old Inbox mailbox fails with EPERM when its folder is append-only.
    QTest::newRow("mail-cannot-be-removed") << "append-only"
                                            << "Could not remove MAIL/Inbox/Inbox.mbox: Operation not permitted";
    // An empty failure means that the link must be replaced by a real folder and the run must
    // succeed.
    QTest::newRow("link-in-place-of-mail") << "mail-link" << QString();
    QTest::newRow("link-at-output-name") << "output-link" << QString();
}

void TstOlmFolderWriter::outputInTheWay()
{
    QFETCH(QString, inTheWay);
    QFETCH(QString, failure);
    // The identity folder, one level above the mail root.
    const QString output = m_output + QStringLiteral("/Main Identity_3.mbox");
    // A folder of the user's, shaped like an earlier output.
    const QString elsewhere = m_dir.filePath(QStringLiteral("elsewhere"));
    // Shaped so that a link at either the identity folder or the mail root would show an
    // Inbox/Inbox.mbox inside it.
    const QStringList theirs { QStringLiteral("Inbox/Inbox.mbox"), QStringLiteral("Mail/Inbox/Inbox.mbox") };
    for (const QString &file : theirs)
        QVERIFY(TestSupport::writeFile(elsewhere + QLatin1Char('/') + file, "not ours\r"));
    // cleanup removes only the output folder, so this guard removes the foreign folder even when
    // the test skips or fails early.
    auto removeElsewhere = qScopeGuard([&] { QDir(elsewhere).removeRecursively(); });
    std::unique_ptr<TestSupport::AppendOnlyFolder> appendOnly;
    if (inTheWay == QLatin1String("file")) {
        QVERIFY(TestSupport::writeFile(output, "a file of the user's\n"));
    } else if (inTheWay == QLatin1String("mail-link")) {
        QVERIFY(QDir().mkpath(output));
        QVERIFY(QFile::link(elsewhere, mailRoot()));
    } else if (inTheWay == QLatin1String("output-link")) {
        QVERIFY(QFile::link(elsewhere, output));
    } else {
        QVERIFY(TestSupport::writeFile(mailRoot() + QStringLiteral("/Inbox/Inbox.mbox"), "old mail\r"));
        appendOnly = std::make_unique<TestSupport::AppendOnlyFolder>(mailRoot() + QStringLiteral("/Inbox"));
        if (!appendOnly->isSet())
            QSKIP(qPrintable(appendOnly->error()));
    }
    appendRecord("Inbox", 0);
    QSignalSpy failed(m_worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    runWriter();

    // In every row, the files the links point to stay untouched.
    QCOMPARE(TestSupport::filesBelow(elsewhere), theirs);
    for (const QString &file : theirs)
        QCOMPARE(TestSupport::readFile(elsewhere + QLatin1Char('/') + file), QByteArray("not ours\r"));
    if (failure.isEmpty()) {
        QCOMPARE(failed.count(), 0);
        // Links found in the way are not followed: real folders must stand in their place.
        QVERIFY(!QFileInfo(output).isSymLink() && !QFileInfo(mailRoot()).isSymLink());
        QCOMPARE(TestSupport::filesBelow(output), QStringList { QStringLiteral("Mail/Inbox/Inbox.mbox") });
        QCOMPARE(messageNumbers(TestSupport::readFile(mailRoot() + QStringLiteral("/Inbox/Inbox.mbox"))),
                 QList<int> { 0 });
        return;
    }
    QCOMPARE(failed.count(), 1);
    // Fills the placeholders with this run's real paths.
    failure.replace(QLatin1String("MAIL"), mailRoot()).replace(QLatin1String("OUTPUT"), output);
    QCOMPARE(failed.at(0).at(0).toString(), failure);
    // A failure also sets the global abort flag.
    QVERIFY(ConversionAborted);
    // Nothing is written into what is in the way, and no old mail mixes with new.
    if (inTheWay == QLatin1String("file"))
        QCOMPARE(TestSupport::readFile(output), QByteArray("a file of the user's\n"));
    else
        QCOMPARE(TestSupport::readFile(mailRoot() + QStringLiteral("/Inbox/Inbox.mbox")), QByteArray("old mail\r"));
}

void TstOlmFolderWriter::backupDeletedAfterScan()
{
    OlmMessageRecord *record = appendRecord("Inbox", 0);
    // Selects "<b>text</b>" from the backup that init wrote.
    record->bodyOffset = 4;
    record->bodyLength = 11;
    // An attachment at offset 15 with length 4, which would be "DATA".
    TestSupport::appendAttachment(*record, { "a.bin", "application/octet-stream", "no", "u", "15", "4" });
    appendRecord("Inbox", 1);
    // Removed after the records are built, so the writer cannot read any body or attachment.
    QVERIFY(QFile::remove(m_backup));

    QSignalSpy failed(m_worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    runWriter();

    const QByteArray mailbox = TestSupport::readFile(mailRoot() + QStringLiteral("/Inbox/Inbox.mbox"));
    QCOMPARE(messageNumbers(mailbox), (QList<int> { 0, 1 }));
    // With the text unreadable, the body is written as empty HTML.
    QVERIFY(mailbox.contains("quoted-printable\r\r<html></html>\r\r"));
    // The attachment keeps its length of 4 but is filled with zero bytes.
    QVERIFY(mailbox.contains("base64\r\r" + QByteArray(4, '\0').toBase64() + "\r\r"));
    // Messages without their texts are no success.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("Could not open %1: No such file or directory. "
                            "The messages were written without their texts and attachments.")
                 .arg(m_backup));
    QVERIFY(ConversionAborted);
}

void TstOlmFolderWriter::stopBeforeSixthRecord()
{
    for (int i = 0; i < 10; ++i) {
        OlmMessageRecord *record = appendRecord("Inbox", i);
        record->bodyOffset = 4;
        record->bodyLength = 11;
    }
    int steps = 0;
    // The window's Stop, pressed while the fifth message is being written.
    connect(m_worker, &QMessageSavingThread::OnProgressValueForMail, this, [&] {
        // The flag is set during the fifth step, which comes before the fifth message is written.
        if (++steps == 5)
            ConversionAborted = true;
    });
    QSignalSpy failed(m_worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    runWriter();

    // No sixth step follows the abort.
    QCOMPARE(steps, 5);
    const QByteArray mailbox = TestSupport::readFile(mailRoot() + QStringLiteral("/Inbox/Inbox.mbox"));
    // The fifth message is still written.
    QCOMPARE(messageNumbers(mailbox), (QList<int> { 0, 1, 2, 3, 4 }));
    // It ends with both closing boundaries, so the message is whole, not cut off.
    QVERIFY(mailbox.endsWith("<html><b>text</b></html>\r\r--B_3363326825_117674--\r\r--B_3363326825_117679--\r"));
    // Stopping by the flag is not reported as a failure.
    QCOMPARE(failed.count(), 0);
}

void TstOlmFolderWriter::unopenableMailboxIsCounted()
{
    // The second folder text asks for a folder where the first one's
    // mailbox file already is.
    appendRecord("A", 0);
    // This folder's mailbox would be A/A.mbox/A.mbox.mbox, but A/A.mbox is a file, so opening it
    // fails with ENOTDIR.
    appendRecord("A/A.mbox", 1);
    // A failure in one folder does not stop later records for other folders.
    appendRecord("A", 2);
    QSignalSpy failed(m_worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    runWriter();

    QCOMPARE(messageNumbers(TestSupport::readFile(mailRoot() + QStringLiteral("/A/A.mbox"))), (QList<int> { 0, 2 }));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("1 of 3 messages were not written. Could not open %1/A/A.mbox/A.mbox.mbox: Not a directory")
                 .arg(mailRoot()));
    QVERIFY(ConversionAborted);
}

void TstOlmFolderWriter::failedWriteIsCounted()
{
    // /dev/full fails every write with ENOSPC.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full here");
    appendRecord("Inbox", 0);
    appendRecord("Full", 1);
    appendRecord("Full", 2);
    appendRecord("Inbox", 3);
    int steps = 0;
    // A disk that fills up: the mailbox of "Full" ends up on a full device.
    connect(m_worker, &QMessageSavingThread::OnProgressValueForMail, this, [&] {
        // The second step comes before record 1, the first "Full" record, is written.
        if (++steps == 2) {
            QDir().mkpath(mailRoot() + QStringLiteral("/Full"));
            QFile::link(QStringLiteral("/dev/full"), mailRoot() + QStringLiteral("/Full/Full.mbox"));
        }
    });
    QSignalSpy failed(m_worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    runWriter();

    QCOMPARE(messageNumbers(TestSupport::readFile(mailRoot() + QStringLiteral("/Inbox/Inbox.mbox"))),
             (QList<int> { 0, 3 }));
    // Both "Full" records fail and are counted as 2 of 4, but only one error text is reported.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral(
                 "2 of 4 messages were not written. Could not write %1/Full/Full.mbox: No space left on device")
                 .arg(mailRoot()));
}

void TstOlmFolderWriter::partlyWrittenMessageIsCutBack()
{
    // Record 1 is the broken one, in the middle of the same mailbox.
    QVERIFY(appendRecordsWithBrokenOne({ "Inbox", "Inbox", "Inbox" }, 1));
    QSignalSpy failed(m_worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    // Writes past 100000 bytes fail with EFBIG ("File too large").
    runWriterUnderFileSizeLimit(FileSizeLimit);

    // What was written of the broken message must not stay in the mailbox,
    // where it would swallow the separator line of the next one.
    const QByteArray mailbox = TestSupport::readFile(mailRoot() + QStringLiteral("/Inbox/Inbox.mbox"));
    // The file is cut back to the end of message 0, and message 2 follows it.
    QCOMPARE(messageNumbers(mailbox), (QList<int> { 0, 2 }));
    // Message 2 has no body, so the file ends with its headers and blank lines and holds nothing
    // from the broken message.
    QVERIFY(mailbox.endsWith("Mime-version: 1.1\r\r\r"));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("1 of 3 messages were not written. Could not write %1/Inbox/Inbox.mbox: File too large")
                 .arg(mailRoot()));
}

// A case-insensitive disk, the Mac's default, gives the folders "Inbox" and
// "INBOX" one mailbox file. A second name made for the file while the writer
// runs gives the writer the same two names of one file.
void TstOlmFolderWriter::twoNamesOfOneFile()
{
    // Record 2, an "Inbox" record, is the broken one.
    QVERIFY(appendRecordsWithBrokenOne({ "Inbox", "INBOX", "Inbox", "INBOX" }, 2));
    const QString mailbox = mailRoot() + QStringLiteral("/Inbox/Inbox.mbox");
    int steps = 0;
    bool linked = false;
    connect(m_worker, &QMessageSavingThread::OnProgressValueForMail, this, [&] {
        // The second step comes before record 1 ("INBOX") is written. From then on, both folder
        // names reach one file through a hard link.
        if (++steps == 2) {
            linked = QDir().mkpath(mailRoot() + QStringLiteral("/INBOX"))
                && ::link(QFile::encodeName(mailbox).constData(),
                          QFile::encodeName(mailRoot() + QStringLiteral("/INBOX/INBOX.mbox")).constData())
                    == 0;
        }
    });
    QSignalSpy failed(m_worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    runWriterUnderFileSizeLimit(FileSizeLimit);
    // The link must have been made, or the test would not show two names for one file.
    QVERIFY(linked);

    // Cutting back the broken message must leave the other folder's
    // message before it.
    QCOMPARE(messageNumbers(TestSupport::readFile(mailbox)), (QList<int> { 0, 1, 3 }));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("1 of 4 messages were not written. Could not write %1: File too large").arg(mailbox));
}

void TstOlmFolderWriter::mailboxNotCutBackIsNamed()
{
    QVERIFY(appendRecordsWithBrokenOne({ "Inbox", "Inbox", "Sent Items" }, 1));
    const QString mailbox = mailRoot() + QStringLiteral("/Inbox/Inbox.mbox");
    // An append-only file takes messages but cannot be cut back.
    std::unique_ptr<TestSupport::AppendOnlyFolder> appendOnly;
    int steps = 0;
    connect(m_worker, &QMessageSavingThread::OnProgressValueForMail, this, [&] {
        // The second step comes before the broken record 1 is written. Setting the flag then lets
        // the write begin but stops the cut-back.
        if (++steps == 2)
            appendOnly = std::make_unique<TestSupport::AppendOnlyFolder>(mailbox);
    });
    QSignalSpy failed(m_worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    runWriterUnderFileSizeLimit(FileSizeLimit);
    // Confirms that the second step happened.
    QVERIFY(appendOnly);
    if (!appendOnly->isSet())
        QSKIP(qPrintable(appendOnly->error()));

    QCOMPARE(failed.count(), 1);
    // The error text gets a second line naming the truncation failure and warning that part of a
    // message stays in the file.
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("1 of 3 messages were not written. Could not write %1: File too large\n"
                            "Could not truncate %1: Operation not permitted. "
                            "Part of a message that was not written stays in it.")
                 .arg(mailbox));
    // The next folder is still written after the failure.
    QCOMPARE(messageNumbers(TestSupport::readFile(mailRoot() + QStringLiteral("/Sent Items/Sent Items.mbox"))),
             QList<int> { 2 });
}

// Messages are made on several threads while earlier ones are written: each
// must still reach its mailbox whole, in list order, with the bytes (and
// the boundary numbers) that writing them one at a time gives.
void TstOlmFolderWriter::manyMessagesAsIfWrittenOneByOne_data()
{
    QTest::addColumn<bool>("threadsStart");
    QTest::newRow("on-encoder-threads") << true;
    // The writer then makes the messages itself.
    QTest::newRow("no-thread-starts") << false;
}

void TstOlmFolderWriter::manyMessagesAsIfWrittenOneByOne()
{
    QFETCH(bool, threadsStart);
    // For root no thread limit holds, so this row is run again under an ordinary user, and the
    // result of that run decides this one.
    if (!threadsStart && ::geteuid() == 0) {
        // No limit on threads holds for root: an ordinary user makes the case.
        if (!TestSupport::canRunAsNobody())
            QSKIP("running as root without setpriv; the thread limit needs an ordinary user");
        QByteArray output;
        QVERIFY2(TestSupport::rerunRowAsNobody(&output), output.constData());
        return;
    }
    // 1 MiB of backup to read bodies and attachments from.
    QByteArray backup(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < backup.size(); ++i)
        backup[i] = char("ab<c>\r\n&amp;=\x01\xff"[(i * 7 + i / 97) % 16]);
    QVERIFY(TestSupport::writeFile(m_backup, backup));
    const QList<QByteArray> folders { "Inbox", "Sent Items", "A/B" };
    for (int i = 0; i < 200; ++i) {
        // For example, i = 5 goes to A/B because 5 % 3 == 2, i = 4 goes to Inbox, and i = 3 goes
        // to Sent Items.
        OlmMessageRecord *record = appendRecord(folders.at(i % 3 == 2 ? 2 : i % 2), i);
        // Every fourth record, i % 4 == 1, has no message id.
        if (i % 4 != 1)
            record->messageId = "<id" + QByteArray::number(i) + "@example.org>";
        // Records with i % 5 == 3 get no body.
        if (i % 5 != 3) {
            // The offset is below 500000 and the length is at most 450000, so every body lies
            // within the 1 MiB backup.
            record->bodyOffset = (i * 4099) % 500000;
            // Now and then a body far larger than one hand-over.
            record->bodyLength = i % 37 == 0 ? 450000 : (i * 131) % 9000;
        }
        if (i % 3 == 0) {
            // Attachments of every size, some longer than the backup holds.
            const qint64 size = i % 41 == 0 ? 700000 : (i * 977) % 60000;
            TestSupport::appendAttachment(*record,
                                          { "a.bin", "application/octet-stream", "no", "u",
                                            QByteArray::number((i * 7919) % 900000), QByteArray::number(size) });
            // The second attachment can have length 0, as when i = 0 or i = 21.
            TestSupport::appendAttachment(*record,
                                          { "b.txt", "text/plain", "cid" + QByteArray::number(i), "v",
                                            QByteArray::number(i), QByteArray::number(i % 7) });
        }
    }

    const QString expected = m_dir.filePath(QStringLiteral("expected"));
    QVERIFY(QDir().mkpath(expected));
    // WriteOlmMessage reads through a raw descriptor, opened read-only on the same backup.
    const int descriptor = ::open(QFile::encodeName(m_backup).constData(), O_RDONLY);
    QVERIFY(descriptor >= 0);
    // The reference run and the writer both start from seed 11, so any values drawn from rand
    // match as long as both draw them in the same order.
    std::srand(11);
    for (const OlmMessageRecord *record = OlmMessageListHead; record; record = record->next) {
        // '/' in the folder text becomes '_' so that "A/B" gets one flat file.
        MailboxFile out(expected + QLatin1Char('/') + QString::fromLatin1(record->folderPath).replace('/', '_'));
        QVERIFY(out.open());
        // The reference writes the messages one at a time on this thread, in list order.
        QVERIFY(WriteOlmMessage(out, *record, descriptor));
        QVERIFY(out.close());
    }
    ::close(descriptor);

    // Reseeded so that the writer's draws repeat the reference's draws.
    std::srand(11);
    QSignalSpy failed(m_worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    QString why;
    if (threadsStart)
        runWriter();
    else if (!runWriterWithoutNewThreads(&why))
        QSKIP(qPrintable(why));

    QCOMPARE(failed.count(), 0);
    const QStringList mailboxes { "Inbox/Inbox.mbox", "Sent Items/Sent Items.mbox", "A/B/B.mbox" };
    for (qsizetype i = 0; i < folders.size(); ++i) {
        const QByteArray written = TestSupport::readFile(mailRoot() + QLatin1Char('/') + mailboxes.at(i));
        const QByteArray wanted =
            TestSupport::readFile(expected + QLatin1Char('/') + QString::fromLatin1(folders.at(i)).replace('/', '_'));
        // A reference that is empty would make two empty files compare equal.
        QVERIFY2(!wanted.isEmpty(), qPrintable(mailboxes.at(i)));
        // The comparison is of bytes, boundary numbers included.
        QVERIFY2(written == wanted, qPrintable(mailboxes.at(i)));
    }
}

// Builds a main function that runs the tests without any GUI.
QTEST_GUILESS_MAIN(TstOlmFolderWriter)

#include "tst_olmfolderwriter.moc"
