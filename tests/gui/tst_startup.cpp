/*
 * Tests start-up: where bundle paths point, how the agreement marker file is read and written,
 * what each answer to the agreement dialog decides, and a full RunMailvane run through to the main
 * window. init empties the temporary folder of files and points AgreementMarkerPath into it, while
 * RootVersionPreferencesPath is set once for the run. ModalAnswerer with agreementAnswer works the
 * dialog as a user would, and each test then checks SettleAgreement's result, the file left at the
 * marker path and the top-level widgets. Symbolic links and FIFOs are planted at the marker path
 * to check that agreeing replaces them with a regular file and that reading them does not block.
 */
#include "app/QConverterMainWindow.h"
#include "app/QLicenseAgreement.h"
#include "app/QOutlookMainPage.h"
#include "app/Startup.h"
#include "gui/support/ModalAnswerer.h"
#include "support/TestFiles.h"
#include "support/WaitLimit.h"
#include "worker/Bundle.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSemaphore>
#include <QSettings>
#include <QSplashScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counts main windows among top-level widgets, shown or not, so a before and after pair tells
// whether a run built one.
int countMainWindows()
{
    int count = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        count += qobject_cast<QConverterMainWindow *>(widget) != nullptr;
    return count;
}

// Returns the first shown main window, or null while none is up yet.
QConverterMainWindow *visibleMainWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *window = qobject_cast<QConverterMainWindow *>(widget);
        if (window && window->isVisible())
            return window;
    }
    return nullptr;
}

// Answers the agreement dialog the way a user would.
std::function<void(QWidget *)> agreementAnswer(const QString &action)
{
    // Any other widget is closed. agree and disagree click the matching button, escape presses
    // Escape, and any other string closes the dialog as the window system would.
    return [action](QWidget *widget) {
        auto *dialog = qobject_cast<QLicenseAgreement *>(widget);
        if (!dialog) {
            widget->close();
            return;
        }
        if (action == QLatin1String("agree"))
            QTest::mouseClick(dialog->AgreeButton, Qt::LeftButton);
        else if (action == QLatin1String("disagree"))
            QTest::mouseClick(dialog->DisagreeButton, Qt::LeftButton);
        else if (action == QLatin1String("escape"))
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            dialog->close();
    };
}

} // namespace

class TstStartup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void bundlePathsWithoutResources();
    void markerReading_data();
    void markerReading();
    void agreementDecision_data();
    void agreementDecision();
    void refusalEndsWithoutWindow_data();
    void refusalEndsWithoutWindow();
    void plantedLinkIsNotFollowed_data();
    void plantedLinkIsNotFollowed();
    void markerThatIsNoFileShowsAgreement_data();
    void markerThatIsNoFileShowsAgreement();
    void unwritableMarkerStillStarts();
    void firstStartShowsAgreementThenMainWindow();

private:
    QTemporaryDir m_dir;
};

void TstStartup::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    RootVersionPreferencesPath = m_dir.filePath(QStringLiteral("root-preferences.conf"));
}

void TstStartup::init()
{
    const QDir dir(m_dir.path());
    // System adds FIFOs and dangling links to the list, so whatever the last test planted is
    // removed; subfolders stay.
    for (const QString &name : dir.entryList(QDir::Files | QDir::System | QDir::Hidden))
        QFile::remove(dir.filePath(name));
    AgreementMarkerPath = m_dir.filePath(QStringLiteral("MailvaneAgreementFile"));
}

void TstStartup::bundlePathsWithoutResources()
{
    // With no Resources folder beside the executable's folder, both paths fall back to its parent:
    // an executable in /x/build/bin gives /x/build and the plist inside it.
    SetBundlePaths();
    QDir expected(QCoreApplication::applicationDirPath());
    expected.cdUp();
    QVERIFY(!QFileInfo::exists(expected.filePath(QStringLiteral("Resources"))));
    QCOMPARE(ResourcesPath, expected.absolutePath());
    QCOMPARE(LinkPlistPath, expected.absolutePath() + QStringLiteral("/MailvaneForMacLink.plist"));
}

void TstStartup::markerReading_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("accepted");
    // Accepted only when the first line is exactly Agree, ended by CR LF, LF or the end of the
    // file; later lines are ignored, and case, blanks, tabs, a longer word, a blank first line or
    // an empty file refuse it.
    QTest::newRow("written-by-program") << QByteArray("Agree\r\n") << true;
    QTest::newRow("no-line-end") << QByteArray("Agree") << true;
    QTest::newRow("lf") << QByteArray("Agree\n") << true;
    QTest::newRow("further-lines") << QByteArray("Agree\r\nsomething else\nDisagree\n") << true;
    QTest::newRow("lower-case") << QByteArray("agree\r\n") << false;
    QTest::newRow("upper-case") << QByteArray("AGREE\r\n") << false;
    QTest::newRow("blank-before") << QByteArray(" Agree\r\n") << false;
    QTest::newRow("blank-after") << QByteArray("Agree \r\n") << false;
    QTest::newRow("tab-after") << QByteArray("Agree\t\n") << false;
    QTest::newRow("longer-word") << QByteArray("Agreed\n") << false;
    QTest::newRow("second-line") << QByteArray("\nAgree\n") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("long-first-line") << QByteArray("Agree") + QByteArray(200, ' ') + "\n" << false;
}

