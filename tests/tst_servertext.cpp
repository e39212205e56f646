/*
 * Tests ServerText::OneLine and ServerText::OneLineSentence, which turn text from a server into a
 * single line of bounded length. OneLine replaces each run of control, line-separating or
 * direction-override characters with one space. It keeps blanks and markup as they are and cuts at
 * MaxShown with three dots. Its output is fed back in to show it does not change again.
 * OneLineSentence caps at MaxSentence by dropping the middle.
 */
#include "update/ServerText.h"

#include <QTest>

class TstServerText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void oneLine_data();
    void oneLine();
    void oneLineSentence_data();
    void oneLineSentence();
};

void TstServerText::oneLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    const QString full(ServerText::MaxShown, QLatin1Char('x'));
    // Longer text keeps MaxShown - 3 characters and adds three dots, so the result is exactly
    // MaxShown long.
    const QString cut = QString(ServerText::MaxShown - 3, QLatin1Char('x')) + QStringLiteral("...");

    QTest::newRow("plain") << "Not Found"
                           << "Not Found";
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("blanks-kept") << "  two  blanks "
                                 << "  two  blanks ";
    QTest::newRow("line-feed") << "one\ntwo"
                               << "one two";
    // The carriage returns, line feeds and tab in between form one run and give one space; the
    // final line feed gives the trailing space.
    QTest::newRow("run-of-line-ends") << "one\r\n\r\n\ttwo\n"
                                      << "one two ";
    QTest::newRow("bare-carriage-return") << "Not Found\rUpdate installed"
                                          << "Not Found Update installed";
    QTest::newRow("escape-and-bell") << QStringLiteral("red\x1b[31m\atext") << "red [31m text";
    QTest::newRow("delete-and-c1-controls") << QStringLiteral("a\x7f"
                                                              "b\u0085c\u009bd")
                                            << "a b c d";
    QTest::newRow("unicode-line-separators") << QStringLiteral("a\u2028b\u2029c") << "a b c";
    QTest::newRow("direction-override") << QStringLiteral("file\u202Egnp.exe") << "file gnp.exe";
    QTest::newRow("markup-stays-text") << "<b>bold</b>"
                                       << "<b>bold</b>";
    QTest::newRow("exactly-the-most-shown") << full << full;
    QTest::newRow("one-more-is-cut") << full + QLatin1Char('y') << cut;
    QTest::newRow("far-longer-is-cut") << QString(65536, QLatin1Char('x')) << cut;
    // Controls collapse before the cut: 1000 line feeds become one space, which then counts toward
    // MaxShown.
    QTest::newRow("controls-then-more") << QString(1000, QLatin1Char('\n')) + QString(300, QLatin1Char('x'))
                                        << " " + QString(ServerText::MaxShown - 4, QLatin1Char('x')) + "...";
    QTest::newRow("many-lines-cut") << QStringLiteral("line\n").repeated(300)
                                    << QStringLiteral("line ").repeated(40).left(ServerText::MaxShown - 3) + "...";
    // A character outside the basic plane is two in the text: the cut falls
    // before it, not between its halves.
    QTest::newRow("cut-before-a-pair") << QString(ServerText::MaxShown - 4, QLatin1Char('x'))
            + QStringLiteral("\U0001F600")
            + QStringLiteral("yyyy") << QString(ServerText::MaxShown - 4, QLatin1Char('x')) + QStringLiteral("...");
}

void TstServerText::oneLine()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(ServerText::OneLine(text), shown);
    // What is shown once is shown so again.
    QCOMPARE(ServerText::OneLine(shown), shown);
}

void TstServerText::oneLineSentence_data()
{
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QString>("shown");

    const QString start = QStringLiteral("The update package is refused: its entry \"");
    const QString end = QStringLiteral("\" would be written outside the folder it is unpacked into.");
    // tail is a quarter of MaxSentence and head is the rest less 5, the length of " ... ", so a
    // cut sentence is exactly MaxSentence long. For a MaxSentence of 400, that is 295 characters,
    // the marker, then 100 characters.
    const qsizetype tail = ServerText::MaxSentence / 4;
    const qsizetype head = ServerText::MaxSentence - tail - 5;

    QTest::newRow("short") << start + "a\nb" + end << start + "a b" + end;
    // A sentence of exactly MaxSentence characters is kept whole.
    const QString longest = start + QString(ServerText::MaxSentence - start.size() - end.size(), 'n') + end;
    QTest::newRow("longest-kept-whole") << longest << longest;
    // The end tells what went wrong, so a long name loses its middle.
    QTest::newRow("long-name") << start + QString(20000, QLatin1Char('n')) + end
                               << start + QString(head - start.size(), 'n') + QStringLiteral(" ... ")
            + QString(tail - end.size(), 'n') + end;
    // Line feeds are flattened before the middle is dropped, so the expectation is cut from the
    // flattened text.
    const QString lines = start + QStringLiteral("n ").repeated(10000) + end;
    QTest::newRow("many-lines") << start + QStringLiteral("n\n").repeated(10000) + end
                                << lines.left(head) + QStringLiteral(" ... ") + lines.right(tail);
}

void TstServerText::oneLineSentence()
{
    QFETCH(QString, sentence);
    QFETCH(QString, shown);
    QCOMPARE(ServerText::OneLineSentence(sentence), shown);
    // Every row, cut or not, stays within MaxSentence.
    QVERIFY(shown.size() <= ServerText::MaxSentence);
}

QTEST_GUILESS_MAIN(TstServerText)
#include "tst_servertext.moc"
