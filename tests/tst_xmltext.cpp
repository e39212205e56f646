/*
 * A table-driven test of DecodeXmlEntities on byte arrays: each row gives an input and the exact
 * bytes expected. The rows fix the rules. The five XML entities and &nbsp; are decoded, and
 * numeric references become UTF-8. Anything else that starts with an ampersand, whether unknown,
 * unterminated, differently cased or invalid, is copied unchanged.
 */
#include "olm/XmlText.h"

#include <QTest>

class TstXmlText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decode_data();
    void decode();
};

void TstXmlText::decode_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("plain") << QByteArray("Re: budget 2010") << QByteArray("Re: budget 2010");
    QTest::newRow("five-entities") << QByteArray("&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos;")
                                   << QByteArray("<a> & \"b\" 'c'");
    QTest::newRow("adjacent") << QByteArray("&lt;&lt;&gt;") << QByteArray("<<>");
    // Decoding is a single pass: &amp;lt; yields &lt; and is not decoded again.
    QTest::newRow("double-escaped-decoded-once") << QByteArray("&amp;lt; &amp;amp;") << QByteArray("&lt; &amp;");
    QTest::newRow("nbsp-is-a-blank") << QByteArray("a&nbsp;b") << QByteArray("a b");
    // Leading zeros are allowed: &#0066; is 66, which gives B.
    QTest::newRow("decimal-reference") << QByteArray("&#65;&#0066;") << QByteArray("AB");
    QTest::newRow("hex-reference") << QByteArray("&#x41;&#X42;&#x6a;") << QByteArray("ABj");
    // 233 is U+00E9, which UTF-8 encodes in the two bytes C3 A9.
    QTest::newRow("utf8-two-bytes") << QByteArray("caf&#233;") << QByteArray("caf\xC3\xA9");
    QTest::newRow("utf8-three-bytes") << QByteArray("&#x20AC;5")
                                      << QByteArray("\xE2\x82\xAC"
                                                    "5");
    QTest::newRow("utf8-four-bytes") << QByteArray("&#x1F600;") << QByteArray("\xF0\x9F\x98\x80");
    QTest::newRow("unknown-entities-kept") << QByteArray("&copy; &foo; &LT;") << QByteArray("&copy; &foo; &LT;");
    QTest::newRow("stray-ampersands-kept") << QByteArray("Tom & Jerry; & &&amp;") << QByteArray("Tom & Jerry; & &&");
    QTest::newRow("unterminated-kept") << QByteArray("a &amp b &lt") << QByteArray("a &amp b &lt");
    QTest::newRow("trailing-ampersand") << QByteArray("a&") << QByteArray("a&");
    // Code point 0, a surrogate, a value past 10FFFF, empty digits and a trailing non-digit each
    // leave the reference exactly as written.
    QTest::newRow("no-character-kept") << QByteArray("&#0;&#xD800;&#x110000;&#;&#x;&#12a;")
                                       << QByteArray("&#0;&#xD800;&#x110000;&#;&#x;&#12a;");
    // Explicit lengths keep the embedded zero byte (7 bytes in, 4 out). The lone 0xFF and 0xE4
    // bytes pass through untouched.
    QTest::newRow("other-bytes-untouched") << QByteArray("\xFF&lt;\0\xE4", 7) << QByteArray("\xFF<\0\xE4", 4);
}

void TstXmlText::decode()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(DecodeXmlEntities(text), expected);
}

QTEST_GUILESS_MAIN(TstXmlText)
#include "tst_xmltext.moc"
