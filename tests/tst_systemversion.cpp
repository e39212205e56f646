/*
 * Tests Platform::gestalt and Platform::readSystemRelease. On its own, gestalt answers no selector
 * and leaves the response untouched. Once setGestaltAnswer installs a callback, gestalt asks that
 * callback instead, and an empty callback removes it again. readSystemRelease reads NAME and a
 * version from a key=value release file. It gives Linux for a missing name and an empty version
 * for a missing version, also when the file is absent.
 */
#include "platform/SystemVersion.h"
#include "support/TestFiles.h"

#include <QTemporaryDir>
#include <QTest>

class TstSystemVersion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void selectorsOnThisSystem();
    void answerStandsInForSystem();
    void releaseFile_data();
    void releaseFile();
    void missingReleaseFile();
};

void TstSystemVersion::selectorsOnThisSystem()
{
    // 42 marks the response: the failed calls must not write to it.
    qint32 response = 42;
    QVERIFY(!Platform::gestalt(Platform::SystemVersionSelector, &response));
    QVERIFY(!Platform::gestalt(Platform::SystemVersionBugFixSelector, &response));
    QCOMPARE(response, 42);
}

void TstSystemVersion::answerStandsInForSystem()
{
    QList<quint32> asked;
    // The callback records each selector it is asked, to show that gestalt passes
    // SystemVersionSelector on unchanged.
    Platform::setGestaltAnswer([&asked](quint32 selector, qint32 *response) {
        asked.append(selector);
        *response = 0x1068;
        return true;
    });
    qint32 response = 0;
    QVERIFY(Platform::gestalt(Platform::SystemVersionSelector, &response));
    QCOMPARE(response, 0x1068);
    // The selector reaches the callback once, as this raw value.
    QCOMPARE(asked, QList<quint32> { 0x73797376 });

    Platform::setGestaltAnswer({});
    QVERIFY(!Platform::gestalt(Platform::SystemVersionSelector, &response));
}

void TstSystemVersion::releaseFile_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    // Both VERSION_ID and VERSION are present: VERSION_ID wins even though VERSION comes later,
    // and PRETTY_NAME is not used for the name.
    QTest::newRow("debian") << QByteArray("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                          "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n")
                            << "Debian GNU/Linux"
                            << "12";
    QTest::newRow("unquoted") << QByteArray("NAME=Fedora\nVERSION_ID=39\n") << "Fedora"
                              << "39";
    QTest::newRow("single-quotes") << QByteArray("NAME='Arch Linux'\nVERSION_ID='rolling'\n") << "Arch Linux"
                                   << "rolling";
    // Inside double quotes, a backslash makes the next character literal: backslash-quote gives a
    // quote and backslash-dollar a dollar sign.
    QTest::newRow("escapes-in-double-quotes")
        << QByteArray("NAME=\"My \\\"Own\\\" \\$OS\"\nVERSION_ID=1\n") << "My \"Own\" $OS"
        << "1";
    QTest::newRow("comments-blanks-crlf")
        << QByteArray("# built by hand\r\n\r\nNAME=\"Mint\"\r\nVERSION_ID=\"21.3\"\r\n") << "Mint"
        << "21.3";
    // Without VERSION_ID, the whole VERSION value becomes the version.
    QTest::newRow("version-without-id") << QByteArray("NAME=\"Debian GNU/Linux\"\nVERSION=\"13 (trixie)\"\n")
                                        << "Debian GNU/Linux"
                                        << "13 (trixie)";
    QTest::newRow("no-name") << QByteArray("ID=custom\nVERSION_ID=2\n") << "Linux"
                             << "2";
    // Only the first = splits the key from the value.
    QTest::newRow("equals-in-value") << QByteArray("NAME=\"A=B\"\nVERSION_ID=3\n") << "A=B"
                                     << "3";
    // NAME is decoded as UTF-8; with no version key, the version is empty.
    QTest::newRow("utf8-name") << QByteArray("NAME=\"S\xc3\xa9rie\"\n") << QString::fromUtf8("S\xc3\xa9rie") << "";
}

void TstSystemVersion::releaseFile()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, name);
    QFETCH(QString, version);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("os-release"));
    QVERIFY(TestSupport::writeFile(path, contents));
    const Platform::SystemRelease release = Platform::readSystemRelease(path);
    QCOMPARE(release.name, name);
    QCOMPARE(release.version, version);
}

void TstSystemVersion::missingReleaseFile()
{
    QTemporaryDir dir;
    const Platform::SystemRelease release = Platform::readSystemRelease(dir.filePath(QStringLiteral("absent")));
    QCOMPARE(release.name, QStringLiteral("Linux"));
    QVERIFY(release.version.isEmpty());
}

QTEST_GUILESS_MAIN(TstSystemVersion)
#include "tst_systemversion.moc"
