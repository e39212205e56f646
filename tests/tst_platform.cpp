/*
 * Qt Test suite for the platform helpers. It covers Finder info extended attributes, mailbox file
 * creation, write-error reporting when the disk is full, the console user name, XML property lists
 * read through QSettings, and line-break removal from window titles. Each slot builds its own
 * files in a QTemporaryDir, which is deleted when the slot returns. Tests that need extended
 * attributes or /dev/full skip rather than fail on hosts that lack them.
 */
#include "platform/ConsoleUser.h"
#include "platform/FinderInfo.h"
#include "platform/PlistSettings.h"
#include "platform/WindowTitle.h"
#include "support/TestFiles.h"
#include "worker/MailboxFile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/xattr.h>
#include <unistd.h>

class TstPlatform : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void finderInfoBytes();
    void finderInfoOnMissingFile();
    void createMailboxFileKeepsExisting();
    void mailboxFileReportsFullDisk();
    void consoleUserIsCurrentUser();
    void plistSettings();
    void windowTitleWithoutLineBreaks_data();
    void windowTitleWithoutLineBreaks();
};

void TstPlatform::finderInfoBytes()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mbox"));
    QVERIFY(TestSupport::writeFile(path, QByteArray()));
    // If setting the attribute fails on a freshly written file, the file system is taken to lack
    // extended attributes, so the test skips.
    if (!Platform::setFinderInfo(path, Platform::fourCharCode("MBOX"), Platform::fourCharCode("OPIM")))
        QSKIP("this file system keeps no extended attributes");

    // The buffer is larger than the expected 32 bytes, so an attribute of a different length up to
    // 64 shows up as a size mismatch.
    unsigned char raw[64] = {};
    const ssize_t size =
        ::getxattr(QFile::encodeName(path).constData(), Platform::FinderInfoAttribute, raw, sizeof raw);
    QCOMPARE(size, ssize_t(32));
    const QByteArray bytes(reinterpret_cast<const char *>(raw), 32);
    // The first eight bytes hold the type code and then the creator code, each as its four
    // characters in order, and the other 24 bytes stay zero.
    QCOMPARE(bytes.left(8), QByteArray("MBOXOPIM"));
    QCOMPARE(bytes.mid(8), QByteArray(24, '\0'));

    // Both outputs start at 1, so the comparisons below prove that finderInfo wrote them.
    quint32 type = 1;
    quint32 creator = 1;
    QVERIFY(Platform::finderInfo(path, &type, &creator));
    // The type is compared with a literal rather than through fourCharCode, so the test checks the
    // value itself and not only agreement between the two helpers.
    QCOMPARE(type, 0x4D424F58u);
    QCOMPARE(creator, Platform::fourCharCode("OPIM"));

    // Type 0, as the Apple Mail import folder's "mbox" file has.
    QVERIFY(Platform::setFinderInfo(path, 0, Platform::fourCharCode("OPIM")));
    QVERIFY(Platform::finderInfo(path, &type, &creator));
    QCOMPARE(type, 0u);
}

void TstPlatform::finderInfoOnMissingFile()
{
    QTemporaryDir dir;
    // For a path that does not exist, both helpers report failure, and the reader accepts null
    // pointers for both outputs.
    QVERIFY(!Platform::setFinderInfo(dir.filePath(QStringLiteral("absent")), 1, 2));
    QVERIFY(!Platform::finderInfo(dir.filePath(QStringLiteral("absent")), nullptr, nullptr));
}

void TstPlatform::createMailboxFileKeepsExisting()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Inbox.mbox"));
    // On a new path this creates an empty file and stores the given codes in its Finder info.
    CreateMailboxFile(path, Platform::fourCharCode("MBOX"), Platform::fourCharCode("OPIM"));
    QVERIFY(QFile::exists(path));
    QCOMPARE(QFile(path).size(), 0);
    quint32 type = 0;
    if (!Platform::finderInfo(path, &type, nullptr))
        QSKIP("this file system keeps no extended attributes");
    QCOMPARE(type, Platform::fourCharCode("MBOX"));

    QVERIFY(TestSupport::writeFile(path, "kept"));
    // Called again on an existing file with zero codes, it leaves both the contents and the
    // earlier codes untouched.
    CreateMailboxFile(path, 0, 0);
    QCOMPARE(TestSupport::readFile(path), QByteArray("kept"));
    QVERIFY(Platform::finderInfo(path, &type, nullptr));
    QCOMPARE(type, Platform::fourCharCode("MBOX"));
}

