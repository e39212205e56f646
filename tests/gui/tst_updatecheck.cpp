#include "support/HttpTestServer.h"
#include "support/TestFiles.h"
#include "support/UpdatePackage.h"
#include "support/WaitLimit.h"
#include "update/BundleInstaller.h"
#include "update/QCheckUpdate.h"
#include "update/QMajorUpdate.h"
#include "update/QShowUpdate.h"
#include "update/UpdateDownloadFolder.h"
#include "update/UpdateState.h"
#include "worker/Bundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <unistd.h>

class TstUpdateCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void firstLineDecides_data();
    void firstLineDecides();
    void judgedAgainstSignedVersion_data();
    void judgedAgainstSignedVersion();
    void refusedVersionFile_data();
    void refusedVersionFile();
    void refusedStatusIsSilent_data();
    void refusedStatusIsSilent();
    void failedTransferIsSilent_data();
    void failedTransferIsSilent();
    void twoChecksOpenTwoOffers();
    void openedOfferSuppressesNotice();
    void refusedDownloadFolderSendsNothing();
    void plantedDownloadFolderFallsBack();
    void linkInDownloadFolderIsNotFollowed();

private:
    void writeLinks(const QString &updateLink, bool withKey = true);
    void storeInstalledVersion(const QString &vno);
    // Runs one check to its end; false when it did not end in time.
    bool runCheck(QCheckUpdate **checker, int *noUpdates);
    // A failed check says nothing, clears UpdateFound, removes the version
    // file and opens no offer.
    void verifyFailedCheck(const QCheckUpdate *checker, int noUpdates);

    // Holds the settings folder and the var-tmp download root for the whole run.
    QTemporaryDir m_root;
    // Started once in initTestCase; each test sets the reply for the version file's path and reads
    // back the requests it received.
    HttpTestServer m_server;
    // The parent of every checker in a test, so offer dialogs and checkers are destroyed with it
    // in cleanup. QPointer turns null if the window is deleted elsewhere.
    QPointer<QWidget> m_window;
};

void TstUpdateCheck::initTestCase()
{
    // Test mode moves CacheLocation, which the fallback tests use, away from the user's real
    // cache.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_root.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_root.filePath(QStringLiteral("config")));
    // The root folder is created before it is handed to SetUpdateDownloadRoot.
    QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("var-tmp"))));
    SetUpdateDownloadRoot(m_root.filePath(QStringLiteral("var-tmp")));
    QVERIFY(m_server.start());
}

void TstUpdateCheck::init()
{
    // Set again before each test, so each test starts from the same root.
    SetUpdateDownloadRoot(m_root.filePath(QStringLiteral("var-tmp")));
    // The trailing "/" matters: linkInDownloadFolderIsNotFollowed shows that without it the file
    // name is joined straight onto the last path piece.
    writeLinks(m_server.url(QStringLiteral("/updates/")).toString());
    storeInstalledVersion(QStringLiteral("1.0.0.0"));
    // These globals outlive a single check. A true UpdateFound left over from an earlier test
    // would suppress the NoUpdates notice, as openedOfferSuppressesNotice shows.
    UpdateFound = false;
    SetUpdateRecord(QString(), QString(), QString());
    UpdateLimits = UpdateLimitValues();
    m_window = new QWidget;
}

void TstUpdateCheck::cleanup()
{
    // Deleting the parent also deletes every checker and dialog made under it. If the window is
    // already gone, the QPointer is null and the delete does nothing.
    delete m_window;
}

void TstUpdateCheck::writeLinks(const QString &updateLink, bool withKey)
{
    // The plist is written into the temporary folder, not the resources folder.
    LinkPlistPath = m_root.filePath(QStringLiteral("MailvaneForMacLink.plist"));
    QByteArray plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    // With withKey false, the UpdateLink entry is left out entirely; this is a different case from
    // an empty link, which failedTransferIsSilent tests separately.
    if (withKey)
        plist += "<key>UpdateLink</key><string>" + updateLink.toUtf8() + "</string>\n";
    plist += "<key>KBLink</key><string>http://example.invalid/kb</string>\n</dict>\n</plist>\n";
    // QVERIFY in a helper returns only from the helper; the calling test goes on but is already
    // marked failed.
    QVERIFY(TestSupport::writeFile(LinkPlistPath, plist));
}

