/*
 * Tests the conversion worker's thread lifecycle with Qt Test. Each case sets the shared
 * conversion globals, configures a worker, calls RequestStart or start, and waits on a QSignalSpy
 * of finished before checking the emitted signals and the state left behind. HeldWorker replaces
 * the converter with one that parks on a semaphore, so a case can act while a run is open and then
 * let it go. init resets the shared state before every case, because the cases write it and the
 * worker reads it. The last two cases run whole conversions in temporary folders and check which
 * files remain.
 */
#include "support/ConversionStateReset.h"
#include "support/TestFiles.h"
#include "support/UserLimits.h"
#include "support/WaitLimit.h"
#include "worker/ConversionState.h"
#include "worker/QMessageSavingThread.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// A worker whose converter holds the run open until the test lets it go,
// recording what the converter saw.
class HeldWorker : public QMessageSavingThread
{
public:
    // RunConverter releases this once it has filled the lists, so a successful tryAcquire means
    // the run is inside the converter.
    QSemaphore entered;
    // RunConverter acquires this, so the test's release lets the converter finish. A permit
    // released before RequestStart lets the run pass straight through.
    QSemaphore release;
    // This is copied from request() after the hold. It shows whether choices the test changed
    // during the hold reached the running conversion.
    ConversionRequest seen;
    // Counts converter calls. A value of 0 shows that the run ended without ever entering the
    // converter.
    int runs = 0;

protected:
    void RunConverter(int) override
    {
        ++runs;
        // Leaves entries in the shared lists, so runLeavesCleanState can check that the worker
        // empties them after the converter returns.
        MessageLines << QStringLiteral("left behind");
        EmlxPaths << QStringLiteral("a.emlx");
        EmlxPartPaths << QStringLiteral("a.1.emlxpart");
        entered.release();
        release.acquire();
        seen = request();
    }
};

// Two messages, each opened by a "From " separator line as mbox requires. Used wherever a source
// must hold readable messages.
const QByteArray SmallMbox("From a@example.com Mon Jan  1 00:00:00 2001\nSubject: one\n\nfirst body\n\n"
                           "From b@example.com Tue Jan  2 00:00:00 2001\nSubject: two\n\nsecond body\n");

// An Apple Mail message file: the message's length, the message, the
// property list that Mail keeps behind it.
QByteArray emlx(const QByteArray &message)
{
    // The prefix is the byte count of the message plus a newline. For example, "Subject:
    // one\n\nbody\n" is 19 bytes, so the result starts "19\n".
    return QByteArray::number(message.size()) + "\n" + message
        + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict/>\n</plist>\n";
}

// The sentence of a start that found no thread: the reason is what a
// thread limit gives.
QString noThreadSentence()
{
    // Built from qt_error_string(EAGAIN), so the expected text matches the platform's own wording
    // of that error.
    return QStringLiteral("The conversion could not be started, because the system could not make a thread for it: ")
        + qt_error_string(EAGAIN);
}

} // namespace

class TstWorker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every case writes the shared conversion globals that the worker reads, so each case starts
    // from the reset state.
    void init() { TestSupport::resetConversionState(); }

    void unknownFormatReportsSuccess_data();
    void unknownFormatReportsSuccess();
    void stopBeforeRunGivesOnlyFinish();
    void runLeavesCleanState();
    void twoConversionsReuseTheThread();
    void startWhileRunningOnlyRequestsStop();
    void failureWithholdsSuccess();
    void failedStartIsReported_data();
    void failedStartIsReported();
    void unwrittenOutputRemoved_data();
    void unwrittenOutputRemoved();
};

void TstWorker::unknownFormatReportsSuccess_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("5") << 5;
    QTest::newRow("-1") << -1;
}

