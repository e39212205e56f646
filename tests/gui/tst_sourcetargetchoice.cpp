/*
 * Checks how the main window's source format, source field, destination list and file or folder
 * dialogs behave, with WindowDriver picking a format or pressing a button and ModalAnswerer
 * answering what opens. init resets the window state, builds and shows a new window and then a
 * fresh answerer; cleanup fails the test if an answer is still pending, then destroys the answerer
 * before the window. After each action the globals SourcePath, LastSourceIndex and DestinationPath
 * are compared alongside the visible fields, because the two can differ. Sample files go under one
 * temporary folder, named after the data tag so rows do not collide.
 */
#include "app/QConverterMainWindow.h"
#include "gui/support/ModalAnswerer.h"
#include "gui/support/WindowDriver.h"
#include "platform/ConsoleUser.h"
#include "support/TestFiles.h"
#include "worker/ConversionState.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Builds the expected default mail store from the console user's name: root's lies under
// /private/var/root, anyone else's under /Users/<name>; the string is only compared, never checked
// to exist.
QString defaultMailFolder()
{
    const QString name = Platform::consoleUserName();
    if (name == QLatin1String("root"))
        return QStringLiteral("/private/var/root/Library/Mail");
    return QStringLiteral("/Users/") + name + QStringLiteral("/Library/Mail");
}

} // namespace

class TstSourceTargetChoice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void targetsPerFormat_data();
    void targetsPerFormat();
    void firstLineTest_data();
    void firstLineTest();
    void backupFileIsNotTested();
    void folderTest_data();
    void folderTest();
    void cancelledFileDialogClearsField();
    void mailStoreFolderDialog();
    void outputFolderDialog();
    void sourceCountsOnlyUnderItsFormat();

private:
    std::unique_ptr<QConverterMainWindow> window;
    // Created after the window is shown and reset before it in cleanup.
    std::unique_ptr<ModalAnswerer> answerer;
    QTemporaryDir dir;
};

void TstSourceTargetChoice::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(dir.isValid());
}

void TstSourceTargetChoice::init()
{
    WindowDriver::resetWindowState();
    window = std::make_unique<QConverterMainWindow>();
    window->show();
    answerer = std::make_unique<ModalAnswerer>();
}

void TstSourceTargetChoice::cleanup()
{
    QCOMPARE(answerer->pending(), 0);
    answerer.reset();
    window.reset();
}

void TstSourceTargetChoice::targetsPerFormat_data()
{
    QTest::addColumn<int>("format");
    // targets is the whole destination list expected, in order; location is what the source field
    // must show, empty for every format but 1.
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<QString>("location");
    const QStringList outlook { QStringLiteral("Outlook 2011") };
    const QStringList apple { QStringLiteral("Apple Mail") };
    const QStringList both { QStringLiteral("Apple Mail"), QStringLiteral("Outlook 2011") };
    QTest::newRow("apple-mail-mbox") << 0 << outlook << QString();
    QTest::newRow("apple-mail-emlx") << 1 << outlook << defaultMailFolder();
    QTest::newRow("thunderbird") << 2 << both << QString();
    QTest::newRow("postbox") << 3 << both << QString();
    QTest::newRow("outlook-backup") << 4 << apple << QString();
}

void TstSourceTargetChoice::targetsPerFormat()
{
    QFETCH(int, format);
    QFETCH(QStringList, targets);
    QFETCH(QString, location);

    // Start from another format, with something in the field to be cleared.
    WindowDriver::pickFormat(*window, (format + 1) % 5);
    window->sourceLocation->setText(QStringLiteral("/earlier/choice"));
    // Set directly to see whether the pick changes the stored path as well as the field.
    SourcePath = QStringLiteral("/earlier/choice");
    WindowDriver::pickFormat(*window, format);

    QStringList shown;
    for (int i = 0; i < window->DestinationComBox->count(); ++i)
        shown << window->DestinationComBox->itemText(i);
    QCOMPARE(shown, targets);
    QCOMPARE(window->DestinationComBox->currentIndex(), 0);
    QCOMPARE(window->sourceLocation->text(), location);
    // Format 1 also stores its default folder as SourcePath and records itself in LastSourceIndex;
    // the others clear only the field, so SourcePath stays /earlier/choice.
    if (format == 1) {
        QCOMPARE(SourcePath, location);
        QCOMPARE(LastSourceIndex, 1);
    } else {
        QCOMPARE(SourcePath, QStringLiteral("/earlier/choice"));
    }
    // A format change alone may raise no box or dialog.
    QVERIFY(answerer->seen().isEmpty());
}