void TstUpdateCheck::storeInstalledVersion(const QString &vno)
{
    // VNo holds the installed version. An empty QString stands for nothing installed (the
    // "nothing-installed" row).
    QSettings preferences(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
    preferences.setValue(QStringLiteral("VNo"), vno);
    // The value is synced before the check runs so the checker reads it, and the status confirms
    // the write succeeded.
    preferences.sync();
    QCOMPARE(preferences.status(), QSettings::NoError);
}

bool TstUpdateCheck::runCheck(QCheckUpdate **checker, int *noUpdates)
{
    // The check must send its request from its constructor: without a QNetworkReply child right
    // after construction, runCheck gives up.
    auto *created = new QCheckUpdate(m_window);
    *checker = created;
    QSignalSpy notices(created, SIGNAL(NoUpdates()));
    auto *manager = created->findChild<QNetworkAccessManager *>();
    // *checker is already set when false is returned, but every caller wraps runCheck in QVERIFY
    // and stops there.
    if (!notices.isValid() || !manager || !created->findChild<QNetworkReply *>())
        return false;
    // The manager reports the end of the request in the same emission that
    // ends the check, so once it has, the check has decided.
    QSignalSpy ended(manager, SIGNAL(finished(QNetworkReply *)));
    // qWaitFor keeps the event loop running until exactly one finished signal arrives or
    // WaitLimitMs passes.
    const bool done = QTest::qWaitFor([&] { return ended.count() == 1; }, TestSupport::WaitLimitMs);
    *noUpdates = int(notices.count());
    return done;
}

void TstUpdateCheck::verifyFailedCheck(const QCheckUpdate *checker, int noUpdates)
{
    QCOMPARE(noUpdates, 0);
    QVERIFY(!UpdateFound);
    QVERIFY(!QFile::exists(VersionFilePath));
    // Offer dialogs are children of the checker, so no QDialog child means no offer opened.
    QVERIFY(!checker->findChild<QDialog *>());
}

void TstUpdateCheck::firstLineDecides_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("offer"); // "", "Minor" or "Major"
    QTest::addColumn<QString>("recordVersion");

    const QString v1000 = QStringLiteral("1.0.0.0");
    QTest::newRow("same-version") << v1000 << QByteArray("1.0.0.0\n") << QString() << QString();
    QTest::newRow("next-build") << v1000 << QByteArray("1.0.0.1\n") << "Minor"
                                << "1.0.0.1";
    QTest::newRow("next-minor") << v1000 << QByteArray("1.2.0.0\n") << "Minor"
                                << "1.2.0.0";
    QTest::newRow("next-major") << v1000 << QByteArray("2.0.0.0\n") << "Major"
                                << "2.0.0.0";
    QTest::newRow("older") << v1000 << QByteArray("0.9.9.9\n") << QString() << QString();
    QTest::newRow("two-digit-major") << v1000 << QByteArray("10.0.0.0\n") << "Major"
                                     << "10.0.0.0";
    QTest::newRow("two-digit-build") << v1000 << QByteArray("1.0.0.10\n") << "Minor"
                                     << "1.0.0.10";
    QTest::newRow("blanks-around") << v1000 << QByteArray("  1.0.0.2 \t\nsecond line 9.0.0.0\n") << "Minor"
                                   << "1.0.0.2";
    QTest::newRow("crlf-line-end") << v1000 << QByteArray("1.0.0.3\r\n") << "Minor"
                                   << "1.0.0.3";
    QTest::newRow("bare-cr-line-end") << v1000 << QByteArray("1.0.0.2\r9.0.0.0\n") << "Minor"
                                      << "1.0.0.2";
    QTest::newRow("no-line-end") << v1000 << QByteArray("1.1") << "Minor"
                                 << "1.1";
    QTest::newRow("empty-file") << v1000 << QByteArray() << QString() << QString();
    // This string is 31 characters in 7 components; the refused row with "1234" is 32 characters.
    QTest::newRow("longest-version-kept-whole") << v1000 << QByteArray("1.0.0.1.123456789.123456789.123\n") << "Minor"
                                                << "1.0.0.1.123456789.123456789.123";
    QTest::newRow("installed-is-offered") << "1.0.0.1" << QByteArray("1.0.0.1\n") << QString() << QString();
    QTest::newRow("installed-shorter-form") << "2.0.0.0" << QByteArray("2.0\n") << QString() << QString();
    // The stored record is not checked as an offered version is: a number
    // longer than any offer may hold must not pass for a shorter one.
    QTest::newRow("installed-beyond-nine-digits") << "1.0.0.4294967298" << QByteArray("1.0.0.2\n") << "Minor"
                                                  << "1.0.0.2";
    // Components are compared as numbers, so 21 > 1 gives Major even though the installed text
    // appears inside the offered one.
    QTest::newRow("installed-inside-offered") << "1.0.0.1" << QByteArray("21.0.0.1\n") << "Major"
                                              << "21.0.0.1";
    QTest::newRow("nothing-installed") << QString() << QByteArray("1.0.0.1\n") << "Minor"
                                       << "1.0.0.1";
}

