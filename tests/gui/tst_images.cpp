/*
 * Checks that each image compiled into the resources exists uncompressed, is an 8-bit PNG with an
 * alpha channel, and loads at its expected size both as a QImage and as a QPixmap. It also checks
 * that a path absent from the resources gives a null pixmap and icon.
 */
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QResource>
#include <QtTest>

class TstImages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void images_data();
    void images();
    void unknownPathGivesNothing();
};

void TstImages::images_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("about") << ":/images/img_About.png" << QSize(128, 128);
    QTest::newRow("main") << ":/images/img_Main.png" << QSize(500, 270);
    QTest::newRow("browse") << ":/images/img_browseImage.png" << QSize(449, 449);
    QTest::newRow("start") << ":/images/img_Start.png" << QSize(32, 32);
    QTest::newRow("cancel") << ":/images/img_Cancel.png" << QSize(32, 32);
    QTest::newRow("help") << ":/images/img_Help.png" << QSize(28, 28);
    QTest::newRow("update") << ":/images/img_SoftwareUpdate.png" << QSize(493, 368);
}

void TstImages::images()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    const QResource resource(path);
    QVERIFY(resource.isValid());
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // PNG signature, then the IHDR chunk: width, height, bit depth, colour type.
    QVERIFY(bytes.startsWith("\x89PNG\r\n\x1a\n"));
    // After the 8-byte signature come a 4-byte chunk length and then the 4-byte chunk type, at
    // offsets 12 to 15.
    QCOMPARE(bytes.mid(12, 4), QByteArray("IHDR"));
    // Offset 24 is 16 for the chunk data plus 4 for width and 4 for height; 8 bits per sample, and
    // colour type 6 is truecolour with alpha in the PNG standard.
    QCOMPARE(int(quint8(bytes.at(24))), 8);
    QCOMPARE(int(quint8(bytes.at(25))), 6);

    const QImage image(path);
    QCOMPARE(image.size(), size);
    QVERIFY(image.hasAlphaChannel());
    QCOMPARE(QPixmap(path).size(), size);
}

void TstImages::unknownPathGivesNothing()
{
    QVERIFY(QPixmap(QStringLiteral(":/images/img_Missing.png")).isNull());
    QIcon icon;
    icon.addFile(QStringLiteral(":/images/img_Missing.png"));
    QVERIFY(icon.pixmap(QSize(28, 28)).isNull());
}

QTEST_MAIN(TstImages)
#include "tst_images.moc"
