/*
 * Tests QMessageSavingThread::WriteRgePackageInfo, which writes Contents/PkgInfo,
 * Contents/Info.plist and Archive.xml into a package folder and reports a failure through an
 * optional message. The expected texts share one XML head. Each test builds the package, with or
 * without Contents, in a temporary folder before one or two calls. Rows show that the files are
 * appended to rather than replaced, and that Archive.xml is written even without Contents. They
 * also show that links planted at any of the names are replaced, never followed.
 */
#include "support/TestFiles.h"
#include "worker/QMessageSavingThread.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Head shared by both property lists: declaration, document type and the plist and dict opening
// tags, four lines in all.
const QByteArray Head = "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n"
                        "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.1//EN\" "
                        "\"http://www.apple.com/DTDs/PropertyList-1.1.dtd\">\n"
                        "<plist version=\"1.1\">\n"
                        "<dict>\n";

// Four key and string pairs after the head; with the closing tags, 14 lines.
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

// A Type string and a Version integer after the head; 10 lines with the closing tags.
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
    void linksNotFollowed_data();
    void linksNotFollowed();
};

// The same package with and without a trailing slash; both must lead to the same three paths.
void TstRgePackageInfo::writesThreeFiles_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("plain") << QString();
    QTest::newRow("trailing-slash") << QStringLiteral("/");
}

// Contents is made beforehand, since the call writes into it but does not need to create it here.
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
    // PkgInfo has eight bytes and no line end: the package type "rge " with its blank, then the
    // signature, matching the Info.plist values.
    QCOMPARE(pkgInfo.size(), 8);
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Contents/Info.plist")), ExpectedInfoPlist);
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Archive.xml")), ExpectedArchiveXml);
    // These counts check the expected texts themselves. Info.plist is 4 head lines, 8 for its
    // pairs and 2 closing tags; Archive.xml is 4, 4 and 2. An edit to a constant therefore shows
    // up here as well.
    QCOMPARE(ExpectedInfoPlist.count('\n'), 14);
    QCOMPARE(ExpectedArchiveXml.count('\n'), 10);
}

// A second call appends to each file rather than replacing it, so every file holds its text twice.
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

// Without Contents the call fails and its message starts with PkgInfo's path. Archive.xml is still
// written, and neither Contents file appears.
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

// Each row plants a link at one name in the package. written lists what the package holds
// afterwards: all three files, or only Archive.xml when Contents itself was the link.
void TstRgePackageInfo::linksNotFollowed_data()
{
    QTest::addColumn<QString>("link");   // inside the package
    QTest::addColumn<QString>("target"); // in the user's folder; empty for the folder itself
    QTest::addColumn<QStringList>("written");

    const QStringList all { "Archive.xml", "Contents/Info.plist", "Contents/PkgInfo" };
    QTest::newRow("pkginfo") << "Contents/PkgInfo"
                             << "file" << all;
    QTest::newRow("info-plist-to-nothing") << "Contents/Info.plist"
                                           << "new" << all;
    QTest::newRow("archive-to-folder") << "Archive.xml" << QString() << all;
    // The caller makes the folder; in place of a link it is missing.
    QTest::newRow("contents") << "Contents" << QString() << QStringList { "Archive.xml" };
}

// What is in the package is the conversion's own output: a link there is
// replaced, never followed to the user's files.
void TstRgePackageInfo::linksNotFollowed()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QStringList, written);
    QTemporaryDir dir;
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(TestSupport::writeFile(elsewhere + QStringLiteral("/file"), "not ours\n"));
    const QString package = dir.filePath(QStringLiteral("p.rge"));
    QVERIFY(QDir().mkpath(package + QStringLiteral("/Contents")));
    const QString linkPath = package + QLatin1Char('/') + link;
    // For the contents row the real folder is removed so the link can take its name.
    if (link == QLatin1String("Contents"))
        QVERIFY(QDir(linkPath).removeRecursively());
    QVERIFY(QFile::link(target.isEmpty() ? elsewhere : elsewhere + QLatin1Char('/') + target, linkPath));
    QMessageSavingThread worker;
    QString failure;
    // Success is expected exactly when all three files are written.
    QCOMPARE(worker.WriteRgePackageInfo(package, &failure), written.size() == 3);

    QCOMPARE(TestSupport::filesBelow(elsewhere), QStringList { QStringLiteral("file") });
    QCOMPARE(TestSupport::readFile(elsewhere + QStringLiteral("/file")), QByteArray("not ours\n"));
    // The link is removed, whether or not a file takes its place.
    QVERIFY(!QFileInfo(linkPath).isSymLink());
    QCOMPARE(TestSupport::filesBelow(package), written);
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Archive.xml")), ExpectedArchiveXml);
    if (written.size() == 3) {
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Contents/PkgInfo")), QByteArray("rge OPIM"));
        QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Contents/Info.plist")), ExpectedInfoPlist);
    } else {
        // With Contents a link, it is removed and not made again as a folder, so PkgInfo cannot be
        // opened.
        QCOMPARE(failure, QStringLiteral("Could not open %1/Contents/PkgInfo: No such file or directory").arg(package));
    }
}

QTEST_GUILESS_MAIN(TstRgePackageInfo)
#include "tst_rgepackageinfo.moc"