void TstUpdateCheck::judgedAgainstSignedVersion_data()
{
    QTest::addColumn<QByteArray>("signedVersion"); // empty: the bundle is not signed
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("offer"); // "", "Minor" or "Major"

    QTest::newRow("older-than-installed") << QByteArray("2.0.0.0") << QByteArray("1.5.0.0\n") << QString();
    QTest::newRow("installed-again") << QByteArray("2.0.0.0") << QByteArray("2.0.0.0\n") << QString();
    QTest::newRow("next-build-is-minor") << QByteArray("2.0.0.0") << QByteArray("2.0.0.1\n") << "Minor";
    QTest::newRow("next-major") << QByteArray("2.0.0.0") << QByteArray("3.0.0.0\n") << "Major";
    // Without a signature, the program's own version counts.
    QTest::newRow("unsigned-bundle") << QByteArray() << QByteArray("1.5.0.0\n") << "Minor";
}

// An installed update is newer than the program's compiled-in version: the
// running bundle's signed version is what an offer must be newer than.
void TstUpdateCheck::judgedAgainstSignedVersion()
{
    QFETCH(QByteArray, signedVersion);
    QFETCH(QByteArray, body);
    QFETCH(QString, offer);

    QTemporaryDir apps;
    const QString bundle = apps.filePath(QStringLiteral("Mailvane.app"));
    // An unsigned bundle still gets a version; the unsigned row expects its offer to be judged
    // against the program's own version instead.
    QVERIFY(UpdatePackage::makeBundle(bundle, "installed", signedVersion.isEmpty() ? "1.0.0.0" : signedVersion));
    if (!signedVersion.isEmpty()) {
        // One key is created on first use and reused by every signed row.
        const QString key = m_root.filePath(QStringLiteral("release.key"));
        if (!QFile::exists(key))
            QVERIFY(UpdatePackage::newKey(key));
        QVERIFY(UpdatePackage::sign(key, bundle));
    }
    BundleInstaller::SetRunningBundlePath(bundle);
    m_server.setBody("/updates/Mailvane.txt", body);

    QCheckUpdate *checker = nullptr;
    int noUpdates = -1;
    const bool ended = runCheck(&checker, &noUpdates);
    // The running bundle path is cleared before QVERIFY, so a timed-out check cannot leave it set
    // for later tests.
    BundleInstaller::SetRunningBundlePath(QString());
    QVERIFY(ended);
    auto *minor = checker->findChild<QShowUpdate *>();
    auto *major = checker->findChild<QMajorUpdate *>();
    // The notice is sent exactly when no offer opens.
    QCOMPARE(noUpdates, offer.isEmpty() ? 1 : 0);
    QCOMPARE(bool(minor), offer == QLatin1String("Minor"));
    QCOMPARE(bool(major), offer == QLatin1String("Major"));
    QCOMPARE(UpdateRecord.kind, offer);
}

