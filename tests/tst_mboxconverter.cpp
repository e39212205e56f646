/*
 * Checks a worker that turns a mail source file into converted mailboxes. The conversion changes
 * CR LF to LF, puts a ">" before "From " lines inside some text parts, appends one LF and lays the
 * result out as a folder or as a package. Most tests go through Conversion, which sets the shared
 * globals SourcePath, DestinationPath and IdentityCounter and the worker's fields, then converts
 * on the test's own thread. Others call RequestStart and wait for finished(). Shared state is
 * reset before each test and in each Conversion, so flags like StopRequested never carry over
 * between runs.
 */
#include "platform/FinderInfo.h"
#include "support/ConversionStateReset.h"
#include "support/MailReadBack.h"
#include "support/TestFiles.h"
#include "support/UserLimits.h"
#include "support/WaitLimit.h"
#include "worker/ConversionState.h"
#include "worker/QMessageSavingThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <sys/resource.h>

namespace {

// The converter reads its source in blocks of this size.
constexpr int BlockSize = 1 << 20;

// Target names the worker matches with letter case ignored: the layouts rows pass both in other
// cases and get the same output. AppleMail gives a Main Identity_N.mbox folder holding one file
// named mbox, and Outlook gives a Main Identity_N.rge package.
const QString AppleMail = QStringLiteral("Apple Mail");
const QString Outlook = QStringLiteral("Outlook 2011");

// The sum of the per-line progress values: each line's length after CR LF
// became LF, plus one.
qint64 expectedProgress(const QByteArray &source)
{
    // An empty source has no lines; without this return the count below would still find one
    // unterminated line and give 1.
    if (source.isEmpty())
        return 0;
    // A last line without LF still counts. Example: "a\r\nbc" has one LF and does not end in one,
    // so lines is 2 and the result is 5 - 1 + 2 = 6: 3 for "a\n" (2 bytes plus one) and 3 for
    // "bc".
    const qint64 lines = source.count('\n') + (source.endsWith('\n') ? 0 : 1);
    return source.size() - source.count("\r\n") + lines;
}

// One conversion run on the test's thread, so every signal arrives at once.
struct Conversion
{
    // Declared first so it is constructed before source and output, whose initialisers use its
    // path; the folder and everything below it go away with the Conversion.
    QTemporaryDir dir;
    QString source;
    // The destination folder, created by the constructor; every target's output lands below it.
    QString output;
    // Owned here and not started by run, so ConvertMboxFile runs and emits on the calling thread;
    // tests that call RequestStart wait for its finished() signal instead.
    QMessageSavingThread worker;

    // The default source name has a parent folder, which the package layout repeats below Mail;
    // layouts passes other names.
    explicit Conversion(const QString &sourceName = QStringLiteral("Local Folders/Inbox"))
        : source(dir.path() + QLatin1Char('/') + sourceName)
        , output(dir.filePath(QStringLiteral("out")))
    {
        // Clears the shared state again, so a second Conversion in one test, as in
        // corpusCrLfMatchesLf, starts from the same state as the first.
        TestSupport::resetConversionState();
        QDir().mkpath(output);
    }

    // number becomes IdentityCounter and shows in the output name as Main Identity_<number>;
    // stopEndsAtAMessage passes 2 so a whole run and a stopped run write side by side.
    void run(const QString &target, int number = 1)
    {
        // The globals, sourceFormat and targetClient are all set before TakeRequestSnapshot; tests
        // that use RequestStart set the same values and never call it themselves.
        SourcePath = source;
        DestinationPath = output;
        IdentityCounter = number;
        worker.sourceFormat = 2;
        worker.targetClient = target;
        worker.TakeRequestSnapshot();
        // Runs synchronously, so the output file is complete and every signal has been emitted by
        // the time run returns.
        worker.ConvertMboxFile();
    }

    // Always converts to AppleMail as number 1 and returns the single mailbox file. Reusing one
    // Conversion, as linesAcrossBlocks does, works because each run replaces the earlier mailbox
    // rather than appending to it.
    QByteArray convert(const QByteArray &bytes)
    {
        TestSupport::writeFile(source, bytes);
        run(AppleMail);
        return TestSupport::readFile(output + QStringLiteral("/Main Identity_1.mbox/mbox"));
    }
};

// The lines of a converted mailbox without the final LF, Content-Length
// headers left out: they count bytes, so they differ between LF and CR LF
// copies of one mailbox.
QList<QByteArray> linesWithoutLengths(const QByteArray &mailbox)
{
    // chopped(1) needs a non-empty mailbox; every converted mailbox in these tests ends in the LF
    // the converter appends.
    QList<QByteArray> lines = mailbox.chopped(1).split('\n');
    // Removed wherever they sit, so the remaining header and body lines keep their order for the
    // list comparison.
    lines.removeIf([](const QByteArray &line) { return line.startsWith("Content-Length:"); });
    return lines;
}

} // namespace

// Each private slot is a Qt Test function; a slot ending in _data supplies the rows for the slot
// of the same name, and the test slots run in the order declared.
class TstMboxConverter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init before each test function and each data row, so every test begins with
    // reset globals and flags even after an earlier one failed halfway.
    void init() { TestSupport::resetConversionState(); }

    void quoting_data();
    void quoting();
    void linesAcrossBlocks();
    void longLineEndAcrossBlocks();
    void layouts_data();
    void layouts();
    void oldOutputRemoved_data();
    void oldOutputRemoved();
    void linksInTheOutputNotFollowed_data();
    void linksInTheOutputNotFollowed();
    void linksInThePackageNotFollowed_data();
    void linksInThePackageNotFollowed();
    void unknownTargetWritesNothing();
    void wholeConversionSignals();
    void failures_data();
    void failures();
    void writeFailureKeepsWhatWasWritten();
    void stopEndsAtAMessage_data();
    void stopEndsAtAMessage();
    void corpusMailboxes_data();
    void corpusMailboxes();
    void corpusCrLfMatchesLf();
};