void TstSourceTargetChoice::firstLineTest_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("valid");
    // Valid rows start with exactly the five bytes From and a space; a lower-case from, a From:
    // header, a leading NUL or blank line, an empty file, or From alone on the first line are
    // refused, whatever later lines hold. Bytes after the prefix are not looked at, so a NUL right
    // after it passes and a file of just the prefix is enough.
    QTest::newRow("empty") << 0 << QByteArray() << false;
    QTest::newRow("header-colon") << 2 << QByteArray("From: someone@example.com\n\nhi\n") << false;
    QTest::newRow("small-f") << 3 << QByteArray("from someone@example.com\n") << false;
    // The explicit length keeps the NUL bytes, which the C-string constructor alone would stop at.
    QTest::newRow("nul-first") << 0 << QByteArray("\0From a@b Mon Jan  1 00:00:00 2001\n", 35) << false;
    QTest::newRow("nul-inside-prefix") << 0 << QByteArray("Fro\0m a@b\n", 10) << false;
    QTest::newRow("short-line") << 0 << QByteArray("From\nFrom a@b\n") << false;
    QTest::newRow("leading-blank-line") << 2 << QByteArray("\nFrom a@b Mon Jan  1 00:00:00 2001\n") << false;
    QTest::newRow("exactly-prefix") << 0 << QByteArray("From ") << true;
    QTest::newRow("separator-line") << 2 << QByteArray("From a@b Mon Jan  1 00:00:00 2001\nSubject: x\n\nhi\n") << true;
    QTest::newRow("crlf") << 3 << QByteArray("From a@b Mon Jan  1 00:00:00 2001\r\nSubject: x\r\n") << true;
    QTest::newRow("nul-after-prefix") << 0 << QByteArray("From \0rest\n", 11) << true;
}

void TstSourceTargetChoice::firstLineTest()
{
    QFETCH(int, format);
    QFETCH(QByteArray, content);
    QFETCH(bool, valid);
    // Each row writes its own file, named after its data tag, into the shared folder.
    const QString path = dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(TestSupport::writeFile(path, content));

    WindowDriver::chooseSource(*window, *answerer, format, path);

    QVERIFY(answerer->seen().size() >= 1);
    const ModalAnswerer::Seen &dialog = answerer->seen().first();
    QVERIFY(dialog.fileDialog);
    QCOMPARE(dialog.title, QStringLiteral("All Files"));
    QCOMPARE(dialog.fileMode, QFileDialog::ExistingFile);
    // DontUseNativeDialog is masked out; every other option must be unset.
    QCOMPARE(dialog.fileOptions & ~QFileDialog::DontUseNativeDialog, QFileDialog::Options());
    QVERIFY(dialog.hasParent);
    // LastSourceIndex is updated even when the file is refused afterwards.
    QCOMPARE(LastSourceIndex, format);

    if (valid) {
        QCOMPARE(answerer->seen().size(), 1);
        QCOMPARE(SourcePath, path);
        QCOMPARE(window->sourceLocation->text(), path);
        return;
    }
    // A refused file brings a second box, parentless and titled with a single space, and clears
    // both SourcePath and the field.
    QCOMPARE(answerer->seen().size(), 2);
    const ModalAnswerer::Seen &box = answerer->seen().at(1);
    QCOMPARE(box.text, QStringLiteral("Invalid file selection."));
    QCOMPARE(box.title, QStringLiteral(" "));
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(!box.hasParent);
    QVERIFY(SourcePath.isEmpty());
    QVERIFY(window->sourceLocation->text().isEmpty());
}

void TstSourceTargetChoice::backupFileIsNotTested()
{
    const QString path = dir.filePath(QStringLiteral("backup.olm"));
    // Format 4 skips the content check, so a file that does not start with From is accepted with
    // no second box.
    QVERIFY(TestSupport::writeFile(path, QByteArray("PK\3\4 not an mbox")));
    WindowDriver::chooseSource(*window, *answerer, 4, path);
    QCOMPARE(answerer->seen().size(), 1);
    QCOMPARE(answerer->seen().first().title, QStringLiteral("All Files"));
    QCOMPARE(SourcePath, path);
    QCOMPARE(window->sourceLocation->text(), path);
    QCOMPARE(LastSourceIndex, 4);
}

void TstSourceTargetChoice::folderTest_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<QByteArray>>("contents");
    QTest::addColumn<bool>("valid");
    // A .mbox folder chosen under format 0 passes only if every regular file below it, at any
    // depth, passes the first-line check; hidden files are skipped, and an empty file fails.
    const QByteArray good("From a@b Mon Jan  1 00:00:00 2001\n\nhi\n");
    const QByteArray bad("<plist>\n");
    QTest::newRow("all-files-mbox") << QStringList { "Inbox.mbox/mbox", "Inbox.mbox/Sub.mbox/mbox" }
                                    << QList<QByteArray> { good, good } << true;
    QTest::newRow("bad-file-in-subfolder") << QStringList { "Inbox.mbox/mbox", "Inbox.mbox/Sub.mbox/Info.plist" }
                                           << QList<QByteArray> { good, bad } << false;
    QTest::newRow("hidden-file-not-walked")
        << QStringList { "Inbox.mbox/mbox", "Inbox.mbox/.mboxCache.plist" } << QList<QByteArray> { good, bad } << true;
    QTest::newRow("empty-file") << QStringList { "Inbox.mbox/mbox", "Inbox.mbox/table_of_contents" }
                                << QList<QByteArray> { good, QByteArray() } << false;
}

