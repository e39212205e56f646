#include "gui/support/ModalAnswerer.h"
#include "gui/support/UpdatePackage.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"
#include "update/BundleInstaller.h"
#include "update/BundleSignature.h"
#include "update/QDownloadApp.h"
#include "update/UpdateState.h"
#include "worker/ConversionState.h"
#include "worker/MailboxFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <sys/stat.h>
#include <unistd.h>

using UpdatePackage::Entry;

namespace {

// Set in the copy of this test program that okEndsProgramAtOnce starts: the
// folder that copy keeps its preferences and downloads in.
const QString OkChildFolder = qEnvironmentVariable("MAILVANE_OK_CHILD_FOLDER");

} // namespace

class TstDownloadApp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void form_data();
    void form();
    void installsSignedUpdate();
    void renamedBundleStaysBesideNewOne();
    void refusedStatus_data();
    void refusedStatus();
    void brokenConnection();
    void refusedPackage_data();
    void refusedPackage();
    void failedCopyKeepsOldBundle_data();
    void failedCopyKeepsOldBundle();
    void secondDownloadInstallsNothing();
    void linkLeftInOpenedFolderIsNotFollowed();
    void progressTexts_data();
    void progressTexts();
    void progressDisplay();
    void savesUpdateRecord();
    void okEndsProgramAtOnce();

private:
    QString makeSignedBundle(const QByteArray &marker, const QString &key);
    void servePackage(const QList<Entry> &entries);
    void serveBundle(const QString &bundlePath);
    bool runDownload(QDownloadApp **dialog);
    QByteArray snapshot(const QString &bundlePath) const;
    QStringList leftovers() const;
    static QString plainText(const QString &richText);

    QTemporaryDir m_root;
    HttpTestServer m_server;
    QString m_releaseKey;
    QString m_otherKey;
    QString m_apps;      // the folder that holds the installed bundle
    QString m_installed; // the installed ("running") bundle
    QByteArray m_installedBefore;
    QPointer<QWidget> m_offer;
    int m_case = 0;
};

void TstDownloadApp::initTestCase()
{
    if (!OkChildFolder.isEmpty())
        return;
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_root.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_root.filePath(QStringLiteral("config")));
    QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("var-tmp"))));
    SetUpdateDownloadRoot(m_root.filePath(QStringLiteral("var-tmp")));
    QVERIFY(m_server.start());

    m_releaseKey = m_root.filePath(QStringLiteral("release.key"));
    m_otherKey = m_root.filePath(QStringLiteral("other.key"));
    QVERIFY(UpdatePackage::newKey(m_releaseKey));
    QVERIFY(UpdatePackage::newKey(m_otherKey));

    LinkPlistPath = m_root.filePath(QStringLiteral("MailvaneForMacLink.plist"));
    QVERIFY(TestSupport::writeFile(LinkPlistPath,
                                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                   "<key>UpdateLink</key><string>"
                                       + m_server.url(QStringLiteral("/updates/")).toString().toUtf8()
                                       + "</string>\n</dict>\n</plist>\n"));
}

void TstDownloadApp::init()
{
    if (!OkChildFolder.isEmpty())
        return;
    ++m_case;
    m_apps = m_root.filePath(QStringLiteral("apps-%1").arg(m_case));
    m_installed = m_apps + QStringLiteral("/Mailvane.app");
    QVERIFY(UpdatePackage::makeBundle(m_installed, "old"));
    QVERIFY(UpdatePackage::sign(m_releaseKey, m_installed));
    m_installedBefore = snapshot(m_installed);
    BundleInstaller::SetRunningBundlePath(m_installed);

    const QString folder = UpdateDownloadFolder();
    QVERIFY(!folder.isEmpty());
    QVERIFY(RemoveTree(folder));
    QVERIFY(!UpdateDownloadFolder().isEmpty());
    QVERIFY(TestSupport::writeFile(VersionFilePath, "1.0.0.2\n"));

    InstallStarted = false;
    m_offer = new QWidget;
}

