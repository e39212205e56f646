/*
 * Drives QConverterMainWindow through one conversion per source format. WindowDriver and
 * ModalAnswerer choose the source, target and output folder through the window's dialogs. The test
 * then starts the conversion, answers the question Start brings up, and waits for the worker's
 * finished signal and for the window to look idle. The convert-driver tool then converts the same
 * source into a second folder. The two trees must hold the same relative paths, and the same bytes
 * unless the row says otherwise. A UrlCatcher registered for file URLs records the help page the
 * window asks to open, so no page is opened.
 */
#include "app/QConverterMainWindow.h"
#include "gui/support/ModalAnswerer.h"
#include "gui/support/UrlCatcher.h"
#include "gui/support/WindowDriver.h"
#include "support/OlmArchiveWriter.h"
#include "support/TestFiles.h"
#include "support/WaitLimit.h"
#include "worker/Bundle.h"
#include "worker/QMessageSavingThread.h"

#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace {

// Every file below root by its relative path, with its bytes.
QMap<QString, QByteArray> treeFiles(const QString &root)
{
    QMap<QString, QByteArray> files;
    const QDir base(root);
    // Hidden files are included, so dot-files written by either side also take part in the
    // comparison.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Relative keys let two trees in different folders be compared key by key.
        files.insert(base.relativeFilePath(path), TestSupport::readFile(path));
    }
    return files;
}

// Joins every file's bytes in key order, so the expected text can be searched for without knowing
// which file holds it.
QByteArray allBytes(const QMap<QString, QByteArray> &files)
{
    QByteArray bytes;
    for (const QByteArray &content : files)
        bytes += content;
    return bytes;
}

} // namespace

// One conversion per source format, chosen and started through the window,
// checked against the same conversion run by convert-driver without one.
class TstWindowConversion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void convertsThroughTheWindow_data();
    void convertsThroughTheWindow();

private:
    QString makeSource(const QString &kind, const QString &folder);
    UrlCatcher catcher;
};

void TstWindowConversion::initTestCase()
{
    // Standard paths point at test locations rather than the user's own folders.
    QStandardPaths::setTestModeEnabled(true);
    // Every file URL the window opens goes to catcher's open slot instead of a real viewer.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
}

void TstWindowConversion::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

void TstWindowConversion::init()
{
    WindowDriver::resetWindowState();
    // Each row then counts only the URLs it opened itself.
    catcher.clear();
}

QString TstWindowConversion::makeSource(const QString &kind, const QString &folder)
{
    // A corpus sample is used where it lies; an empty path means it is absent, and the test skips.
    if (kind.startsWith(QLatin1String("mbox/")))
        return TestSupport::corpusPath(kind);
    if (kind == QLatin1String("emlx-store")) {
        const QString plain = TestSupport::corpusPath(QStringLiteral("emlx/mikez-emlx/plaintext.emlx"));
        const QString rich = TestSupport::corpusPath(QStringLiteral("emlx/mikez-emlx/richtext.emlx"));
        // A missing sample gives an empty path, which skips the row.
        if (plain.isEmpty() || rich.isEmpty())
            return QString();
        // The samples laid out as Apple Mail keeps them: a mailbox folder
        // with its Messages.
        const QString messages = folder + QStringLiteral("/Mail/V2/INBOX.mbox/Messages");
        QDir().mkpath(messages);
        if (!QFile::copy(plain, messages + QStringLiteral("/1.emlx"))
            || !QFile::copy(rich, messages + QStringLiteral("/2.emlx")))
            return QString();
        // The source handed to the window is the Mail folder, not the mailbox inside it.
        return folder + QStringLiteral("/Mail");
    }
    if (kind == QLatin1String("olm-backup")) {
        OlmArchiveWriter writer;
        writer.add("Local/com.microsoft.__Messages/Inbox/m__message_attachment__1.xml",
                   OlmArchiveWriter::emails({ OlmArchiveWriter::email("Greetings from the backup", "Hello there"),
                                              OlmArchiveWriter::email("Second of two", "More text") }));
        // The central directory is written after the entry, so the saved archive is complete.
        writer.addCentralDirectory();
        const QString path = folder + QStringLiteral("/backup.olm");
        // A failed save gives an empty path too, so the row skips.
        return writer.save(path) ? path : QString();
    }
    return QString();
}

