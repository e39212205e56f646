/*
 * Checks the link settings plist and the documents the build lays out in the app bundle's
 * Resources folder. Every test reads its files under the build directory, so the bundle must
 * already be built there. Each settings test opens the plist through QSettings in
 * Platform::plistFormat(). The data-driven tests give each key or document its own row, so a
 * failure names the one entry at fault.
 */
#include "platform/PlistSettings.h"
#include "support/TestFiles.h"

#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

namespace {

// The link settings and documents as the build lays them out in the bundle.
QString bundleResources()
{
    return QStringLiteral(MAILVANE_BINARY_DIR "/Mailvane.app/Contents/Resources");
}

} // namespace

class TstLinkSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyKeyIsSet_data();
    void everyKeyIsSet();
    void addressesAreOurOwn();
    void missingKeyAndFileReadEmpty();
    void bundleDocuments_data();
    void bundleDocuments();
};

void TstLinkSettings::everyKeyIsSet_data()
{
    QTest::addColumn<QString>("key");
    QStringList keys;
    // Six numbered pairs give twelve keys, ReachUsName1 to ReachUsName6 and ReachUsNo1 to
    // ReachUsNo6; with the thirteen fixed keys below, that makes 25 rows.
    for (int i = 1; i <= 6; ++i)
        keys << QStringLiteral("ReachUsName%1").arg(i) << QStringLiteral("ReachUsNo%1").arg(i);
    keys << QStringLiteral("SkypeID") << QStringLiteral("SkypeLink") << QStringLiteral("ContactSalesName")
         << QStringLiteral("ContactSalesLink") << QStringLiteral("WebsiteName") << QStringLiteral("WebsiteLink")
         << QStringLiteral("SubmitEnquiryName") << QStringLiteral("SubmitEnquiryLink") << QStringLiteral("KBName")
         << QStringLiteral("KBLink") << QStringLiteral("EmailToSupport") << QStringLiteral("ViewSupportLink")
         << QStringLiteral("UpdateLink");
    // Each row is tagged with its key, so a failing row reports which setting is empty.
    for (const QString &key : keys)
        QTest::newRow(qPrintable(key)) << key;
}

void TstLinkSettings::everyKeyIsSet()
{
    QFETCH(QString, key);
    QSettings settings(bundleResources() + QStringLiteral("/MailvaneForMacLink.plist"), Platform::plistFormat());
    // NoError means the plist parsed, so an empty value below points at the key and not at a
    // broken file.
    QCOMPARE(settings.status(), QSettings::NoError);
    QVERIFY2(!settings.value(key).toString().isEmpty(), qPrintable(key));
}

void TstLinkSettings::addressesAreOurOwn()
{
    QSettings settings(bundleResources() + QStringLiteral("/MailvaneForMacLink.plist"), Platform::plistFormat());
    for (const char *key : { "WebsiteLink", "SubmitEnquiryLink", "KBLink", "ViewSupportLink", "UpdateLink" }) {
        const QUrl url(settings.value(QLatin1String(key)).toString());
        QVERIFY2(url.isValid(), key);
        // Matching ".example.com" with its leading dot accepts subdomains but rejects a host such
        // as "notexample.com".
        QVERIFY2(url.host() == QLatin1String("example.com") || url.host().endsWith(QLatin1String(".example.com")), key);
    }
    // These two hold mail addresses, not URLs, so they are checked by their domain suffix only.
    for (const char *key : { "EmailToSupport", "ContactSalesLink" })
        QVERIFY2(settings.value(QLatin1String(key)).toString().endsWith(QLatin1String("@example.com")), key);
    // The update check appends file names to this folder address.
    QVERIFY(settings.value(QStringLiteral("UpdateLink")).toString().endsWith(QLatin1Char('/')));
}

void TstLinkSettings::missingKeyAndFileReadEmpty()
{
    QSettings settings(bundleResources() + QStringLiteral("/MailvaneForMacLink.plist"), Platform::plistFormat());
    QVERIFY(settings.value(QStringLiteral("NoSuchKey")).toString().isEmpty());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The folder is new and empty, so this file does not exist: every read gives an empty string
    // and the key list is empty.
    QSettings missing(dir.filePath(QStringLiteral("MailvaneForMacLink.plist")), Platform::plistFormat());
    QVERIFY(missing.value(QStringLiteral("UpdateLink")).toString().isEmpty());
    QVERIFY(missing.allKeys().isEmpty());
}

void TstLinkSettings::bundleDocuments_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("start");
    QTest::newRow("agreement-text") << "/Eula.txt" << QByteArray("MAILVANE END-USER LICENSE AGREEMENT");
    QTest::newRow("agreement-pdf") << "/Eula.pdf" << QByteArray("%PDF-");
    QTest::newRow("help") << "/help/Mailvane.htm" << QByteArray("<!DOCTYPE html>");
    QTest::newRow("outlook-import") << "/help/Import_Files_to_Outlook_2011.htm" << QByteArray("<!DOCTYPE html>");
    QTest::newRow("apple-mail-import") << "/help/Import_files_to_Apple_Mail.htm" << QByteArray("<!DOCTYPE html>");
    // "/../" steps up from Resources to Contents, where Info.plist sits.
    QTest::newRow("info-plist") << "/../Info.plist" << QByteArray("<?xml");
}

void TstLinkSettings::bundleDocuments()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, start);
    // Only the opening bytes are compared, which tells the file's kind (text, PDF, HTML, XML)
    // without pinning its content.
    QVERIFY(TestSupport::readFile(bundleResources() + path).startsWith(start));
}

QTEST_GUILESS_MAIN(TstLinkSettings)
#include "tst_linksettings.moc"
