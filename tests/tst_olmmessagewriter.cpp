/*
 * Pins down the exact bytes WriteOlmMessage writes for one record: the mbox separator line, the
 * header block, the nested multipart structure with CR line ends, the quoted-printable HTML body
 * and the base64 attachments. Each test hands a record and a backup image to writeMessage, which
 * writes through a real MailboxFile and returns the mailbox's bytes. Tests then compare those
 * bytes whole or cut out one header, the encoded body or an attachment's data. The writer draws
 * one random number for the inner boundary, so writeMessage seeds std::rand with Seed just before
 * writing and expectations replace "RAND" with seededRandom(). currentTime changes TZ, which
 * cleanup undoes after every test function.
 */
#include "olm/OlmMessageWriter.h"
#include "olm/OlmRecord.h"
#include "support/OlmRecordAttachment.h"
#include "support/TestFiles.h"
#include "worker/MailboxFile.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

// Lets Qt Test hold OlmMessageRecord values in data columns, which addColumn and QFETCH need.
Q_DECLARE_METATYPE(OlmMessageRecord)

namespace {

// SentSeparator is SentText's instant in separator form: "Tue, 05 Jan 2010 14:03:22 +0100" gives
// "Tue Jan 05 14:03:22 2010", with the zone dropped and the two-digit day kept.
const QByteArray SentText = "Tue, 05 Jan 2010 14:03:22 +0100";
const QByteArray SentSeparator = "From ???@??? Tue Jan 05 14:03:22 2010";
const QByteArray ReceivedText = "Mon, 25 Jan 2010 09:01:02 -0800";
const QByteArray ReceivedSeparator = "From ???@??? Mon Jan 25 09:01:02 2010";
// Expected right after a separator made from a record's time; currentTime shows it is absent after
// one made from the clock.
const QByteArray UserAgent = "User-Agent: Microsoft-MacOutlook/14.0.0.100825";

// Every message here draws its random number after this seed.
constexpr unsigned Seed = 7;

// srand followed by rand gives the same first number every time. This therefore reproduces the
// number the writer draws right after writeMessage seeds it, and it reseeds rand itself.
QByteArray seededRandom()
{
    std::srand(Seed);
    return QByteArray::number(std::rand());
}

// Bytes before the data a record points at, so a wrong offset shows.
const QByteArray Lead = "LEADING-BYTES-THE-WRITER-MUST-SKIP";

// The smallest record the tests start from: an Inbox message with only a sent time, so Date and
// the separator come from SentText.
OlmMessageRecord baseRecord()
{
    OlmMessageRecord record;
    record.folderPath = "Inbox";
    record.sentTime = SentText;
    return record;
}

// The priority is a fixed-size char array. It is emptied, then filled from text, with longer texts
// cut at the array's size.
void setPriority(OlmMessageRecord &record, const QByteArray &text)
{
    qstrncpy(record.priority, "", sizeof record.priority);
    for (qsizetype i = 0; i < text.size() && i < qsizetype(sizeof record.priority); ++i)
        record.priority[i] = text.at(i);
}

// Writes one record through a real mailbox file, reading a real backup file
// that holds the given bytes.
QByteArray writeMessage(const OlmMessageRecord &record, const QByteArray &backupBytes = QByteArray(),
                        bool backupPresent = true)
{
    QTemporaryDir dir;
    const QString backupPath = dir.filePath(QStringLiteral("backup.olm"));
    // The backup file is written even when backupPresent is false; only the descriptor is
    // withheld, as -1.
    TestSupport::writeFile(backupPath, backupBytes);
    const int descriptor = backupPresent ? ::open(QFile::encodeName(backupPath).constData(), O_RDONLY) : -1;
    const QString mailboxPath = dir.filePath(QStringLiteral("out.mbox"));
    {
        MailboxFile out(mailboxPath);
        // Failure markers come back in place of mailbox bytes. They match no expected output, so
        // the comparison fails and shows them.
        if (!out.open())
            return "cannot open mailbox";
        // Seeded right before the write so that the writer's one random number equals
        // seededRandom().
        std::srand(Seed);
        if (!WriteOlmMessage(out, record, descriptor))
            return "write reported failure";
        // close runs inside the scope, before the file is read back, so buffered bytes have
        // reached the file by then.
        out.close();
    }
    if (descriptor >= 0)
        ::close(descriptor);
    return TestSupport::readFile(mailboxPath);
}

QByteArray headerLine(const QByteArray &message, const QByteArray &name)
{
    const qsizetype start = message.indexOf('\r' + name);
    if (start < 0)
        return QByteArray();
    const qsizetype end = message.indexOf('\r', start + 1);
    return message.mid(start + 1, end - start - 1);
}

// The encoded body between its part header and the closing inner boundary.
QByteArray encodedBody(const QByteArray &message)
{
    // The body part's header ends in a blank line, CR CR. The text runs from there to the next CR
    // CR followed by "--", the inner boundary's closing line.
    const QByteArray open = "Content-transfer-encoding: quoted-printable\r\r";
    const qsizetype start = message.indexOf(open);
    const qsizetype end = message.indexOf("\r\r--", start);
    // When either mark is missing, a marker text comes back that no expectation equals.
    if (start < 0 || end < 0)
        return "no body part";
    return message.mid(start + open.size(), end - start - open.size());
}

// Decodes quoted-printable written with CR line ends; fails on a line
// longer than 76 characters or a bad escape.
bool decodeQuotedPrintable(const QByteArray &encoded, QByteArray *decoded)
{
    // Works line by line on CR. A soft break, '=' as a line's last byte, joins that line to the
    // next with no CR, while every other line end is kept as CR except after the last line. For
    // example, "ab=\rcd" gives "abcd" and "a=3Db" gives "a=b".
    decoded->clear();
    const QList<QByteArray> lines = encoded.split('\r');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QByteArray &line = lines.at(n);
        // A quoted-printable line may hold at most 76 characters, the '=' of a soft break
        // included.
        if (line.size() > 76)
            return false;
        bool soft = false;
        for (qsizetype i = 0; i < line.size(); ++i) {
            if (line.at(i) != '=') {
                *decoded += line.at(i);
                continue;
            }
            if (i + 1 == line.size()) {
                soft = true;
                break;
            }
            bool ok = false;
            const int value = line.mid(i + 1, 2).toInt(&ok, 16);
            // Fails unless two hex digits follow the '='; a lone "=A" at the end of a line fails
            // the length check even though "A" parses.
            if (!ok || i + 2 >= line.size())
                return false;
            *decoded += char(value);
            // Skips the two hex digits just decoded.
            i += 2;
        }
        if (!soft && n + 1 < lines.size())
            *decoded += '\r';
    }
    return true;
}

} // namespace

class TstOlmMessageWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void wholeMessage_data();
    void wholeMessage();
    void dateChoice_data();
    void dateChoice();
    void currentTime_data();
    void currentTime();
    void sender_data();
    void sender();
    void recipients_data();
    void recipients();
    void priority_data();
    void priority();
    void messageIdAndBoundaries_data();
    void messageIdAndBoundaries();
    void longSubjectIsOneEncodedWord();
    void bodyText_data();
    void bodyText();
    void largeBodyAcrossReads_data();
    void largeBodyAcrossReads();
    void attachmentData_data();
    void attachmentData();
    void reportsWriteFailure();
};

// Qt Test calls cleanup after every test function. Dropping TZ and calling tzset puts the C
// library back on its default zone, so currentTime's zones do not leak into later tests.
void TstOlmMessageWriter::cleanup()
{
    qunsetenv("TZ");
    tzset();
}

void TstOlmMessageWriter::wholeMessage_data()
{
    QTest::addColumn<OlmMessageRecord>("record");
    QTest::addColumn<QByteArray>("backup");
    QTest::addColumn<QByteArray>("expected");

    // 25 bytes with an '=' and an LF, so the expected body shows both the =3D escape and the line
    // end turned into a space.
    const QByteArray body = "Hello = world\nsecond line";
    const QByteArray first = "PDF-DATA";
    const QByteArray second = "ab";
    const QByteArray backup = Lead + body + first + second;
    // Lead is 34 bytes, so the body starts at 34, "PDF-DATA" at 59 and "ab" at 67.
    const qint64 bodyOffset = Lead.size();
    const qint64 firstOffset = bodyOffset + body.size();
    const qint64 secondOffset = firstOffset + first.size();

    OlmMessageRecord full = baseRecord();
    full.receivedTime = ReceivedText;
    full.subject = "Quarterly report";
    full.fromName = "Alice Example;";
    full.fromAddress = "alice@example.com;";
    full.toAddresses = "bob@example.com;carol@example.com;";
    // "Unknown Name" is written as the address itself, as the To line below shows.
    full.toNames = "Unknown Name;Carol;";
    full.ccAddresses = "dave@example.com;";
    full.ccNames = "Dave;";
    full.threadTopic = "Quarterly report";
    setPriority(full, "4");
    full.messageId = "<1234567890abcdef@example.com>";
    full.bodyOffset = bodyOffset;
    full.bodyLength = body.size();
    // A real content ID gives a Content-ID header; "no" in the second attachment gives none.
    TestSupport::appendAttachment(full,
                                  { "report.pdf", "application/pdf", "part1.abc@example.com",
                                    "Local/com.microsoft.__Attachments/x", QByteArray::number(firstOffset),
                                    QByteArray::number(first.size()) });
    TestSupport::appendAttachment(full,
                                  { "a.txt", "text/plain", "no", "Local/com.microsoft.__Attachments/y",
                                    QByteArray::number(secondOffset), QByteArray::number(second.size()) });

    // Inbox with a received time, so the separator and Date come from ReceivedText, and the ASCII
    // subject is still B-encoded. The outer boundary is the message ID without brackets. The inner
    // one is the same with the random number inserted after its first eight characters.
    QTest::newRow("two-attachments-with-message-id")
        << full << backup
        << QByteArray("From ???@??? Mon Jan 25 09:01:02 2010\r"
                      "User-Agent: Microsoft-MacOutlook/14.0.0.100825\r"
                      "Subject: =?UTF-8?B?UXVhcnRlcmx5IHJlcG9ydA==?=\r"
                      "From: Alice Example <alice@example.com>\r"
                      "To: bob@example.com <bob@example.com>,\r\tCarol <carol@example.com>\r"
                      "Cc: Dave <dave@example.com>\r"
                      "Date: Mon, 25 Jan 2010 09:01:02 -0800\r"
                      "Thread-Topic: Quarterly report\r"
                      "X-Priority: 4\r"
                      "Message-ID: <1234567890abcdef@example.com>\r"
                      "X-MS-Has-Attach: yes\r"
                      "Mime-version: 1.1\r"
                      "Content-type: multipart/mixed;\r\tboundary=\"1234567890abcdef@example.com\"\r\r"
                      "--1234567890abcdef@example.com\r"
                      "Content-type: multipart/alternative;\r\tboundary=\"12345678RAND90abcdef@example.com\"\r\r"
                      "--12345678RAND90abcdef@example.com\r"
                      "Content-type: text/html;charset=\"UTF-8\"\r"
                      "Content-transfer-encoding: quoted-printable\r\r"
                      "<html>Hello =3D world second line</html>"
                      "\r\r--12345678RAND90abcdef@example.com--\r\r"
                      "--1234567890abcdef@example.com\r"
                      "Content-type: application/pdf; name=\"report.pdf\"\r"
                      "Content-Description: report.pdf\r"
                      "Content-Disposition: attachment; filename=\"report.pdf\";\r"
                      "Content-Transfer-Encoding: base64\r"
                      "Content-ID: <part1.abc@example.com>\r\r"
                      "UERGLURBVEE=\r\r"
                      "--1234567890abcdef@example.com\r"
                      "Content-type: text/plain; name=\"a.txt\"\r"
                      "Content-Description: a.txt\r"
                      "Content-Disposition: attachment; filename=\"a.txt\";\r"
                      "Content-Transfer-Encoding: base64\r\r"
                      "YWI=\r\r"
                      "--1234567890abcdef@example.com--\r");

    // Only the first five body bytes, "Hello", are taken. Without a message ID the fixed
    // boundaries are used, and X-MS-Has-Attach is written with an empty value.
    OlmMessageRecord noId = baseRecord();
    noId.subject = "x";
    noId.bodyOffset = bodyOffset;
    noId.bodyLength = 5;
    QTest::newRow("body-without-message-id")
        << noId << backup
        << QByteArray("From ???@??? Tue Jan 05 14:03:22 2010\r"
                      "User-Agent: Microsoft-MacOutlook/14.0.0.100825\r"
                      "Subject: =?UTF-8?B?eA==?=\r"
                      "Date: Tue, 05 Jan 2010 14:03:22 +0100\r"
                      "X-MS-Has-Attach: \r"
                      "Mime-version: 1.1\r"
                      "Content-type: multipart/mixed;\r\tboundary=\"B_3363326825_117679\"\r\r"
                      "--B_3363326825_117679\r"
                      "Content-type: multipart/alternative;\r\tboundary=\"B_3363326825_117674\"\r\r"
                      "--B_3363326825_117674\r"
                      "Content-type: text/html;charset=\"UTF-8\"\r"
                      "Content-transfer-encoding: quoted-printable\r\r"
                      "<html>Hello</html>"
                      "\r\r--B_3363326825_117674--\r\r"
                      "--B_3363326825_117679--\r");

    // No body and no attachments: no Subject, no Content-type and no parts, just the header block
    // closed by a blank line.
    OlmMessageRecord empty = baseRecord();
    QTest::newRow("no-body-no-attachments") << empty << backup
                                            << QByteArray("From ???@??? Tue Jan 05 14:03:22 2010\r"
                                                          "User-Agent: Microsoft-MacOutlook/14.0.0.100825\r"
                                                          "Date: Tue, 05 Jan 2010 14:03:22 +0100\r"
                                                          "X-MS-Has-Attach: \r"
                                                          "Mime-version: 1.1\r"
                                                          "\r\r");

    // An attachment without a body gets no alternative part. Its two bytes at secondOffset, "ab",
    // encode as "YWI=".
    OlmMessageRecord onlyAttachment = baseRecord();
    onlyAttachment.messageId = "<abcdefghijk@host>";
    TestSupport::appendAttachment(onlyAttachment,
                                  { "b.bin", "application/octet-stream", "no", "u", QByteArray::number(secondOffset),
                                    "2" });
    QTest::newRow("no-body-one-attachment")
        << onlyAttachment << backup
        << QByteArray("From ???@??? Tue Jan 05 14:03:22 2010\r"
                      "User-Agent: Microsoft-MacOutlook/14.0.0.100825\r"
                      "Date: Tue, 05 Jan 2010 14:03:22 +0100\r"
                      "Message-ID: <abcdefghijk@host>\r"
                      "X-MS-Has-Attach: yes\r"
                      "Mime-version: 1.1\r"
                      "Content-type: multipart/mixed;\r\tboundary=\"abcdefghijk@host\"\r\r"
                      "--abcdefghijk@host\r"
                      "Content-type: application/octet-stream; name=\"b.bin\"\r"
                      "Content-Description: b.bin\r"
                      "Content-Disposition: attachment; filename=\"b.bin\";\r"
                      "Content-Transfer-Encoding: base64\r\r"
                      "YWI=\r\r"
                      "--abcdefghijk@host--\r"
                      "\r\r");
}

