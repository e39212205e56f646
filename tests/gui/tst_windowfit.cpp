#include "app/AboutDlg.h"
#include "app/QConverterMainWindow.h"
#include "app/QLicenseAgreement.h"
#include "app/Startup.h"
#include "gui/support/ModalAnswerer.h"
#include "gui/support/WindowDriver.h"
#include "gui/support/WindowFit.h"
#include "gui/support/XDisplay.h"
#include "support/HttpTestServer.h"
#include "support/LinkPlist.h"
#include "support/TestFiles.h"
#include "support/UpdatePackage.h"
#include "support/WaitLimit.h"
#include "ui_CheckUpdate.h"
#include "update/BundleInstaller.h"
#include "update/QDownloadApp.h"
#include "update/QMajorUpdate.h"
#include "update/QShowUpdate.h"
#include "update/UpdateDownloadFolder.h"
#include "update/UpdateState.h"
#include "worker/Bundle.h"
#include "worker/ConversionState.h"
#include "worker/QMessageSavingThread.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPainter>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// A dialog with nothing but its form, for the forms whose classes start work
// as soon as they exist.
template <typename Form>
struct FormDialog : QDialog, Form
{
    FormDialog() { this->setupUi(this); }
};

// A step of the user's on the main window; given the answerer for the
// dialogs it opens and a folder that holds a small mailbox "Inbox.mbox".
using WindowStep = std::function<void(QConverterMainWindow &, ModalAnswerer &, const QString &folder)>;

void nothing(QConverterMainWindow &, ModalAnswerer &, const QString &) {}

const QByteArray PackagePath = "/updates/Mailvane.zip";

void chooseInboxAndOutput(QConverterMainWindow &window, ModalAnswerer &answerer, const QString &output)
{
    WindowDriver::chooseSource(window, answerer, 0, QFileInfo(output).absolutePath() + QStringLiteral("/Inbox.mbox"));
    WindowDriver::chooseOutput(window, answerer, output);
}

} // namespace

// Every window and box of the program, shown on an X server of the test's
// own under a window manager, with the fonts the program finds there: what
// the server shows of each is read back, and each is checked for widgets
// that are cut off, covered or drawn over each other, texts that do not fit
// and characters without a glyph, in its widgets and in its title. Each
// window's picture, frame and title included, is kept in window-grabs/ of
// the build folder.
class TstWindowFit : public QObject
{
    Q_OBJECT

public:
    explicit TstWindowFit(const XDisplay &display)
        : m_display(display)
    {
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void windows_data();
    void windows();
    void boxes_data();
    void boxes();
    void aboutTitleCentredUnderPicture();
    void aboutContactRowsEvenlySpaced();
    void formatCaptionsLineUp();

private:
    // Waits until the window is on the screen and what the server shows of
    // it stops changing; keeps that picture, with the window manager's
    // frame, under `name`; and lists what does not fit.
    QStringList check(QWidget *window, const QString &name);
    // What the server shows of the window, once it holds still but for the
    // given moving parts.
    QImage settledGrab(quint32 window, const QList<QRect> &moving = {});
    // Shows the window and returns what the server shows of it, once it
    // holds still; a null image when it never does.
    QImage showOnScreen(QWidget *window);
    QWidget *makeWindow(const QString &name);
    void makeDownloadDialog(const QString &state);

    const XDisplay &m_display;
    std::unique_ptr<XConnection> m_x;
    QTemporaryDir m_dir;
    std::unique_ptr<QConverterMainWindow> m_main;
    std::vector<std::unique_ptr<QWidget>> m_windows;
    // The update server of the download dialog, the keys its packages are
    // signed with and the link settings that lead to it.
    HttpTestServer m_server;
    QString m_releaseKey;
    QString m_otherKey;
    QString m_updateLinks;
    // Answers the boxes of the window in view, and what their checks found.
    std::unique_ptr<ModalAnswerer> m_answerer;
    QStringList m_boxProblems;
};

void TstWindowFit::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    m_x = std::make_unique<XConnection>(m_display.name());
    QVERIFY(m_x->isValid());
    RootVersionPreferencesPath = m_dir.filePath(QStringLiteral("absent"));
    ResourcesPath = QStringLiteral(MAILVANE_SOURCE_DIR "/resources/bundle/Resources");
    LinkPlistPath = ResourcesPath + QStringLiteral("/MailvaneForMacLink.plist");
    SetUpdateDownloadRoot(m_dir.filePath(QStringLiteral("updates")));
    QVERIFY(!VersionFilePath.isEmpty());
    QVERIFY(TestSupport::writeFile(VersionFilePath, "1.0.0.2\n"));
    QVERIFY(QDir().mkpath(QStringLiteral(MAILVANE_BINARY_DIR "/window-grabs")));

