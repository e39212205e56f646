/*
 * Tests the shared list of message records: appending, dropping the last record and freeing the
 * whole list through the worker. Each test reads the global head, tail and count directly to check
 * the list's shape after each call. The list is shared by all tests, so it is freed before and
 * after each one.
 */
#include "olm/OlmRecord.h"
#include "support/OlmRecordAttachment.h"
#include "worker/QMessageSavingThread.h"

#include <QTest>

class TstOlmRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Freeing in both init and cleanup makes each test start with null head and tail and a zero
    // count, whatever an earlier test left.
    void init() { worker.FreeOlmMessageList(); }
    void cleanup() { worker.FreeOlmMessageList(); }

    void freeEmptyList();
    void appendKeepsBackupOrder();
    void freeLongList();
    void dropLastRecord_data();
    void dropLastRecord();

private:
    // Only the worker's FreeOlmMessageList is used here.
    QMessageSavingThread worker;
};

void TstOlmRecords::freeEmptyList()
{
    // init has just freed the list, so this checks that freeing an already empty list keeps it
    // empty.
    worker.FreeOlmMessageList();
    QCOMPARE(OlmMessageListHead, nullptr);
    QCOMPARE(OlmMessageListTail, nullptr);
    QCOMPARE(OlmMessageCount, 0);
}

void TstOlmRecords::appendKeepsBackupOrder()
{
    OlmMessageRecord *first = AppendOlmMessageRecord();
    QCOMPARE(OlmMessageListHead, first);
    QCOMPARE(OlmMessageListTail, first);
    QCOMPARE(OlmMessageCount, 1);

    OlmMessageRecord *second = AppendOlmMessageRecord();
    QCOMPARE(OlmMessageListHead, first);
    QCOMPARE(OlmMessageListTail, second);
    QCOMPARE(first->next, second);
    QCOMPARE(second->next, nullptr);
    QCOMPARE(OlmMessageCount, 2);

    // A default-constructed record gives the expected default bodyLength to compare the appended
    // record against.
    const OlmMessageRecord empty;
    QVERIFY(second->subject.isEmpty() && second->folderPath.isEmpty());
    QVERIFY(!second->hasAttachments);
    QCOMPARE(second->bodyLength, empty.bodyLength);
    // priority is compared as four raw bytes, all of them expected to be zero.
    QCOMPARE(QByteArray(second->priority, 4), QByteArray(4, '\0'));
}

// Long enough that a recursive free would exhaust the stack; the sanitizer
// catches a record freed twice or read after its release.
void TstOlmRecords::freeLongList()
{
    constexpr int Count = 300000;
    for (int i = 0; i < Count; ++i) {
        OlmMessageRecord *record = AppendOlmMessageRecord();
        record->subject = "Subject " + QByteArray::number(i);
        record->toAddresses = "a@example.com;b@example.com;";
        // Every third record gets one attachment whose offset is i * 10; for example, i = 3 gives
        // "30".
        if (i % 3 == 0) {
            const QByteArray offset = QByteArray::number(i * 10);
            TestSupport::appendAttachment(*record, { "a.png", "image/png", "no", "Local/x/a.png", offset, "10" });
        }
    }
    QCOMPARE(OlmMessageCount, Count);
    QCOMPARE(OlmMessageListTail->subject, "Subject " + QByteArray::number(Count - 1));

    worker.FreeOlmMessageList();
    QCOMPARE(OlmMessageListHead, nullptr);
    QCOMPARE(OlmMessageListTail, nullptr);
    QCOMPARE(OlmMessageCount, 0);

    // After a free, appending starts a new list whose head is the new record.
    OlmMessageRecord *fresh = AppendOlmMessageRecord();
    QCOMPARE(OlmMessageListHead, fresh);
    QCOMPARE(OlmMessageCount, 1);
}

void TstOlmRecords::dropLastRecord_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("only-record") << 1;
    QTest::newRow("within-a-block") << 10;
    // The last record the first in a block of its own; records are made 256
    // to a block.
    QTest::newRow("first-of-a-block") << 257;
    // 256 records fill exactly one block, so the dropped record is the last in it.
    QTest::newRow("last-of-a-block") << 256;
}

// A record taken off again leaves the list as if it had never been made,
// and the next one takes its place.
void TstOlmRecords::dropLastRecord()
{
    QFETCH(int, count);
    for (int i = 0; i < count; ++i)
        AppendOlmMessageRecord()->subject = "Subject " + QByteArray::number(i);
    DropLastOlmMessageRecord();
    QCOMPARE(OlmMessageCount, count - 1);
    QStringList subjects;
    for (const OlmMessageRecord *r = OlmMessageListHead; r; r = r->next) {
        subjects << QString::fromLatin1(r->subject);
        // Whichever record has no next must be the tail the list reports.
        if (!r->next)
            QCOMPARE(r, OlmMessageListTail);
    }
    QCOMPARE(subjects.size(), count - 1);
    // With one record made and dropped, nothing remains, so the tail must also be null.
    if (count == 1)
        QCOMPARE(OlmMessageListTail, nullptr);
    else
        QCOMPARE(subjects.last(), QStringLiteral("Subject %1").arg(count - 2));

    // The appended record takes the dropped one's place, bringing the count back to count.
    OlmMessageRecord *next = AppendOlmMessageRecord();
    next->subject = "next";
    QCOMPARE(OlmMessageListTail, next);
    QCOMPARE(OlmMessageCount, count);
    QVERIFY(OlmMessageListHead);
    // After count more drops (count - 1 originals plus "next"), the list must be fully empty
    // again.
    for (int i = 0; i < count; ++i)
        DropLastOlmMessageRecord();
    QCOMPARE(OlmMessageListHead, nullptr);
    QCOMPARE(OlmMessageListTail, nullptr);
    QCOMPARE(OlmMessageCount, 0);
}

QTEST_GUILESS_MAIN(TstOlmRecords)
#include "tst_olmrecords.moc"
