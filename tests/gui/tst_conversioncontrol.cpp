/*
 * Drives the converter's main window through Start, Stop, close and success paths. A ModalAnswerer
 * records every message box and file dialog and answers them from a queue, and a UrlCatcher
 * registered for file URLs records the help pages the window asks the desktop to open. init builds
 * a fresh temporary directory, Gate and shown window for each test; cleanup frees any held worker,
 * waits for the worker thread to end and requires every queued answer to be used. A Gate hooked to
 * a worker signal stops the worker thread at a chosen emission, so a test can act while a run is
 * in progress. The last tests call the progress slots directly with ranges beyond int to check how
 * the bar scales them.
 */
#include "app/QConverterMainWindow.h"
#include "gui/support/ModalAnswerer.h"
#include "gui/support/UrlCatcher.h"
#include "gui/support/WindowDriver.h"
#include "support/TestFiles.h"
#include "support/UserLimits.h"
#include "support/WaitLimit.h"
#include "worker/Bundle.h"
#include "worker/ConversionState.h"
#include "worker/QMessageSavingThread.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <climits>
#include <memory>

#include <cerrno>

#include <unistd.h>

namespace {

// Two messages, each starting with a "From " line, so one run has more than one message to
// convert.
const QByteArray SmallMbox("From a@example.com Mon Jan  1 00:00:00 2001\nSubject: one\n\nfirst body\n\n"
                           "From b@example.com Tue Jan  2 00:00:00 2001\nSubject: two\n\nsecond body\n");

// Holds the worker thread inside one emission of a worker signal until the
// test lets it go; the window's queued slot for that emission still runs.
struct Gate
{
    // Released once, when the worker reaches the held emission; tests poll available() to know the
    // worker is waiting.
    QSemaphore entered;
    // The worker blocks on this until the test releases it. cleanup also releases it, so a test
    // that fails early never leaves the worker stuck.
    QSemaphore release;
    // One-shot: exchange lets exactly one emission block, even if the signal fires again later.
    std::atomic<bool> armed { true };
    // Emissions that go through before the one that is held.
    std::atomic<int> skip { 0 };

    void pass()
    {
        // fetch_sub returns the old value. With skip 1, the first call sees 1 and passes, and the
        // second sees 0 and is held. The counter then goes negative, which keeps the check false.
        if (skip.fetch_sub(1) > 0)
            return;
        if (armed.exchange(false)) {
            entered.release();
            // The lambdas are connected without a context object, so they run on the emitting
            // worker thread, and this acquire blocks that thread while the window's own thread
            // runs on.
            release.acquire();
        }
    }
};

} // namespace

// Receives the URLs the window hands to the desktop.

class TstConversionControl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void startChecks_data();
    void startChecks();
    void refusedStartsUseTheirNumbers();
    void writePermission_data();
    void writePermission();
    void replaceQuestion_data();
    void replaceQuestion();
    void stopDuringConversion();
    void startWhileWorkerRuns_data();
    void startWhileWorkerRuns();
    void closeQuestion_data();
    void closeQuestion();
    void successQuestion_data();
    void successQuestion();
    void successNamesTheConversionThatRan_data();
    void successNamesTheConversionThatRan();
    void noDataNotice();
    void failedStartIsShown_data();
    void failedStartIsShown();
    void failureIsShown_data();
    void failureIsShown();
    void progressRange_data();
    void progressRange();
    void progressSteps_data();
    void progressSteps();

private:
    QString writeSource(const QString &name, const QByteArray &content = SmallMbox);
    QString makeOutput(const QString &name);
    // Chooses an mbox source under format 0 and an output folder.
    void chooseBoth(const QString &source, const QString &output);
    int boxIndex(const QString &textStart) const;
    void waitForWorker();

    // Recreated for each test, so no state of one window leaks into the next.
    std::unique_ptr<QConverterMainWindow> window;
    std::unique_ptr<ModalAnswerer> answerer;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Gate> gate;
    // Kept for the whole test case, because it stays registered as the file URL handler from
    // initTestCase to cleanupTestCase.
    UrlCatcher catcher;
};

void TstConversionControl::initTestCase()
{
    // Test mode sends QStandardPaths to test locations, so no test touches the user's real
    // folders.
    QStandardPaths::setTestModeEnabled(true);
    // Every file URL the window opens through QDesktopServices goes to the catcher's open slot
    // instead of the desktop.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
}