void TstUpdateCheck::refusedVersionFile_data()
{
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("not-a-version") << QByteArray("<html><body>Welcome</body></html>\n");
    QTest::newRow("letters-in-a-component") << QByteArray("1.0.0.1a\n");
    QTest::newRow("empty-component") << QByteArray("1..0.1\n");
    QTest::newRow("nine-components") << QByteArray("1.0.0.1.0.0.0.0.0\n");
    // Nine digits per component are accepted, as 123456789 shows; ten are refused.
    QTest::newRow("ten-digit-component") << QByteArray("1.0.0.1234567890\n");
    // Each component fits the comparison, but 32 characters do not fit the
    // record.
    QTest::newRow("longer-than-the-record") << QByteArray("1.0.0.1.123456789.123456789.1234\n");
    QTest::newRow("one-megabyte-line") << "2" + QByteArray(1 << 20, '0') + '\n';
    // The first line is a valid version, but the whole body is 8 + 4096 bytes, and the check must
    // refuse it.
    QTest::newRow("version-then-more-than-4-KiB") << "1.0.0.1\n" + QByteArray(4096, 'x');
}

// A version file that holds no version is a failed check, which is silent.
void TstUpdateCheck::refusedVersionFile()
{
    QFETCH(QByteArray, body);
    m_server.setBody("/updates/Mailvane.txt", body);
    // Set first, so the test can see the failed check clear it.
    UpdateFound = true;

    QCheckUpdate *checker = nullptr;
    int noUpdates = -1;
    QVERIFY(runCheck(&checker, &noUpdates));
    verifyFailedCheck(checker, noUpdates);
    QVERIFY(UpdateRecord.kind.isEmpty());
}

void TstUpdateCheck::firstLineDecides()
{
    QFETCH(QString, installed);
    QFETCH(QByteArray, body);
    QFETCH(QString, offer);
    QFETCH(QString, recordVersion);

    storeInstalledVersion(installed);
    m_server.setBody("/updates/Mailvane.txt", body);

    QCheckUpdate *checker = nullptr;
    int noUpdates = -1;
    QVERIFY(runCheck(&checker, &noUpdates));
    // The request goes to the update link with the file name appended.
    QCOMPARE(m_server.requests().last().target, QByteArray("/updates/Mailvane.txt"));
    QVERIFY(!checker->isVisible());
    // The completed download stays for the offer dialogs.
    QCOMPARE(TestSupport::readFile(VersionFilePath), body);

    auto *minor = checker->findChild<QShowUpdate *>();
    auto *major = checker->findChild<QMajorUpdate *>();
    if (offer.isEmpty()) {
        QCOMPARE(noUpdates, 1);
        QVERIFY(!UpdateFound);
        QVERIFY(!minor && !major);
        QVERIFY(UpdateRecord.kind.isEmpty());
        return;
    }
    QCOMPARE(noUpdates, 0);
    QVERIFY(UpdateFound);
    QCOMPARE(UpdateRecord.kind, offer);
    QCOMPARE(UpdateRecord.version, recordVersion);
    // The text is the kind plus " Update", e.g. "Minor Update".
    QCOMPARE(UpdateRecord.updateText, offer + QStringLiteral(" Update"));
    QDialog *shown = offer == QLatin1String("Major") ? static_cast<QDialog *>(major) : minor;
    QVERIFY(shown);
    // The dialog for the other kind must not exist.
    QVERIFY(!(offer == QLatin1String("Major") ? static_cast<QDialog *>(minor) : major));
    QVERIFY(shown->isVisible());
}