void TstDownloadApp::cleanup()
{
    delete m_offer;
    BundleInstaller::SetRunningBundlePath(QString());
    QFile::setPermissions(m_apps, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString TstDownloadApp::makeSignedBundle(const QByteArray &marker, const QString &key)
{
    const QString path = m_root.filePath(QStringLiteral("build-%1/Mailvane.app").arg(m_case));
    RemoveTree(path);
    if (!UpdatePackage::makeBundle(path, marker))
        return QString();
    if (!key.isEmpty() && !UpdatePackage::sign(key, path))
        return QString();
    return path;
}

void TstDownloadApp::servePackage(const QList<Entry> &entries)
{
    const QString zipPath = m_root.filePath(QStringLiteral("package-%1.zip").arg(m_case));
    QVERIFY(UpdatePackage::writeZip(zipPath, entries));
    m_server.setBody("/updates/Mailvane.zip", TestSupport::readFile(zipPath));
}

void TstDownloadApp::serveBundle(const QString &bundlePath)
{
    QVERIFY(!bundlePath.isEmpty());
    servePackage(UpdatePackage::entriesOf(bundlePath, "Mailvane.app"));
}

bool TstDownloadApp::runDownload(QDownloadApp **dialog)
{
    auto *created = new QDownloadApp(m_offer);
    *dialog = created;
    auto *manager = created->findChild<QNetworkAccessManager *>();
    if (!manager)
        return false;
    QSignalSpy ended(manager, SIGNAL(finished(QNetworkReply*)));
    // The dialog installs in the same emission that reports the end.
    return ended.isValid() && QTest::qWaitFor([&] { return ended.count() == 1; }, 20000);
}

// Everything that tells one state of a bundle from another: its contents
// and its signature files.
QByteArray TstDownloadApp::snapshot(const QString &bundlePath) const
{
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
    const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    for (const QString &name : QDir(m_apps).entryList(all)) {
        if (name != QLatin1String("Mailvane.app"))
            found << m_apps + QLatin1Char('/') + name;
    }
    const QString folder = UpdateDownloadFolder();
    for (const QString &name : QDir(folder).entryList(all))
        found << folder + name;
    return found;
}

QString TstDownloadApp::plainText(const QString &richText)
{
    QTextDocument document;
    document.setHtml(richText);
    return document.toPlainText();
}

void TstDownloadApp::form_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("hidden");

    QTest::newRow("side-picture") << "ThirdPageImageLabel" << QRect(10, 10, 161, 380) << QString() << false;
    QTest::newRow("bar") << "ExeDownLoadProgressBar" << QRect(150, 144, 331, 23) << QString() << false;
    QTest::newRow("info") << "InfoLabel" << QRect(150, 96, 331, 31)
                          << "Please wait process will take few seconds or minutes " << false;
    QTest::newRow("rate") << "TransferRateLabel" << QRect(150, 210, 361, 17) << QString() << false;
    QTest::newRow("elapsed") << "TimeElapsedLabel" << QRect(150, 180, 361, 17) << QString() << false;
    QTest::newRow("progress") << "DownLoadProgressLabel" << QRect(150, 330, 211, 17)
                              << "Downloading under progress..." << false;
    QTest::newRow("heading") << "DownLoadLabel" << QRect(150, 58, 311, 25) << "Downloading Files" << false;
    QTest::newRow("picture") << "label" << QRect(0, 0, 491, 371) << QString() << false;
    QTest::newRow("restart") << "RestartLabel" << QRect(150, 10, 331, 261)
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
    QCOMPARE(dialog->objectName(), QStringLiteral("DownloadUpdate"));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Software Update"));
    QCOMPARE(dialog->size(), QSize(491, 367));
    QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
    QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);

    auto *widget = dialog->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->isHidden(), hidden);
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(plainText(label->text()).trimmed(), text.trimmed());
    else if (auto *button = qobject_cast<QPushButton *>(widget))
        QCOMPARE(button->text(), text);
}

