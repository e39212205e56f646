#include "support/ConversionStateReset.h"
#include "support/WaitLimit.h"
#include "worker/ConversionState.h"
#include "worker/QMessageSavingThread.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

namespace {

// A worker whose converter holds the run open until the test lets it go,
// recording what the converter saw.
class HeldWorker : public QMessageSavingThread
{
public:
    QSemaphore entered;
    QSemaphore release;
    ConversionRequest seen;
    int runs = 0;

protected:
    void RunConverter(int) override
    {
        ++runs;
        MessageLines << QStringLiteral("left behind");
        EmlxPaths << QStringLiteral("a.emlx");
        EmlxPartPaths << QStringLiteral("a.1.emlxpart");
        entered.release();
        release.acquire();
        seen = request();
    }
};

} // namespace

class TstWorker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { TestSupport::resetConversionState(); }

    void unknownFormatReportsSuccess_data();
    void unknownFormatReportsSuccess();
    void stopBeforeRunGivesOnlyFinish();
    void runLeavesCleanState();
    void twoConversionsReuseTheThread();
    void startWhileRunningOnlyRequestsStop();
    void failureWithholdsSuccess();
};

void TstWorker::unknownFormatReportsSuccess_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("5") << 5;
    QTest::newRow("-1") << -1;
}

void TstWorker::unknownFormatReportsSuccess()
{
    QFETCH(int, format);
    QMessageSavingThread worker;
    worker.sourceFormat = format;
    QSignalSpy finish(&worker, SIGNAL(FinishScaning()));
    QSignalSpy success(&worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy done(&worker, SIGNAL(finished()));
    QVERIFY(finish.isValid() && success.isValid());
    worker.RequestStart();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);
    QCOMPARE(finish.count(), 1);
    QCOMPARE(success.count(), 1);
}

void TstWorker::stopBeforeRunGivesOnlyFinish()
{
    HeldWorker worker;
    worker.sourceFormat = 0;
    QSignalSpy finish(&worker, SIGNAL(FinishScaning()));
    QSignalSpy success(&worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy done(&worker, SIGNAL(finished()));
    // The window's Stop between RequestStart and run: run sees the flag.
    worker.TakeRequestSnapshot();
    StopRequested = true;
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);
    QCOMPARE(worker.runs, 0);
    QCOMPARE(finish.count(), 1);
    QCOMPARE(success.count(), 0);
}

void TstWorker::runLeavesCleanState()
{
    HeldWorker worker;
    worker.sourceFormat = 0;
    QSignalSpy done(&worker, SIGNAL(finished()));
    worker.RequestStart();
    QVERIFY(worker.entered.tryAcquire(1, TestSupport::WaitLimitMs));
    QVERIFY(ConversionRunning);
    ConversionAborted = true;
    StopRequested = true;
    worker.release.release();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);
    QVERIFY(!ConversionRunning);
    QVERIFY(!StopRequested);
    QVERIFY(!ConversionAborted);
    QVERIFY(MessageLines.isEmpty());
    QVERIFY(EmlxPaths.isEmpty());
    QVERIFY(EmlxPartPaths.isEmpty());
}

void TstWorker::twoConversionsReuseTheThread()
{
    HeldWorker worker;
    worker.sourceFormat = 2;
    QSignalSpy success(&worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy done(&worker, SIGNAL(finished()));
    for (int i = 1; i <= 2; ++i) {
        worker.release.release();
        worker.RequestStart();
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), i, TestSupport::WaitLimitMs);
        QVERIFY(worker.wait());
    }
    QCOMPARE(worker.runs, 2);
    QCOMPARE(success.count(), 2);
}

void TstWorker::startWhileRunningOnlyRequestsStop()
{
    HeldWorker worker;
    worker.sourceFormat = 3;
    worker.targetClient = QStringLiteral("Apple Mail");
    SourcePath = QStringLiteral("/first/source");
    DestinationPath = QStringLiteral("/first/output");
    IdentityCounter = 1;
    QSignalSpy finish(&worker, SIGNAL(FinishScaning()));
    QSignalSpy success(&worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy done(&worker, SIGNAL(finished()));
    worker.RequestStart();
    QVERIFY(worker.entered.tryAcquire(1, TestSupport::WaitLimitMs));

    // The window's second Start: new choices, then RequestStart.
    worker.sourceFormat = 4;
    worker.targetClient = QStringLiteral("Outlook 2011");
    SourcePath = QStringLiteral("/second/source");
    DestinationPath = QStringLiteral("/second/output");
    IdentityCounter = 2;
    worker.RequestStart();
    QVERIFY(StopRequested);

    worker.release.release();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);
    QCOMPARE(worker.runs, 1);
    QCOMPARE(worker.seen.sourceFormat, 3);
    QCOMPARE(worker.seen.targetClient, QStringLiteral("Apple Mail"));
    QCOMPARE(worker.seen.sourcePath, QStringLiteral("/first/source"));
    QCOMPARE(worker.seen.destinationPath, QStringLiteral("/first/output"));
    QCOMPARE(worker.seen.identityCounter, 1);
    QCOMPARE(finish.count(), 1);
    QCOMPARE(success.count(), 0);
}

void TstWorker::failureWithholdsSuccess()
{
    QMessageSavingThread worker;
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    worker.ReportFailure(QStringLiteral("Could not write /x: No space left on device"));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Could not write /x: No space left on device"));
    QVERIFY(ConversionAborted);
}

QTEST_GUILESS_MAIN(TstWorker)
#include "tst_worker.moc"