void TstUpdateCheck::refusedStatusIsSilent_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("not-found") << 404 << QByteArray("Not Found");
    QTest::newRow("moved-permanently") << 301 << QByteArray("Moved Permanently");
    QTest::newRow("no-content") << 204 << QByteArray("No Content");
    QTest::newRow("server-error") << 500 << QByteArray("Internal Server Error");
}

void TstUpdateCheck::refusedStatusIsSilent()
{
    QFETCH(int, status);
    QFETCH(QByteArray, reason);

    // A redirection leads to a newer version, which must not be offered.
    m_server.setBody("/moved/Mailvane.txt", "2.0.0.0\n");
    HttpTestServer::Response response;
    response.status = status;
    response.reason = reason;
    // Every status carries a Location header, so a check that followed it would fetch /moved and
    // find the newer version.
    response.headers = { { "Location", m_server.url(QStringLiteral("/moved/Mailvane.txt")).toEncoded() } };
    // The body also names a newer version, so reading the body of a refused status would open an
    // offer.
    response.body = "2.0.0.0\n";
    m_server.setResponse("/updates/Mailvane.txt", response);
    UpdateFound = true;
    // A leftover version file from an earlier check must be removed by the failed one.
    QVERIFY(TestSupport::writeFile(VersionFilePath, "3.0.0.0\n"));
    const qsizetype before = m_server.requests().size();

    QCheckUpdate *checker = nullptr;
    int noUpdates = -1;
    QVERIFY(runCheck(&checker, &noUpdates));
    QCOMPARE(noUpdates, 0);
    QVERIFY(!UpdateFound);
    QVERIFY(!QFile::exists(VersionFilePath));
    QVERIFY(!checker->findChild<QDialog *>());
    // Exactly one request: the redirection was not followed.
    QCOMPARE(m_server.requests().size(), before + 1);
    QVERIFY(UpdateRecord.kind.isEmpty());
}

void TstUpdateCheck::failedTransferIsSilent_data()
{
    QTest::addColumn<QString>("updateLink");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<QString>("bodyFault"); // "", "broken", "stalled" or "drips"

    // Nothing listens on this port, so the connection is refused.
    QTest::newRow("refused-connection")
        << QStringLiteral("http://127.0.0.1:%1/updates/").arg(HttpTestServer::closedPort()) << true << QString();
    QTest::newRow("missing-update-link") << QString() << false << QString();
    QTest::newRow("empty-update-link") << QString() << true << QString();
    // The rows with an empty link keep the link init wrote to the server; only their reply
    // changes.
    QTest::newRow("transfer-broken-off") << QString() << true << "broken";
    QTest::newRow("server-stalls") << QString() << true << "stalled";
    // One byte at a time, each in time for the transfer timeout.
    QTest::newRow("server-drips") << QString() << true << "drips";
}

void TstUpdateCheck::failedTransferIsSilent()
{
    QFETCH(QString, updateLink);
    QFETCH(bool, withKey);
    QFETCH(QString, bodyFault);

    if (bodyFault == QLatin1String("drips")) {
        // The whole version file would arrive after two seconds at the
        // earliest, far past the lowered deadline.
        HttpTestServer::Response response;
        // 40 bytes at one every 50 ms take 2000 ms, against a deadline of 500 ms for the whole
        // check.
        response.body = QByteArray("2.0.0.0\n").leftJustified(40, ' ');
        response.dripIntervalMs = 50;
        m_server.setResponse("/updates/Mailvane.txt", response);
        // Only the overall deadline is lowered; each byte still arrives within the default
        // transfer timeout.
        UpdateLimits.versionCheckDeadlineMs = 500;
    } else if (!bodyFault.isEmpty()) {
        HttpTestServer::Response response;
        response.body = QByteArray("2.0.0.0\n").leftJustified(100, ' ');
        response.closeAfterBodyBytes = 8;
        response.stall = bodyFault == QLatin1String("stalled");
        m_server.setResponse("/updates/Mailvane.txt", response);
        // The "stalled" row sends the same 8 bytes and then stalls; this 1000 ms transfer timeout
        // is what ends it.
        UpdateLimits.transferTimeoutMs = 1000;
    } else {
        // Only the link rows rewrite the plist.
        writeLinks(updateLink, withKey);
    }
    UpdateFound = true;

    QCheckUpdate *checker = nullptr;
    int noUpdates = -1;
    QVERIFY(runCheck(&checker, &noUpdates));
    verifyFailedCheck(checker, noUpdates);
}