// Each row pairs a source with the exact converted bytes: CR LF as LF, some "From " lines prefixed
// with ">", and one LF appended. So an empty source gives "\n", and a source ending without LF
// gets just that LF.
void TstMboxConverter::quoting_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("expected");

    // Quoting applies only after a header in exactly this case with a semicolon after the type:
    // the rows without the semicolon, in lower case or with text/enriched leave their "From "
    // lines alone, while text/html quotes too.
    const QByteArray plain = "Content-Type: text/plain; charset=us-ascii\n";
    // 1572864 bytes, a block and a half, so each long row has a single line reaching past the end
    // of the first block.
    const QByteArray big(3 * BlockSize / 2, 'a');

    QTest::newRow("empty-source") << QByteArray() << QByteArray("\n");
    // Without a text part nothing is quoted, not even a "From " line after a body line.
    QTest::newRow("no-text-part-no-quote")
        << QByteArray("From a\nhi\nFrom me\n") << QByteArray("From a\nhi\nFrom me\n\n");
    QTest::newRow("from-line-in-text-part")
        << QByteArray("From a\n" + plain + "hi\nFrom me\n") << QByteArray("From a\n" + plain + "hi\n>From me\n\n");
    QTest::newRow("html-part") << QByteArray("Content-Type: text/html; x\nFrom me\n")
                               << QByteArray("Content-Type: text/html; x\n>From me\n\n");
    // "From - Mon" stays as it is inside a text part, and the part stays open past it, so the next
    // "From " line is still quoted.
    QTest::newRow("from-dash-never-quoted")
        << QByteArray(plain + "hi\nFrom - Mon\nFrom me\n") << QByteArray(plain + "hi\nFrom - Mon\n>From me\n\n");
    // The empty line closes the part and only a new Content-Type line reopens it, so "From b" and
    // "From c" pass unquoted while "From d" is quoted.
    QTest::newRow("empty-line-ends-part") << QByteArray(plain + "hi\n\nFrom b\nx\nFrom c\n" + plain + "From d\n")
                                          << QByteArray(plain + "hi\n\nFrom b\nx\nFrom c\n" + plain + ">From d\n\n");
    QTest::newRow("closing-boundary-ends-part")
        << QByteArray(plain + "hi\n--b--\nFrom b\nFrom c\n") << QByteArray(plain + "hi\n--b--\nFrom b\nFrom c\n\n");
    // Only the last CR of "\r\r\n" goes with the LF; the remaining "--b--\r" still counts as a
    // closing boundary, since "From c" comes out unquoted.
    QTest::newRow("closing-boundary-cr-cr-lf")
        << QByteArray(plain + "--b--\r\r\nFrom b\nFrom c\n") << QByteArray(plain + "--b--\r\nFrom b\nFrom c\n\n");
    // "--b" without the closing dashes does not end the part.
    QTest::newRow("opening-boundary-keeps-part")
        << QByteArray(plain + "--b\nFrom b\n") << QByteArray(plain + "--b\n>From b\n\n");
    QTest::newRow("no-semicolon-no-quote") << QByteArray("Content-Type: text/plain\nhi\nFrom me\n")
                                           << QByteArray("Content-Type: text/plain\nhi\nFrom me\n\n");
    QTest::newRow("lower-case-header-no-quote") << QByteArray("content-type: text/plain; x\nhi\nFrom me\n")
                                                << QByteArray("content-type: text/plain; x\nhi\nFrom me\n\n");
    QTest::newRow("other-type-no-quote") << QByteArray("Content-Type: text/enriched; x\nhi\nFrom me\n")
                                         << QByteArray("Content-Type: text/enriched; x\nhi\nFrom me\n\n");
    // A quoted line needs "From" followed by a blank; "From:" and "Fromage" are left alone.
    QTest::newRow("from-without-blank-no-quote")
        << QByteArray(plain + "hi\nFrom:me\nFromage\n") << QByteArray(plain + "hi\nFrom:me\nFromage\n\n");
    // plain.chopped(1) strips plain's LF so its header line ends in CR LF like the rest; in the
    // output every CR LF is a single LF, and the empty line closes the part before "From b".
    QTest::newRow("crlf-becomes-lf") << QByteArray("From a\r\n" + plain.chopped(1)
                                                   + "\r\nhi\r\nFrom me\r\n\r\nFrom b\r\n")
                                     << QByteArray("From a\n" + plain + "hi\n>From me\n\nFrom b\n\n");
    // A CR not followed by LF is kept, including one that ends the source.
    QTest::newRow("lone-cr-stays") << QByteArray("a\rb\nc\r") << QByteArray("a\rb\nc\r\n");
    // The explicit sizes keep the NUL bytes: 16 in the source, 17 in the output with the appended
    // LF.
    QTest::newRow("nul-bytes-kept") << QByteArray("abc\0def\n\0From x\n", 16)
                                    << QByteArray("abc\0def\n\0From x\n\n", 17);
    // A line holding only a NUL is not empty, so the part is still open and "From me" is quoted;
    // 13 and 15 bytes are the piece and that piece plus ">" and the final LF.
    QTest::newRow("nul-line-keeps-part-open") << QByteArray(plain + QByteArray("hi\n\0\nFrom me\n", 13))
                                              << QByteArray(plain + QByteArray("hi\n\0\n>From me\n\n", 15));
    // Bytes above 127 pass through unchanged.
    QTest::newRow("eight-bit-text") << QByteArray("caf\xe9 \xff\xfe\n") << QByteArray("caf\xe9 \xff\xfe\n\n");
    QTest::newRow("last-line-without-lf") << QByteArray(plain + "From me") << QByteArray(plain + ">From me\n");
    // The line's end, with its CR LF, lies in the second block: the ">" is decided at its start
    // and the CR LF still becomes LF.
    QTest::newRow("long-from-line-quoted")
        << QByteArray(plain + "From " + big + "\r\nFrom x\n") << QByteArray(plain + ">From " + big + "\n>From x\n\n");
    // The closing "--" of this boundary sits past the first block, yet "From b" after it is not
    // quoted.
    QTest::newRow("long-closing-boundary") << QByteArray(plain + "--" + big + "--\r\nFrom b\nFrom c\n")
                                           << QByteArray(plain + "--" + big + "--\nFrom b\nFrom c\n\n");
    // Ending in "-x" instead of "--", the long line is no boundary, so the part stays open and
    // "From b" is quoted.
    QTest::newRow("long-line-not-boundary")
        << QByteArray(plain + "--" + big + "-x\nFrom b\n") << QByteArray(plain + "--" + big + "-x\n>From b\n\n");
    // 3 MiB with no LF: one line spanning three blocks and ending the source.
    QTest::newRow("long-last-line") << QByteArray(plain + big + big) << QByteArray(plain + big + big + "\n");
}