void TstPlatform::mailboxFileReportsFullDisk()
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full here");
    // /dev/full opens normally, but every write fails with no space left, so the test can force a
    // write error.
    MailboxFile file(QStringLiteral("/dev/full"));
    QVERIFY(file.open());
    // The write's result is not checked, because the test expects the failure to be reported by
    // close.
    file.write(QByteArray(100, 'x'));
    QVERIFY(!file.close());
    QCOMPARE(file.errorSentence(), QStringLiteral("Could not write /dev/full: No space left on device"));
}

void TstPlatform::consoleUserIsCurrentUser()
{
    const QString name = Platform::consoleUserName();
    QVERIFY(!name.isEmpty());
    // Only when running as root is the expected name known, so other users get just the non-empty
    // check.
    if (::getuid() == 0)
        QCOMPARE(name, QStringLiteral("root"));
}

void TstPlatform::plistSettings()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("links.plist"));
    // The plist covers an escaped ampersand, a URL, an integer, a boolean and an empty string.
    QVERIFY(TestSupport::writeFile(
        path,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>WebsiteName</key>\n\t<string>Example &amp; Co</string>\n"
        "\t<key>UpdateLink</key>\n\t<string>http://127.0.0.1:8080/updates/</string>\n"
        "\t<key>Count</key>\n\t<integer>3</integer>\n"
        "\t<key>Enabled</key>\n\t<true/>\n"
        "\t<key>Empty</key>\n\t<string></string>\n"
        "</dict>\n</plist>\n"));
    QSettings settings(path, Platform::plistFormat());
    QCOMPARE(settings.status(), QSettings::NoError);
    QCOMPARE(settings.value(QStringLiteral("WebsiteName")).toString(), QStringLiteral("Example & Co"));
    QCOMPARE(settings.value(QStringLiteral("UpdateLink")).toString(), QStringLiteral("http://127.0.0.1:8080/updates/"));
    QCOMPARE(settings.value(QStringLiteral("Count")).toInt(), 3);
    QCOMPARE(settings.value(QStringLiteral("Enabled")).toBool(), true);
    QCOMPARE(settings.value(QStringLiteral("Empty")).toString(), QString());
    // An empty string and an absent key both read back as a null QString.
    QCOMPARE(settings.value(QStringLiteral("Missing")).toString(), QString());

    // A plist file that does not exist yields empty values rather than stale or default data.
    QSettings missing(dir.filePath(QStringLiteral("absent.plist")), Platform::plistFormat());
    QCOMPARE(missing.value(QStringLiteral("WebsiteName")).toString(), QString());
}

void TstPlatform::windowTitleWithoutLineBreaks_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("shown");
    // A trailing LF or CRLF is dropped, an inner break becomes a space, and empty or blank titles
    // pass through unchanged.
    QTest::newRow("plain") << "Mailvane"
                           << "Mailvane";
    QTest::newRow("ending-in-a-break") << "Mailvane\n"
                                       << "Mailvane";
    QTest::newRow("ending-in-cr-lf") << "Mailvane\r\n"
                                     << "Mailvane";
    QTest::newRow("break-within") << "Mail\nvane"
                                  << "Mail vane";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blank") << " "
                           << " ";
}

void TstPlatform::windowTitleWithoutLineBreaks()
{
    QFETCH(QString, title);
    QFETCH(QString, shown);
    QCOMPARE(Platform::shownWindowTitle(title), shown);
}

// No widgets are needed, so the suite runs without a GUI application.
QTEST_GUILESS_MAIN(TstPlatform)
#include "tst_platform.moc"
