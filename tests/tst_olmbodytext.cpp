/*
 * Checks three streaming filters: an entity decoder, a quoted-printable encoder that also keeps
 * given MIME boundaries from starting a written line, and a finder of an opening and a closing
 * html tag. Each input is fed whole and then in chunks of several sizes. The helpers split a text
 * into pieces, feed them in order, and then flush the filter or read its answer. Every test
 * compares each split against the same expected result, so no outcome may depend on where a chunk
 * edge falls, even inside an entity, an escape or a tag.
 */
#include "olm/OlmBodyText.h"

#include <QTest>

namespace {

// Small sizes, mostly primes, so chunk edges fall at many different offsets inside entities,
// escapes and tags; size 1 separates every byte.
const QList<int> ChunkSizes = { 1, 2, 3, 4, 5, 7, 11 };

// Feeds the pieces with the flag false and then one empty piece with the flag true, so whatever
// the decoder still holds at the last chunk edge must come out in that final call. For "x&amp;l"
// at size 3 the pieces are "x&a", "mp;" and "l". An empty text makes only the final call.
QByteArray decodeInChunks(const QByteArray &text, int chunkSize)
{
    BodyEntityDecoder decoder;
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); i += chunkSize)
        out += decoder.feed(text.mid(i, chunkSize), false);
    return out + decoder.feed(QByteArray(), true);
}

// Splits the text as decodeInChunks does, but ends with finish() instead of a flagged feed; the
// boundaries reach the encoder up front, and the default empty list gives it none.
QByteArray encodeInChunks(const QByteArray &text, int chunkSize, const QList<QByteArray> &boundaries = {})
{
    QuotedPrintableEncoder encoder(boundaries);
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); i += chunkSize)
        out += encoder.feed(text.mid(i, chunkSize));
    return out + encoder.finish();
}

// Nothing is flushed here: found() is read after the last piece, so a tag split across pieces has
// to be recognised from what feed kept between calls.
bool findInChunks(const QByteArray &text, int chunkSize)
{
    HtmlFrameFinder finder;
    for (qsizetype i = 0; i < text.size(); i += chunkSize)
        finder.feed(text.mid(i, chunkSize));
    return finder.found();
}

} // namespace

class TstOlmBodyText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void entities_data();
    void entities();
    void entitiesAsReplacedInTurn();
    void quotedPrintable_data();
    void quotedPrintable();
    void boundaryLines_data();
    void boundaryLines();
    void htmlFrame_data();
    void htmlFrame();
};

void TstOlmBodyText::entities_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("double-escaped-brackets") << QByteArray("&amp;lt;b&amp;gt;") << QByteArray("<b>");
    // Traced through the ordered replacements of entitiesAsReplacedInTurn: the &amp; step turns
    // "&amp;nbsp;" into "&nbsp;", which the later nbsp step makes a space. "&amp;amp;gt;" only
    // loses one "amp;", because the step for "&amp;gt;" has already run.
    QTest::newRow("each-over-the-previous") << QByteArray("&amp;nbsp;|&amp;amp;gt;") << QByteArray(" |&amp;gt;");
    QTest::newRow("letter-case-kept") << QByteArray("&LT;&Amp;&nbsp") << QByteArray("&LT;&Amp;&nbsp");
    QTest::newRow("back-to-back") << QByteArray("&lt;&lt;&gt;&gt;&amp;&amp;&nbsp;&nbsp;") << QByteArray("<<>>&&  ");
    // The "&l" left after decoding could start "&lt;", so it must be held and then written
    // unchanged when the stream ends.
    QTest::newRow("partial-at-end") << QByteArray("x&amp;l") << QByteArray("x&l");
    QTest::newRow("none") << QByteArray("plain text") << QByteArray("plain text");
}

void TstOlmBodyText::entities()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    // A chunk one byte longer than the text feeds it in a single piece; every split below must
    // give the same result.
    QCOMPARE(decodeInChunks(text, int(text.size()) + 1), expected);
    for (int size : ChunkSizes)
        QCOMPARE(decodeInChunks(text, size), expected);
}