void TstMboxConverter::quoting()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, expected);
    Conversion conversion;
    // Every progress value is summed below; the total must equal expectedProgress however the
    // converter spreads it over signals, 6 for a source like "a\r\nbc".
    QSignalSpy progress(&conversion.worker, SIGNAL(OnProgressValuePostBoxMail(long long)));
    QSignalSpy failed(&conversion.worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(progress.isValid() && failed.isValid());

    QCOMPARE(conversion.convert(source), expected);
    // No row is an error case; even the empty source converts without a failure signal.
    QCOMPARE(failed.count(), 0);
    qint64 sum = 0;
    for (const QList<QVariant> &arguments : progress)
        sum += arguments.at(0).toLongLong();
    QCOMPARE(sum, expectedProgress(source));
}

void TstMboxConverter::linesAcrossBlocks()
{
    // Moves a passage with every kind of line through the end of the first
    // block, one byte at a time, so each of its bytes once stands last.
    const QByteArray passage = "Content-Type: text/plain; c\r\nFrom quoted\r\n\r\nFrom kept\r\nFrom plain\r\n"
                               "Content-Type: text/html; c\r\nbody\r\n--b--\r\nFrom kept\r\n";
    const QByteArray converted = "Content-Type: text/plain; c\n>From quoted\n\nFrom kept\nFrom plain\n"
                                 "Content-Type: text/html; c\nbody\n--b--\nFrom kept\n";
    // Lines of 4095 x's plus LF, 4096 bytes each, fill most of the block; they hold no header or
    // From line, so the filler comes out unchanged.
    const QByteArray line = QByteArray(4095, 'x') + '\n';
    Conversion conversion;
    // shift goes past passage.size() so the last rounds put the passage's start exactly at the
    // block end and then one and two bytes into the second block, with the y line crossing the end
    // instead.
    for (int shift = 0; shift <= passage.size() + 2; ++shift) {
        // One whole line is left out so the gap left for the y line is at least 4096 bytes and its
        // length below never goes negative.
        QByteArray filler = line.repeated((BlockSize - passage.size()) / line.size() - 1);
        // The y line takes the rest: the filler totals BlockSize - passage.size() + shift bytes,
        // so the passage ends at BlockSize + shift. At shift 0 its final LF is the block's last
        // byte; at shift 1 its final CR is.
        filler += QByteArray(BlockSize - passage.size() - filler.size() + shift - 1, 'y') + '\n';
        // The same Conversion is reused every round; each run replaces the previous mailbox.
        const QByteArray output = conversion.convert(filler + passage);
        // converted has only "From quoted" prefixed: the empty line closes the first part and
        // "--b--" closes the html part; the final '\n' is the LF appended to every output.
        QVERIFY2(output == filler + converted + '\n', qPrintable(QStringLiteral("shift %1").arg(shift)));
    }
}

void TstMboxConverter::longLineEndAcrossBlocks()
{
    // A closing boundary line longer than a block, whose end moves through
    // the end of the first block: its CR LF and its closing "--" must still
    // be seen, so the "From " line after it starts the next message.
    const QByteArray head = "Content-Type: text/plain; c\n";
    // The tail is 15 bytes, so shift runs from -15, where the whole tail lies in the first block,
    // up to 4.
    const QByteArray tail = "--\r\nFrom kept\r\n";
    Conversion conversion;
    for (int shift = -int(tail.size()); shift <= 4; ++shift) {
        // head plus boundary is BlockSize - 3 + shift bytes, where the tail begins. At shift 0 the
        // block ends after "--\r" and the LF opens the second block; at shift 3 the tail opens it;
        // at shift 4 the boundary's last z does.
        const QByteArray boundary = "--" + QByteArray(BlockSize - head.size() - 2 - 3 + shift, 'z');
        const QByteArray output = conversion.convert(head + boundary + tail);
        // "From kept" stays unquoted only if the closing dashes were recognised wherever the block
        // end fell.
        QVERIFY2(output == head + boundary + "--\nFrom kept\n\n", qPrintable(QStringLiteral("shift %1").arg(shift)));
    }
}

// Each row gives a target name, a source path below the temporary folder, the mailbox file
// expected below the output for identity number 3, and that file's expected Finder type code.
void TstMboxConverter::layouts_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("sourceName");
    QTest::addColumn<QString>("mailbox");
    QTest::addColumn<quint32>("finderType");

    // The package mailbox expects this type code and the folder mailbox 0; both expect the same
    // creator code.
    const quint32 mbox = Platform::fourCharCode("MBOX");
    QTest::newRow("apple-mail") << AppleMail << "Local Folders/Inbox"
                                << "Main Identity_3.mbox/mbox" << 0u;
    QTest::newRow("apple-mail-lower-case") << "apple mail"
                                           << "Local Folders/Inbox"
                                           << "Main Identity_3.mbox/mbox" << 0u;
    // In the package, the mailbox path repeats the source's parent folder and name below Mail,
    // then the name again with .mbox; the last row, whose parent component is empty, gets
    // Mail/Inbox/Inbox.mbox.
    QTest::newRow("outlook") << Outlook << "Local Folders/Inbox"
                             << "Main Identity_3.rge/Mail/Local Folders/Inbox/Inbox.mbox" << mbox;
    QTest::newRow("outlook-upper-case") << "OUTLOOK 2011"
                                        << "Local Folders/Inbox"
                                        << "Main Identity_3.rge/Mail/Local Folders/Inbox/Inbox.mbox" << mbox;
    // An empty path component before the name, as for a source right below the root.
    QTest::newRow("outlook-empty-parent") << Outlook << "/Inbox"
                                          << "Main Identity_3.rge/Mail/Inbox/Inbox.mbox" << mbox;
}