void TstStartup::markerReading()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, accepted);
    // init emptied the folder, so without a marker the check must refuse first.
    QVERIFY(!AgreementMarkerAccepted());
    QVERIFY(TestSupport::writeFile(AgreementMarkerPath, content));
    QCOMPARE(AgreementMarkerAccepted(), accepted);
}

void TstStartup::agreementDecision_data()
{
    // A null before or after means no file at that path; an empty action means no dialog is
    // expected. In these rows agreeing leaves exactly Agree CR LF over any earlier content, and
    // refusing leaves an existing file as it was.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("goesOn");
    QTest::addColumn<QByteArray>("after");
    const QByteArray none;
    const QByteArray agree("Agree\r\n");
    QTest::newRow("no-marker-agree") << none << "agree" << true << agree;
    QTest::newRow("other-case-agree-replaces-file") << QByteArray("agree\nkeep me?\n") << "agree" << true << agree;
    QTest::newRow("no-marker-disagree") << none << "disagree" << false << none;
    QTest::newRow("other-case-disagree-keeps-file")
        << QByteArray(" Agree\n") << "disagree" << false << QByteArray(" Agree\n");
    QTest::newRow("escape") << none << "escape" << false << none;
    QTest::newRow("closed-by-window-system") << none << "close" << false << none;
    QTest::newRow("accepted-marker-shows-nothing")
        << QByteArray("Agree\nold\n") << "" << true << QByteArray("Agree\nold\n");
}

void TstStartup::agreementDecision()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, action);
    QFETCH(bool, goesOn);
    QFETCH(QByteArray, after);
    if (!before.isNull())
        QVERIFY(TestSupport::writeFile(AgreementMarkerPath, before));
    ModalAnswerer answerer;
    if (!action.isEmpty())
        answerer.answerWith(agreementAnswer(action));

    QCOMPARE(SettleAgreement(), goesOn);
    // An already accepted marker must let start-up go on without showing the dialog.
    QCOMPARE(answerer.seen().size(), action.isEmpty() ? 0 : 1);
    if (!action.isEmpty())
        QCOMPARE(answerer.seen().first().title, QStringLiteral("License Agreement"));
    QCOMPARE(QFileInfo::exists(AgreementMarkerPath), !after.isNull());
    QCOMPARE(TestSupport::readFile(AgreementMarkerPath), after);
    // A marker written after agreeing must also read back as accepted.
    if (goesOn && !action.isEmpty())
        QVERIFY(AgreementMarkerAccepted());
}

void TstStartup::refusalEndsWithoutWindow_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("disagree") << "disagree";
    QTest::newRow("escape") << "escape";
}

void TstStartup::refusalEndsWithoutWindow()
{
    QFETCH(QString, action);
    ModalAnswerer answerer;
    answerer.answerWith(agreementAnswer(action));
    const int windowsBefore = countMainWindows();
    // A refusal makes RunMailvane return 0 without building a main window or writing a marker.
    QCOMPARE(RunMailvane(), 0);
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(countMainWindows(), windowsBefore);
    QVERIFY(!QFileInfo::exists(AgreementMarkerPath));
}

void TstStartup::plantedLinkIsNotFollowed_data()
{
    QTest::addColumn<bool>("victimExists");
    QTest::newRow("link-to-existing-file") << true;
    QTest::newRow("dangling-link") << false;
}

void TstStartup::plantedLinkIsNotFollowed()
{
    QFETCH(bool, victimExists);
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString victim = elsewhere.filePath(QStringLiteral("victim"));
    const QByteArray precious("someone else's file\n");
    if (victimExists)
        QVERIFY(TestSupport::writeFile(victim, precious));
    // The marker path is made a symbolic link into another folder, pointing at an existing file or
    // at nothing.
    QVERIFY(QFile::link(victim, AgreementMarkerPath));

    ModalAnswerer answerer;
    answerer.answerWith(agreementAnswer(QStringLiteral("agree")));
    QVERIFY(SettleAgreement());

    // Agreeing must leave the link's target as it was, or still absent, and put a regular file at
    // the marker path instead.
    QCOMPARE(QFileInfo::exists(victim), victimExists);
    if (victimExists)
        QCOMPARE(TestSupport::readFile(victim), precious);
    QVERIFY(!QFileInfo(AgreementMarkerPath).isSymLink());
    QCOMPARE(TestSupport::readFile(AgreementMarkerPath), QByteArray("Agree\r\n"));
    // Nothing but the marker is left beside it.
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden),
             QStringList(QStringLiteral("MailvaneAgreementFile")));
}

void TstStartup::markerThatIsNoFileShowsAgreement_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("link-to-fifo") << "link-to-fifo";
    QTest::newRow("link-to-accepted-marker") << "link-to-file";
}