    QVERIFY(m_server.start());
    m_updateLinks = m_dir.filePath(QStringLiteral("update-links.plist"));
    QVERIFY(TestSupport::writeLinkPlist(
        m_updateLinks, { { QStringLiteral("UpdateLink"), m_server.url(QStringLiteral("/updates/")).toString() } }));
    m_releaseKey = m_dir.filePath(QStringLiteral("release.key"));
    m_otherKey = m_dir.filePath(QStringLiteral("other.key"));
    QVERIFY(UpdatePackage::newKey(m_releaseKey));
    QVERIFY(UpdatePackage::newKey(m_otherKey));
}

void TstWindowFit::cleanupTestCase()
{
    ResourcesPath.clear();
    LinkPlistPath.clear();
}

void TstWindowFit::init()
{
    WindowDriver::resetWindowState();
    m_main = std::make_unique<QConverterMainWindow>();
}

void TstWindowFit::cleanup()
{
    ConversionRunning = false;
    // A download still under way ends with its dialog.
    m_windows.clear();
    m_answerer.reset();
    m_boxProblems.clear();
    m_main.reset();
    LinkPlistPath = ResourcesPath + QStringLiteral("/MailvaneForMacLink.plist");
    BundleInstaller::SetRunningBundlePath(QString());
    UpdateLimits = UpdateLimitValues();
    InstallStarted = false;
}

QImage TstWindowFit::settledGrab(quint32 window, const QList<QRect> &moving)
{
    QImage last;
    QDeadlineTimer deadline(TestSupport::WaitLimitMs);
    while (!deadline.hasExpired()) {
        QTest::qWait(50);
        const QImage now = m_x->grab(window);
        if (now.isNull())
            continue;
        QImage still = now.copy();
        {
            QPainter painter(&still);
            for (const QRect &part : moving)
                painter.fillRect(part, Qt::black);
        }
        if (still == last)
            return now;
        last = still;
    }
    return QImage();
}

QImage TstWindowFit::showOnScreen(QWidget *window)
{
    window->show();
    if (!QTest::qWaitForWindowExposed(window, TestSupport::WaitLimitMs))
        return QImage();
    return settledGrab(quint32(window->winId()));
}

QStringList TstWindowFit::check(QWidget *window, const QString &name)
{
    if (!QTest::qWaitForWindowExposed(window, TestSupport::WaitLimitMs))
        return { QStringLiteral("never shown on the screen") };
    const quint32 id = quint32(window->winId());
    // The window manager frames the window and draws its title there.
    const quint32 parent = m_x->parent(id);
    const quint32 frame = parent != m_x->root() ? parent : id;
    // A busy indicator moves for as long as it is shown.
    QList<QRect> moving;
    for (QProgressBar *bar : window->findChildren<QProgressBar *>()) {
        if (bar->isVisible() && bar->minimum() == bar->maximum())
            moving.append(QRect(bar->mapTo(window, QPoint(0, 0)) + m_x->offsetIn(id, frame), bar->size()));
    }
    const QImage framed = settledGrab(frame, moving);
    if (framed.isNull())
        return { QStringLiteral("what the screen shows of it never held still") };
    framed.save(QStringLiteral(MAILVANE_BINARY_DIR "/window-grabs/") + name + QStringLiteral(".png"));

    QStringList problems = WindowFit::layoutProblems(window);
    const QString title = WindowFit::titleProblem(m_x->title(id));
    if (!title.isEmpty())
        problems.append(title);
    return problems;
}

QWidget *TstWindowFit::makeWindow(const QString &name)
{
    if (name == QLatin1String("main"))
        return m_main.get();
    if (name == QLatin1String("main-busy")) {
        // The look of a running conversion, as the worker's signals give it.
        m_main->ProgressBarSettings(100);
        m_main->VisivaleProgLab();
        return m_main.get();
    }
    std::unique_ptr<QWidget> made;
    if (name == QLatin1String("agreement")) {
        made = std::make_unique<QLicenseAgreement>();
    } else if (name == QLatin1String("about")) {
        made = std::make_unique<AboutDlg>(nullptr);
    } else if (name == QLatin1String("update-offer")) {
        made = std::make_unique<QShowUpdate>();
    } else if (name == QLatin1String("update-offer-major")) {
        made = std::make_unique<QMajorUpdate>();
    } else if (name == QLatin1String("update-check")) {
        made = std::make_unique<FormDialog<Ui::CheckUpdate>>();
    } else {
        makeDownloadDialog(name);
        return QTest::currentTestFailed() ? nullptr : m_windows.back().get();
    }
    m_windows.push_back(std::move(made));
    return m_windows.back().get();
}