void TstUpdateCheck::twoChecksOpenTwoOffers()
{
    m_server.setBody("/updates/Mailvane.txt", "1.0.0.1\n");
    QCheckUpdate *first = nullptr;
    int noUpdates = -1;
    QVERIFY(runCheck(&first, &noUpdates));
    QVERIFY(first->findChild<QShowUpdate *>());

    m_server.setBody("/updates/Mailvane.txt", "2.0.0.0\n");
    QCheckUpdate *second = nullptr;
    QVERIFY(runCheck(&second, &noUpdates));
    QVERIFY(second != first);
    QVERIFY(second->findChild<QMajorUpdate *>());
    // The second check leaves the first offer open, while the record holds only the latest offer.
    QVERIFY(first->findChild<QShowUpdate *>()->isVisible());
    QVERIFY(second->findChild<QMajorUpdate *>()->isVisible());
    QCOMPARE(UpdateRecord.kind, QStringLiteral("Major"));
    QCOMPARE(UpdateRecord.version, QStringLiteral("2.0.0.0"));
    QCOMPARE(UpdateRecord.updateText, QStringLiteral("Major Update"));
}

void TstUpdateCheck::openedOfferSuppressesNotice()
{
    int noUpdates = -1;
    QCheckUpdate *checker = nullptr;

    m_server.setBody("/updates/Mailvane.txt", "1.0.0.1\n");
    QVERIFY(runCheck(&checker, &noUpdates));
    QVERIFY(UpdateFound);

    // Nothing newer, but an offer was opened earlier in this run: no notice.
    m_server.setBody("/updates/Mailvane.txt", "1.0.0.0\n");
    QVERIFY(runCheck(&checker, &noUpdates));
    QCOMPARE(noUpdates, 0);
    QVERIFY(UpdateFound);

    // A failed download clears the flag, so the notice comes back.
    m_server.setStatus("/updates/Mailvane.txt", 404, "Not Found");
    // A 404 is silent like any failed check, and it clears UpdateFound.
    QVERIFY(runCheck(&checker, &noUpdates));
    QCOMPARE(noUpdates, 0);
    m_server.setBody("/updates/Mailvane.txt", "1.0.0.0\n");
    QVERIFY(runCheck(&checker, &noUpdates));
    QCOMPARE(noUpdates, 1);
}