void TstOlmMessageWriter::wholeMessage()
{
    QFETCH(OlmMessageRecord, record);
    QFETCH(QByteArray, backup);
    QFETCH(QByteArray, expected);
    // The number the writer draws is known only at run time, so it is put into the expected text
    // here.
    expected.replace("RAND", seededRandom());
    QCOMPARE(writeMessage(record, backup), expected);
}

void TstOlmMessageWriter::dateChoice_data()
{
    // Each row names a folder, the record's isOutgoing value, both times, and whether Date and the
    // separator should come from the sent time.
    QTest::addColumn<QByteArray>("folder");
    QTest::addColumn<int>("outgoing");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<bool>("expectSent");

    const QByteArray s = SentText;
    const QByteArray r = ReceivedText;
    // Sent Items and Drafts take the sent time, and Inbox takes the received time even for an
    // outgoing message. Elsewhere the outgoing flag decides: 1 for sent, 0 for received.
    QTest::newRow("sent-items") << QByteArray("Sent Items") << 0 << s << r << true;
    QTest::newRow("inbox") << QByteArray("Inbox") << 1 << s << r << false;
    QTest::newRow("inbox-without-received") << QByteArray("Inbox") << 0 << s << QByteArray() << true;
    QTest::newRow("nested-inbox") << QByteArray("Projects/Inbox/Old") << 0 << s << r << false;
    QTest::newRow("deleted-outgoing") << QByteArray("Deleted Items") << 1 << s << r << true;
    QTest::newRow("deleted-incoming") << QByteArray("Deleted Items") << 0 << s << r << false;
    QTest::newRow("drafts") << QByteArray("Drafts") << 0 << s << r << true;
    QTest::newRow("other-outgoing") << QByteArray("Archive") << 1 << s << r << true;
    QTest::newRow("other-incoming") << QByteArray("Archive") << 0 << s << r << false;
    QTest::newRow("no-folder-incoming") << QByteArray() << 0 << s << r << false;
    // An empty chosen date falls back to the received, then the sent time.
    QTest::newRow("other-incoming-sent-only") << QByteArray("Archive") << 0 << s << QByteArray() << true;
    QTest::newRow("sent-items-without-sent") << QByteArray("Sent Items") << 1 << QByteArray() << r << false;
    QTest::newRow("deleted-incoming-without-received") << QByteArray("Deleted Items") << 0 << s << QByteArray() << true;
    QTest::newRow("drafts-without-sent") << QByteArray("Drafts") << 1 << QByteArray() << r << false;
    QTest::newRow("outgoing-without-sent") << QByteArray("Archive") << 1 << QByteArray() << r << false;
    // Neither incoming nor outgoing: no row matches.
    QTest::newRow("no-row") << QByteArray("Archive") << 2 << s << r << false;
    QTest::newRow("no-row-deleted") << QByteArray("Deleted Items") << -1 << s << QByteArray() << true;
}