void TstSourceTargetChoice::folderTest()
{
    QFETCH(QStringList, names);
    QFETCH(QList<QByteArray>, contents);
    QFETCH(bool, valid);
    const QString root = dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(TestSupport::writeFile(root + QLatin1Char('/') + names.at(i), contents.at(i)));
    const QString source = root + QStringLiteral("/Inbox.mbox");

    WindowDriver::chooseSource(*window, *answerer, 0, source);

    if (valid) {
        QCOMPARE(answerer->seen().size(), 1);
        QCOMPARE(SourcePath, source);
        QCOMPARE(window->sourceLocation->text(), source);
    } else {
        QCOMPARE(answerer->seen().size(), 2);
        QCOMPARE(answerer->seen().at(1).text, QStringLiteral("Invalid file selection."));
        QVERIFY(SourcePath.isEmpty());
        QVERIFY(window->sourceLocation->text().isEmpty());
    }
}

void TstSourceTargetChoice::cancelledFileDialogClearsField()
{
    const QString path = dir.filePath(QStringLiteral("kept.mbox"));
    QVERIFY(TestSupport::writeFile(path, QByteArray("From a@b\n")));
    WindowDriver::chooseSource(*window, *answerer, 2, path);
    QCOMPARE(window->sourceLocation->text(), path);

    // The queued Cancel answers the next dialog, opened by clicking the source button; cancelling
    // clears the stored path and the field instead of keeping the earlier file.
    answerer->answer(QMessageBox::Cancel);
    window->SourceButton->click();
    QCOMPARE(answerer->seen().size(), 2);
    QVERIFY(answerer->seen().at(1).fileDialog);
    QVERIFY(SourcePath.isEmpty());
    QVERIFY(window->sourceLocation->text().isEmpty());
}

void TstSourceTargetChoice::mailStoreFolderDialog()
{
    const QString store = dir.filePath(QStringLiteral("Mail"));
    QVERIFY(QDir().mkpath(store));
    // Format 1 opens a folder dialog starting at / instead of a file dialog, and no content check
    // follows, so an empty folder is accepted.
    WindowDriver::chooseSource(*window, *answerer, 1, store);

    QCOMPARE(answerer->seen().size(), 1);
    const ModalAnswerer::Seen &dialog = answerer->seen().first();
    QVERIFY(dialog.fileDialog);
    QCOMPARE(dialog.title, QStringLiteral("Open Directory"));
    QCOMPARE(dialog.fileMode, QFileDialog::Directory);
    QCOMPARE(dialog.fileOptions & ~QFileDialog::DontUseNativeDialog,
             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    QCOMPARE(dialog.directory, QStringLiteral("/"));
    QCOMPARE(SourcePath, store);
    QCOMPARE(window->sourceLocation->text(), store);
    QCOMPARE(LastSourceIndex, 1);

    // A cancelled choice proposes the default folder again.
    answerer->answer(QMessageBox::Cancel);
    window->SourceButton->click();
    QCOMPARE(answerer->seen().size(), 2);
    QCOMPARE(SourcePath, defaultMailFolder());
    QCOMPARE(window->sourceLocation->text(), defaultMailFolder());
}

void TstSourceTargetChoice::outputFolderDialog()
{
    const QString output = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(output));
    WindowDriver::chooseOutput(*window, *answerer, output);

    QCOMPARE(answerer->seen().size(), 1);
    const ModalAnswerer::Seen &dialog = answerer->seen().first();
    QCOMPARE(dialog.title, QStringLiteral("Open Directory"));
    QCOMPARE(dialog.fileMode, QFileDialog::Directory);
    QCOMPARE(dialog.fileOptions & ~QFileDialog::DontUseNativeDialog,
             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // The output dialog starts at the home folder, given as an absolute path.
    QCOMPARE(dialog.directory, QDir(QDir::homePath()).absolutePath());
    QCOMPARE(DestinationPath, output);
    QCOMPARE(window->DestinaionLocation->text(), output);

    // Cancelling forgets the earlier folder as well.
    answerer->answer(QMessageBox::Cancel);
    window->SaveButton->click();
    QVERIFY(DestinationPath.isEmpty());
    QVERIFY(window->DestinaionLocation->text().isEmpty());
}

void TstSourceTargetChoice::sourceCountsOnlyUnderItsFormat()
{
    const QString path = dir.filePath(QStringLiteral("format0.mbox"));
    QVERIFY(TestSupport::writeFile(path, QByteArray("From a@b\n")));
    WindowDriver::chooseSource(*window, *answerer, 0, path);
    // Switching away and back clears the field but keeps SourcePath and LastSourceIndex from the
    // earlier choice, so the stored path can outlive what the field shows.
    WindowDriver::pickFormat(*window, 2);
    WindowDriver::pickFormat(*window, 0);
    QVERIFY(window->sourceLocation->text().isEmpty());
    QCOMPARE(SourcePath, path);
    QCOMPARE(LastSourceIndex, 0);
}

QTEST_MAIN(TstSourceTargetChoice)
#include "tst_sourcetargetchoice.moc"