// Neither value is expected to lead to a failure. The run must end with exactly one FinishScaning
// and one FileSavedSuccessFully.
void TstWorker::unknownFormatReportsSuccess()
{
    QFETCH(int, format);
    QMessageSavingThread worker;
    worker.sourceFormat = format;
    QSignalSpy finish(&worker, SIGNAL(FinishScaning()));
    QSignalSpy success(&worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy done(&worker, SIGNAL(finished()));
    // Catches a misspelled signal signature. An invalid spy would count nothing, and the later
    // checks would then fail for the wrong reason.
    QVERIFY(finish.isValid() && success.isValid());
    worker.RequestStart();
    // QTRY polls while running the event loop, so queued signals from the worker thread reach the
    // spies before the counts are compared.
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
    // Zero runs means the converter was skipped entirely. FinishScaning still comes once, and
    // FileSavedSuccessFully never comes.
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
    // Waiting on entered guarantees that the run is inside the converter. ConversionRunning is
    // therefore checked mid-run, and the flags below are set while it runs.
    QVERIFY(worker.entered.tryAcquire(1, TestSupport::WaitLimitMs));
    QVERIFY(ConversionRunning);
    // Both flags, and the lists RunConverter filled, must all be cleared by the worker after the
    // converter returns. They are checked once finished arrives.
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
        // Releasing before each start lets the held converter pass without waiting. The wait()
        // below ensures the first run has fully ended, so the second RequestStart reuses the same
        // QThread object.
        worker.release.release();
        worker.RequestStart();
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), i, TestSupport::WaitLimitMs);
        QVERIFY(worker.wait());
    }
    // Two runs and two successes show that a start on a finished thread performs a whole run
    // again.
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
    // The first run is now parked in the converter, holding the first set of choices.
    QVERIFY(worker.entered.tryAcquire(1, TestSupport::WaitLimitMs));

    // The window's second Start: new choices, then RequestStart.
    worker.sourceFormat = 4;
    worker.targetClient = QStringLiteral("Outlook 2011");
    SourcePath = QStringLiteral("/second/source");
    DestinationPath = QStringLiteral("/second/output");
    IdentityCounter = 2;
    worker.RequestStart();
    // A RequestStart while a run is open is expected to raise StopRequested. The runs count of 1
    // below shows that it starts no second run.
    QVERIFY(StopRequested);

    worker.release.release();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);
    QCOMPARE(worker.runs, 1);
    // The held run reads its request after the second choices were set, yet it sees the first
    // ones. So the request was fixed at the first RequestStart.
    QCOMPARE(worker.seen.sourceFormat, 3);
    QCOMPARE(worker.seen.targetClient, QStringLiteral("Apple Mail"));
    QCOMPARE(worker.seen.sourcePath, QStringLiteral("/first/source"));
    QCOMPARE(worker.seen.destinationPath, QStringLiteral("/first/output"));
    QCOMPARE(worker.seen.identityCounter, 1);
    // The stop turns the run's end into FinishScaning without FileSavedSuccessFully.
    QCOMPARE(finish.count(), 1);
    QCOMPARE(success.count(), 0);
}

void TstWorker::failureWithholdsSuccess()
{
    QMessageSavingThread worker;
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    // Called on the test thread without starting the worker. A count of 1 right after the call
    // means the signal is emitted directly, with its text unchanged, and ConversionAborted is set.
    worker.ReportFailure(QStringLiteral("Could not write /x: No space left on device"));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Could not write /x: No space left on device"));
    QVERIFY(ConversionAborted);
}

void TstWorker::failedStartIsReported_data()
{
    // The same thread-limit check runs twice: once on a worker in this process, and once through
    // the convert-driver tool in a child process.
    QTest::addColumn<bool>("throughDriver");
    QTest::newRow("worker") << false;
    QTest::newRow("convert-driver") << true;
}