void TstOlmMessageWriter::dateChoice()
{
    QFETCH(QByteArray, folder);
    QFETCH(int, outgoing);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, received);
    QFETCH(bool, expectSent);

    OlmMessageRecord record;
    record.folderPath = folder;
    record.isOutgoing = outgoing;
    record.sentTime = sent;
    record.receivedTime = received;
    // Without subject or addresses, Date follows User-Agent directly, so the first three lines can
    // be compared as one prefix.
    const QByteArray expected = (expectSent ? SentSeparator : ReceivedSeparator) + '\r' + UserAgent + '\r'
        + "Date: " + (expectSent ? SentText : ReceivedText) + '\r';
    QCOMPARE(writeMessage(record).left(expected.size()), expected);
}

void TstOlmMessageWriter::currentTime_data()
{
    // The zone text for TZ and the numeric offset the Date header must show.
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QByteArray>("offset");
    // POSIX zone texts need no zone database.
    QTest::newRow("india") << QByteArray("IST-5:30") << QByteArray("+0530");
    QTest::newRow("nepal") << QByteArray("NPT-5:45") << QByteArray("+0545");
    // POSIX counts the offset west of UTC, so "NST+3:30" is three and a half hours behind and is
    // written "-0330".
    QTest::newRow("newfoundland-standard") << QByteArray("NST+3:30") << QByteArray("-0330");
    QTest::newRow("utc") << QByteArray("UTC0") << QByteArray("+0000");
}