// Every text made of up to four of these pieces decodes as the six
// replacements made one after another over the whole text would leave it.
void TstOlmBodyText::entitiesAsReplacedInTurn()
{
    const QList<QByteArray> pieces = { "&", "amp;", "gt;", "lt;", "nbsp;", "x" };
    // The expected text is defined by these replacements applied in this order to the whole text,
    // each one over the result of the one before.
    const QList<std::pair<QByteArray, QByteArray>> turns = {
        { "&amp;gt;", ">" }, { "&amp;lt;", "<" }, { "&gt;", ">" }, { "&lt;", "<" }, { "&amp;", "&" }, { "&nbsp;", " " },
    };
    QList<QByteArray> texts;
    // Builds every sequence of one to four pieces level by level: 6 + 36 + 216 + 1296 = 1554
    // texts.
    QList<QByteArray> level = { QByteArray() };
    for (int length = 1; length <= 4; ++length) {
        QList<QByteArray> longer;
        for (const QByteArray &text : std::as_const(level)) {
            for (const QByteArray &piece : pieces)
                longer << text + piece;
        }
        texts << longer;
        level = longer;
    }
    for (const QByteArray &text : std::as_const(texts)) {
        QByteArray expected = text;
        for (const auto &[from, to] : turns)
            expected.replace(from, to);
        // Size 1 splits every byte and 3 splits inside entities. Size 64 exceeds the longest text,
        // four "nbsp;" pieces or 20 bytes, so it feeds each text whole.
        for (int size : { 1, 3, 64 })
            QVERIFY2(decodeInChunks(text, size) == expected, text.constData());
    }
}

// Every line end is written as a lone CR. Escaped: "=", control bytes, DEL and 8-bit bytes, blanks
// that would end a line, and the F of a line-starting "From ". A tab inside a line is kept. Each
// written line holds at most 75 characters before a soft break of "=" and CR.
void TstOlmBodyText::quotedPrintable_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("line-ends-become-cr") << QByteArray("a\r\nb\nc\rd") << QByteArray("a\rb\rc\rd");
    QTest::newRow("blank-lines") << QByteArray("a\r\n\r\nb") << QByteArray("a\r\rb");
    QTest::newRow("white-space-before-line-end") << QByteArray("a \r\nb\t\nc ") << QByteArray("a=20\rb=09\rc=20");
    QTest::newRow("white-space-inside") << QByteArray("a b\tc") << QByteArray("a b\tc");
    QTest::newRow("equals-and-controls") << QByteArray("=\x7f\x1b\xff") << QByteArray("=3D=7F=1B=FF");
    QTest::newRow("from-lines") << QByteArray("From a\nFrom\nxFrom b\nFro")
                                << QByteArray("=46rom a\rFrom\rxFrom b\rFro");
    QTest::newRow("exactly-75") << QByteArray(75, 'a') << QByteArray(75, 'a');
    QTest::newRow("76-is-broken") << QByteArray(76, 'a') << QByteArray(75, 'a') + "=\ra";
    // An escape is never split: 73 bytes plus the three of "=E9" would make 76, so the break comes
    // first and the escape opens the next line.
    QTest::newRow("escape-kept-whole") << QByteArray(73, 'a') + "\xe9" << QByteArray(73, 'a') + "=\r=E9";
    QTest::newRow("from-after-soft-break") << QByteArray(75, 'a') + "From x" << QByteArray(75, 'a') + "=\r=46rom x";
    QTest::newRow("blank-at-column-75") << QByteArray(74, 'a') + " b" << QByteArray(74, 'a') + " =\rb";
    const QByteArray spaced = QByteArray("a ").repeated(40) + "x";
    // spaced is 81 bytes and its 75th byte is an "a", so the next line starts with a blank, which
    // stays literal because it ends no line.
    QTest::newRow("soft-break-among-blanks") << spaced << spaced.left(75) + "=\r" + spaced.mid(75);
    QTest::newRow("from-after-soft-break-at-blank")
        << QByteArray(75, 'a') + " From" << QByteArray(75, 'a') + "=\r From";
    QTest::newRow("line-start-f-not-from") << QByteArray("x\nFrog\nFrom") << QByteArray("x\rFrog\rFrom");
    QTest::newRow("hard-break-resets-column")
        << QByteArray(70, 'a') + "\n" + QByteArray(70, 'b') << QByteArray(70, 'a') + "\r" + QByteArray(70, 'b');
}