void TstMboxConverter::layouts()
{
    QFETCH(QString, target);
    QFETCH(QString, sourceName);
    QFETCH(QString, mailbox);
    QFETCH(quint32, finderType);
    // sourceName is appended after a slash, so "/Inbox" gives a doubled slash in the source path.
    Conversion conversion(sourceName);
    const QByteArray source = "From a\nContent-Type: text/plain; x\nFrom b\n";
    QVERIFY(TestSupport::writeFile(conversion.source, source));
    QSignalSpy failed(&conversion.worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());

    // Identity number 3 makes every output name end in _3.
    conversion.run(target, 3);
    QCOMPARE(failed.count(), 0);
    QStringList expectedFiles { mailbox };
    // A package adds three fixed files beside its Mail tree; PkgInfo holds exactly the 8 bytes
    // compared below.
    if (mailbox.contains(QLatin1String(".rge/"))) {
        expectedFiles << "Main Identity_3.rge/Archive.xml"
                      << "Main Identity_3.rge/Contents/Info.plist"
                      << "Main Identity_3.rge/Contents/PkgInfo";
        QCOMPARE(TestSupport::readFile(conversion.output + "/Main Identity_3.rge/Contents/PkgInfo"),
                 QByteArray("rge OPIM"));
    }
    // Sorted because the list filesBelow returns is compared in order.
    expectedFiles.sort();
    // Nothing else may appear under the output folder.
    QCOMPARE(TestSupport::filesBelow(conversion.output), expectedFiles);
    const QString path = conversion.output + QLatin1Char('/') + mailbox;
    // The "From b" line inside the text part is quoted, the leading "From a" is not.
    QCOMPARE(TestSupport::readFile(path), QByteArray("From a\nContent-Type: text/plain; x\n>From b\n\n"));

    // type starts at 1, not 0, so the folder row's expected 0 shows a value was really read rather
    // than left as it was.
    quint32 type = 1;
    quint32 creator = 0;
    // On a file system without extended attributes the test is skipped here, after the file checks
    // above have passed.
    if (!Platform::finderInfo(path, &type, &creator))
        QSKIP("this file system keeps no extended attributes; Finder information not checked");
    QCOMPARE(type, finderType);
    QCOMPARE(creator, Platform::fourCharCode("OPIM"));
}

void TstMboxConverter::oldOutputRemoved_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");

    QTest::newRow("apple-mail-folder-removed-whole")
        << AppleMail << QStringList { "Main Identity_1.mbox/mbox", "Main Identity_1.mbox/other/old.txt" }
        << QStringList { "Main Identity_1.mbox/mbox" };
    // The package target removes only its Mail tree: Old/Old.mbox goes, keep.txt outside Mail
    // stays, and the three fixed package files are added. The folder row instead loses its whole
    // folder, unrelated file included.
    QTest::newRow("package-only-mail-removed")
        << Outlook
        << QStringList { "Main Identity_1.rge/Mail/Local Folders/Inbox/Inbox.mbox",
                         "Main Identity_1.rge/Mail/Old/Old.mbox", "Main Identity_1.rge/keep.txt" }
        << QStringList { "Main Identity_1.rge/Archive.xml", "Main Identity_1.rge/Contents/Info.plist",
                         "Main Identity_1.rge/Contents/PkgInfo",
                         "Main Identity_1.rge/Mail/Local Folders/Inbox/Inbox.mbox", "Main Identity_1.rge/keep.txt" };
}

void TstMboxConverter::oldOutputRemoved()
{
    QFETCH(QString, target);
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    Conversion conversion;
    // Each old file holds "old mail\n", so any trace of it in the new mailbox would show.
    for (const QString &file : before)
        QVERIFY(TestSupport::writeFile(conversion.output + QLatin1Char('/') + file, "old mail\n"));
    QVERIFY(TestSupport::writeFile(conversion.source, "From new\n"));

    conversion.run(target);
    QCOMPARE(TestSupport::filesBelow(conversion.output), after);
    // The old mailbox is replaced, not appended to.
    QCOMPARE(TestSupport::readFile(conversion.output + QLatin1Char('/') + after.filter(QStringLiteral("mbox")).first()),
             QByteArray("From new\n\n"));
}

void TstMboxConverter::linksInTheOutputNotFollowed_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("mailbox");

    QTest::newRow("apple-mail-link-at-output-name") << AppleMail << "Main Identity_1.mbox"
                                                    << "Main Identity_1.mbox/mbox";
    QTest::newRow("outlook-link-at-output-name") << Outlook << "Main Identity_1.rge"
                                                 << "Main Identity_1.rge/Mail/Local Folders/Inbox/Inbox.mbox";
    QTest::newRow("outlook-link-in-place-of-mail") << Outlook << "Main Identity_1.rge/Mail"
                                                   << "Main Identity_1.rge/Mail/Local Folders/Inbox/Inbox.mbox";
}

void TstMboxConverter::linksInTheOutputNotFollowed()
{
    QFETCH(QString, target);
    QFETCH(QString, link);
    QFETCH(QString, mailbox);
    Conversion conversion;
    // A folder of the user's elsewhere, shaped like an earlier output.
    const QString elsewhere = conversion.dir.filePath(QStringLiteral("elsewhere"));
    // Files at both layouts' mailbox paths, so following the link for either target would change
    // one of them; the list is in sorted order for the filesBelow comparison.
    const QStringList theirs { "Mail/Local Folders/Inbox/Inbox.mbox", "mbox" };
    for (const QString &file : theirs)
        QVERIFY(TestSupport::writeFile(elsewhere + QLatin1Char('/') + file, "not ours\n"));
    // The link stands at the output name itself or, in the last row, at Mail inside an otherwise
    // real package folder.
    const QString linkPath = conversion.output + QLatin1Char('/') + link;
    // For the Mail row this creates the real package folder that holds the link.
    QVERIFY(QDir().mkpath(QFileInfo(linkPath).absolutePath()));
    QVERIFY(QFile::link(elsewhere, linkPath));
    QVERIFY(TestSupport::writeFile(conversion.source, "From new\n"));
    QSignalSpy failed(&conversion.worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());

    conversion.run(target);
    QCOMPARE(failed.count(), 0);
    // The link was replaced by a real folder holding the new mailbox.
    QVERIFY(!QFileInfo(linkPath).isSymLink());
    QCOMPARE(TestSupport::readFile(conversion.output + QLatin1Char('/') + mailbox), QByteArray("From new\n\n"));
    // No file appeared in, vanished from or changed in the linked folder.
    QCOMPARE(TestSupport::filesBelow(elsewhere), theirs);
    for (const QString &file : theirs)
        QCOMPARE(TestSupport::readFile(elsewhere + QLatin1Char('/') + file), QByteArray("not ours\n"));
}

void TstMboxConverter::linksInThePackageNotFollowed_data()
{
    QTest::addColumn<QString>("link");   // inside the package
    QTest::addColumn<QString>("target"); // in the user's folder; empty for the folder itself
    QTest::addColumn<bool>("kept");      // the link's folder is append-only, so it cannot go
    QTest::addColumn<QString>("failure");

    // A link in place of a package member is removed and the member written anew: Contents points
    // to the user's folder itself, the other rows to a file in it.
    QTest::newRow("contents") << "Contents" << QString() << false << QString();
    QTest::newRow("archive") << "Archive.xml"
                             << "Archive.xml" << false << QString();
    QTest::newRow("info-plist") << "Contents/Info.plist"
                                << "Info.plist" << false << QString();
    // The link points to a name that does not exist; writing through it would create
    // elsewhere/new, which the filesBelow check would catch.
    QTest::newRow("pkginfo-to-nothing") << "Contents/PkgInfo"
                                        << "new" << false << QString();
    // In these rows the folder holding the link is append-only, so removing the link fails with
    // "Operation not permitted" and the message names the link, with PACKAGE replaced by the
    // package path.
    QTest::newRow("contents-cannot-go") << "Contents" << QString() << true
                                        << "Could not remove PACKAGE/Contents: Operation not permitted";
    QTest::newRow("archive-cannot-go") << "Archive.xml"
                                       << "Archive.xml" << true
                                       << "Could not remove PACKAGE/Archive.xml: Operation not permitted";
}