void TstOlmMessageWriter::currentTime()
{
    QFETCH(QByteArray, zone);
    QFETCH(QByteArray, offset);
    // The writer's local time follows TZ once tzset has reread it.
    qputenv("TZ", zone);
    tzset();

    OlmMessageRecord record;
    // Archive with no times at all, so the writer falls back on the current time.
    record.folderPath = "Archive";
    // The written time is checked against the instants around the writing,
    // not against a clock read later, which may already be in the next year.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QList<QByteArray> lines = writeMessage(record).split('\r');
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QVERIFY(lines.size() > 2);

    // The separator's day has no leading zero here, unlike separators made from a record's time
    // such as SentSeparator.
    static const QRegularExpression separator(QStringLiteral(
        "^From \\?\\?\\?@\\?\\?\\? (Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "([1-9]|[12][0-9]|3[01]) (\\d\\d:\\d\\d:\\d\\d) (\\d{4})$"));
    static const QRegularExpression date(QStringLiteral(
        "^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), ([1-9]|[12][0-9]|3[01]) "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\\d{4}) (\\d\\d:\\d\\d:\\d\\d) ([+-]\\d{4})$"));
    const QRegularExpressionMatch s = separator.match(QString::fromLatin1(lines.at(0)));
    QVERIFY2(s.hasMatch(), lines.at(0).constData());
    // No User-Agent line follows a separator made from the current time.
    const QRegularExpressionMatch d = date.match(QString::fromLatin1(lines.at(1)));
    QVERIFY2(d.hasMatch(), lines.at(1).constData());
    // captured(6) is the Date's zone offset.
    QCOMPARE(d.captured(6).toLatin1(), offset);
    // The separator and the Date must name the same weekday, day, time and year. For the Date
    // those are captures 1, 2, 5 and 4; for the separator they are 1, 3, 4 and 5.
    QCOMPARE(d.captured(1), s.captured(1));
    QCOMPARE(d.captured(2), s.captured(3));
    QCOMPARE(d.captured(5), s.captured(4));
    QCOMPARE(d.captured(4), s.captured(5));

    // Parses the Date's day, month, year and time in the C locale, so the English month names
    // parse whatever the system locale is.
    const QDateTime local = QLocale::c().toDateTime(d.captured(2) + QLatin1Char(' ') + d.captured(3) + QLatin1Char(' ')
                                                        + d.captured(4) + QLatin1Char(' ') + d.captured(5),
                                                    QStringLiteral("d MMM yyyy HH:mm:ss"));
    QVERIFY(local.isValid());
    // The weekday written must be the real weekday of that date.
    QCOMPARE(QLocale::c().dayName(local.date().dayOfWeek(), QLocale::ShortFormat), d.captured(1));
    const int sign = offset.startsWith('-') ? -1 : 1;
    // E.g. "-0330" gives -1 × (3 × 3600 + 30 × 60) = -12600 seconds.
    const int offsetSeconds = sign * (offset.mid(1, 2).toInt() * 3600 + offset.mid(3, 2).toInt() * 60);
    // Reading the written wall time at that offset must give an instant between the two clock
    // reads.
    const qint64 written = QDateTime(local.date(), local.time(), QTimeZone(offsetSeconds)).toSecsSinceEpoch();
    QVERIFY2(written >= before && written <= after,
             qPrintable(QStringLiteral("%1 not in [%2, %3]").arg(written).arg(before).arg(after)));
}

void TstOlmMessageWriter::sender_data()
{
    // Name and address texts are ';'-ended lists. The expected value is the From line, or empty
    // when no From header is written.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("one-item") << QByteArray("Al;") << QByteArray("al@x.org;") << QByteArray("From: Al <al@x.org>");
    // Only the last item of each list is used.
    QTest::newRow("last-of-two-items") << QByteArray("Al;Bo;") << QByteArray("al@x.org;bo@x.org;")
                                       << QByteArray("From: Bo <bo@x.org>");
    // Without a name, the address fills the name's place.
    QTest::newRow("no-name") << QByteArray() << QByteArray("al@x.org;") << QByteArray("From: al@x.org <al@x.org>");
    // Without an address, no From header is written at all.
    QTest::newRow("no-address") << QByteArray("Al;") << QByteArray() << QByteArray();
    // Unquoted, a comma would make "Doe" an address of its own.
    QTest::newRow("name-with-comma") << QByteArray("Doe, John;") << QByteArray("jd@x.org;")
                                     << QByteArray("From: \"Doe, John\" <jd@x.org>");
}

void TstOlmMessageWriter::sender()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, expected);
    OlmMessageRecord record = baseRecord();
    record.fromName = name;
    record.fromAddress = address;
    QCOMPARE(headerLine(writeMessage(record), "From: "), expected);
}

void TstOlmMessageWriter::recipients_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("addresses");
    QTest::addColumn<QByteArray>("names");
    QTest::addColumn<QByteArray>("expected");

    // Each row fills To or Cc with ';'-ended address and name lists. Several recipients are folded
    // onto continuation lines joined by ",\r\t".
    QTest::newRow("unknown-name-shows-address")
        << QByteArray("To") << QByteArray("a@x.org;b@x.org;") << QByteArray("Unknown Name;Bob;")
        << QByteArray("To: a@x.org <a@x.org>,\r\tBob <b@x.org>\r");
    // Names and addresses pair by position, so when their counts differ the header is written with
    // an empty value.
    QTest::newRow("field-counts-differ") << QByteArray("To") << QByteArray("a@x.org;b@x.org;") << QByteArray("A;B;C;")
                                         << QByteArray("To: \r");
    QTest::newRow("single-cc") << QByteArray("Cc") << QByteArray("c@x.org;") << QByteArray("Carol;")
                               << QByteArray("Cc: Carol <c@x.org>\r");
    // Repeated addresses are all written; none are merged.
    QTest::newRow("last-address-repeats")
        << QByteArray("To") << QByteArray("a@x.org;b@x.org;a@x.org;") << QByteArray("A;B;A;")
        << QByteArray("To: A <a@x.org>,\r\tB <b@x.org>,\r\tA <a@x.org>\r");
    // Names with a comma, quotes or parentheses are quoted, with inner quotes escaped by
    // backslashes.
    QTest::newRow("names-with-specials-quoted")
        << QByteArray("To") << QByteArray("a@x.org;b@x.org;c@x.org;")
        << QByteArray("Doe, John;Al \"Big\" Lo;Sales (EU);")
        << QByteArray("To: \"Doe, John\" <a@x.org>,\r\t\"Al \\\"Big\\\" Lo\" <b@x.org>,\r\t\"Sales (EU)\" <c@x.org>\r");
    // The record's texts are decoded already: decoding "AT&amp;T" again
    // would leave two name fields against three address fields.
    QTest::newRow("entities-not-decoded-again")
        << QByteArray("Cc") << QByteArray("a@x.org;b@x.org;") << QByteArray("AT&amp;T;")
        << QByteArray("Cc: AT&amp <a@x.org>,\r\tT <b@x.org>\r");
}

void TstOlmMessageWriter::recipients()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, addresses);
    QFETCH(QByteArray, names);
    QFETCH(QByteArray, expected);
    OlmMessageRecord record = baseRecord();
    if (header == "To") {
        record.toAddresses = addresses;
        record.toNames = names;
    } else {
        record.ccAddresses = addresses;
        record.ccNames = names;
    }
    const QByteArray message = writeMessage(record);
    // The slice runs from the header's name up to the Date header, so it takes in the continuation
    // lines. In these records no other header lies between them.
    const qsizetype start = message.indexOf('\r' + header + ": ") + 1;
    const qsizetype end = message.indexOf("Date: ", start);
    // start is indexOf plus 1, so a missing header gives 0 and fails here.
    QVERIFY(start > 0 && end > start);
    QCOMPARE(message.mid(start, end - start), expected);
}