void TstOlmBodyText::quotedPrintable()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(encodeInChunks(text, int(text.size()) + 1), expected);
    for (int size : ChunkSizes)
        QCOMPARE(encodeInChunks(text, size), expected);
}

// A written line that begins with "--" and one of the boundaries gets its first dash written as
// "=2D", whatever follows on the line. This holds whether the line starts after a hard or a soft
// break.
void TstOlmBodyText::boundaryLines_data()
{
    QTest::addColumn<QList<QByteArray>>("boundaries");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    const QList<QByteArray> both { "m1.2345@example.com", "m1.23451@example.com" };
    const QByteArray long73(73, 'b');
    const QByteArray long74(74, 'b');

    QTest::newRow("closing-outer") << both << QByteArray("a\n--m1.2345@example.com--\nb")
                                   << QByteArray("a\r=2D-m1.2345@example.com--\rb");
    QTest::newRow("opening-inner") << both << QByteArray("--m1.23451@example.com\r\n")
                                   << QByteArray("=2D-m1.23451@example.com\r");
    QTest::newRow("boundary-then-more") << both << QByteArray("x\n--m1.2345@example.com and more")
                                        << QByteArray("x\r=2D-m1.2345@example.com and more");
    QTest::newRow("after-soft-break") << both << QByteArray(75, 'a') + "--m1.2345@example.com"
                                      << QByteArray(75, 'a') + "=\r=2D-m1.2345@example.com";
    QTest::newRow("not-at-line-start") << both << QByteArray("x--m1.2345@example.com")
                                       << QByteArray("x--m1.2345@example.com");
    QTest::newRow("one-dash") << both << QByteArray("-m1.2345@example.com") << QByteArray("-m1.2345@example.com");
    QTest::newRow("part-of-a-boundary") << both << QByteArray("--m1.2345@example.co\nx")
                                        << QByteArray("--m1.2345@example.co\rx");
    QTest::newRow("another-boundary") << both << QByteArray("--other\n") << QByteArray("--other\r");
    QTest::newRow("no-boundaries") << QList<QByteArray>() << QByteArray("--m1.2345@example.com--")
                                   << QByteArray("--m1.2345@example.com--");
    // What counts is the line as written: an "=" in the text is written
    // "=3D", so it reaches a boundary holding "=3D" but not one holding "=".
    QTest::newRow("equals-never-written-as-is")
        << QList<QByteArray> { "a=b" } << QByteArray("--a=b") << QByteArray("--a=3Db");
    QTest::newRow("boundary-made-by-escapes")
        << QList<QByteArray> { "a=3Db" } << QByteArray("--a=b") << QByteArray("=2D-a=3Db");
    // The escaped form, "=2D-" plus 73 bytes, is 77 long, so it still starts a line while a soft
    // break follows 71 of the b's.
    QTest::newRow("longest-on-one-line") << QList<QByteArray> { long73 } << "--" + long73
                                         << "=2D-" + long73.left(71) + "=\r" + long73.mid(71);
    // With 74 b's, even the plain "--" and name make 76 bytes, so the soft break after 73 b's
    // splits the boundary. No written line holds it, and nothing is escaped.
    QTest::newRow("too-long-for-one-line")
        << QList<QByteArray> { long74 } << "--" + long74 << "--" + long74.left(73) + "=\r" + long74.mid(73);
}

// A body line that begins with a delimiter of its own message would end
// the message's MIME structure there for every reader.
void TstOlmBodyText::boundaryLines()
{
    QFETCH(QList<QByteArray>, boundaries);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(encodeInChunks(text, int(text.size()) + 1, boundaries), expected);
    for (int size : ChunkSizes)
        QCOMPARE(encodeInChunks(text, size, boundaries), expected);
}

// found is true only with both an opening "<html" and a closing "</html>", in any letter case and
// order. Attributes after "<html" are allowed; a space inside either tag is not.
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
    QCOMPARE(findInChunks(text, int(text.size()) + 1), found);
    for (int size : ChunkSizes)
        QCOMPARE(findInChunks(text, size), found);
}

QTEST_GUILESS_MAIN(TstOlmBodyText)

#include "tst_olmbodytext.moc"