// Only the mail of an existing package is replaced, so the rest of it is
// opened as it is; a link there is the conversion's own output, never a way
// to the user's files.
void TstMboxConverter::linksInThePackageNotFollowed()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(bool, kept);
    QFETCH(QString, failure);
    Conversion conversion;
    const QString elsewhere = conversion.dir.filePath(QStringLiteral("elsewhere"));
    const QStringList theirs { "Archive.xml", "Info.plist", "PkgInfo" };
    for (const QString &file : theirs)
        QVERIFY(TestSupport::writeFile(elsewhere + QLatin1Char('/') + file, "not ours\n"));
    const QString package = conversion.output + QStringLiteral("/Main Identity_1.rge");
    const QString linkPath = package + QLatin1Char('/') + link;
    QVERIFY(QDir().mkpath(QFileInfo(linkPath).absolutePath()));
    // An empty target links to the folder itself, otherwise to a file in it.
    QVERIFY(QFile::link(target.isEmpty() ? elsewhere : elsewhere + QLatin1Char('/') + target, linkPath));
    // Held until the test returns, so the folder stays append-only for the whole run; when the
    // flag cannot be set, the helper's own error text is the skip reason.
    std::unique_ptr<TestSupport::AppendOnlyFolder> appendOnly;
    if (kept) {
        appendOnly = std::make_unique<TestSupport::AppendOnlyFolder>(QFileInfo(linkPath).absolutePath());
        if (!appendOnly->isSet())
            QSKIP(qPrintable(appendOnly->error()));
    }
    QVERIFY(TestSupport::writeFile(conversion.source, "From new\n"));
    QSignalSpy failed(&conversion.worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());

    // The package folder and its link exist before the run, so this is the case of an existing
    // package.
    conversion.run(Outlook);
    QCOMPARE(TestSupport::filesBelow(elsewhere), theirs);
    for (const QString &file : theirs)
        QCOMPARE(TestSupport::readFile(elsewhere + QLatin1Char('/') + file), QByteArray("not ours\n"));
    // On failure the link is still there and nothing in the user's folder changed.
    if (kept) {
        QCOMPARE(failed.count(), 1);
        // failure is edited in place so its PACKAGE becomes the package path built here.
        QCOMPARE(failed.at(0).at(0).toString(), failure.replace(QLatin1String("PACKAGE"), package));
        QVERIFY(QFileInfo(linkPath).isSymLink());
        return;
    }
    QCOMPARE(failed.count(), 0);
    QVERIFY(!QFileInfo(linkPath).isSymLink());
    // The three package files are plain files again, written by the conversion.
    QCOMPARE(TestSupport::filesBelow(package),
             QStringList(
                 { "Archive.xml", "Contents/Info.plist", "Contents/PkgInfo", "Mail/Local Folders/Inbox/Inbox.mbox" }));
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Contents/PkgInfo")), QByteArray("rge OPIM"));
    // Exactly one "<plist" in each shows each file was written once.
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Archive.xml")).count("<plist"), 1);
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Contents/Info.plist")).count("<plist"), 1);
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Mail/Local Folders/Inbox/Inbox.mbox")),
             QByteArray("From new\n\n"));
}

void TstMboxConverter::unknownTargetWritesNothing()
{
    Conversion conversion;
    QVERIFY(TestSupport::writeFile(conversion.source, "From a\n"));
    const QStringList before { "Main Identity_1.mbox/mbox", "Main Identity_1.rge/Mail/Inbox/Inbox.mbox" };
    for (const QString &file : before)
        QVERIFY(TestSupport::writeFile(conversion.output + QLatin1Char('/') + file, "old mail\n"));
    QSignalSpy failed(&conversion.worker, SIGNAL(ConversionFailed(QString)));
    QSignalSpy finish(&conversion.worker, SIGNAL(FinishScaning()));
    QVERIFY(failed.isValid() && finish.isValid());

    // This name only extends a known target name and matches none, so nothing is created or
    // removed.
    conversion.run(QStringLiteral("Apple Mail 2"));
    QCOMPARE(TestSupport::filesBelow(conversion.output), before);
    for (const QString &file : before)
        QCOMPARE(TestSupport::readFile(conversion.output + QLatin1Char('/') + file), QByteArray("old mail\n"));
    // The run still ends normally: one FinishScaning and no failure signal, though no mailbox was
    // written.
    QCOMPARE(finish.count(), 1);
    QCOMPARE(failed.count(), 0);
}

