#include "olm/OlmBodyText.h"

#include <QTest>

namespace {

const QList<int> PieceSizes = { 1, 2, 3, 4, 5, 7, 11 };

QByteArray decodeInPieces(const QByteArray &text, int pieceSize)
{
    BodyEntityDecoder decoder;
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); i += pieceSize)
        out += decoder.feed(text.mid(i, pieceSize), false);
    return out + decoder.feed(QByteArray(), true);
}

QByteArray encodeInPieces(const QByteArray &text, int pieceSize)
{
    QuotedPrintableEncoder encoder;
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); i += pieceSize)
        out += encoder.feed(text.mid(i, pieceSize));
    return out + encoder.finish();
}

bool findInPieces(const QByteArray &text, int pieceSize)
{
    HtmlFrameFinder finder;
    for (qsizetype i = 0; i < text.size(); i += pieceSize)
        finder.feed(text.mid(i, pieceSize));
    return finder.found();
}

} // namespace

class TstOlmBodyText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void entities_data();
    void entities();
    void quotedPrintable_data();
    void quotedPrintable();
    void htmlFrame_data();
    void htmlFrame();
};

void TstOlmBodyText::entities_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("double-escaped-brackets") << QByteArray("&amp;lt;b&amp;gt;") << QByteArray("<b>");
    QTest::newRow("each-over-the-previous") << QByteArray("&amp;nbsp;|&amp;amp;gt;") << QByteArray(" |&amp;gt;");
    QTest::newRow("letter-case-kept") << QByteArray("&LT;&Amp;&nbsp") << QByteArray("&LT;&Amp;&nbsp");
    QTest::newRow("back-to-back") << QByteArray("&lt;&lt;&gt;&gt;&amp;&amp;&nbsp;&nbsp;")
                                  << QByteArray("<<>>&&  ");
    QTest::newRow("partial-at-end") << QByteArray("x&amp;l") << QByteArray("x&l");
    QTest::newRow("none") << QByteArray("plain text") << QByteArray("plain text");
}

void TstOlmBodyText::entities()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(decodeInPieces(text, int(text.size()) + 1), expected);
    for (int size : PieceSizes)
        QCOMPARE(decodeInPieces(text, size), expected);
}

void TstOlmBodyText::quotedPrintable_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("line-ends-become-cr") << QByteArray("a\r\nb\nc\rd") << QByteArray("a\rb\rc\rd");
    QTest::newRow("blank-lines") << QByteArray("a\r\n\r\nb") << QByteArray("a\r\rb");
    QTest::newRow("white-space-before-line-end") << QByteArray("a \r\nb\t\nc ")
                                                 << QByteArray("a=20\rb=09\rc=20");
    QTest::newRow("white-space-inside") << QByteArray("a b\tc") << QByteArray("a b\tc");
    QTest::newRow("equals-and-controls") << QByteArray("=\x7f\x1b\xff") << QByteArray("=3D=7F=1B=FF");
    QTest::newRow("from-lines") << QByteArray("From a\nFrom\nxFrom b\nFro") << QByteArray("=46rom a\rFrom\rxFrom b\rFro");
    QTest::newRow("exactly-75") << QByteArray(75, 'a') << QByteArray(75, 'a');
    QTest::newRow("76-is-broken") << QByteArray(76, 'a') << QByteArray(75, 'a') + "=\ra";
    QTest::newRow("escape-kept-whole") << QByteArray(73, 'a') + "\xe9" << QByteArray(73, 'a') + "=\r=E9";
    QTest::newRow("from-after-soft-break") << QByteArray(75, 'a') + "From x"
                                           << QByteArray(75, 'a') + "=\r=46rom x";
    QTest::newRow("hard-break-resets-column") << QByteArray(70, 'a') + "\n" + QByteArray(70, 'b')
                                              << QByteArray(70, 'a') + "\r" + QByteArray(70, 'b');
}

void TstOlmBodyText::quotedPrintable()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(encodeInPieces(text, int(text.size()) + 1), expected);
    for (int size : PieceSizes)
        QCOMPARE(encodeInPieces(text, size), expected);
}

void TstOlmBodyText::htmlFrame_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("found");
    QTest::newRow("both") << QByteArray("<html><body>x</body></html>") << true;
    QTest::newRow("any-letter-case") << QByteArray("<HtMl lang=en>x</HTML>") << true;
    QTest::newRow("closing-before-opening") << QByteArray("</html> then <html") << true;
    QTest::newRow("opening-only") << QByteArray("<html><body>x") << false;
    QTest::newRow("closing-only") << QByteArray("x</html>") << false;
    QTest::newRow("near-misses") << QByteArray("<htm l></ html>") << false;
}

void TstOlmBodyText::htmlFrame()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, found);
    QCOMPARE(findInPieces(text, int(text.size()) + 1), found);
    for (int size : PieceSizes)
        QCOMPARE(findInPieces(text, size), found);
}

QTEST_GUILESS_MAIN(TstOlmBodyText)

#include "tst_olmbodytext.moc"