void TstOlmMessageWriter::priority_data()
{
    QTest::addColumn<QByteArray>("priority");
    QTest::addColumn<QByteArray>("expected");
    // Of these rows only "4" and "2" keep their value. "3", "42" and a four-byte text give an
    // empty X-Priority, and no priority at all gives no header.
    QTest::newRow("4") << QByteArray("4") << QByteArray("X-Priority: 4");
    QTest::newRow("2") << QByteArray("2") << QByteArray("X-Priority: 2");
    QTest::newRow("3") << QByteArray("3") << QByteArray("X-Priority: ");
    QTest::newRow("42") << QByteArray("42") << QByteArray("X-Priority: ");
    QTest::newRow("four-bytes") << QByteArray("4444") << QByteArray("X-Priority: ");
    QTest::newRow("none") << QByteArray() << QByteArray();
}

void TstOlmMessageWriter::priority()
{
    QFETCH(QByteArray, priority);
    QFETCH(QByteArray, expected);
    OlmMessageRecord record = baseRecord();
    setPriority(record, priority);
    QCOMPARE(headerLine(writeMessage(record), "X-Priority: "), expected);
}

void TstOlmMessageWriter::messageIdAndBoundaries_data()
{
    QTest::addColumn<QByteArray>("messageId");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("outer");
    QTest::addColumn<QByteArray>("inner");

    // Rows give the message ID, the expected Message-ID line and both boundaries, with "RAND"
    // marking where the random number goes. It goes after the first eight characters, or before
    // the last one when the identifier is shorter: "a@b" gives "a@RANDb" and "a" gives "RANDa".
    QTest::newRow("angle-brackets") << QByteArray("<1234567890abcdef@example.com>")
                                    << QByteArray("Message-ID: <1234567890abcdef@example.com>")
                                    << QByteArray("1234567890abcdef@example.com")
                                    << QByteArray("12345678RAND90abcdef@example.com");
    QTest::newRow("bare-identifier") << QByteArray("2A09A102-77B3-4C4E@contoso.com")
                                     << QByteArray("Message-ID: <2A09A102-77B3-4C4E@contoso.com>")
                                     << QByteArray("2A09A102-77B3-4C4E@contoso.com")
                                     << QByteArray("2A09A102RAND-77B3-4C4E@contoso.com");
    // No boundary may begin with the other: readers may match a delimiter
    // at the start of a line.
    QTest::newRow("short-identifier") << QByteArray("<a@b>") << QByteArray("Message-ID: <a@b>") << QByteArray("a@b")
                                      << QByteArray("a@RANDb");
    QTest::newRow("eight-characters") << QByteArray("<abcd@efg>") << QByteArray("Message-ID: <abcd@efg>")
                                      << QByteArray("abcd@efg") << QByteArray("abcd@efRANDg");
    QTest::newRow("one-character") << QByteArray("<a>") << QByteArray("Message-ID: <a>") << QByteArray("a")
                                   << QByteArray("RANDa");
    // If the characters after the insertion point equal the number's own first digits, the inner
    // boundary would begin with the outer one. For example, "ab" + d would face "ab" + number + d,
    // where the number starts with d; an '_' before the number keeps them apart.
    const QByteArray number = seededRandom();
    QTest::newRow("short-identifier-ending-in-the-number")
        << "<ab" + number.left(1) + '>' << "Message-ID: <ab" + number.left(1) + '>' << "ab" + number.left(1)
        << "ab_RAND" + number.left(1);
    QTest::newRow("identifier-going-on-with-the-number")
        << "<abcdefgh" + number.left(3) + '>' << "Message-ID: <abcdefgh" + number.left(3) + '>'
        << "abcdefgh" + number.left(3) << "abcdefgh_RAND" + number.left(3);
    // The Message-ID keeps the identifier; the boundaries hold only what
    // a boundary may, or readers find no part.
    QTest::newRow("quotes-in-identifier")
        << QByteArray("<\"john smith\"@example.com>") << QByteArray("Message-ID: <\"john smith\"@example.com>")
        << QByteArray("_john_smith_@example.com") << QByteArray("_john_smRANDith_@example.com");
    QTest::newRow("unsafe-bytes-in-identifier")
        << QByteArray("<a\\b\t\x7F\xC3\xA9.\x01x@host>") << QByteArray("Message-ID: <a\\b\t\x7F\xC3\xA9.\x01x@host>")
        << QByteArray("a_b____._x@host") << QByteArray("a_b____.RAND_x@host");
    // Without a usable identifier, empty or just "<>", no Message-ID header is written and the
    // fixed boundaries are used.
    QTest::newRow("none") << QByteArray() << QByteArray() << QByteArray("B_3363326825_117679")
                          << QByteArray("B_3363326825_117674");
    QTest::newRow("brackets-only") << QByteArray("<>") << QByteArray() << QByteArray("B_3363326825_117679")
                                   << QByteArray("B_3363326825_117674");
}

void TstOlmMessageWriter::messageIdAndBoundaries()
{
    QFETCH(QByteArray, messageId);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, outer);
    QFETCH(QByteArray, inner);
    // The random number is put into the expected inner boundary at run time.
    inner.replace("RAND", seededRandom());

    OlmMessageRecord record = baseRecord();
    record.messageId = messageId;
    record.bodyOffset = Lead.size();
    record.bodyLength = 2;
    // A two-byte body, "hi", so the whole MIME tail is known and can be matched with endsWith.
    const QByteArray message = writeMessage(record, Lead + "hi");
    QCOMPARE(headerLine(message, "Message-ID: "), header);
    const QByteArray expected = "Mime-version: 1.1\r"
                                "Content-type: multipart/mixed;\r\tboundary=\""
        + outer + "\"\r\r" + "--" + outer + "\r" + "Content-type: multipart/alternative;\r\tboundary=\"" + inner
        + "\"\r\r" + "--" + inner + "\r"
        + "Content-type: text/html;charset=\"UTF-8\"\r"
          "Content-transfer-encoding: quoted-printable\r\r"
          "<html>hi</html>\r\r"
        + "--" + inner + "--\r\r" + "--" + outer + "--\r";
    QVERIFY2(message.endsWith(expected), message.constData());
}