// No thread can start under an ordinary user's limit of processes: the
// start is refused at once, and said so, and the next start works.
void TstWorker::failedStartIsReported()
{
    QFETCH(bool, throughDriver);
    // RLIMIT_NPROC is not enforced against root, so under root this row must run as an ordinary
    // user.
    MAILVANE_RERUN_ROW_AS_NOBODY_IF_ROOT("the thread limit");

    if (throughDriver) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString source = dir.filePath(QStringLiteral("in.mbox"));
        // The driver gets a real mbox source, so that only the thread limit can make it fail.
        QVERIFY(TestSupport::writeFile(source, SmallMbox));
        QProcess driver;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The leak check stops the program's threads through one of its
        // own, which the limit refuses too.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
        driver.setProcessEnvironment(environment);
        // Set in the child, after its fork and before it runs the driver.
        driver.setChildProcessModifier([] {
            rlimit limit {};
            if (::getrlimit(RLIMIT_NPROC, &limit) == 0) {
                // Only the soft limit is lowered, and only in the child. A limit of 1 leaves the
                // user no room for another thread, while the test process keeps its own limit.
                limit.rlim_cur = 1;
                ::setrlimit(RLIMIT_NPROC, &limit);
            }
        });
        // The arguments follow the driver's usage: FORMAT 2, SOURCE, OUTPUT-FOLDER, NUMBER 1 and
        // TARGET.
        driver.start(TestSupport::toolsDir() + QStringLiteral("/convert-driver"),
                     { QStringLiteral("2"), source, dir.path(), QStringLiteral("1"), QStringLiteral("Apple Mail") });
        // A driver that waits for a signal that never comes hangs: that is the fault.
        if (!driver.waitForFinished(TestSupport::WaitLimitMs)) {
            driver.kill();
            // kill only sends the signal. Waiting without a timeout reaps the process before QFAIL
            // returns from the case.
            driver.waitForFinished(-1);
            QFAIL("the driver did not end");
        }
        const QByteArray printed = driver.readAllStandardOutput();
        QCOMPARE(driver.exitStatus(), QProcess::NormalExit);
        // Exit code 1 is the driver's no-success result, reached through its queued exit after a
        // refused RequestStart.
        QCOMPARE(driver.exitCode(), 1);
        // The order is checked too: ConversionFailed with the no-thread sentence, then
        // FinishScaning, and nothing else printed.
        QCOMPARE(printed, "ConversionFailed " + noThreadSentence().toUtf8() + "\nFinishScaning\n");
        // Only the source remains, so the refused start created nothing in the folder.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList { QStringLiteral("in.mbox") });
        return;
    }

    QMessageSavingThread worker;
    worker.sourceFormat = 5;
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QSignalSpy finish(&worker, SIGNAL(FinishScaning()));
    QSignalSpy success(&worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy done(&worker, SIGNAL(finished()));
    QVERIFY(failed.isValid() && finish.isValid() && success.isValid() && done.isValid());
    // A thread that ran before: its end must not pass for a start.
    worker.RequestStart();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);
    // wait() ensures the first thread has ended, so isRunning later reflects only the refused
    // start.
    QVERIFY(worker.wait());
    // failed is not cleared: the final count of 1 also proves that the first run emitted no
    // failure.
    finish.clear();
    success.clear();
    {
        // The limit holds only inside this block. The later start runs outside it and is expected
        // to succeed.
        const TestSupport::ThreadLimit limit;
        if (!limit.holds())
            QSKIP(qPrintable(limit.error()));
        // Noticed at once, before any signal could come.
        QVERIFY(!worker.RequestStart());
    }
    // Even though the start was refused, one FinishScaning still arrives after the failure,
    // delivered through the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(finish.count(), 1, TestSupport::WaitLimitMs);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), noThreadSentence());
    QCOMPARE(success.count(), 0);
    // After a refused start nothing runs, and all three flags are back to false.
    QVERIFY(!worker.isRunning());
    QVERIFY(!ConversionRunning && !StopRequested && !ConversionAborted);
    // A start after the refusal works: finished comes a second time, success comes once, and no
    // new failure is added.
    worker.RequestStart();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, TestSupport::WaitLimitMs);
    QCOMPARE(success.count(), 1);
    QCOMPARE(failed.count(), 1);
}

void TstWorker::unwrittenOutputRemoved_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("source");
    // What the test does when the converter emits Setting, on its thread.
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<bool>("succeeds");
    // The files left below the chosen output folder; none means that the
    // conversion's own folder is gone too.
    QTest::addColumn<QStringList>("left");
    const QString outlook = QStringLiteral("Outlook 2011");
    const QString apple = QStringLiteral("Apple Mail");
    // These files sit inside the identity package. Its name carries the IdentityCounter of 1 that
    // the case sets.
    const QStringList packageFiles { "Main Identity_1.rge/Archive.xml", "Main Identity_1.rge/Contents/Info.plist",
                                     "Main Identity_1.rge/Contents/PkgInfo" };

    QTest::newRow("mail-store-without-mail")
        << 1 << outlook << "empty-store" << QString() << false << false << QStringList();
    QTest::newRow("mail-store-cannot-be-read")
        << 1 << outlook << "unreadable-store" << QString() << true << false << QStringList();
    QTest::newRow("no-message-can-be-read")
        << 1 << outlook << "unreadable-message" << QString() << true << false << QStringList();
    QTest::newRow("mbox-stopped-before-its-first-message") << 2 << apple << "mbox"
                                                           << "stop" << false << false << QStringList();
    // What the conversion did not make stays, and with it the folder.
    QTest::newRow("file-put-in-meanwhile")
        << 1 << outlook << "empty-store"
        << "put-file" << false << false << packageFiles + QStringList { "Main Identity_1.rge/Notes.txt" };
    // Notes.txt is written before the run into the package the conversion also uses. The mbox run
    // is stopped at its first Setting, yet the folder, the user's file and the stopped mailbox
    // file all stay.
    QTest::newRow("package-there-before") << 2 << outlook << "mbox-into-package"
                                          << "stop" << false << false
                                          << packageFiles
            + QStringList { "Main Identity_1.rge/Mail/Local Folders/Inbox/Inbox.mbox",
                            "Main Identity_1.rge/Notes.txt" };
    // A success keeps its output.
    QTest::newRow("empty-mbox") << 2 << apple << "empty-mbox" << QString() << false << true
                                << QStringList { "Main Identity_1.mbox/mbox" };
}