// The download dialog in one of its states, brought there the way a user's
// copy of the program gets there: by what the update server sends and by
// what the running program is, here a bundle that stands in for it. The
// boxes the dialog opens on the way are checked as well.
void TstWindowFit::makeDownloadDialog(const QString &state)
{
    const QString installed = m_dir.filePath(QStringLiteral("apps-%1/Mailvane.app").arg(state));
    QVERIFY(UpdatePackage::makeBundle(installed, "old"));
    QVERIFY(UpdatePackage::sign(m_releaseKey, installed));
    BundleInstaller::SetRunningBundlePath(installed);
    // A program that is not signed can verify no update, and says so.
    if (state == QLatin1String("update-failed"))
        QVERIFY(QDir(installed + QStringLiteral("/Contents/_CodeSignature")).removeRecursively());

    const QString update = m_dir.filePath(QStringLiteral("builds-%1/Mailvane.app").arg(state));
    QVERIFY(UpdatePackage::makeBundle(update, "new", "1.0.0.2"));
    QVERIFY(UpdatePackage::sign(state == QLatin1String("update-refused") ? m_otherKey : m_releaseKey, update));
    const QString package = m_dir.filePath(QStringLiteral("package-%1.zip").arg(state));
    QVERIFY(UpdatePackage::writeZip(package, UpdatePackage::entriesOf(update, "Mailvane.app")));
    HttpTestServer::Response response;
    response.body = TestSupport::readFile(package);
    QVERIFY(!response.body.isEmpty());
    if (state == QLatin1String("update-download")) {
        // The network layer reports no progress in the first tenth of a
        // second of a request, so the package's first byte comes later, and
        // then nothing more; nothing ends the download meanwhile.
        response.dripIntervalMs = 200;
        response.closeAfterBodyBytes = 1;
        response.stall = true;
        UpdateLimits.transferTimeoutMs = 0;
        UpdateLimits.minimumRate = 0;
    } else if (state == QLatin1String("update-not-found")) {
        response.status = 404;
        response.reason = "Not Found";
        response.body.clear();
    }
    m_server.setResponse(PackagePath, response);
    LinkPlistPath = m_updateLinks;
    // The offer that was confirmed.
    SetUpdateRecord(QStringLiteral("Minor"), QStringLiteral("1.0.0.2"), QStringLiteral("Minor Update"));

    m_answerer = std::make_unique<ModalAnswerer>();
    m_answerer->answerWith([this, state](QWidget *box) {
        m_boxProblems = check(box, state + QStringLiteral("-box"));
        auto *message = qobject_cast<QMessageBox *>(box);
        if (message && message->button(QMessageBox::Ok))
            message->button(QMessageBox::Ok)->click();
        else
            box->close();
    });
    m_windows.push_back(std::make_unique<QDownloadApp>());
    auto *dialog = static_cast<QDownloadApp *>(m_windows.back().get());
    // Shown as the offer shows it, modal.
    m_answerer->passOver(dialog);
    dialog->show();

    const QList<ModalAnswerer::Seen> &seen = m_answerer->seen();
    const auto said = [&] { return seen.isEmpty() ? QString() : seen.first().text; };
    const auto working = [dialog] { return dialog->findChild<QNetworkReply *>() || dialog->findChild<QThread *>(); };
    if (state == QLatin1String("update-download")) {
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->TimeElapsedLabel->text().isEmpty(), TestSupport::WaitLimitMs);
        QCOMPARE(dialog->ExeDownLoadProgressBar->value(), 1);
        QCOMPARE(dialog->ExeDownLoadProgressBar->maximum(), int(response.body.size()));
        QVERIFY2(seen.isEmpty(), qPrintable(said()));
        QVERIFY(working());
    } else if (state == QLatin1String("update-installed")) {
        QTRY_VERIFY_WITH_TIMEOUT(!working() && (!dialog->OkButton->isHidden() || !seen.isEmpty()),
                                 TestSupport::WaitLimitMs);
        QVERIFY2(seen.isEmpty(), qPrintable(said()));
        QCOMPARE(UpdatePackage::marker(installed), QByteArray("new"));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!working() && !seen.isEmpty(), TestSupport::WaitLimitMs);
        const QString expected = state == QLatin1String("update-failed")
            ? QStringLiteral("Failed: No update can be installed, because this program is not signed: ")
            : state == QLatin1String("update-not-found")
            ? QStringLiteral("Failed: Not Found")
            : QStringLiteral("is not signed by the maker of this program.");
        QVERIFY2(said().contains(expected), qPrintable(said()));
        QCOMPARE(seen.size(), 1);
        QCOMPARE(dialog->DownLoadProgressLabel->text(), said());
    }
}