void TstMboxConverter::wholeConversionSignals()
{
    Conversion conversion;
    QByteArray source;
    // 20000 lines of "From line N" with CR LF, 328890 bytes in all; there is no Content-Type line,
    // so none is quoted.
    for (int i = 0; i < 20000; ++i)
        source += "From line " + QByteArray::number(i) + "\r\n";
    QVERIFY(TestSupport::writeFile(conversion.source, source));
    SourcePath = conversion.source;
    DestinationPath = conversion.output;
    IdentityCounter = 1;
    // Set directly, since the run happens on the worker's own thread after RequestStart rather
    // than through Conversion::run.
    conversion.worker.sourceFormat = 3;
    conversion.worker.targetClient = AppleMail;

    // One list in emission order: the slots run on this thread, queued.
    QStringList events;
    qint64 sum = 0;
    int progressSignals = 0;
    // receiver lives on this thread, so each lambda is queued here and events keeps the order of
    // emission without locking.
    QObject receiver;
    QMessageSavingThread *worker = &conversion.worker;
    connect(worker, &QMessageSavingThread::Setting, &receiver,
            [&](long long value) { events << QStringLiteral("Setting %1").arg(value); });
    connect(worker, &QMessageSavingThread::OnProgressValuePostBoxMail, &receiver, [&](long long value) {
        // A run of consecutive progress signals is recorded once, so expected does not depend on
        // their number; they are still counted in progressSignals.
        if (events.isEmpty() || events.last() != QLatin1String("progress"))
            events << QStringLiteral("progress");
        sum += value;
        ++progressSignals;
    });
    connect(worker, &QMessageSavingThread::FinishScaning, &receiver,
            [&] { events << QStringLiteral("FinishScaning"); });
    connect(worker, &QMessageSavingThread::FileSavedSuccessFully, &receiver,
            [&] { events << QStringLiteral("FileSavedSuccessFully"); });
    connect(worker, &QMessageSavingThread::ConversionFailed, &receiver,
            [&](const QString &text) { events << QStringLiteral("ConversionFailed ") + text; });
    // QSignalSpy connects directly, so done counts finished() as soon as the worker emits it,
    // possibly before the queued lambdas have run.
    QSignalSpy done(worker, SIGNAL(finished()));
    QVERIFY(done.isValid());

    worker->RequestStart();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);
    // Delivers the slot calls still queued when finished() arrived, before events is compared.
    QCoreApplication::processEvents();
    // Setting carries the source's byte count; a whole run gives FinishScaning twice, while
    // stopEndsAtAMessage sees it once when stopped.
    const QStringList expected { QStringLiteral("Setting %1").arg(source.size()), "progress", "FinishScaning",
                                 "FinishScaning", "FileSavedSuccessFully" };
    QCOMPARE(events, expected);
    // The values still add up to the per-line total, and the signal count below must stay within
    // 328890 / 65536 + 1 = 6.
    QCOMPARE(sum, expectedProgress(source));
    // Coalesced to one signal per 64 KiB of input or so, not one per line.
    QVERIFY2(progressSignals >= 2 && progressSignals <= source.size() / (64 * 1024) + 1,
             qPrintable(QString::number(progressSignals)));
    // The expected mailbox is the source with CR LF as LF plus the appended LF.
    QByteArray converted = source;
    converted.replace("\r\n", "\n");
    QCOMPARE(TestSupport::readFile(conversion.output + QStringLiteral("/Main Identity_1.mbox/mbox")), converted + '\n');
}

// sentence is the exact failure text with SRC and OUT for the source and output paths, filled in
// by failures; the text after the colon is the system's error string for each cause.
void TstMboxConverter::failures_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("sentence");

    QTest::newRow("source-missing") << AppleMail << "source-missing"
                                    << "Could not open SRC: No such file or directory";
    QTest::newRow("source-is-folder") << Outlook << "source-is-folder"
                                      << "Could not read SRC: Is a directory";
    QTest::newRow("file-in-place-of-output-apple-mail") << AppleMail << "output-is-file"
                                                        << "Could not create OUT/Main Identity_1.mbox: Not a directory";
    QTest::newRow("file-in-place-of-output-outlook")
        << Outlook << "output-is-file"
        << "Could not create OUT/Main Identity_1.rge/Mail/Local Folders/Inbox: Not a directory";
    QTest::newRow("package-file-on-full-disk")
        << Outlook << "package-full"
        << "Could not write OUT/Main Identity_1.rge/Contents/PkgInfo: File too large";
    QTest::newRow("plain-file-at-output-name-apple-mail") << AppleMail << "name-is-file"
                                                          << "OUT/Main Identity_1.mbox exists and is not a folder";
    QTest::newRow("plain-file-at-output-name-outlook") << Outlook << "name-is-file"
                                                       << "OUT/Main Identity_1.rge exists and is not a folder";
    // kept is made append-only, so the old mailbox inside it cannot be removed; in the package
    // that folder lies under Mail, the only part that gets replaced.
    QTest::newRow("old-output-cannot-be-removed-apple-mail")
        << AppleMail << "old-output-kept"
        << "Could not remove OUT/Main Identity_1.mbox/kept/old.mbox: Operation not permitted";
    QTest::newRow("old-output-cannot-be-removed-outlook")
        << Outlook << "old-output-kept"
        << "Could not remove OUT/Main Identity_1.rge/Mail/kept/old.mbox: Operation not permitted";
}

void TstMboxConverter::failures()
{
    QFETCH(QString, target);
    QFETCH(QString, problem);
    QFETCH(QString, sentence);
    Conversion conversion;
    // An earlier output for both targets, written only for the source problems, to show that a
    // failed read leaves it untouched.
    const QStringList old { "Main Identity_1.mbox/mbox", "Main Identity_1.rge/Mail/Inbox/Inbox.mbox" };
    if (problem == QLatin1String("source-missing") || problem == QLatin1String("source-is-folder")) {
        for (const QString &file : old)
            QVERIFY(TestSupport::writeFile(conversion.output + QLatin1Char('/') + file, "old mail\n"));
        // A folder at the source path gets the read message rather than the open one.
        if (problem == QLatin1String("source-is-folder"))
            QVERIFY(QDir().mkpath(conversion.source));
    } else {
        QVERIFY(TestSupport::writeFile(conversion.source, "From a\n"));
    }
    // With a file in place of the output folder, every path below it fails with "Not a directory".
    if (problem == QLatin1String("output-is-file")) {
        QVERIFY(QDir(conversion.output).removeRecursively());
        QVERIFY(TestSupport::writeFile(conversion.output, "in the way\n"));
    }
    const QString name = conversion.output
        + (target == AppleMail ? QStringLiteral("/Main Identity_1.mbox") : QStringLiteral("/Main Identity_1.rge"));
    if (problem == QLatin1String("name-is-file"))
        QVERIFY(TestSupport::writeFile(name, "a file of the user's\n"));
    // The append-only folder lies inside the output name for each target: kept in the folder
    // layout, Mail/kept in the package.
    const QString kept = name + (target == AppleMail ? QStringLiteral("/kept") : QStringLiteral("/Mail/kept"));
    std::unique_ptr<TestSupport::AppendOnlyFolder> appendOnly;
    if (problem == QLatin1String("old-output-kept")) {
        QVERIFY(TestSupport::writeFile(kept + QStringLiteral("/old.mbox"), "old mail\n"));
        appendOnly = std::make_unique<TestSupport::AppendOnlyFolder>(kept);
        if (!appendOnly->isSet())
            QSKIP(qPrintable(appendOnly->error()));
    }
    // Replaced in place, so sentence now holds this run's real paths.
    sentence.replace(QLatin1String("SRC"), conversion.source).replace(QLatin1String("OUT"), conversion.output);

    SourcePath = conversion.source;
    DestinationPath = conversion.output;
    IdentityCounter = 1;
    // Set by hand and started with RequestStart, so the run happens on the worker's thread and the
    // spies count signals from there.
    conversion.worker.sourceFormat = 0;
    conversion.worker.targetClient = target;
    QSignalSpy failed(&conversion.worker, SIGNAL(ConversionFailed(QString)));
    QSignalSpy success(&conversion.worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy done(&conversion.worker, SIGNAL(finished()));
    QVERIFY(failed.isValid() && success.isValid() && done.isValid());
    // A limit below the 8 bytes of PkgInfo, the first file with content in
    // the package, stands in for a full disk.
    std::unique_ptr<TestSupport::FileSizeLimit> sizeLimit;
    if (problem == QLatin1String("package-full")) {
        // Set only after every file the test needs has been written, and lifted right after the
        // run, before the checks read files back.
        sizeLimit = std::make_unique<TestSupport::FileSizeLimit>(4);
        QVERIFY(sizeLimit->isSet());
    }
    conversion.worker.RequestStart();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);
    sizeLimit.reset();

    // Each problem ends the run with exactly one failure signal and no success signal.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), sentence);
    QCOMPARE(success.count(), 0);
    // A source that cannot be read leaves the old output as it was.
    if (problem.startsWith(QLatin1String("source"))) {
        QCOMPARE(TestSupport::filesBelow(conversion.output), old);
        for (const QString &file : old)
            QCOMPARE(TestSupport::readFile(conversion.output + QLatin1Char('/') + file), QByteArray("old mail\n"));
    }
    // Nothing is written over or into what is in the way.
    if (problem == QLatin1String("name-is-file")) {
        // Only the user's file is below the output folder: no package file or mailbox was put
        // beside it.
        QCOMPARE(TestSupport::filesBelow(conversion.output), QStringList { QFileInfo(name).fileName() });
        QCOMPARE(TestSupport::readFile(name), QByteArray("a file of the user's\n"));
    }
    if (problem == QLatin1String("old-output-kept")) {
        // Only the file that could not be removed remains under the output name, so the failure
        // came before any new mailbox or package file was written.
        QCOMPARE(TestSupport::filesBelow(name), QStringList { QDir(name).relativeFilePath(kept + "/old.mbox") });
        QCOMPARE(TestSupport::readFile(kept + QStringLiteral("/old.mbox")), QByteArray("old mail\n"));
    }
}