void TstOlmMessageWriter::longSubjectIsOneEncodedWord()
{
    OlmMessageRecord record = baseRecord();
    // 300 ASCII bytes become one encoded word on one unfolded line. That is 9 bytes of "Subject:
    // ", 10 of "=?UTF-8?B?", 400 of base64 for 300 bytes and 2 of "?=", 421 in all.
    record.subject = QByteArray(300, 'S');
    const QByteArray line = headerLine(writeMessage(record), "Subject: ");
    QCOMPARE(line, "Subject: =?UTF-8?B?" + QByteArray(300, 'S').toBase64() + "?=");
    QCOMPARE(line.size(), qsizetype(9 + 10 + 400 + 2));
}

void TstOlmMessageWriter::bodyText_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");

    // Text without an HTML frame is wrapped in <html> tags, and each CR and each LF becomes a
    // space, so "\r\n" gives two spaces.
    QTest::newRow("plain-text-is-framed-on-one-line")
        << QByteArray("line one\nline two\r\nthree") << QByteArray("<html>line one line two  three</html>");
    // The '=' itself must be escaped as =3D in quoted-printable.
    QTest::newRow("equals-sign") << QByteArray("a=b") << QByteArray("<html>a=3Db</html>");
    // Entities are decoded so that "&amp;lt;" ends up as "<", "&amp;amp;" as "&amp;" and &nbsp; as
    // a space; "&AMP;lt;" in capitals is left alone.
    QTest::newRow("entities") << QByteArray("&amp;lt;b&amp;gt;bold&lt;/b&gt; a&nbsp;b &amp;amp; &AMP;lt;")
                              << QByteArray("<html><b>bold</b> a b &amp; &AMP;lt;</html>");
    // A body that brings its own frame, matched regardless of case, keeps its line ends, each
    // written as a CR.
    QTest::newRow("own-frame-in-capitals-keeps-line-ends")
        << QByteArray("<HTML>\r\n<body>x</body>\n</HTML>") << QByteArray("<HTML>\r<body>x</body>\r</HTML>");
    // A frame that appears only after entities are decoded counts as the body's own.
    QTest::newRow("frame-made-by-entities")
        << QByteArray("&lt;html&gt;\nhi\n&lt;/html&gt;") << QByteArray("<html>\rhi\r</html>");
    // An opening tag without the closing one is no frame, so the text is wrapped again.
    QTest::newRow("opening-tag-only-is-framed") << QByteArray("<html>\nhi") << QByteArray("<html><html> hi</html>");
    // Lines are broken softly to stay within 76 characters: "<html>" plus 69 letters plus the '='
    // make 76.
    QTest::newRow("long-line-soft-breaks")
        << QByteArray(100, 'a') << "<html>" + QByteArray(69, 'a') + "=\r" + QByteArray(31, 'a') + "</html>";
    // Here 74 characters come before "=b", and adding "=3D" would pass 76. The break therefore
    // comes before the escape, not inside it.
    QTest::newRow("escape-not-split-by-soft-break") << "<html>" + QByteArray(68, 'a') + "=b</html>"
                                                    << "<html>" + QByteArray(68, 'a') + "=\r=3Db</html>";
    // A space or tab right before a line end, or at the very end, is escaped as =20 or =09.
    QTest::newRow("trailing-white-space")
        << QByteArray("<html>a \nb\t\n c</html> ") << QByteArray("<html>a=20\rb=09\r c</html>=20");
    // Bytes above 127 and control bytes are escaped in upper-case hex.
    QTest::newRow("eight-bit-bytes") << QByteArray("<html>caf\xc3\xa9\x01</html>")
                                     << QByteArray("<html>caf=C3=A9=01</html>");
    // "From " at a line start is escaped as "=46rom" so no reader takes it for a separator line;
    // "From" without the space is left as it is.
    QTest::newRow("from-at-line-start") << QByteArray("<html>\nFrom me\nFrom\n</html>")
                                        << QByteArray("<html>\r=46rom me\rFrom\r</html>");
    // The body is cut at its first zero byte, which also drops the closing tag, so the rest is
    // wrapped as unframed text.
    QTest::newRow("zero-byte-ends-text") << QByteArray("<html>ab\0cd</html>", 18)
                                         << QByteArray("<html><html>ab</html>");
}

void TstOlmMessageWriter::bodyText()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);
    OlmMessageRecord record = baseRecord();
    record.bodyOffset = Lead.size();
    record.bodyLength = body.size();
    // "TRAILING" follows the body in the backup, so reading past bodyLength would show in the
    // result.
    QCOMPARE(encodedBody(writeMessage(record, Lead + body + "TRAILING")), expected);
}

void TstOlmMessageWriter::largeBodyAcrossReads_data()
{
    QTest::addColumn<bool>("ownFrame");
    QTest::newRow("own-frame") << true;
    QTest::newRow("framed") << false;
}