void TstWindowFit::windows_data()
{
    QTest::addColumn<QString>("window");
    // The download dialog's rows: a download under way, the program's
    // refusal to fetch an update it cannot verify, a package the server
    // does not have, a package refused at its installation, and an
    // installed update.
    for (const char *name :
         { "main", "main-busy", "agreement", "about", "update-check", "update-offer", "update-offer-major",
           "update-download", "update-failed", "update-not-found", "update-refused", "update-installed" })
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TstWindowFit::windows()
{
    QFETCH(QString, window);
    QWidget *shown = makeWindow(window);
    if (QTest::currentTestFailed())
        return;
    shown->show();
    const QStringList problems = m_boxProblems + check(shown, window);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("\n   "))));
}

void TstWindowFit::boxes_data()
{
    // What the user does before, and what brings up the box.
    QTest::addColumn<WindowStep>("prepare");
    QTest::addColumn<WindowStep>("open");
    QTest::addColumn<QMessageBox::StandardButton>("answer");

    const WindowStep close = [](QConverterMainWindow &w, ModalAnswerer &, const QString &) { w.close(); };
    const WindowStep start = [](QConverterMainWindow &w, ModalAnswerer &, const QString &) { w.StartButton->click(); };
    QTest::newRow("close-question") << WindowStep(nothing) << close << QMessageBox::No;
    QTest::newRow("close-refused") << WindowStep([](QConverterMainWindow &, ModalAnswerer &, const QString &) {
        ConversionRunning = true;
    }) << close << QMessageBox::Ok;
    QTest::newRow("stop-question") << WindowStep(
        nothing) << WindowStep([](QConverterMainWindow &w, ModalAnswerer &, const QString &) { w.StopConversion(); })
                                   << QMessageBox::No;
    QTest::newRow("nothing-chosen") << WindowStep(nothing) << start << QMessageBox::Ok;
    QTest::newRow("no-write-permission") << WindowStep(
        [](QConverterMainWindow &w, ModalAnswerer &answerer, const QString &folder) {
            chooseInboxAndOutput(w, answerer, folder + QStringLiteral("/no such folder"));
        }) << start << QMessageBox::Ok;
    // No asks for another output folder; the answerer closes that dialog.
    QTest::newRow("replace-question") << WindowStep(
        [](QConverterMainWindow &w, ModalAnswerer &answerer, const QString &folder) {
            chooseInboxAndOutput(w, answerer, folder + QStringLiteral("/output"));
            QDir(folder).mkpath(QStringLiteral("output/Main Identity_%1.rge").arg(IdentityCounter + 1));
        }) << start << QMessageBox::No;
    QTest::newRow("no-data") << WindowStep(
        nothing) << WindowStep([](QConverterMainWindow &w, ModalAnswerer &, const QString &) { w.OnNoDataIntoFile(); })
                             << QMessageBox::Ok;
    QTest::newRow("conversion-failed") << WindowStep(
        nothing) << WindowStep([](QConverterMainWindow &w, ModalAnswerer &, const QString &) {
        Q_EMIT w.worker()->ConversionFailed(
            QStringLiteral("Cannot write \"/home/someone/Mail converted/Main Identity_12.mbox/Inbox.mbox\": "
                           "No space left on device."));
    }) << QMessageBox::Ok;
    QTest::newRow("success-question") << WindowStep(nothing)
                                      << WindowStep([](QConverterMainWindow &w, ModalAnswerer &, const QString &) {
                                             w.OnSuccessfullConversion();
                                         })
                                      << QMessageBox::No;
    QTest::newRow("no-updates") << WindowStep(nothing)
                                << WindowStep([](QConverterMainWindow &w, ModalAnswerer &, const QString &) {
                                       UpdateFound = false;
                                       w.NoUpdateAvailable();
                                   })
                                << QMessageBox::Ok;
}