void TstUpdateCheck::refusedDownloadFolderSendsNothing()
{
    // Someone else's link in place of the download folder, and one in place
    // of the folder in the cache folder that stands in for it: nothing
    // behind them may be removed or written, and no request goes out.
    QTemporaryDir elsewhere;
    const QString decoy = elsewhere.filePath(QStringLiteral("Mailvane.txt"));
    QVERIFY(TestSupport::writeFile(decoy, "keep me\n"));
    // The folder is the directory part of VersionFilePath.
    const QString folder = VersionFilePath.left(VersionFilePath.lastIndexOf(QLatin1Char('/')));
    const QString fallback =
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/Updates");
    // The fallback's parent folder must exist before a link can be made at the fallback's name.
    QVERIFY(QDir().mkpath(QFileInfo(fallback).path()));
    for (const QString &planted : { folder, fallback }) {
        // Any real folder is removed first, since QFile::link fails when the name is taken.
        QDir(planted).removeRecursively();
        QVERIFY(QFile::link(elsewhere.path(), planted));
    }
    m_server.setBody("/updates/Mailvane.txt", "2.0.0.0\n");
    const qsizetype before = m_server.requests().size();

    // The checker is created directly rather than through runCheck, because no request is expected
    // and runCheck would report failure.
    auto *checker = new QCheckUpdate(m_window);
    QSignalSpy notices(checker, SIGNAL(NoUpdates()));
    QVERIFY(notices.isValid());
    QVERIFY(!checker->findChild<QNetworkReply *>());
    QCOMPARE(TestSupport::readFile(decoy), QByteArray("keep me\n"));
    // QFile::remove deletes the links themselves, not their target, so later tests get fresh
    // folders.
    QVERIFY(QFile::remove(folder));
    QVERIFY(QFile::remove(fallback));
    QCOMPARE(m_server.requests().size(), before);
    QCOMPARE(notices.count(), 0);
}

// Another user's link in place of the download folder no longer blocks the
// check: it goes on in a folder of the user's own.
void TstUpdateCheck::plantedDownloadFolderFallsBack()
{
    QTemporaryDir elsewhere;
    const QString decoy = elsewhere.filePath(QStringLiteral("Mailvane.txt"));
    QVERIFY(TestSupport::writeFile(decoy, "keep me\n"));
    const QString folder = VersionFilePath.left(VersionFilePath.lastIndexOf(QLatin1Char('/')));
    QDir(folder).removeRecursively();
    QVERIFY(QFile::link(elsewhere.path(), folder));
    m_server.setBody("/updates/Mailvane.txt", "2.0.0.0\n");

    QCheckUpdate *checker = nullptr;
    int noUpdates = -1;
    QVERIFY(runCheck(&checker, &noUpdates));
    QVERIFY(checker->findChild<QMajorUpdate *>());
    QCOMPARE(UpdateRecord.version, QStringLiteral("2.0.0.0"));
    const QString fallback =
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/Updates/");
    // After the check, VersionFilePath points at the fallback folder; init restores the download
    // root for the next test.
    QCOMPARE(VersionFilePath, fallback + QStringLiteral("Mailvane.txt"));
    QCOMPARE(TestSupport::readFile(VersionFilePath), QByteArray("2.0.0.0\n"));
    QCOMPARE(TestSupport::readFile(decoy), QByteArray("keep me\n"));
    // The link's target still holds only the decoy.
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "Mailvane.txt" });
    QVERIFY(QFile::remove(folder));
}

void TstUpdateCheck::linkInDownloadFolderIsNotFollowed()
{
    // An update address without its final "/" saves the version file under
    // another name than the usual one; a link left at that name in the
    // download folder must be replaced, not written through.
    writeLinks(m_server.url(QStringLiteral("/updates")).toString());
    // The server path shows the name is joined without a separator: "/updates" plus the file name.
    m_server.setBody("/updatesMailvane.txt", "1.0.0.0\n");
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("precious"));
    QVERIFY(TestSupport::writeFile(victim, "keep me\n"));
    const QString folder = UpdateDownloadFolder();
    QVERIFY(!folder.isEmpty());
    const QString planted = folder + QStringLiteral("updatesMailvane.txt");
    // Anything left at that name from an earlier run is removed so the link can be made.
    QFile::remove(planted);
    QVERIFY(QFile::link(victim, planted));

    QCheckUpdate *checker = nullptr;
    int noUpdates = -1;
    QVERIFY(runCheck(&checker, &noUpdates));
    QCOMPARE(TestSupport::readFile(victim), QByteArray("keep me\n"));
    // The link was replaced by a regular file, which is removed so later runs start clean.
    QVERIFY(!QFileInfo(planted).isSymLink());
    QFile::remove(planted);
}

QTEST_MAIN(TstUpdateCheck)
#include "tst_updatecheck.moc"