void TstStartup::markerThatIsNoFileShowsAgreement()
{
    QFETCH(QString, planted);
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    // Only the fifo row makes the FIFO at the marker path itself; the link rows make it elsewhere,
    // and link-to-file plants a link to an accepted marker, which must still bring the dialog.
    const QString fifo =
        planted == QLatin1String("fifo") ? AgreementMarkerPath : elsewhere.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0666), 0);
    if (planted == QLatin1String("link-to-fifo"))
        QVERIFY(QFile::link(fifo, AgreementMarkerPath));
    if (planted == QLatin1String("link-to-file")) {
        const QString accepted = elsewhere.filePath(QStringLiteral("accepted"));
        QVERIFY(TestSupport::writeFile(accepted, "Agree\r\n"));
        QVERIFY(QFile::link(accepted, AgreementMarkerPath));
    }

    // A start-up that waits for a writer on the pipe would hang the test:
    // after a generous while a writer comes and goes, which ends the wait,
    // and the test fails instead.
    QSemaphore settled;
    std::atomic<bool> setFree { false };
    std::thread rescuer([&] {
        // Returns at once if SettleAgreement finished in time. Otherwise a write-only non-blocking
        // open of a FIFO fails when no reader has it open, so fd >= 0 means start-up was blocked
        // opening it, and this open frees it.
        if (settled.tryAcquire(1, TestSupport::WaitLimitMs))
            return;
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            setFree = true;
            ::close(fd);
        }
    });

    ModalAnswerer answerer;
    answerer.answerWith(agreementAnswer(QStringLiteral("agree")));
    const bool goesOn = SettleAgreement();
    // Lets the rescuer's tryAcquire return at once, so join does not sit out the full limit.
    settled.release();
    rescuer.join();

    QVERIFY2(!setFree, "start-up waited on the pipe");
    QVERIFY(goesOn);
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().title, QStringLiteral("License Agreement"));
    // I Agree replaces what was planted by the program's own marker.
    const QFileInfo marker(AgreementMarkerPath);
    QVERIFY(marker.isFile() && !marker.isSymLink());
    QCOMPARE(TestSupport::readFile(AgreementMarkerPath), QByteArray("Agree\r\n"));
    QVERIFY(AgreementMarkerAccepted());
}

void TstStartup::unwritableMarkerStillStarts()
{
    // The marker's folder does not exist, so writing fails; agreeing must still let start-up go
    // on, leaving no marker.
    AgreementMarkerPath = m_dir.filePath(QStringLiteral("no-such-folder/MailvaneAgreementFile"));
    QVERIFY(!WriteAgreementMarker());
    ModalAnswerer answerer;
    answerer.answerWith(agreementAnswer(QStringLiteral("agree")));
    QVERIFY(SettleAgreement());
    QVERIFY(!QFileInfo::exists(AgreementMarkerPath));
}

void TstStartup::firstStartShowsAgreementThenMainWindow()
{
    {
        // Clears the stored settings that the run writes VNo into, so the value checked at the end
        // comes from this run.
        QSettings stored(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
        stored.clear();
    }
    ModalAnswerer answerer;
    answerer.answerWith(agreementAnswer(QStringLiteral("agree")));

    // Once the event loop runs, the main window must be up: close it with Yes.
    bool sawWindow = false;
    bool splashHidden = false;
    QTimer watcher;
    // Polls every 20 ms from within RunMailvane's event loop until a main window is shown.
    watcher.setInterval(20);
    connect(&watcher, &QTimer::timeout, this, [&] {
        QConverterMainWindow *window = visibleMainWindow();
        if (!window)
            return;
        watcher.stop();
        sawWindow = true;
        // Records whether the splash screen had already been hidden when the main window appeared.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QSplashScreen *>(widget))
                splashHidden = !widget->isVisible();
        }
        // Yes is queued before close because closing asks for confirmation, the second box seen
        // after the agreement.
        answerer.answer(QMessageBox::Yes);
        window->close();
    });
    watcher.start();

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(RunMailvane(), 0);
    QVERIFY(sawWindow);
    QVERIFY(splashHidden);
    // The start image stays for two seconds before the main window shows.
    QVERIFY(clock.elapsed() >= 1900);
    QCOMPARE(answerer.seen().size(), 2);
    QCOMPARE(answerer.seen().at(1).text, QStringLiteral("Do you want to close  \nMailvane? "));
    QCOMPARE(TestSupport::readFile(AgreementMarkerPath), QByteArray("Agree\r\n"));

    // The start page stays as a hidden top-level widget after the run; the last one found is
    // checked.
    QOutlookMainPage *page = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *p = qobject_cast<QOutlookMainPage *>(widget))
            page = p;
    }
    QVERIFY(page);
    QVERIFY(!page->isVisible());
    QSettings settings(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
    QCOMPARE(settings.value(QStringLiteral("VNo")).toString(), QStringLiteral("1.0.0.0"));
}

QTEST_MAIN(TstStartup)
#include "tst_startup.moc"