void TstWindowFit::boxes()
{
    QFETCH(WindowStep, prepare);
    QFETCH(WindowStep, open);
    QFETCH(QMessageBox::StandardButton, answer);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(
        TestSupport::writeFile(folder.filePath(QStringLiteral("Inbox.mbox")), "From a@b Mon Jan  1 00:00:00 2001\n\n"));
    m_main->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_main.get(), TestSupport::WaitLimitMs));

    // Answers every modal window it meets, so only while boxes come.
    ModalAnswerer answerer;
    prepare(*m_main, answerer, folder.path());
    QTRY_COMPARE_WITH_TIMEOUT(answerer.pending(), 0, TestSupport::WaitLimitMs);
    bool seen = false;
    QStringList problems;
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    answerer.answerWith([&](QWidget *box) {
        auto *message = qobject_cast<QMessageBox *>(box);
        seen = message != nullptr;
        problems = check(box, name);
        if (message && message->button(answer))
            message->button(answer)->click();
        else
            box->close();
    });
    open(*m_main, answerer, folder.path());
    QTRY_COMPARE_WITH_TIMEOUT(answerer.pending(), 0, TestSupport::WaitLimitMs);
    QVERIFY(seen);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("\n   "))));
}

void TstWindowFit::aboutTitleCentredUnderPicture()
{
    AboutDlg about(nullptr);
    const QImage shown = showOnScreen(&about);
    QVERIFY(!shown.isNull());
    const QRect picture = WindowFit::inkBounds(shown, about.LabelPixmap->geometry());
    const QRect title = WindowFit::inkBounds(shown, about.label->geometry());
    QVERIFY(!picture.isEmpty());
    QVERIFY(!title.isEmpty());
    // Centres in half pixels, so that an odd and an even width can agree.
    const int pictureCentre = picture.left() + picture.right();
    const int titleCentre = title.left() + title.right();
    QVERIFY2(qAbs(pictureCentre - titleCentre) <= 2,
             qPrintable(QStringLiteral("the picture's centre is at x %1, the title's at x %2")
                            .arg(pictureCentre / 2.0)
                            .arg(titleCentre / 2.0)));
}

void TstWindowFit::aboutContactRowsEvenlySpaced()
{
    AboutDlg about(nullptr);
    const QImage shown = showOnScreen(&about);
    QVERIFY(!shown.isNull());
    // The rows' names, as the link settings fill them.
    const QList<QLabel *> rows = { about.ReachLabel1, about.ReachLabel2, about.ReachLabel3, about.ReachLabel4,
                                   about.ReachLabel5, about.ReachLabel6, about.SkypeLabel };
    QList<int> tops;
    for (QLabel *row : rows) {
        QVERIFY2(!row->text().isEmpty(), qPrintable(row->objectName()));
        // Every name starts with a capital, whose top is the row's.
        const QRect ink = WindowFit::inkBounds(shown, row->geometry());
        QVERIFY2(!ink.isEmpty(), qPrintable(row->objectName()));
        tops.append(ink.top());
    }
    for (int i = 2; i < tops.size(); ++i)
        QVERIFY2(tops[i] - tops[i - 1] == tops[1] - tops[0], qPrintable(QStringLiteral("rows at y %1").arg([&] {
                     QStringList ys;
                     for (int y : tops)
                         ys.append(QString::number(y));
                     return ys.join(QStringLiteral(", "));
                 }())));
}

void TstWindowFit::formatCaptionsLineUp()
{
    const QImage shown = showOnScreen(m_main.get());
    QVERIFY(!shown.isNull());
    // Where each "Select Format :" is drawn, against its own frame.
    auto inFrame = [&](QLabel *label) {
        const QRect area(label->mapTo(m_main.get(), QPoint(0, 0)), label->size());
        return WindowFit::inkBounds(shown, area).translated(-label->parentWidget()->pos());
    };
    const QRect source = inFrame(m_main->label_3);
    const QRect target = inFrame(m_main->label_6);
    QVERIFY(!source.isEmpty());
    QVERIFY(!target.isEmpty());
    QVERIFY2(source.topLeft() == target.topLeft(),
             qPrintable(QStringLiteral("the source's caption starts at (%1, %2) in its frame, the target's at "
                                       "(%3, %4)")
                            .arg(source.left())
                            .arg(source.top())
                            .arg(target.left())
                            .arg(target.top())));
}

int main(int argc, char **argv)
{
    return runOnOwnDisplay(argc, argv, [&](const XDisplay &display) {
        TstWindowFit test(display);
        QTEST_SET_MAIN_SOURCE_PATH
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_windowfit.moc"