// A body far larger than one read, so dense with entities, line ends and
// "From " lines that every boundary between the chunks it is read in cuts
// through one of them.
void TstOlmMessageWriter::largeBodyAcrossReads()
{
    QFETCH(bool, ownFrame);
    const QByteArray filler(16, 'z');
    // One unit holds entities escaped once and twice, &nbsp;, an '=', a CRLF, "From " at a line
    // start and an LF in 53 bytes, plus 16 filler bytes, 69 in all. The 13000 units make 897000
    // bytes.
    const QByteArray unit = "a&amp;lt;b&amp;gt; &nbsp;&lt;&gt;=\r\nFrom &amp;amp;x \n" + filler;
    // With its own frame, CRLF and LF each become one CR. Without it, CRLF gives two spaces and LF
    // one. In both cases "&amp;amp;" reads back as "&amp;".
    const QByteArray decodedUnit =
        (ownFrame ? QByteArray("a<b>  <>=\rFrom &amp;x \r") : QByteArray("a<b>  <>=  From &amp;x  ")) + filler;
    QByteArray body = ownFrame ? "<html>" : "";
    // The expected text always starts with "<html>", either the body's own or the one the writer
    // adds.
    QByteArray decoded = "<html>";
    for (int i = 0; i < 13000; ++i) {
        body += unit;
        decoded += decodedUnit;
    }
    if (ownFrame)
        body += "</html>";
    decoded += "</html>";

    OlmMessageRecord record = baseRecord();
    record.bodyOffset = Lead.size();
    record.bodyLength = body.size();
    const QByteArray encoded = encodedBody(writeMessage(record, Lead + body));
    QByteArray result;
    // Decoding must succeed, which also proves that no encoded line passes 76 characters.
    QVERIFY(decodeQuotedPrintable(encoded, &result));
    // Sizes are compared first for a short failure message. The full comparison uses QVERIFY, so a
    // mismatch does not print nearly a megabyte.
    QCOMPARE(result.size(), decoded.size());
    QVERIFY(result == decoded);
    // No encoded line may start with "From ", wherever the reads or soft breaks happened to fall.
    QVERIFY(!encoded.contains("\rFrom "));
}

void TstOlmMessageWriter::attachmentData_data()
{
    // Columns: the backup image, whether the writer gets a descriptor for it, the attachment's
    // offset and size as text, and the bytes expected in the part.
    QTest::addColumn<QByteArray>("backup");
    QTest::addColumn<bool>("backupPresent");
    QTest::addColumn<QByteArray>("offset");
    QTest::addColumn<QByteArray>("size");
    QTest::addColumn<QByteArray>("data");

    // 400000 bytes, more than one read, in a pattern that changes along the data, so a chunk
    // written twice or out of place shows.
    QByteArray large(400000, '\0');
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char((i * 7919) >> 3);
    const QByteArray small = "0123456789";
    const QByteArray leadOffset = QByteArray::number(Lead.size());

    QTest::newRow("inside-backup") << Lead + small << true << leadOffset << QByteArray("10") << small;
    QTest::newRow("larger-than-one-read") << Lead + large << true << leadOffset << QByteArray("400000") << large;
    // Bytes past the end of the backup come out as zeros, so the part keeps its full size: here 10
    // real bytes and 4 zeros, and in the next row 5 zeros.
    QTest::newRow("partly-past-end") << Lead + small << true << leadOffset << QByteArray("14")
                                     << small + QByteArray(4, '\0');
    QTest::newRow("wholly-past-end") << Lead + small << true << QByteArray("100000") << QByteArray("5")
                                     << QByteArray(5, '\0');
    // Without a descriptor, every byte is zero.
    QTest::newRow("backup-gone") << Lead + small << false << leadOffset << QByteArray("7") << QByteArray(7, '\0');
    QTest::newRow("empty") << Lead + small << true << leadOffset << QByteArray("0") << QByteArray();
    // An offset that is not a number reads from offset 0, so the first four bytes of Lead come
    // out.
    QTest::newRow("offset-not-a-number") << Lead + small << true << QByteArray("x1") << QByteArray("4") << Lead.left(4);
    // The largest 64-bit unsigned value, far past any file, gives zeros.
    QTest::newRow("offset-past-any-file")
        << Lead + small << true << QByteArray("18446744073709551615") << QByteArray("3") << QByteArray(3, '\0');
}

void TstOlmMessageWriter::attachmentData()
{
    QFETCH(QByteArray, backup);
    QFETCH(bool, backupPresent);
    QFETCH(QByteArray, offset);
    QFETCH(QByteArray, size);
    QFETCH(QByteArray, data);

    OlmMessageRecord record = baseRecord();
    TestSupport::appendAttachment(record, { "a.bin", "application/octet-stream", "no", "u", offset, size });
    const QByteArray message = writeMessage(record, backup, backupPresent);
    const QByteArray open = "Content-Transfer-Encoding: base64\r\r";
    // A missing marker gives -1 plus the marker's size, less than open.size(), which the check
    // below catches.
    const qsizetype start = message.indexOf(open) + open.size();
    const qsizetype end = message.indexOf("\r\r--", start);
    QVERIFY(start >= open.size() && end >= start);
    // QVERIFY rather than QCOMPARE, so a mismatch does not print hundreds of kilobytes of base64.
    QVERIFY(message.mid(start, end - start) == data.toBase64());
}

void TstOlmMessageWriter::reportsWriteFailure()
{
    // Every write to /dev/full fails with ENOSPC, so any flushed write fails.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full here");
    OlmMessageRecord record = baseRecord();
    // More than the mailbox's buffer, so the failure shows while writing.
    const QByteArray size = QByteArray::number(qint64(MailboxFile::BufferSize) * 2);
    // Offset 0 and no descriptor, so the data are zeros; only the size matters.
    TestSupport::appendAttachment(record, { "big.bin", "application/octet-stream", "no", "u", "0", size });
    MailboxFile out(QStringLiteral("/dev/full"));
    QVERIFY(out.open());
    // The writer must report the failed write, and close must report it too.
    QVERIFY(!WriteOlmMessage(out, record, -1));
    QVERIFY(!out.close());
}

QTEST_GUILESS_MAIN(TstOlmMessageWriter)

#include "tst_olmmessagewriter.moc"
