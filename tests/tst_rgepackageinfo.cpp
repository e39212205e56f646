#include "support/TestSupport.h"
#include "worker/QMessageSavingThread.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray Head = "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n"
                        "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.1//EN\" "
                        "\"http://www.apple.com/DTDs/PropertyList-1.1.dtd\">\n"
                        "<plist version=\"1.1\">\n"
                        "<dict>\n";

const QByteArray ExpectedInfoPlist = Head
    + "\t<key>CFBundleDevelopmentRegion</key>\n"
      "\t<string>English</string>\n"
      "\t<key>CFBundleInfoDictionaryVersion</key>\n"
      "\t<string>6.0</string>\n"
      "\t<key>CFBundlePackageType</key>\n"
      "\t<string>rge </string>\n"
      "\t<key>CFBundleSignature</key>\n"
      "\t<string>OPIM</string>\n"
      "</dict>\n"
      "</plist>\n";

const QByteArray ExpectedArchiveXml = Head
    + "\t<key>Type</key>\n"
      "\t<string>All</string>\n"
      "\t<key>Version</key>\n"
      "\t<integer>1</integer>\n"
      "</dict>\n"
      "</plist>\n";

} // namespace

class TstRgePackageInfo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writesThreeFiles_data();
    void writesThreeFiles();
    void writtenTwiceHoldsTwoCopies();
    void missingContentsStillWritesArchive();
};

void TstRgePackageInfo::writesThreeFiles_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("plain") << QString();
    QTest::newRow("trailing-slash") << QStringLiteral("/");
}

void TstRgePackageInfo::writesThreeFiles()
{
    QFETCH(QString, suffix);
    QTemporaryDir dir;
    const QString package = dir.filePath(QStringLiteral("Main Identity_1.rge"));
    QVERIFY(QDir().mkpath(package + QStringLiteral("/Contents")));
    QMessageSavingThread worker;
    QString failure;
    QVERIFY(worker.WriteRgePackageInfo(package + suffix, &failure));
    QVERIFY(failure.isEmpty());

    const QByteArray pkgInfo = TestSupport::readFile(package + QStringLiteral("/Contents/PkgInfo"));
    QCOMPARE(pkgInfo, QByteArray("rge OPIM"));
    QCOMPARE(pkgInfo.size(), 8);
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Contents/Info.plist")), ExpectedInfoPlist);
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Archive.xml")), ExpectedArchiveXml);
    QCOMPARE(ExpectedInfoPlist.count('\n'), 14);
    QCOMPARE(ExpectedArchiveXml.count('\n'), 10);
}

void TstRgePackageInfo::writtenTwiceHoldsTwoCopies()
{
    QTemporaryDir dir;
    const QString package = dir.filePath(QStringLiteral("p.rge"));
    QVERIFY(QDir().mkpath(package + QStringLiteral("/Contents")));
    QMessageSavingThread worker;
    QVERIFY(worker.WriteRgePackageInfo(package));
    QVERIFY(worker.WriteRgePackageInfo(package));
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Contents/PkgInfo")), QByteArray("rge OPIMrge OPIM"));
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Contents/Info.plist")),
             ExpectedInfoPlist + ExpectedInfoPlist);
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Archive.xml")), ExpectedArchiveXml + ExpectedArchiveXml);
}

void TstRgePackageInfo::missingContentsStillWritesArchive()
{
    QTemporaryDir dir;
    const QString package = dir.filePath(QStringLiteral("p.rge"));
    QVERIFY(QDir().mkpath(package));
    QMessageSavingThread worker;
    QString failure;
    QVERIFY(!worker.WriteRgePackageInfo(package, &failure));
    QVERIFY(!QFileInfo::exists(package + QStringLiteral("/Contents/PkgInfo")));
    QVERIFY(!QFileInfo::exists(package + QStringLiteral("/Contents/Info.plist")));
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Archive.xml")), ExpectedArchiveXml);
    QVERIFY2(failure.startsWith(QStringLiteral("Could not open ") + package + QStringLiteral("/Contents/PkgInfo: ")),
             qPrintable(failure));
}

QTEST_GUILESS_MAIN(TstRgePackageInfo)
#include "tst_rgepackageinfo.moc"