void TstDownloadApp::installsSignedUpdate()
{
    serveBundle(makeSignedBundle("new", m_releaseKey));
    ModalAnswerer answerer;

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QVERIFY2(answerer.seen().isEmpty(), qPrintable(answerer.seen().value(0).text));

    QCOMPARE(UpdatePackage::marker(m_installed), QByteArray("new"));
    QString error;
    const QByteArray releaseKey = BundleSignature::SignerKey(m_installed, &error);
    QVERIFY2(BundleSignature::VerifyBundle(m_installed, releaseKey, &error), qPrintable(error));
    QCOMPARE(QFile::symLinkTarget(m_installed + QStringLiteral("/Contents/Current")),
             m_installed + QStringLiteral("/Contents/MacOS"));

    // Readable and executable by all, writable by the owner alone.
    QDirIterator it(m_installed, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    QStringList checked { m_installed };
    while (it.hasNext())
        checked << it.next();
    for (const QString &path : std::as_const(checked)) {
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
        if (!S_ISLNK(st.st_mode))
            QVERIFY2((st.st_mode & 07777) == 0755, qPrintable(path));
    }

    QVERIFY(!dialog->OkButton->isHidden());
    QVERIFY(!dialog->RestartLabel->isHidden());
    for (QWidget *progress : { static_cast<QWidget *>(dialog->InfoLabel), static_cast<QWidget *>(dialog->DownLoadLabel),
                               static_cast<QWidget *>(dialog->TimeElapsedLabel),
                               static_cast<QWidget *>(dialog->TransferRateLabel),
                               static_cast<QWidget *>(dialog->ExeDownLoadProgressBar),
                               static_cast<QWidget *>(dialog->DownLoadProgressLabel) })
        QVERIFY2(progress->isHidden(), qPrintable(progress->objectName()));
    QVERIFY(InstallStarted);
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(!QFile::exists(VersionFilePath));
}

void TstDownloadApp::renamedBundleStaysBesideNewOne()
{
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
    QTest::newRow("redirect") << 302 << QByteArray("Found");
}

void TstDownloadApp::refusedStatus()
{
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    m_server.setStatus("/updates/Mailvane.zip", status, reason,
                       { { "Location", m_server.url(QStringLiteral("/elsewhere.zip")).toEncoded() } });
    m_server.setBody("/elsewhere.zip", TestSupport::readFile(m_installed + QStringLiteral("/Contents/Info.plist")));
    ModalAnswerer answerer;
    answerer.answer(QMessageBox::Ok);

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QTRY_COMPARE(answerer.seen().size(), 1);
    const QString text = QStringLiteral("Failed: ") + QString::fromLatin1(reason);
    const ModalAnswerer::Seen box = answerer.seen().first();
    QCOMPARE(box.text, text);
    QVERIFY(box.title.isEmpty());
    QVERIFY(!box.hasParent);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.icon, QMessageBox::Information);

    QCOMPARE(dialog->DownLoadProgressLabel->text(), text);
    QCOMPARE(dialog->InfoLabel->text(), QStringLiteral(" "));
    QCOMPARE(dialog->TimeElapsedLabel->text(), QStringLiteral(" "));
    QVERIFY(dialog->ExeDownLoadProgressBar->isHidden());
    QVERIFY(dialog->OkButton->isHidden());
    QCOMPARE(snapshot(m_installed), m_installedBefore);
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(m_server.requests().size() >= 1, true);
    QCOMPARE(m_server.requests().last().target, QByteArray("/updates/Mailvane.zip"));
}

