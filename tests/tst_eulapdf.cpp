#include "support/TestFiles.h"
#include "support/WaitLimit.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A4 in points, as PDF pages measure it.
constexpr qreal A4Width = 595.28;
constexpr qreal A4Height = 841.89;
// Text keeps at least this far off each edge of the page.
constexpr qreal MarginPt = 20 / 25.4 * 72;
// The body size of a document meant to be read on paper.
constexpr int SmallestBodyPt = 10;
constexpr int LargestBodyPt = 11;

struct Word
{
    int page = 0;
    QRectF box;
    QString text;
};

struct PdfText
{
    QList<QSizeF> pages;
    QList<Word> words;
    // The sizes of the fonts the text is set in, in points.
    QList<int> fontSizes;
    QString error;
};

QByteArray run(const QString &program, const QStringList &arguments, QString *error)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(TestSupport::WaitLimitMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        *error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError())
            + process.errorString();
        return QByteArray();
    }
    return process.readAllStandardOutput();
}

// pdftotext writes a word as XML text.
QString unescaped(QString text)
{
    return text.replace(QLatin1String("&quot;"), QLatin1String("\""))
        .replace(QLatin1String("&apos;"), QLatin1String("'"))
        .replace(QLatin1String("&#39;"), QLatin1String("'"))
        .replace(QLatin1String("&lt;"), QLatin1String("<"))
        .replace(QLatin1String("&gt;"), QLatin1String(">"))
        .replace(QLatin1String("&amp;"), QLatin1String("&"));
}

// The text of a PDF as Poppler reads it back: every word with its box, from
// pdftotext, and the fonts' sizes, from pdftohtml.
PdfText readBack(const QString &pdf)
{
    PdfText read;
    const QString boxes = QString::fromUtf8(
        run(QStringLiteral("pdftotext"), { QStringLiteral("-bbox"), pdf, QStringLiteral("-") }, &read.error));
    if (!read.error.isEmpty())
        return read;
    static const QRegularExpression element(
        QStringLiteral("<page width=\"([0-9.]+)\" height=\"([0-9.]+)\">|<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" "
                       "xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>"));
    for (auto it = element.globalMatch(boxes); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (!m.captured(1).isEmpty()) {
            read.pages.append(QSizeF(m.captured(1).toDouble(), m.captured(2).toDouble()));
            continue;
        }
        Word word;
        word.page = int(read.pages.size());
        word.box = QRectF(QPointF(m.captured(3).toDouble(), m.captured(4).toDouble()),
                          QPointF(m.captured(5).toDouble(), m.captured(6).toDouble()));
        // A ligature stands for the letters it joins.
        word.text = unescaped(m.captured(7)).normalized(QString::NormalizationForm_KC);
        read.words.append(word);
    }
    const QString xml = QString::fromUtf8(run(QStringLiteral("pdftohtml"),
                                              { QStringLiteral("-xml"), QStringLiteral("-i"), QStringLiteral("-zoom"),
                                                QStringLiteral("1"), QStringLiteral("-stdout"), pdf },
                                              &read.error));
    static const QRegularExpression fontSpec(QStringLiteral("<fontspec [^>]*size=\"([0-9]+)\""));
    for (auto it = fontSpec.globalMatch(xml); it.hasNext();)
        read.fontSizes.append(it.next().captured(1).toInt());
    return read;
}

QStringList wordsOf(const QByteArray &text)
{
    return QString::fromUtf8(text).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

} // namespace

// The agreement as a document to read and print: A4 pages, the text at a
// body size, inside margins, over as many pages as it takes, every word in
// its place. What the PDF holds is read back with Poppler's tools.
class TstEulaPdf : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void readable_data();
    void readable();

private:
    QTemporaryDir m_dir;
};

void TstEulaPdf::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TstEulaPdf::readable_data()
{
    QTest::addColumn<QString>("text");
    // Empty: the shipped PDF; otherwise the PDF that draw-images makes of
    // this text.
    QTest::addColumn<bool>("drawn");
    QTest::addColumn<int>("leastPages");
    const QString shipped = QStringLiteral(MAILVANE_SOURCE_DIR "/resources/bundle/Resources/Eula.txt");
    QTest::newRow("shipped") << shipped << false << 1;
    QTest::newRow("drawn") << shipped << true << 1;
    // An agreement five times as long runs over pages.
    const QString longer = m_dir.filePath(QStringLiteral("long.txt"));
    QVERIFY(TestSupport::writeFile(longer, TestSupport::readFile(shipped).repeated(5)));
    QTest::newRow("drawn-long") << longer << true << 3;
}

void TstEulaPdf::readable()
{
    QFETCH(QString, text);
    QFETCH(bool, drawn);
    QFETCH(int, leastPages);

    QString pdf = QStringLiteral(MAILVANE_SOURCE_DIR "/resources/bundle/Resources/Eula.pdf");
    if (drawn) {
        const QString out = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(out));
        pdf = out + QStringLiteral("/Eula.pdf");
        QString error;
        run(qEnvironmentVariable("MAILVANE_TOOLS_DIR") + QStringLiteral("/draw-images"), { out, text, pdf }, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    const PdfText read = readBack(pdf);
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));

    QVERIFY(read.pages.size() >= leastPages);
    for (const QSizeF &page : read.pages) {
        QVERIFY2(qAbs(page.width() - A4Width) < 1 && qAbs(page.height() - A4Height) < 1,
                 qPrintable(QStringLiteral("a page of %1 x %2 pt").arg(page.width()).arg(page.height())));
    }

    QVERIFY(!read.fontSizes.isEmpty());
    for (int size : read.fontSizes)
        QVERIFY2(size >= SmallestBodyPt && size <= LargestBodyPt,
                 qPrintable(QStringLiteral("text at %1 pt").arg(size)));

    qreal widest = 0;
    for (const Word &word : read.words) {
        const QSizeF page = read.pages.value(word.page - 1);
        const QRectF inside(MarginPt, MarginPt, page.width() - 2 * MarginPt, page.height() - 2 * MarginPt);
        QVERIFY2(inside.contains(word.box),
                 qPrintable(QStringLiteral("\"%1\" on page %2 at (%3, %4) - (%5, %6) pt")
                                .arg(word.text)
                                .arg(word.page)
                                .arg(word.box.left())
                                .arg(word.box.top())
                                .arg(word.box.right())
                                .arg(word.box.bottom())));
        widest = qMax(widest, word.box.right());
    }
    // The lines run across the page, not in a corner of it.
    QVERIFY2(widest > A4Width / 2, qPrintable(QStringLiteral("no line reaches past %1 pt").arg(widest)));

    QStringList shown;
    for (const Word &word : read.words)
        shown.append(word.text);
    QCOMPARE(shown, wordsOf(TestSupport::readFile(text)));
}

QTEST_GUILESS_MAIN(TstEulaPdf)
#include "tst_eulapdf.moc"