void TstMboxConverter::writeFailureKeepsWhatWasWritten()
{
    // A file-size limit makes writes fail past it, for root too, as a full
    // disk would; the signal it raises is ignored so the write just fails.
    Conversion conversion;
    QByteArray source;
    // Units of 43 bytes, a text part with a quoted "From x" and, after an empty line, an unquoted
    // "From y", repeated past three blocks so the output must reach the limit.
    while (source.size() < 3 * BlockSize)
        source += "Content-Type: text/plain; c\nFrom x\n\nFrom y\n";
    QVERIFY(TestSupport::writeFile(conversion.source, source));
    QSignalSpy failed(&conversion.worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());

    // 1060921 bytes: past the first block, so a block's worth is written before the limit is hit
    // inside the second.
    constexpr rlim_t limit = BlockSize + 12345;
    rlimit saved {};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < rlim_t(4 * BlockSize))
        QSKIP("the file-size limit here is already below the test's source");
    // With SIGXFSZ ignored, a write past the limit fails with "File too large" instead of ending
    // the process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = saved;
    low.rlim_cur = limit;
    // Only the soft limit is lowered; the hard limit is left as saved, so the old limit can be set
    // back afterwards.
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &low) == 0);
    // The run is synchronous on this thread, so the limit and handler are restored right after it,
    // before any check below can return early.
    conversion.run(AppleMail);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    const QString mailbox = conversion.output + QStringLiteral("/Main Identity_1.mbox/mbox");
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Could not write %1: File too large").arg(mailbox));
    // A write failure leaves ConversionAborted set.
    QVERIFY(ConversionAborted);
    // Each "From x" follows the Content-Type line's LF and is quoted; "From y" follows the empty
    // line and stays as it is.
    QByteArray converted = source;
    converted.replace("\nFrom x\n", "\n>From x\n");
    // The mailbox holds exactly the first 1060921 converted bytes: everything up to the limit was
    // written and kept, nothing after it.
    QCOMPARE(TestSupport::readFile(mailbox), converted.left(int(limit)));
}

void TstMboxConverter::stopEndsAtAMessage_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("mailbox");
    // The window's Stop sets both flags; a second Start only StopRequested.
    QTest::addColumn<bool>("aborted");
    // Either way the run ends at a message start with neither a success nor a failure signal.
    QTest::newRow("stop-apple-mail") << AppleMail << "Main Identity_1.mbox/mbox" << true;
    QTest::newRow("start-again-outlook") << Outlook << "Main Identity_1.rge/Mail/Local Folders/Inbox/Inbox.mbox"
                                         << false;
}