void TstConversionControl::cleanupTestCase()
{
    // Unregisters the handler before the catcher member is destroyed along with the test object.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

void TstConversionControl::init()
{
    // Puts the window's shared state back where a new session starts; startChecks relies on this
    // when it expects IdentityCounter to be 1 after a single Start.
    WindowDriver::resetWindowState();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // A blank in the path shows that the page's path reaches the handler intact.
    ResourcesPath = dir->filePath(QStringLiteral("Mailvane Resources"));
    catcher.clear();
    gate = std::make_unique<Gate>();
    window = std::make_unique<QConverterMainWindow>();
    window->show();
    answerer = std::make_unique<ModalAnswerer>();
}

void TstConversionControl::cleanup()
{
    // Releasing when nothing is held only leaves a spare token, and the worker gets through
    // without blocking.
    gate->release.release();
    waitForWorker();
    // Any queued answer left over means a box the test expected never appeared.
    QCOMPARE(answerer->pending(), 0);
    answerer.reset();
    window.reset();
    ResourcesPath.clear();
}

// Returns an empty path when the file cannot be written, so the caller then chooses nothing.
QString TstConversionControl::writeSource(const QString &name, const QByteArray &content)
{
    const QString path = dir->filePath(name);
    if (!TestSupport::writeFile(path, content))
        return QString();
    return path;
}

QString TstConversionControl::makeOutput(const QString &name)
{
    const QString path = dir->filePath(name);
    // mkpath also succeeds for an existing folder; its result is not checked.
    QDir().mkpath(path);
    return path;
}

void TstConversionControl::chooseBoth(const QString &source, const QString &output)
{
    WindowDriver::chooseSource(*window, *answerer, 0, source);
    WindowDriver::chooseOutput(*window, *answerer, output);
}

int TstConversionControl::boxIndex(const QString &textStart) const
{
    // Returns the index of the first message box, skipping file dialogs, whose text starts with
    // textStart, or -1 if none has appeared. This lets a test find the success box among earlier
    // ones.
    const QList<ModalAnswerer::Seen> &seen = answerer->seen();
    for (int i = 0; i < seen.size(); ++i) {
        if (!seen.at(i).fileDialog && seen.at(i).text.startsWith(textStart))
            return i;
    }
    return -1;
}

void TstConversionControl::waitForWorker()
{
    // Polls until the worker thread has ended, failing after the wait limit.
    QTRY_VERIFY_WITH_TIMEOUT(!window->worker()->isRunning(), TestSupport::WaitLimitMs);
}

void TstConversionControl::startChecks_data()
{
    QTest::addColumn<bool>("source");
    QTest::addColumn<bool>("output");
    QTest::addColumn<int>("formatAtStart");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing-chosen") << false << false << 0
                                    << QStringLiteral("Select source and destination file path.");
    QTest::newRow("no-output") << true << false << 0 << QStringLiteral("Select destination path.");
    QTest::newRow("no-source") << false << true << 0 << QStringLiteral("Select source file path.");
    // A source chosen under format 0 does not count once format 2 is picked, so only the source is
    // reported missing.
    QTest::newRow("source-under-other-format") << true << true << 2 << QStringLiteral("Select source file path.");
    QTest::newRow("other-format-no-output")
        << true << false << 3 << QStringLiteral("Select source and destination file path.");
}

void TstConversionControl::startChecks()
{
    QFETCH(bool, source);
    QFETCH(bool, output);
    QFETCH(int, formatAtStart);
    QFETCH(QString, message);
    const QString outputPath = makeOutput(QStringLiteral("out"));
    if (source)
        WindowDriver::chooseSource(*window, *answerer, 0, writeSource(QStringLiteral("in.mbox")));
    if (output)
        WindowDriver::chooseOutput(*window, *answerer, outputPath);
    WindowDriver::pickFormat(*window, formatAtStart);
    // Forgets the choosing dialogs, so only the box raised by Start is seen.
    answerer->clear();

    window->StartButton->click();

    QCOMPARE(answerer->seen().size(), 1);
    const ModalAnswerer::Seen &box = answerer->seen().first();
    QCOMPARE(box.text, message);
    QCOMPARE(box.title, QString());
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(!box.hasParent);
    // Each Start click takes a number, even a refused one; after a single refused click the
    // counter is 1.
    QCOMPARE(IdentityCounter, 1);
    QVERIFY(WindowDriver::looksIdle(*window));
    QVERIFY(!window->worker()->isRunning());
    // A refused start writes nothing into the output folder.
    QVERIFY(QDir(outputPath).isEmpty());
}

void TstConversionControl::refusedStartsUseTheirNumbers()
{
    const QString source = writeSource(QStringLiteral("in.mbox"));
    const QString output = makeOutput(QStringLiteral("out"));
    QSignalSpy success(window->worker(), SIGNAL(FileSavedSuccessFully()));
    QVERIFY(success.isValid());

    // First click, with nothing chosen: refused, and it takes number 1.
    window->StartButton->click();
    // Switching away and back leaves the source counting although the
    // field was cleared by the switches.
    WindowDriver::chooseSource(*window, *answerer, 0, source);
    WindowDriver::pickFormat(*window, 2);
    WindowDriver::pickFormat(*window, 0);
    // The field is empty, yet the second click complains only about the destination, so the source
    // chosen before the switches still counts.
    QVERIFY(window->sourceLocation->text().isEmpty());
    answerer->clear();
    window->StartButton->click();
    QCOMPARE(answerer->seen().size(), 1);
    QCOMPARE(answerer->seen().first().text, QStringLiteral("Select destination path."));
    QCOMPARE(IdentityCounter, 2);
    QVERIFY(!window->worker()->isRunning());

    WindowDriver::chooseOutput(*window, *answerer, output);
    answerer->clear();
    window->StartButton->click();
    QVERIFY(WindowDriver::looksBusy(*window));
    // On Start the window copies the target client and the source format into the worker.
    QCOMPARE(window->worker()->targetClient, QStringLiteral("Outlook 2011"));
    QCOMPARE(window->worker()->sourceFormat, 0);

    QTRY_VERIFY_WITH_TIMEOUT(boxIndex(QStringLiteral("\nConversion of selected")) >= 0, TestSupport::WaitLimitMs);
    waitForWorker();
    QCOMPARE(success.count(), 1);
    QVERIFY(QDir(output + QStringLiteral("/Main Identity_3.rge")).exists());
    // Three clicks make three numbers: refused 1, refused 2, then the run writes "Main
    // Identity_3.rge" and nothing else.
    QCOMPARE(QDir(output).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList { QStringLiteral("Main Identity_3.rge") });
    QTRY_VERIFY_WITH_TIMEOUT(WindowDriver::looksIdle(*window), TestSupport::WaitLimitMs);
    // No help page was opened after the success box.
    QVERIFY(catcher.opened().isEmpty());
}

void TstConversionControl::writePermission_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("file") << QStringLiteral("file");
    QTest::newRow("missing-folder") << QStringLiteral("missing");
    QTest::newRow("read-only-folder") << QStringLiteral("read-only");
}