// A conversion that wrote no message takes away the output folder it made.
void TstWorker::unwrittenOutputRemoved()
{
    QFETCH(int, format);
    QFETCH(QString, target);
    QFETCH(QString, source);
    QFETCH(QString, meanwhile);
    QFETCH(bool, asNobody);
    QFETCH(bool, succeeds);
    QFETCH(QStringList, left);
    // Root reads every file.
    if (asNobody)
        MAILVANE_RERUN_ROW_AS_NOBODY_IF_ROOT("an unreadable source");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The output folder is made before the run, and filesBelow looks only under it. An empty list
    // therefore means the conversion removed what it made there.
    const QString output = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(output));
    const QString store = dir.filePath(QStringLiteral("Mail"));
    QString sourcePath = store;
    QString unreadable;
    if (source == QLatin1String("empty-store")) {
        QVERIFY(QDir().mkpath(store));
    } else if (source == QLatin1String("unreadable-store") || source == QLatin1String("unreadable-message")) {
        const QString message = store + QStringLiteral("/Inbox.mbox/Messages/1.emlx");
        QVERIFY(TestSupport::writeFile(message, emlx("Subject: one\n\nbody\n")));
        // unreadable-store strips permissions from the whole store folder, while
        // unreadable-message strips them only from the single emlx file inside it.
        unreadable = source == QLatin1String("unreadable-store") ? store : message;
        QVERIFY(QFile::setPermissions(unreadable, QFileDevice::Permissions()));
    } else {
        // This path ends in Local Folders/Inbox, which the package-there-before row expects to
        // reappear under the package's Mail folder.
        sourcePath = dir.filePath(QStringLiteral("Local Folders/Inbox"));
        // empty-mbox writes a zero-byte file; every other mbox source gets the two messages.
        QVERIFY(TestSupport::writeFile(sourcePath, source == QLatin1String("empty-mbox") ? QByteArray() : SmallMbox));
        if (source == QLatin1String("mbox-into-package"))
            QVERIFY(TestSupport::writeFile(output + QStringLiteral("/Main Identity_1.rge/Notes.txt"), "mine\n"));
    }
    // Restores owner permissions on every exit, including a failed QVERIFY, so QTemporaryDir can
    // delete the tree.
    auto restore = qScopeGuard([&] {
        if (!unreadable.isEmpty())
            QFile::setPermissions(unreadable, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });

    SourcePath = sourcePath;
    DestinationPath = output;
    IdentityCounter = 1;
    QMessageSavingThread worker;
    worker.sourceFormat = format;
    worker.targetClient = target;
    const QString notes = output + QStringLiteral("/Main Identity_1.rge/Notes.txt");
    // Connected without a receiver: the function runs in the emitting thread.
    connect(&worker, &QMessageSavingThread::Setting, [&](long long) {
        // "stop" makes the run see a stop request at its first Setting. "put-file" adds a file the
        // conversion did not make to its output folder.
        if (meanwhile == QLatin1String("stop"))
            StopRequested = true;
        else if (meanwhile == QLatin1String("put-file"))
            TestSupport::writeFile(notes, "mine\n");
    });
    QSignalSpy success(&worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy done(&worker, SIGNAL(finished()));
    QVERIFY(success.isValid() && done.isValid());
    worker.RequestStart();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);

    QCOMPARE(success.count(), succeeds ? 1 : 0);
    QCOMPARE(TestSupport::filesBelow(output), left);
    if (left.isEmpty())
        QCOMPARE(QDir(output).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    if (source == QLatin1String("mbox-into-package"))
        QCOMPARE(TestSupport::readFile(notes), QByteArray("mine\n"));
}

QTEST_GUILESS_MAIN(TstWorker)
#include "tst_worker.moc"