// A Stop takes effect where the next message begins: what was written is the
// converted mailbox up to that message, and no success is reported.
void TstMboxConverter::stopEndsAtAMessage()
{
    QFETCH(QString, target);
    QFETCH(QString, mailbox);
    QFETCH(bool, aborted);
    Conversion conversion;
    QByteArray source;
    // Bodies of 1 to 181 line pairs, by i % 7, until the source passes three blocks, so the stop
    // falls well before the end.
    for (int i = 0; source.size() < 3 * BlockSize; ++i) {
        source += "From sender" + QByteArray::number(i)
            + "@example.com Mon Jan  1 00:00:00 2001\r\n"
              "Subject: message "
            + QByteArray::number(i)
            + "\r\n"
              "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
        for (int line = 0; line < (i % 7) * 30 + 1; ++line)
            source += "A line of the body of message " + QByteArray::number(i) + "\r\nFrom the body, quoted\r\n";
        // Each message ends with an empty line, so in the output it ends in "\n\n" just before the
        // next "From sender" line.
        source += "\r\n";
    }
    QVERIFY(TestSupport::writeFile(conversion.source, source));
    // The same source converted whole, as number 2.
    conversion.run(target, 2);
    // The stopped run writes _1 and the whole one _2, so both mailboxes exist side by side in one
    // output folder.
    QString whole = mailbox;
    const QByteArray converted = TestSupport::readFile(conversion.output + QLatin1Char('/')
                                                       + whole.replace(QLatin1String("_1."), QLatin1String("_2.")));
    // Confirms the whole run produced a full reference before it is compared with the stopped one.
    QVERIFY(converted.size() > source.size() / 2);
    // Clears what the whole run left in the shared state before the stopped run.
    TestSupport::resetConversionState();

    SourcePath = conversion.source;
    DestinationPath = conversion.output;
    IdentityCounter = 1;
    QMessageSavingThread &worker = conversion.worker;
    worker.sourceFormat = 2;
    worker.targetClient = target;
    // Atomic because the lambda runs on the worker's thread while asked is read here afterwards;
    // exchange lets only the first progress signal set the flags.
    std::atomic<bool> asked { false };
    // Connected without a receiver: the stop is asked on the worker's thread,
    // in the middle of the source, whatever the speed of the run.
    connect(&worker, &QMessageSavingThread::OnProgressValuePostBoxMail, [&](long long) {
        if (asked.exchange(true))
            return;
        StopRequested = true;
        if (aborted)
            ConversionAborted = true;
    });
    QSignalSpy finish(&worker, SIGNAL(FinishScaning()));
    QSignalSpy success(&worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QSignalSpy done(&worker, SIGNAL(finished()));
    QVERIFY(finish.isValid() && success.isValid() && failed.isValid() && done.isValid());
    worker.RequestStart();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);

    // The flags were set, so the stop really came during the run.
    QVERIFY(asked);
    QCOMPARE(success.count(), 0);
    QCOMPARE(failed.count(), 0);
    // Only the run's own: the source was not read to its end.
    QCOMPARE(finish.count(), 1);
    const QByteArray written = TestSupport::readFile(conversion.output + QLatin1Char('/') + mailbox);
    // Under half of the whole output shows the run ended early, not at the source's end.
    QVERIFY2(!written.isEmpty() && written.size() < converted.size() / 2, qPrintable(QString::number(written.size())));
    // The stopped output is a prefix of the whole one, ending at a message's empty line and
    // followed there by the next message's From line.
    QVERIFY(converted.startsWith(written));
    QVERIFY(written.endsWith("\n\n"));
    QVERIFY(converted.mid(written.size()).startsWith("From sender"));
}

void TstMboxConverter::corpusMailboxes_data()
{
    // file is a path inside the mail corpus and messages the count both mbox readers must find;
    // two rows are one mailbox with LF and with CR LF line ends.
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("messages");
    QTest::newRow("mail-box-lf") << "mbox/perl5-Mail-Box/mbox.src" << 45;
    QTest::newRow("mail-box-crlf") << "mbox/perl5-Mail-Box/mbox.win" << 45;
    QTest::newRow("shapelib-8bit") << "mbox/hoover-testdata/shapelib.mbox" << 30;
}

void TstMboxConverter::corpusMailboxes()
{
    QFETCH(QString, file);
    QFETCH(int, messages);
    // An empty path means the corpus is absent, so the test skips instead of failing.
    const QString path = TestSupport::corpusPath(file);
    if (path.isEmpty())
        QSKIP("the mail corpus is not here");
    const QByteArray source = TestSupport::readFile(path);
    Conversion conversion;
    const QByteArray output = conversion.convert(source);

    // Every line comes through, with its CR LF as LF and at most a ">" added.
    QByteArray lf = source;
    lf.replace("\r\n", "\n");
    // chopped(1) drops the source's final LF; the output loses two, its last line's LF and the
    // appended one, so both lists hold the same lines.
    const QList<QByteArray> in = lf.chopped(1).split('\n');
    const QList<QByteArray> out = output.chopped(2).split('\n');
    QCOMPARE(out.size(), in.size());
    for (int i = 0; i < in.size(); ++i) {
        // A line may differ only by a leading ">" on a quoted From line.
        if (out[i] != in[i])
            QCOMPARE(out[i], ">" + in[i]);
    }
    QVERIFY(output.endsWith("\n\n"));

    // Another mbox reader finds every message of the source, each with its
    // own headers: no separator line was quoted, none was added.
    QString error;
    // readMailBack gives an array whose first element holds a messages array; error stays empty on
    // success.
    const QJsonArray fromSource = TestSupport::readMailBack(path, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QJsonArray converted =
        TestSupport::readMailBack(conversion.output + QStringLiteral("/Main Identity_1.mbox/mbox"), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QJsonArray sourceMessages = fromSource.at(0).toObject().value(QLatin1String("messages")).toArray();
    const QJsonArray convertedMessages = converted.at(0).toObject().value(QLatin1String("messages")).toArray();
    QCOMPARE(convertedMessages.size(), messages);
    QCOMPARE(sourceMessages.size(), messages);
    for (int i = 0; i < messages; ++i) {
        const QJsonObject before = sourceMessages.at(i).toObject();
        const QJsonObject after = convertedMessages.at(i).toObject();
        // Message ID, subject and date must match one to one, so no message was split or merged.
        for (const char *field : { "messageId", "subject", "date" })
            QCOMPARE(after.value(QLatin1String(field)), before.value(QLatin1String(field)));
        QString separator = before.value(QLatin1String("separator")).toString();
        // A CR LF source has its separator read with a trailing CR; the converted one has LF only,
        // so that CR is dropped before comparing.
        if (separator.endsWith(QLatin1Char('\r')))
            separator.chop(1);
        QCOMPARE(after.value(QLatin1String("separator")).toString(), separator);
    }
}

void TstMboxConverter::corpusCrLfMatchesLf()
{
    const QString lfPath = TestSupport::corpusPath(QStringLiteral("mbox/perl5-Mail-Box/mbox.src"));
    const QString crLfPath = TestSupport::corpusPath(QStringLiteral("mbox/perl5-Mail-Box/mbox.win"));
    if (lfPath.isEmpty() || crLfPath.isEmpty())
        QSKIP("the mail corpus is not here");
    // Two Conversions, each with its own temporary folder, so both outputs exist at once under the
    // same relative name.
    Conversion fromLf;
    Conversion fromCrLf;
    const QByteArray lfOutput = fromLf.convert(TestSupport::readFile(lfPath));
    const QByteArray crLfOutput = fromCrLf.convert(TestSupport::readFile(crLfPath));
    // No CR survives the conversion of the CR LF copy.
    QVERIFY(!crLfOutput.contains('\r'));
    // Apart from Content-Length headers, both line endings give the same mailbox.
    QCOMPARE(linesWithoutLengths(crLfOutput), linesWithoutLengths(lfOutput));
}

// Builds a main with a QCoreApplication, whose event loop the queued signals need, and runs the
// test slots.
QTEST_GUILESS_MAIN(TstMboxConverter)
#include "tst_mboxconverter.moc"