void TstConversionControl::writePermission()
{
    QFETCH(QString, damage);
    // The read-only row means nothing as root, because root can write into any folder.
    if (damage == QLatin1String("read-only") && ::geteuid() == 0) {
        // Root may write into any folder: an ordinary user makes the case.
        if (!TestSupport::canRunAsNobody())
            QSKIP("running as root without setpriv; the read-only case needs an ordinary user");
        QByteArray output;
        // Runs just this data row again as an ordinary user; on failure the child's output becomes
        // the failure message.
        QVERIFY2(TestSupport::rerunRowAsNobody(&output), output.constData());
        return;
    }
    const QString output = makeOutput(QStringLiteral("out"));
    chooseBoth(writeSource(QStringLiteral("in.mbox")), output);

    // The folder changes after it was chosen, as it may on a real disk.
    if (damage == QLatin1String("file")) {
        QVERIFY(QDir(output).removeRecursively());
        QVERIFY(TestSupport::writeFile(output, QByteArray("not a folder")));
    } else if (damage == QLatin1String("missing")) {
        QVERIFY(QDir(output).removeRecursively());
    } else {
        // The owner may only read and search the folder, not write into it.
        QVERIFY(QFile::setPermissions(output, QFile::ReadOwner | QFile::ExeOwner));
    }
    answerer->clear();
    window->StartButton->click();

    QCOMPARE(answerer->seen().size(), 1);
    const ModalAnswerer::Seen &box = answerer->seen().first();
    QCOMPARE(box.text,
             QStringLiteral("No write permission for selected destination. "
                            "Choose another location to save converted file."));
    QCOMPARE(box.title, QStringLiteral("Mailvane"));
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // Unlike the missing-choice boxes, this box has the window as its parent.
    QVERIFY(box.hasParent);
    QVERIFY(WindowDriver::looksIdle(*window));
    QVERIFY(!window->worker()->isRunning());
    // Gives write permission back so QTemporaryDir can delete the folder. The result is not
    // checked, because in the other rows the path is a file or gone.
    QFile::setPermissions(output, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TstConversionControl::replaceQuestion_data()
{
    // The existing entry is a folder under the output, holding old.txt; only the .rge name
    // collides with what the run writes.
    QTest::addColumn<QString>("existing");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::newRow("yes-replaces") << QStringLiteral("Main Identity_1.rge") << true << QMessageBox::Yes;
    QTest::newRow("no-asks-for-folder") << QStringLiteral("Main Identity_1.rge") << true << QMessageBox::No;
    QTest::newRow("other-extension") << QStringLiteral("Main Identity_1.mbox") << false << QMessageBox::NoButton;
}

void TstConversionControl::replaceQuestion()
{
    QFETCH(QString, existing);
    QFETCH(bool, asked);
    QFETCH(QMessageBox::StandardButton, answer);
    const QString output = makeOutput(QStringLiteral("out"));
    const QString elsewhere = makeOutput(QStringLiteral("elsewhere"));
    const QString oldFile = output + QLatin1Char('/') + existing + QStringLiteral("/old.txt");
    QVERIFY(TestSupport::writeFile(oldFile, QByteArray("earlier output")));
    chooseBoth(writeSource(QStringLiteral("in.mbox")), output);
    answerer->clear();

    // Answers are consumed in the order boxes appear: the replace answer, then on No the folder
    // for the file dialog, then a No for the success question.
    if (asked)
        answerer->answer(answer);
    if (answer == QMessageBox::No)
        answerer->choosePath(elsewhere);
    // This No answers the success question, so no help page is opened.
    answerer->answer(QMessageBox::No);
    window->StartButton->click();

    const int question = boxIndex(QStringLiteral("Main Identity_1"));
    if (!asked) {
        QCOMPARE(question, -1);
        QVERIFY(QFile::exists(oldFile));
        QTRY_VERIFY_WITH_TIMEOUT(boxIndex(QStringLiteral("\nConversion of selected")) >= 0, TestSupport::WaitLimitMs);
        QVERIFY(QDir(output + QStringLiteral("/Main Identity_1.rge")).exists());
        return;
    }
    // The replace question must be the very first box Start raises.
    QCOMPARE(question, 0);
    const ModalAnswerer::Seen &box = answerer->seen().first();
    QCOMPARE(box.text,
             QStringLiteral("Main Identity_1.rge already exists at this location. Do you want to replace it?"));
    QCOMPARE(box.title, QStringLiteral("Mailvane"));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
    QVERIFY(box.hasParent);

    if (answer == QMessageBox::No) {
        QCOMPARE(answerer->seen().size(), 2);
        QVERIFY(answerer->seen().at(1).fileDialog);
        QCOMPARE(answerer->seen().at(1).title, QStringLiteral("Open Directory"));
        // Answering No asks for another folder and stores it in DestinationPath, but the run does
        // not start.
        QCOMPARE(DestinationPath, elsewhere);
        QVERIFY(!window->worker()->isRunning());
        QVERIFY(WindowDriver::looksIdle(*window));
        QVERIFY(QFile::exists(oldFile));
        QVERIFY(QDir(elsewhere).isEmpty());
        // The success question was never asked, so its queued answer is left.
        QCOMPARE(answerer->pending(), 1);
        // A fresh answerer, so cleanup's pending check does not trip over the unused answer.
        answerer.reset();
        answerer = std::make_unique<ModalAnswerer>();
        return;
    }
    // Yes removed the old folder and its file before the conversion wrote anew.
    QVERIFY(!QFile::exists(oldFile));
    QTRY_VERIFY_WITH_TIMEOUT(boxIndex(QStringLiteral("\nConversion of selected")) >= 0, TestSupport::WaitLimitMs);
    // The replaced folder now holds the new run's Mail folder.
    QVERIFY(QDir(output + QStringLiteral("/Main Identity_1.rge/Mail")).exists());
    QVERIFY(!QFile::exists(oldFile));
}

void TstConversionControl::stopDuringConversion()
{
    const QString output = makeOutput(QStringLiteral("out"));
    chooseBoth(writeSource(QStringLiteral("in.mbox")), output);
    QMessageSavingThread *worker = window->worker();
    Gate *held = gate.get();
    // Holds the worker at its first Setting emission, after the progress bar has been set up and
    // before any message is written.
    connect(worker, &QMessageSavingThread::Setting, [held](long long) { held->pass(); });
    QSignalSpy success(worker, SIGNAL(FileSavedSuccessFully()));
    QVERIFY(success.isValid());
    answerer->clear();

    window->StartButton->click();
    // Waits until the worker is actually held inside the gate.
    QTRY_VERIFY_WITH_TIMEOUT(gate->entered.available() > 0, TestSupport::WaitLimitMs);
    // The bar is shown by the window's queued slot for the held emission, which still runs.
    QTRY_VERIFY_WITH_TIMEOUT(!window->progressBar->isHidden(), TestSupport::WaitLimitMs);
    QVERIFY(WindowDriver::looksBusy(*window));

    // No keeps the run going: the window stays busy and neither stop flag is set.
    answerer->answer(QMessageBox::No);
    window->stopButton->click();
    QCOMPARE(answerer->seen().size(), 1);
    const ModalAnswerer::Seen &box = answerer->seen().first();
    QCOMPARE(box.text, QStringLiteral("Process cannot be resumed from the current stage."));
    QCOMPARE(box.informativeText, QStringLiteral("Do you want to abort current process?"));
    QCOMPARE(box.title, QString());
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(box.defaultButton, QMessageBox::No);
    QVERIFY(box.hasParent);
    QVERIFY(WindowDriver::looksBusy(*window));
    QVERIFY(!StopRequested && !ConversionAborted);

    // Yes sets both flags and turns the window idle at once, even though the worker thread is
    // still held in the gate.
    answerer->answer(QMessageBox::Yes);
    window->stopButton->click();
    QVERIFY(WindowDriver::looksIdle(*window));
    QVERIFY(StopRequested && ConversionAborted);
    QVERIFY(worker->isRunning());

    // The window looks idle, but the run has not ended: closing is refused.
    answerer->answer(QMessageBox::Ok);
    QVERIFY(!window->close());
    QVERIFY(window->isVisible());
    QCOMPARE(answerer->seen().size(), 3);
    QCOMPARE(answerer->seen().at(2).text,
             QStringLiteral("Application Running !!\nPlease halt the current process to exit."));
    QCOMPARE(answerer->seen().at(2).title, QStringLiteral("Mailvane"));
    QCOMPARE(answerer->seen().at(2).icon, QMessageBox::Warning);

    // The released worker sees the stop request, ends without emitting success and leaves no
    // output.
    gate->release.release();
    waitForWorker();
    QCOMPARE(success.count(), 0);
    // The converter stops where its next message begins, here the first:
    // nothing is written, and the output folder it made is gone again.
    QCOMPARE(QDir(output).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TstConversionControl::startWhileWorkerRuns_data()
{
    // Which FinishScaning holds the run: the mbox converter's own comes once
    // the source is read, and the window turns idle while the output is
    // still being written; the run's last one comes after the output is
    // complete, and only the end of the thread follows it.
    QTest::addColumn<int>("passedFinishes");
    QTest::newRow("output-being-written") << 0;
    QTest::newRow("after-last-finish") << 1;
}

void TstConversionControl::startWhileWorkerRuns()
{
    QFETCH(int, passedFinishes);
    const QString output = makeOutput(QStringLiteral("out"));
    chooseBoth(writeSource(QStringLiteral("in.mbox")), output);
    QMessageSavingThread *worker = window->worker();
    Gate *held = gate.get();
    // 0 holds the first FinishScaning; 1 lets the first one pass and holds the second.
    held->skip = passedFinishes;
    connect(worker, &QMessageSavingThread::FinishScaning, [held]() { held->pass(); });
    QSignalSpy success(worker, SIGNAL(FileSavedSuccessFully()));
    QVERIFY(success.isValid());

    window->StartButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(gate->entered.available() > 0, TestSupport::WaitLimitMs);
    // The window turns idle while the worker is still held.
    QTRY_VERIFY_WITH_TIMEOUT(WindowDriver::looksIdle(*window), TestSupport::WaitLimitMs);

    answerer->clear();
    // A Start during the old run shows no box: it takes number 2, marks the old run to stop and
    // makes the window look busy.
    window->StartButton->click();
    QVERIFY(answerer->seen().isEmpty());
    QCOMPARE(IdentityCounter, 2);
    QVERIFY(WindowDriver::looksBusy(*window));
    QVERIFY(StopRequested);
    QVERIFY(worker->isRunning());

    // After the last FinishScaning the end of the thread brings the idle look.
    gate->release.release();
    waitForWorker();
    QTRY_VERIFY_WITH_TIMEOUT(WindowDriver::looksIdle(*window), TestSupport::WaitLimitMs);
    QCOMPARE(success.count(), 0);
    // The worker's request snapshot still carries the first run's number 1, and only that run's
    // folder exists.
    QCOMPARE(worker->request().identityCounter, 1);
    QCOMPARE(QDir(output).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList { QStringLiteral("Main Identity_1.rge") });
    QVERIFY(answerer->seen().isEmpty());
}

void TstConversionControl::closeQuestion_data()
{
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("closes");
    QTest::newRow("yes") << QMessageBox::Yes << true;
    QTest::newRow("no") << QMessageBox::No << false;
}

void TstConversionControl::closeQuestion()
{
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, closes);
    // close() raises the question synchronously and returns whether the window accepted closing.
    answerer->answer(answer);
    QCOMPARE(window->close(), closes);
    QCOMPARE(window->isVisible(), !closes);
    QCOMPARE(answerer->seen().size(), 1);
    const ModalAnswerer::Seen &box = answerer->seen().first();
    QCOMPARE(box.title, QStringLiteral("Mailvane"));
    // The text is compared exactly, including the two spaces before the line break.
    QCOMPARE(box.text, QStringLiteral("Do you want to close  \nMailvane? "));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
    QVERIFY(box.hasParent);
}

void TstConversionControl::successQuestion_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("output");
    // Each row pairs a format index and target with the help page a Yes must open; a No opens
    // none.
    const QString output = QStringLiteral("/some/output");
    QTest::newRow("apple-mail") << 2 << QStringLiteral("Apple Mail") << QMessageBox::Yes
                                << QStringLiteral("/help/Import_files_to_Apple_Mail.htm") << output;
    QTest::newRow("outlook") << 3 << QStringLiteral("Outlook 2011") << QMessageBox::Yes
                             << QStringLiteral("/help/Import_Files_to_Outlook_2011.htm") << output;
    QTest::newRow("backup-to-apple-mail") << 4 << QStringLiteral("Apple Mail") << QMessageBox::Yes
                                          << QStringLiteral("/help/Import_files_to_Apple_Mail.htm") << output;
    QTest::newRow("no") << 0 << QStringLiteral("Outlook 2011") << QMessageBox::No << QString() << output;
    // A folder path containing markup, which the label must show as characters rather than as a
    // link.
    QTest::newRow("link-in-output-folder") << 0 << QStringLiteral("Outlook 2011") << QMessageBox::No << QString()
                                           << QStringLiteral("/some/<a href=x>out</a>");
}

void TstConversionControl::successQuestion()
{
    QFETCH(int, format);
    QFETCH(QString, target);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(QString, page);
    QFETCH(QString, output);
    // Sets the destination global directly instead of going through a folder dialog.
    DestinationPath = output;
    WindowDriver::pickFormat(*window, format);
    QVERIFY(WindowDriver::pickTarget(*window, target));
    // The conversion the question is about, as a Start hands it over.
    window->worker()->sourceFormat = format;
    window->worker()->targetClient = target;
    window->worker()->TakeRequestSnapshot();
    // The bar is shown first, so the test can see that success hides it.
    window->progressBar->show();

    answerer->answer(answer);
    // Called directly, so the box is raised and answered before the call returns.
    window->OnSuccessfullConversion();

    QCOMPARE(answerer->seen().size(), 1);
    const ModalAnswerer::Seen &box = answerer->seen().first();
    QCOMPARE(box.text,
             QStringLiteral("\nConversion of selected ") + window->SourceComBox->currentText() + QStringLiteral(" to ")
                 + target
                 + QStringLiteral(" completed successfully. Do you want to view steps of importing converted file ?"));
    QCOMPARE(box.title, QString());
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(box.defaultButton, QMessageBox::Yes);
    QVERIFY(box.hasParent);
    QVERIFY(window->progressBar->isHidden());
    // The path appears verbatim and PlainText keeps markup inert; the label is filled and then
    // left hidden.
    QCOMPARE(window->labelPath->text(), QStringLiteral("File saved successfully at ") + output);
    QCOMPARE(window->labelPath->textFormat(), Qt::PlainText);
    QVERIFY(window->labelPath->isHidden());

    if (page.isEmpty()) {
        QVERIFY(catcher.opened().isEmpty());
        return;
    }
    QCOMPARE(catcher.opened().size(), 1);
    QCOMPARE(catcher.opened().first().scheme(), QStringLiteral("file"));
    // The page resolves under ResourcesPath, whose blank must survive into the local file path.
    QCOMPARE(catcher.opened().first().toLocalFile(), ResourcesPath + page);
}

void TstConversionControl::successNamesTheConversionThatRan_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("laterFormat");
    QTest::addColumn<QString>("laterTarget");
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("page");
    // named is the first format's combo text joined to the first target; the later picks must not
    // appear in the question.
    QTest::newRow("mbox-to-outlook-then-backup")
        << 0 << QStringLiteral("Outlook 2011") << 4 << QStringLiteral("Apple Mail")
        << QStringLiteral("Apple Mail (Mbox) to Outlook 2011")
        << QStringLiteral("/help/Import_Files_to_Outlook_2011.htm");
    QTest::newRow("thunderbird-to-apple-mail-then-postbox-to-outlook")
        << 2 << QStringLiteral("Apple Mail") << 3 << QStringLiteral("Outlook 2011")
        << QStringLiteral("ThunderBird (Mbox) to Apple Mail") << QStringLiteral("/help/Import_files_to_Apple_Mail.htm");
}

// The inputs are enabled again while the output is still written; what the
// user picks then does not change what the question says about the run.
void TstConversionControl::successNamesTheConversionThatRan()
{
    QFETCH(int, format);
    QFETCH(QString, target);
    QFETCH(int, laterFormat);
    QFETCH(QString, laterTarget);
    QFETCH(QString, named);
    QFETCH(QString, page);
    const QString output = makeOutput(QStringLiteral("out"));
    WindowDriver::chooseSource(*window, *answerer, format, writeSource(QStringLiteral("in.mbox")));
    QVERIFY(WindowDriver::pickTarget(*window, target));
    WindowDriver::chooseOutput(*window, *answerer, output);
    QMessageSavingThread *worker = window->worker();
    Gate *held = gate.get();
    // Held at the converter's FinishScaning, before the output is complete.
    connect(worker, &QMessageSavingThread::FinishScaning, [held]() { held->pass(); });
    answerer->clear();

    window->StartButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(gate->entered.available() > 0, TestSupport::WaitLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(WindowDriver::looksIdle(*window), TestSupport::WaitLimitMs);
    // Changes the choices while the run is still held.
    WindowDriver::pickFormat(*window, laterFormat);
    QVERIFY(WindowDriver::pickTarget(*window, laterTarget));

    // Queues Yes for the success box; the page opened must be the one for the run's own target.
    answerer->answer(QMessageBox::Yes);
    gate->release.release();
    QTRY_VERIFY_WITH_TIMEOUT(boxIndex(QStringLiteral("\nConversion of selected")) >= 0, TestSupport::WaitLimitMs);
    QCOMPARE(answerer->seen().at(boxIndex(QStringLiteral("\nConversion of selected"))).text,
             QStringLiteral("\nConversion of selected ") + named
                 + QStringLiteral(" completed successfully. Do you want to view steps of importing converted file ?"));
    QCOMPARE(catcher.opened().size(), 1);
    QCOMPARE(catcher.opened().first().toLocalFile(), ResourcesPath + page);
}

void TstConversionControl::noDataNotice()
{
    // An empty folder named Mail is chosen as a store under format 1, so the run finds nothing to
    // convert.
    const QString store = makeOutput(QStringLiteral("Mail"));
    const QString output = makeOutput(QStringLiteral("out"));
    WindowDriver::chooseSource(*window, *answerer, 1, store);
    WindowDriver::chooseOutput(*window, *answerer, output);
    QSignalSpy success(window->worker(), SIGNAL(FileSavedSuccessFully()));
    QVERIFY(success.isValid());
    answerer->clear();

    // Ok answers the notice, which arrives from the worker's run.
    answerer->answer(QMessageBox::Ok);
    window->StartButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(boxIndex(QStringLiteral("The selected file")) >= 0, TestSupport::WaitLimitMs);
    waitForWorker();
    const ModalAnswerer::Seen &box = answerer->seen().at(boxIndex(QStringLiteral("The selected file")));
    QCOMPARE(box.text, QStringLiteral("The selected file is either an invalid file or empty."));
    QCOMPARE(box.title, QString());
    QCOMPARE(box.icon, QMessageBox::Information);
    // The notice has no parent, and no success is emitted.
    QVERIFY(!box.hasParent);
    QCOMPARE(success.count(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(WindowDriver::looksIdle(*window), TestSupport::WaitLimitMs);
}

void TstConversionControl::failureIsShown_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain-name") << QStringLiteral("in.mbox");
    // A folder "<a href=x>in<" holding "a>.mbox": the path reads as a link.
    QTest::newRow("link-in-name") << QStringLiteral("<a href=x>in</a>.mbox");
}

// The box names the source as the characters it is, never as markup.
void TstConversionControl::failureIsShown()
{
    QFETCH(QString, name);
    // The name's slash makes writeSource create a folder; the check below fails the row if the
    // file could not be written.
    const QString source = writeSource(name);
    QVERIFY(!source.isEmpty());
    const QString output = makeOutput(QStringLiteral("out"));
    chooseBoth(source, output);
    // The source goes away after it was chosen.
    QVERIFY(QFile::remove(source));
    QSignalSpy success(window->worker(), SIGNAL(FileSavedSuccessFully()));
    QVERIFY(success.isValid());
    answerer->clear();

    answerer->answer(QMessageBox::Ok);
    window->StartButton->click();
    waitForWorker();
    QTRY_COMPARE_WITH_TIMEOUT(answerer->seen().size(), 1, TestSupport::WaitLimitMs);
    const ModalAnswerer::Seen &box = answerer->seen().first();
    // The whole source path must appear in the box verbatim, shown as plain text so a markup name
    // stays characters.
    QVERIFY2(box.text.contains(source), qPrintable(box.text));
    QCOMPARE(box.textFormat, Qt::PlainText);
    QCOMPARE(box.title, QString());
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(!box.hasParent);
    QCOMPARE(success.count(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(WindowDriver::looksIdle(*window), TestSupport::WaitLimitMs);
}

void TstConversionControl::failedStartIsShown_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("mbox-under-thread-limit") << 0;
}

// A worker thread that cannot start: the user is told so at once, and the
// window is ready for the next Start.
void TstConversionControl::failedStartIsShown()
{
    QFETCH(int, format);
    // The thread limit does not bind root, so the row is run again as an ordinary user.
    MAILVANE_RERUN_ROW_AS_NOBODY_IF_ROOT("the thread limit");
    const QString output = makeOutput(QStringLiteral("out"));
    WindowDriver::chooseSource(*window, *answerer, format, writeSource(QStringLiteral("in.mbox")));
    WindowDriver::chooseOutput(*window, *answerer, output);
    answerer->clear();
    answerer->answer(QMessageBox::Ok);
    {
        // Only for the Start: painting needs threads too.
        const TestSupport::ThreadLimit limit;
        // Skips the row when the limit cannot be set up, reporting why.
        if (!limit.holds())
            QSKIP(qPrintable(limit.error()));
        window->StartButton->click();
    }

    QTRY_COMPARE_WITH_TIMEOUT(answerer->seen().size(), 1, TestSupport::WaitLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(WindowDriver::looksIdle(*window), TestSupport::WaitLimitMs);
    const ModalAnswerer::Seen &box = answerer->seen().first();
    QCOMPARE(box.text,
             QStringLiteral("The conversion could not be started, because the system could not make a thread for it: ")
                 + qt_error_string(EAGAIN));
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(!window->worker()->isRunning());
    QVERIFY(QDir(output).isEmpty());

    // Once threads start again, so does the conversion.
    answerer->answer(QMessageBox::No);
    window->StartButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(boxIndex(QStringLiteral("\nConversion of selected")) >= 0, TestSupport::WaitLimitMs);
    waitForWorker();
    // The failed start took number 1, so the run that works writes under number 2.
    QVERIFY(QDir(output + QStringLiteral("/Main Identity_2.rge/Mail")).exists());
}

void TstConversionControl::progressRange_data()
{
    QTest::addColumn<long long>("range");
    QTest::newRow("thousand") << 1000LL;
    QTest::newRow("int-max") << (long long)INT_MAX;
    QTest::newRow("2GiB") << (1LL << 31);
    QTest::newRow("4GiB") << (1LL << 32);
    // Rows on both sides of INT_MAX, up to 1 TiB, where the bar's int range can no longer hold the
    // value.
    QTest::newRow("5GiB-and-3") << (5LL << 30) + 3;
    QTest::newRow("1TiB") << (1LL << 40);
}

void TstConversionControl::progressRange()
{
    QFETCH(long long, range);
    struct Pair
    {
        const char *setting;
        const char *value;
    };
    const Pair pairs[] = { { "ProgressBarSettings", "SetProgressValue" },
                           { "ProgressBarSettingsForOlmFile", "SetProgressValueForOlmFile" } };
    for (const Pair &pair : pairs) {
        // Hidden with a stale value, so the setting slot must show the bar and reset it to 0.
        window->progressBar->hide();
        window->progressBar->setValue(7);
        // Invoked by name, so the call works whatever the slot's access; a false return means no
        // such slot exists.
        QVERIFY(QMetaObject::invokeMethod(window.get(), pair.setting, Q_ARG(long long, range)));
        QVERIFY(!window->progressBar->isHidden());
        QCOMPARE(window->progressBar->minimum(), 0);
        QCOMPARE(window->progressBar->value(), 0);
        const int maximum = window->progressBar->maximum();
        // Up to INT_MAX the maximum is the range itself; above it, the range is scaled down but
        // keeps at least INT_MAX/2 steps.
        if (range <= INT_MAX)
            QCOMPARE((long long)maximum, range);
        else
            QVERIFY(maximum >= INT_MAX / 2);

        QVERIFY(QMetaObject::invokeMethod(window.get(), pair.value, Q_ARG(long long, range / 2)));
        // Half the range must land on half the maximum, within 1 for rounding.
        QVERIFY(qAbs(window->progressBar->value() - maximum / 2) <= 1);
        QVERIFY(QMetaObject::invokeMethod(window.get(), pair.value, Q_ARG(long long, range)));
        QCOMPARE(window->progressBar->value(), maximum);
        // Past the end the bar stays where it is.
        QVERIFY(QMetaObject::invokeMethod(window.get(), pair.value, Q_ARG(long long, range + range / 2)));
        QCOMPARE(window->progressBar->value(), maximum);
    }
}

void TstConversionControl::progressSteps_data()
{
    QTest::addColumn<long long>("range");
    QTest::addColumn<long long>("step");
    QTest::addColumn<int>("steps");
    QTest::addColumn<int>("expected"); // -1: the bar's maximum
    // 4 GiB in 64 KiB steps is 65536 steps, and 6 GiB in 1 MiB steps is 6144 steps; both must end
    // exactly at the maximum.
    QTest::newRow("4GiB-in-64KiB-steps") << (1LL << 32) << (64LL << 10) << 65536 << -1;
    QTest::newRow("6GiB-in-1MiB-steps") << (6LL << 30) << (1LL << 20) << 6144 << -1;
    // Steps far below the scale factor still add up.
    QTest::newRow("4GiB-single-bytes") << (1LL << 32) << 1LL << 6 << 2;
    // Three steps of 30 on a range of 100 give 90.
    QTest::newRow("small-range") << 100LL << 30LL << 3 << 90;
    // A fourth step would reach 120, past the range of 100, so the bar stays at 90.
    QTest::newRow("small-range-past-end") << 100LL << 30LL << 4 << 90;
    // Five per-message steps on a range of 3 stop at 3.
    QTest::newRow("message-count") << 3LL << 0LL << 5 << 3;
    // On a bar scaled for 5 Gi messages, four messages move it only to 1.
    QTest::newRow("5G-messages") << (5LL << 30) << 0LL << 4 << 1;
}

void TstConversionControl::progressSteps()
{
    QFETCH(long long, range);
    QFETCH(long long, step);
    QFETCH(int, steps);
    QFETCH(int, expected);
    window->ProgressBarSettings(range);
    for (int i = 0; i < steps; ++i) {
        // A step of 0 stands for the per-message slot, which adds one.
        if (step == 0)
            QVERIFY(QMetaObject::invokeMethod(window.get(), "SetProgressValueForOlmMail"));
        else
            QVERIFY(QMetaObject::invokeMethod(window.get(), "SetProgressValueForPostBoxMail", Q_ARG(long long, step)));
    }
    QCOMPARE(window->progressBar->value(), expected < 0 ? window->progressBar->maximum() : expected);
}

QTEST_MAIN(TstConversionControl)
#include "tst_conversioncontrol.moc"