void TstWindowConversion::convertsThroughTheWindow_data()
{
    // format is the index given both to chooseSource and, as its first argument, to
    // convert-driver.
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QByteArray>("expected");
    // The Outlook backup writer stamps the time of writing on a message
    // without dates, so only the layout can match there.
    QTest::addColumn<bool>("sameBytes");
    const QString outlookPage = QStringLiteral("/help/Import_Files_to_Outlook_2011.htm");
    const QString applePage = QStringLiteral("/help/Import_files_to_Apple_Mail.htm");
    QTest::newRow("apple-mail-mbox") << 0 << QStringLiteral("mbox/perl5-Mail-Box/mbox.src")
                                     << QStringLiteral("Outlook 2011") << QStringLiteral("Main Identity_1.rge")
                                     << outlookPage
                                     << QByteArray("Subject: Re: File Conversion From HTML to PS and TIFF") << true;
    QTest::newRow("apple-mail-emlx") << 1 << QStringLiteral("emlx-store") << QStringLiteral("Outlook 2011")
                                     << QStringLiteral("Main Identity_1.rge") << outlookPage
                                     << QByteArray("Subject: Re: Emlx library") << true;
    QTest::newRow("thunderbird") << 2 << QStringLiteral("mbox/hoover-testdata/shapelib.mbox")
                                 << QStringLiteral("Apple Mail") << QStringLiteral("Main Identity_1.mbox") << applePage
                                 << QByteArray("Subject: [Shapelib] Anonymity Test") << true;
    QTest::newRow("postbox") << 3 << QStringLiteral("mbox/perl5-Mail-Box/mbox.win") << QStringLiteral("Outlook 2011")
                             << QStringLiteral("Main Identity_1.rge") << outlookPage
                             << QByteArray("Subject: Re: File Conversion From HTML to PS and TIFF") << true;
    QTest::newRow("outlook-backup") << 4 << QStringLiteral("olm-backup") << QStringLiteral("Apple Mail")
                                    << QStringLiteral("Main Identity_1.mbox") << applePage
                                    << QByteArray("<html>More text</html>") << false;
}

void TstWindowConversion::convertsThroughTheWindow()
{
    QFETCH(int, format);
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(QString, output);
    QFETCH(QString, page);
    QFETCH(QByteArray, expected);
    QFETCH(bool, sameBytes);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString sourcePath = makeSource(source, dir.path());
    if (sourcePath.isEmpty())
        QSKIP(qPrintable(QStringLiteral("the mail sample %1 is absent").arg(source)));
    const QString outputFolder = dir.filePath(QStringLiteral("window"));
    const QString driverFolder = dir.filePath(QStringLiteral("driver"));
    QVERIFY(QDir().mkpath(outputFolder) && QDir().mkpath(driverFolder));
    // Help pages are looked up under this folder, so the opened URL can be predicted below.
    ResourcesPath = dir.filePath(QStringLiteral("Resources"));

    QConverterMainWindow window;
    window.show();
    ModalAnswerer answerer;
    WindowDriver::chooseSource(window, answerer, format, sourcePath);
    QVERIFY(WindowDriver::pickTarget(window, target));
    WindowDriver::chooseOutput(window, answerer, outputFolder);
    // Two dialogs so far: the source choice and the output choice.
    QCOMPARE(answerer.seen().size(), 2);
    QCOMPARE(window.sourceLocation->text(), sourcePath);
    // The spy is set up before Start, so a finish that comes quickly is still counted.
    QSignalSpy done(window.worker(), SIGNAL(finished()));
    QVERIFY(done.isValid());

    // Yes is queued before the click, for the question that Start raises.
    answerer.answer(QMessageBox::Yes);
    window.StartButton->click();
    // The third box is the report checked below, which starts with a newline.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 3, TestSupport::WaitLimitMs);
    QVERIFY2(answerer.seen().last().text.startsWith(QStringLiteral("\nConversion of selected ")),
             qPrintable(answerer.seen().last().text));
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(WindowDriver::looksIdle(window), TestSupport::WaitLimitMs);
    QCOMPARE(catcher.opened().size(), 1);
    // For example, ResourcesPath + "/help/Import_Files_to_Outlook_2011.htm" for rows that target
    // Outlook 2011.
    QCOMPARE(catcher.opened().first().toLocalFile(), ResourcesPath + page);

    const QStringList written = QDir(outputFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // The window writes exactly one entry into the output folder, such as "Main Identity_1.rge".
    QCOMPARE(written, QStringList { output });
    const QMap<QString, QByteArray> files = treeFiles(outputFolder);
    QVERIFY2(allBytes(files).contains(expected), expected.constData());

    QProcess driver;
    driver.start(TestSupport::toolsDir() + QStringLiteral("/convert-driver"),
                 { QString::number(format), sourcePath, driverFolder, QStringLiteral("1"), target });
    // -1 waits with no time limit.
    QVERIFY(driver.waitForFinished(-1));
    QCOMPARE(driver.exitCode(), 0);
    const QMap<QString, QByteArray> fromDriver = treeFiles(driverFolder);
    // The two trees must hold the same relative paths, even where the bytes may differ.
    QCOMPARE(files.keys(), fromDriver.keys());
    if (!sameBytes)
        return;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY2(it.value() == fromDriver.value(it.key()), qPrintable(it.key()));
}

QTEST_MAIN(TstWindowConversion)
#include "tst_windowconversion.moc"