void TstDownloadApp::brokenConnection()
{
    const QString bundle = makeSignedBundle("new", m_releaseKey);
    serveBundle(bundle);
    const QString zipPath = m_root.filePath(QStringLiteral("package-%1.zip").arg(m_case));
    HttpTestServer::Response response;
    response.body = TestSupport::readFile(zipPath);
    response.closeAfterBodyBytes = response.body.size() / 2;
    m_server.setResponse("/updates/Mailvane.zip", response);
    ModalAnswerer answerer;

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QCOMPARE(answerer.seen().size(), 0);
    QCOMPARE(dialog->DownLoadProgressLabel->text(), QStringLiteral("Downloading under progress..."));
    QCOMPARE(dialog->InfoLabel->text(), QStringLiteral(" "));
    QCOMPARE(dialog->TransferRateLabel->text(), QStringLiteral(" "));
    QVERIFY(dialog->ExeDownLoadProgressBar->isHidden());
    QVERIFY(dialog->OkButton->isHidden());
    QVERIFY(!InstallStarted);
    QCOMPARE(snapshot(m_installed), m_installedBefore);
    QCOMPARE(leftovers(), QStringList());
}

void TstDownloadApp::refusedPackage_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");

    QTest::newRow("unsigned") << "unsigned" << "is not signed.";
    QTest::newRow("other-signer") << "other-signer" << "is not signed by the maker of this program.";
    QTest::newRow("file-changed-after-signing") << "changed" << "was changed after it was signed: Contents/Resources/marker.txt differs.";
    QTest::newRow("extra-file") << "extra" << "holds Contents/Resources/extra.txt, which its signature does not list.";
    QTest::newRow("dotdot-entry") << "dotdot" << "would be written outside the folder it is unpacked into.";
    QTest::newRow("absolute-entry") << "absolute" << "would be written outside the folder it is unpacked into.";
    QTest::newRow("link-outside") << "link-outside" << "points outside the bundle";
    QTest::newRow("no-bundle") << "no-bundle" << "holds no Mailvane.app.";
    QTest::newRow("running-program-unsigned") << "running-unsigned" << "because this program is not signed";
}

void TstDownloadApp::refusedPackage()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);

    const QString planted = m_root.filePath(QStringLiteral("planted-%1.txt").arg(m_case));
    const QString bundle = makeSignedBundle("new", fault == QLatin1String("other-signer") ? m_otherKey
                                                 : fault == QLatin1String("unsigned")     ? QString()
                                                                                          : m_releaseKey);
    QVERIFY(!bundle.isEmpty());
    QList<Entry> entries = UpdatePackage::entriesOf(bundle, "Mailvane.app");
    if (fault == QLatin1String("changed")) {
        QVERIFY(TestSupport::writeFile(bundle + QStringLiteral("/Contents/Resources/marker.txt"), "evil"));
        entries = UpdatePackage::entriesOf(bundle, "Mailvane.app");
    } else if (fault == QLatin1String("extra")) {
        QVERIFY(TestSupport::writeFile(bundle + QStringLiteral("/Contents/Resources/extra.txt"), "evil"));
        entries = UpdatePackage::entriesOf(bundle, "Mailvane.app");
    } else if (fault == QLatin1String("dotdot")) {
        entries.append({ "Mailvane.app/../../../planted.txt", "evil", Entry::File, 0644 });
    } else if (fault == QLatin1String("absolute")) {
        entries.append({ QFile::encodeName(planted), "evil", Entry::File, 0644 });
    } else if (fault == QLatin1String("link-outside")) {
        entries.append({ "Mailvane.app/Contents/Escape", "../../..", Entry::Link, 0777 });
    } else if (fault == QLatin1String("no-bundle")) {
        entries = UpdatePackage::entriesOf(bundle, "Other.app");
    } else if (fault == QLatin1String("running-unsigned")) {
        QVERIFY(RemoveTree(m_installed + QStringLiteral("/Contents/_CodeSignature")));
        m_installedBefore = snapshot(m_installed);
    }
    servePackage(entries);
    ModalAnswerer answerer;
    answerer.answer(QMessageBox::Ok);

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QTRY_COMPARE(answerer.seen().size(), 1);
    QVERIFY2(answerer.seen().first().text.contains(reason), qPrintable(answerer.seen().first().text));
    QVERIFY(answerer.seen().first().title.isEmpty());

    QCOMPARE(snapshot(m_installed), m_installedBefore);
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(!QFile::exists(planted));
    QVERIFY(!QFile::exists(m_root.filePath(QStringLiteral("planted.txt"))));
    QVERIFY(dialog->OkButton->isHidden());
    QVERIFY(dialog->RestartLabel->isHidden());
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

    const QString bundle = makeSignedBundle("new", QString());
    QVERIFY(!bundle.isEmpty());
    if (fault == QLatin1String("read-only")) {
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders, so the copy cannot be made to fail this way");
        QVERIFY(QFile::setPermissions(m_apps, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else {
        // The installed bundle's folder lies so deep that a path inside the
        // copy exceeds what the system takes, while the unpacked bundle's
        // paths do not.
        QString deep = m_root.filePath(QStringLiteral("deep-%1").arg(m_case));
        while (deep.size() < 3800)
            deep += QLatin1Char('/') + QString(200, QLatin1Char('d'));
        const QString deepBundle = deep + QStringLiteral("/Mailvane.app");
        QVERIFY(UpdatePackage::makeBundle(deepBundle, "old"));
        QVERIFY(UpdatePackage::sign(m_releaseKey, deepBundle));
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
    QTRY_COMPARE(answerer.seen().size(), 1);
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
    QSignalSpy ended(manager, SIGNAL(finished(QNetworkReply*)));
    QVERIFY(ended.isValid());
    QTRY_COMPARE(ended.count(), 1);

    QCOMPARE(answerer.seen().size(), 0);
    QCOMPARE(snapshot(m_installed), m_installedBefore);
    QVERIFY(dialog->ExeDownLoadProgressBar->isHidden());
    QVERIFY(dialog->DownLoadProgressLabel->isHidden());
    QVERIFY(dialog->OkButton->isHidden());
    QVERIFY(dialog->RestartLabel->isHidden());
    QVERIFY(!QDir(m_root.filePath(QStringLiteral("var-tmp"))).exists(QStringLiteral("Unpacked")));
}

// A download folder that stood open to others may hold what they put there;
// the package is written as a new file of its own all the same.
void TstDownloadApp::linkLeftInOpenedFolderIsNotFollowed()
{
    const QString folder = UpdateDownloadFolder();
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    const QString victim = m_root.filePath(QStringLiteral("victim-%1.txt").arg(m_case));
    QVERIFY(TestSupport::writeFile(victim, "keep me"));
    QVERIFY(QFile::link(victim, folder + QStringLiteral("Mailvane.zip")));
    serveBundle(makeSignedBundle("new", m_releaseKey));
    ModalAnswerer answerer;

    QDownloadApp *dialog = nullptr;
    QVERIFY(runDownload(&dialog));
    QCOMPARE(answerer.seen().size(), 0);
    QCOMPARE(TestSupport::readFile(victim), QByteArray("keep me"));
    QCOMPARE(UpdatePackage::marker(m_installed), QByteArray("new"));
    QVERIFY(!dialog->OkButton->isHidden());
}

void TstDownloadApp::progressTexts_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("elapsed");
    QTest::addColumn<QString>("rate"); // empty: the label keeps its text

    QTest::newRow("half-megabyte-after-2s") << qint64(524288) << qint64(524288) << qint64(2)
                                            << "Time Elapsed: 2 sec (0.50 MB of  0.50 MB copied) " << QString();
    QTest::newRow("3.7-megabytes-after-2s") << qint64(3879731) << qint64(10485760) << qint64(2)
                                            << "Time Elapsed: 2 sec (3.70 MB of  10.00 MB copied) "
                                            << "Transfer Rate: 1536 KB/sec ";
    QTest::newRow("no-length-sent") << qint64(3145728) << qint64(0) << qint64(3)
                                    << "Time Elapsed: 3 sec (3.00 MB of  0.00 MB copied) "
                                    << "Transfer Rate: 1024 KB/sec ";
    QTest::newRow("within-first-second") << qint64(5242880) << qint64(10485760) << qint64(0)
                                         << "Time Elapsed: 0 sec (5.00 MB of  10.00 MB copied) " << QString();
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

    QCOMPARE(QDownloadApp::TimeElapsedText(received, total, seconds), elapsed);
    QCOMPARE(QDownloadApp::TransferRateText(received, seconds), rate);
}

void TstDownloadApp::progressDisplay()
{
    auto *dialog = new QDownloadApp(m_offer);
    dialog->TransferRateLabel->setText(QStringLiteral("earlier"));

    // Within the first second the rate stays as it was.
    dialog->updateDataReadProgress(3879731, 10485760);
    QCOMPARE(dialog->ExeDownLoadProgressBar->maximum(), 10485760);
    QCOMPARE(dialog->ExeDownLoadProgressBar->value(), 3879731);
    QCOMPARE(dialog->TimeElapsedLabel->text(), QStringLiteral("Time Elapsed: 0 sec (3.70 MB of  10.00 MB copied) "));
    QCOMPARE(dialog->TransferRateLabel->text(), QStringLiteral("earlier"));

    // No length: a busy indicator.
    dialog->updateDataReadProgress(1000, -1);
    QCOMPARE(dialog->ExeDownLoadProgressBar->minimum(), 0);
    QCOMPARE(dialog->ExeDownLoadProgressBar->maximum(), 0);

    // Past what the bar counts in int, it still runs from empty to full.
    dialog->updateDataReadProgress(qint64(6442450944), qint64(6442450944));
    QVERIFY(dialog->ExeDownLoadProgressBar->maximum() > 0);
    QCOMPARE(dialog->ExeDownLoadProgressBar->value(), dialog->ExeDownLoadProgressBar->maximum());
}

void TstDownloadApp::savesUpdateRecord()
{
    {
        QSettings preferences(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
        preferences.setValue(QStringLiteral("VInfoType"), QStringLiteral("Major"));
        preferences.setValue(QStringLiteral("VNo"), QStringLiteral("1.0.0.0"));
        preferences.setValue(QStringLiteral("VUpdate"), QStringLiteral("Major Update"));
    }
    SetUpdateRecord(QStringLiteral("Minor"), QStringLiteral("1.0.0.2"), QStringLiteral("Minor Update"));

    QDownloadApp::SaveInstalledUpdateRecord();

    const QSettings preferences(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
    QCOMPARE(preferences.value(QStringLiteral("VInfoType")).toString(), QStringLiteral("Minor"));
    QCOMPARE(preferences.value(QStringLiteral("VNo")).toString(), QStringLiteral("1.0.0.2"));
    QCOMPARE(preferences.value(QStringLiteral("VUpdate")).toString(), QStringLiteral("Minor Update"));
}

void TstDownloadApp::okEndsProgramAtOnce()
{
    if (!OkChildFolder.isEmpty()) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, OkChildFolder);
        SetUpdateDownloadRoot(OkChildFolder);
        SetUpdateRecord(QStringLiteral("Major"), QStringLiteral("2.0.0.0"), QStringLiteral("Major Update"));
        auto *dialog = new QDownloadApp;
        // Nothing runs after OK that would remove it.
        m_root.remove();
        dialog->OkButton->click();
        QFAIL("the program went on after OK");
    }

    const QString folder = m_root.filePath(QStringLiteral("ok-child"));
    QVERIFY(QDir().mkpath(folder));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MAILVANE_OK_CHILD_FOLDER"), folder);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("okEndsProgramAtOnce") });
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAllStandardOutput();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, output.constData());
    // Ended inside the slot: the test it ran never finished.
    QVERIFY2(!output.contains("okEndsProgramAtOnce()"), output.constData());

    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    const QSettings written(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_root.filePath(QStringLiteral("config")));
    QCOMPARE(written.value(QStringLiteral("VInfoType")).toString(), QStringLiteral("Major"));
    QCOMPARE(written.value(QStringLiteral("VNo")).toString(), QStringLiteral("2.0.0.0"));
    QCOMPARE(written.value(QStringLiteral("VUpdate")).toString(), QStringLiteral("Major Update"));
}

QTEST_MAIN(TstDownloadApp)
#include "tst_downloadapp.moc"
