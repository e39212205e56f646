/*
 * Checks that what WriteOlmMessage writes from backup records reads back as intended through
 * TestSupport::readMailBack. That helper reports each mailbox as JSON whose messages carry
 * headers, address pairs, the HTML body, attachments, boundaries and defects. The header and
 * boundary tests build one record with fullRecord and write it alone through writeMailbox and
 * writeAndReadBack. They then inspect the single message read back with the helpers below.
 * readByIndependentParser instead fills the global record list, points the global source and
 * destination paths at a temporary directory, drives QMessageSavingThread and reads the Inbox
 * mailbox it produces.
 */
#include "olm/OlmMessageWriter.h"
#include "olm/OlmRecord.h"
#include "support/ConversionStateReset.h"
#include "support/MailReadBack.h"
#include "support/OlmRecordAttachment.h"
#include "support/TestFiles.h"
#include "worker/ConversionState.h"
#include "worker/MailboxFile.h"
#include "worker/QMessageSavingThread.h"

#include <QFile>

#include <QJsonArray>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

// fullRecord lays the backup out as the four bytes "LEAD", then Body, then AttachmentData, so the
// record's offsets follow from these sizes: Body is 24 bytes, so the body starts at 4 and the
// attachment at 28.
const QByteArray Body = "<html>one message</html>";
const QByteArray AttachmentData = "attached text";

// A message with every header the writer makes from the backup's texts, a
// body and one attachment, whose data lie in backup.
OlmMessageRecord fullRecord(QByteArray *backup)
{
    *backup = "LEAD" + Body + AttachmentData;
    OlmMessageRecord record;
    record.folderPath = "Inbox";
    record.subject = "Header values";
    // Names and addresses are lists whose items each end in ';'. Each list here holds one item, so
    // a test row that replaces one of them keeps a single item by ending its value in ';'.
    record.fromName = "Ann;";
    record.fromAddress = "ann@example.com;";
    record.toAddresses = "bob@example.com;";
    record.toNames = "Bob;";
    record.ccAddresses = "cy@example.com;";
    record.ccNames = "Cy;";
    record.threadTopic = "Topic";
    record.messageId = "<m1.2345678@example.com>";
    record.sentTime = "Tue, 05 Jan 2010 14:03:22 +0100";
    // Skips the four bytes of "LEAD"; a wrong offset would pull those into the body.
    record.bodyOffset = 4;
    record.bodyLength = Body.size();
    // The attachment's offset and length are given as decimal text. Its content ID is a real one,
    // so the attachment part gets a Content-ID header that the content-ID row can tamper with.
    TestSupport::appendAttachment(record,
                                  { "a.txt", "text/plain", "cid@example.com", "Local/x/a.txt",
                                    QByteArray::number(4 + Body.size()), QByteArray::number(AttachmentData.size()) });
    return record;
}

// Maps a test row's field name onto the matching member of the record and returns a reference, so
// the caller can overwrite it in place. Only the eleven texts the header rows use are covered. Any
// other name stops the run with qFatal, which does not return, so no reference is handed out for
// an unknown name.
QByteArray &recordField(OlmMessageRecord &record, const QByteArray &name)
{
    if (name == "fromName")
        return record.fromName;
    if (name == "fromAddress")
        return record.fromAddress;
    if (name == "toNames")
        return record.toNames;
    if (name == "toAddresses")
        return record.toAddresses;
    if (name == "ccNames")
        return record.ccNames;
    if (name == "ccAddresses")
        return record.ccAddresses;
    if (name == "threadTopic")
        return record.threadTopic;
    if (name == "messageId")
        return record.messageId;
    if (name == "attachmentNames")
        return record.attachmentNames;
    if (name == "attachmentContentTypes")
        return record.attachmentContentTypes;
    if (name == "attachmentContentIds")
        return record.attachmentContentIds;
    qFatal("no field %s", name.constData());
}

// Writes one record as a mailbox file of its own, reading a backup that
// holds the given bytes; returns the mailbox file's path.
QString writeMailbox(const OlmMessageRecord &record, const QByteArray &backupBytes, const QTemporaryDir &dir)
{
    // Both files sit in the caller's temporary directory, so they outlive this call and vanish
    // with the directory.
    const QString backupPath = dir.filePath(QStringLiteral("backup.olm"));
    const QString mailboxPath = dir.filePath(QStringLiteral("out.mbox"));
    // An empty path tells the caller that nothing was written.
    if (!TestSupport::writeFile(backupPath, backupBytes))
        return QString();
    // A failed open leaves -1 here, and that value is passed on to the writer as it is.
    const int backup = ::open(QFile::encodeName(backupPath).constData(), O_RDONLY);
    MailboxFile out(mailboxPath);
    // The message is written only when the mailbox opened; otherwise written stays false.
    const bool written = out.open() && WriteOlmMessage(out, record, backup);
    ::close(backup);
    // close runs first and on every path. A failure to flush the mailbox therefore also yields an
    // empty path, even when the write itself succeeded.
    return out.close() && written ? mailboxPath : QString();
}

// Writes one record as a mailbox file of its own and reads its one message
// back; *error says why when that fails.
QJsonObject writeAndReadBack(const OlmMessageRecord &record, const QByteArray &backupBytes, QString *error)
{
    // The directory must stay alive until the mailbox has been read back, which happens before
    // this function returns.
    QTemporaryDir dir;
    const QString mailbox = writeMailbox(record, backupBytes, dir);
    // An unusable directory and a failed write give the same error text, since either leaves
    // nothing to read.
    if (!dir.isValid() || mailbox.isEmpty()) {
        *error = QStringLiteral("the record could not be written");
        return QJsonObject();
    }
    // readMailBack reports failure only through *error, so callers must pass an empty string. Any
    // text there on return makes this function give up with an empty object.
    const QJsonArray mailboxes = TestSupport::readMailBack(mailbox, error);
    if (!error->isEmpty())
        return QJsonObject();
    // With no error, the single record lands in the first mailbox read back, and its message list
    // is taken from there.
    const QJsonArray messages = mailboxes.first()[QLatin1String("messages")].toArray();
    // Anything but exactly one message, none or several, is an error that names the count, e.g. "2
    // messages read back".
    if (messages.size() != 1) {
        *error = QStringLiteral("%1 messages read back").arg(messages.size());
        return QJsonObject();
    }
    return messages.first().toObject();
}

// Each header read back is a [name, value] array. This collects the names in their written order,
// so a test can compare both the order and the count of headers.
QStringList headerNames(const QJsonObject &message)
{
    QStringList names;
    for (const QJsonValue &header : message.value(QLatin1String("headers")).toArray())
        names << header.toArray().first().toString();
    return names;
}

// Returns the value of the first header whose name matches exactly, case included, or an empty
// string when no header has that name.
QString headerValue(const QJsonObject &message, const QString &name)
{
    for (const QJsonValue &header : message.value(QLatin1String("headers")).toArray()) {
        if (header.toArray().first().toString() == name)
            return header.toArray().last().toString();
    }
    return QString();
}

QJsonArray pairs(std::initializer_list<std::pair<const char *, const char *>> list)
{
    QJsonArray array;
    for (const auto &pair : list)
        array.append(QJsonArray { QString::fromUtf8(pair.first), QString::fromUtf8(pair.second) });
    return array;
}

// The HTML body as read back, without the line end before its boundary.
QString html(const QJsonObject &message)
{
    QString text = message.value(QLatin1String("html")).toString();
    // Every trailing line end is removed, not just one, so the expected texts carry none.
    while (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

// Builds the expected JSON for one attachment, with its data as base64 in Latin-1 text, the form
// in which read-back reports attachment bytes.
QJsonObject attachment(const char *name, const char *type, const QByteArray &data)
{
    return QJsonObject { { "name", QString::fromUtf8(name) },
                         { "type", QString::fromUtf8(type) },
                         { "data", QString::fromLatin1(data.toBase64()) } };
}

} // namespace

class TstOlmMailReadBack : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init before each test function, so each one starts from a freshly reset
    // conversion state.
    void init() { TestSupport::resetConversionState(); }
    void readByIndependentParser();
    void headerValuesKeepTheirPlace_data();
    void headerValuesKeepTheirPlace();
    void boundaryLineInBody_data();
    void boundaryLineInBody();
};

void TstOlmMailReadBack::readByIndependentParser()
{
    // Looks python3 up on the search path; without it the test is skipped, not failed.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        QSKIP("python3 is not installed; the independent read-back needs it");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // 300000 pseudo-random bytes from a fixed seed, so a failure repeats run after run. Each byte
    // takes bits 23 to 30 of the running state.
    QByteArray binary(300000, '\0');
    quint32 state = 12345;
    for (qsizetype i = 0; i < binary.size(); ++i) {
        state = state * 1103515245u + 12345u;
        binary[i] = char(state >> 23);
    }
    // The note keeps its CRLF line ends and is compared byte for byte after read back, so
    // attachment data must pass without any line-end change.
    const QByteArray note = "plain note\r\nsecond line\r\n";
    // The HTML body mixes UTF-8 letters, entities escaped twice, &nbsp;, CRLF line ends, a line of
    // 330 characters made of "long words " repeated, and a line starting with "From ".
    const QByteArray htmlBody = "<html>\r\n<body>\r\n<p>Gr\xc3\xbc\xc3\x9f"
                                "e &amp;lt;Team&amp;gt; a=b&nbsp;c</p>\r\n<p>"
        + QByteArray("long words ").repeated(30) + "</p>\r\nFrom the desk of J.\r\n</body>\r\n</html>\r\n";
    // What the body should read back as: the twice-escaped entities as plain "<" and ">", &nbsp;
    // as a space, CRLF as LF, and no line end after the closing tag, since html() strips it.
    const QString htmlDecoded =
        QString::fromUtf8("<html>\n<body>\n<p>Gr\xc3\xbc\xc3\x9f"
                          "e <Team> a=b c</p>\n<p>"
                          + QByteArray("long words ").repeated(30) + "</p>\nFrom the desk of J.\n</body>\n</html>");
    // A plain body with no HTML frame. It reads back wrapped in <html> tags with each LF turned
    // into a space, so the "\n\n" gives two spaces.
    const QByteArray plainBody = "Dear Bob,\nsee the attached.\n\nRegards";

    // The backup starts with eight lead bytes so that no part's data sits at offset 0.
    QByteArray backup = "OLM-LEAD";
    // Appends bytes to the backup and returns the offset where they begin, so htmlBody starts at 8
    // and the binary data right after it.
    auto place = [&backup](const QByteArray &bytes) {
        const qint64 offset = backup.size();
        backup += bytes;
        return offset;
    };
    const qint64 htmlOffset = place(htmlBody);
    const qint64 binaryOffset = place(binary);
    // The note is stored once and referenced by both the first and the third message.
    const qint64 noteOffset = place(note);
    const qint64 plainOffset = place(plainBody);
    const QString backupPath = dir.filePath(QStringLiteral("backup.olm"));
    QVERIFY(TestSupport::writeFile(backupPath, backup));

    // Records are added to the global list that SaveOlmMailFolders writes. The checks below expect
    // the four messages to read back in the order appended here.
    OlmMessageRecord *first = AppendOlmMessageRecord();
    first->folderPath = "Inbox";
    const QByteArray firstSubject = "Gr\xc3\xbc\xc3\x9f"
                                    "e \xe2\x80\x93 Quartalsbericht";
    first->subject = firstSubject;
    first->fromName = "Joerg Mueller;";
    first->fromAddress = "joerg@example.de;";
    first->toAddresses = "anna@example.com;ben@example.com;";
    first->toNames = "Anna Schmidt;Unknown Name;";
    first->ccAddresses = "carl@example.com;";
    first->ccNames = "Carl;";
    // The folder is Inbox and both times are set, so Date comes from receivedTime, as checked
    // below.
    first->sentTime = "Mon, 25 Jan 2010 08:59:00 -0800";
    first->receivedTime = "Mon, 25 Jan 2010 09:01:02 -0800";
    first->messageId = "<CAB1234567890@mail.example.com>";
    first->bodyOffset = htmlOffset;
    first->bodyLength = htmlBody.size();
    // A content ID of "no" yields an attachment part without a Content-ID header.
    TestSupport::appendAttachment(*first,
                                  { "data.bin", "application/octet-stream", "no", "a", QByteArray::number(binaryOffset),
                                    QByteArray::number(binary.size()) });
    TestSupport::appendAttachment(*first,
                                  { "note.txt", "text/plain", "note1@example.com", "b", QByteArray::number(noteOffset),
                                    QByteArray::number(note.size()) });

    OlmMessageRecord *second = AppendOlmMessageRecord();
    second->folderPath = "Inbox";
    // A 300-character subject, far longer than a header line is meant to be, must read back whole.
    second->subject = QByteArray(300, 's');
    second->fromAddress = "bob@example.org;";
    second->toAddresses = "anna@example.com;";
    second->toNames = "Anna;";
    second->sentTime = "Tue, 05 Jan 2010 14:03:22 +0100";
    // A bare identifier without angle brackets; it reads back with brackets added.
    second->messageId = "2A09A102-77B3-4C4E-9D5A-1B2C3D4E5F60@contoso.com";
    second->bodyOffset = plainOffset;
    second->bodyLength = plainBody.size();

    // No body and no message ID, only one attachment; its Message-ID reads back as null.
    OlmMessageRecord *third = AppendOlmMessageRecord();
    third->folderPath = "Inbox";
    third->subject = "Only an attachment";
    third->fromAddress = "carl@example.com;";
    third->sentTime = "Wed, 06 Jan 2010 07:00:00 +0000";
    TestSupport::appendAttachment(*third,
                                  { "note.txt", "text/plain", "no", "b", QByteArray::number(noteOffset),
                                    QByteArray::number(note.size()) });

    // Neither body nor attachments, and only a received time, which therefore becomes the Date.
    OlmMessageRecord *fourth = AppendOlmMessageRecord();
    fourth->folderPath = "Inbox";
    fourth->subject = "No body";
    fourth->fromAddress = "dora@example.com;";
    fourth->fromName = "Dora;";
    // Display names in the "Last, First" form that Exchange directories use.
    fourth->toAddresses = "john@example.com;eve@example.com;";
    fourth->toNames = "Doe, John;Eve \"Q\" Roe;";
    fourth->receivedTime = "Thu, 07 Jan 2010 23:59:59 +1300";

    // Global settings the worker reads: the backup to take data from, the directory to write into
    // and the identity number. The number shows up as "Main Identity_1.mbox" in the path read
    // below.
    SourcePath = backupPath;
    DestinationPath = dir.path();
    IdentityCounter = 1;
    // The worker's steps are called directly on this thread, in the order snapshot, save, free; no
    // thread is started.
    QMessageSavingThread worker;
    worker.TakeRequestSnapshot();
    worker.SaveOlmMailFolders();
    worker.FreeOlmMessageList();

    QString error;
    const QJsonArray mailboxes =
        TestSupport::readMailBack(dir.filePath(QStringLiteral("Main Identity_1.mbox/Mail/Inbox/Inbox.mbox")), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(mailboxes.size(), 1);
    const QJsonArray messages = mailboxes.first()[QLatin1String("messages")].toArray();
    QCOMPARE(messages.size(), 4);

    const QJsonObject m1 = messages.at(0).toObject();
    // An empty defect list means the parser found nothing malformed in the message.
    QCOMPARE(m1.value("defects").toArray(), QJsonArray());
    QCOMPARE(m1.value("subject").toString(), QString::fromUtf8(firstSubject));
    QCOMPARE(m1.value("from").toArray(), pairs({ { "Joerg Mueller", "joerg@example.de" } }));
    // A recipient without a name has its address written in the name's
    // place, which a strict parser reads as no name at all.
    QCOMPARE(m1.value("to").toArray(), pairs({ { "Anna Schmidt", "anna@example.com" }, { "", "ben@example.com" } }));
    QCOMPARE(m1.value("cc").toArray(), pairs({ { "Carl", "carl@example.com" } }));
    QCOMPARE(m1.value("date").toString(), QStringLiteral("Mon, 25 Jan 2010 09:01:02 -0800"));
    QCOMPARE(m1.value("messageId").toString(), QStringLiteral("<CAB1234567890@mail.example.com>"));
    QCOMPARE(html(m1), htmlDecoded);
    QCOMPARE(m1.value("attachments").toArray(),
             (QJsonArray { attachment("data.bin", "application/octet-stream", binary),
                           attachment("note.txt", "text/plain", note) }));

    const QJsonObject m2 = messages.at(1).toObject();
    QCOMPARE(m2.value("defects").toArray(), QJsonArray());
    // The 300-character subject decodes back to exactly the same characters.
    QCOMPARE(m2.value("subject").toString(), QString(300, QLatin1Char('s')));
    QCOMPARE(m2.value("from").toArray(), pairs({ { "", "bob@example.org" } }));
    QCOMPARE(m2.value("to").toArray(), pairs({ { "Anna", "anna@example.com" } }));
    // A message without Cc reads back with a null cc, not an empty list.
    QCOMPARE(m2.value("cc"), QJsonValue(QJsonValue::Null));
    QCOMPARE(m2.value("date").toString(), QStringLiteral("Tue, 05 Jan 2010 14:03:22 +0100"));
    QCOMPARE(m2.value("messageId").toString(), QStringLiteral("<2A09A102-77B3-4C4E-9D5A-1B2C3D4E5F60@contoso.com>"));
    // The plain body's two LFs in a row give two spaces before "Regards".
    QCOMPARE(html(m2), QStringLiteral("<html>Dear Bob, see the attached.  Regards</html>"));
    QCOMPARE(m2.value("attachments").toArray(), QJsonArray());

    const QJsonObject m3 = messages.at(2).toObject();
    QCOMPARE(m3.value("defects").toArray(), QJsonArray());
    QCOMPARE(m3.value("subject").toString(), QStringLiteral("Only an attachment"));
    // No message ID was given, and none reads back.
    QCOMPARE(m3.value("messageId"), QJsonValue(QJsonValue::Null));
    QCOMPARE(m3.value("date").toString(), QStringLiteral("Wed, 06 Jan 2010 07:00:00 +0000"));
    QCOMPARE(m3.value("attachments").toArray(), (QJsonArray { attachment("note.txt", "text/plain", note) }));

    const QJsonObject m4 = messages.at(3).toObject();
    QCOMPARE(m4.value("defects").toArray(), QJsonArray());
    QCOMPARE(m4.value("subject").toString(), QStringLiteral("No body"));
    QCOMPARE(m4.value("from").toArray(), pairs({ { "Dora", "dora@example.com" } }));
    // Names holding a comma or quotes each read back as one name with its own address.
    QCOMPARE(m4.value("to").toArray(),
             pairs({ { "Doe, John", "john@example.com" }, { "Eve \"Q\" Roe", "eve@example.com" } }));
    QCOMPARE(m4.value("date").toString(), QStringLiteral("Thu, 07 Jan 2010 23:59:59 +1300"));
    QCOMPARE(m4.value("attachments").toArray(), QJsonArray());
}

void TstOlmMailReadBack::headerValuesKeepTheirPlace_data()
{
    // Each row puts one hostile value into one field of fullRecord. It also names where the effect
    // shows: a message header, or the attachment part's name.
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QByteArray>("value");
    // A header of the message, or "attachment" for the attachment part's name.
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("expected");

    QTest::newRow("thread-topic-lf") << QByteArray("threadTopic") << QByteArray("line one\nline two") << "Thread-Topic"
                                     << "line one line two";
    // A run of line-end bytes, whatever its mix of CR and LF, reads back as one space, and a
    // trailing LF as a trailing space, as "a\r\n\r\nb\r\rc\n" giving "a b c " shows.
    QTest::newRow("thread-topic-runs") << QByteArray("threadTopic") << QByteArray("a\r\n\r\nb\r\rc\n") << "Thread-Topic"
                                       << "a b c ";
    // A name that picks up a colon and an '@' is quoted, so the injected "Bcc:" text stays inside
    // the From display name.
    QTest::newRow("sender-name") << QByteArray("fromName") << QByteArray("Ann\rBcc: evil@example.com;") << "From"
                                 << "\"Ann Bcc: evil@example.com\" <ann@example.com>";
    // Text pasted after an address stays within the angle brackets, with a space in place of the
    // line end.
    QTest::newRow("sender-address") << QByteArray("fromAddress") << QByteArray("ann@example.com\nBcc: e@x.org;")
                                    << "From"
                                    << "Ann <ann@example.com Bcc: e@x.org>";
    QTest::newRow("to-name") << QByteArray("toNames") << QByteArray("Bob\r\nBcc: evil@example.com;") << "To"
                             << "\"Bob Bcc: evil@example.com\" <bob@example.com>";
    QTest::newRow("to-address") << QByteArray("toAddresses") << QByteArray("bob@example.com\r\n\r\nX: y;") << "To"
                                << "Bob <bob@example.com X: y>";
    // A value holding what looks like an mbox separator line after a blank line must not split the
    // mailbox into two messages.
    QTest::newRow("cc-name-with-separator-line")
        << QByteArray("ccNames") << QByteArray("Cy\n\nFrom ???@??? Mon Jan 25 09:01:02 2010;") << "Cc"
        << "\"Cy From ???@??? Mon Jan 25 09:01:02 2010\" <cy@example.com>";
    // The trailing CR becomes a space inside the brackets.
    QTest::newRow("cc-address") << QByteArray("ccAddresses") << QByteArray("cy@example.com\r;") << "Cc"
                                << "Cy <cy@example.com >";
    QTest::newRow("message-id") << QByteArray("messageId") << QByteArray("<m1@example.com>\r\nBcc: e@x.org")
                                << "Message-ID"
                                << "<m1@example.com Bcc: e@x.org>";
    QTest::newRow("attachment-name") << QByteArray("attachmentNames") << QByteArray("a\r\nContent-ID: x.txt;")
                                     << "attachment"
                                     << "a Content-ID: x.txt";
    // The content-type and content-ID rows check only that the attachment's name stays "a.txt",
    // that is, that the injected text leaves the part intact.
    QTest::newRow("attachment-type") << QByteArray("attachmentContentTypes") << QByteArray("text/plain\n;")
                                     << "attachment"
                                     << "a.txt";
    // Quotes and backslashes in a file name must read back unchanged, so they cannot end the
    // quoted filename parameter early.
    QTest::newRow("attachment-name-with-quotes")
        << QByteArray("attachmentNames") << QByteArray("say \"hi\".txt;") << "attachment"
        << "say \"hi\".txt";
    QTest::newRow("attachment-name-with-backslashes")
        << QByteArray("attachmentNames") << QByteArray("C:\\temp\\\"q\".txt;") << "attachment"
        << "C:\\temp\\\"q\".txt";
    QTest::newRow("message-id-with-quotes")
        << QByteArray("messageId") << QByteArray("<\"john smith\"@example.com>") << "Message-ID"
        << "<\"john smith\"@example.com>";
    // Bytes above 127 read back as one character per byte, hence fromLatin1; the tab and the
    // backslash are kept.
    QTest::newRow("message-id-with-backslash-and-8-bit")
        << QByteArray("messageId") << QByteArray("<a\\b.caf\xC3\xA9\t1@example.com>") << "Message-ID"
        << QString::fromLatin1("<a\\b.caf\xC3\xA9\t1@example.com>");
    QTest::newRow("short-message-id") << QByteArray("messageId") << QByteArray("<ab@x.io>") << "Message-ID"
                                      << "<ab@x.io>";
    QTest::newRow("attachment-content-id")
        << QByteArray("attachmentContentIds") << QByteArray("c\r\nX: 1;") << "attachment"
        << "a.txt";
}

// A line end inside a value from the backup must neither end the header
// block nor start a header of its own, and a quote or backslash must not
// end a quoted parameter early.
void TstOlmMailReadBack::headerValuesKeepTheirPlace()
{
    QFETCH(QByteArray, field);
    QFETCH(QByteArray, value);
    QFETCH(QString, header);
    QFETCH(QString, expected);
    QByteArray backup;
    OlmMessageRecord record = fullRecord(&backup);
    // Overwrites the whole text of the chosen field, so for list fields the row's value replaces
    // every item.
    recordField(record, field) = value;
    QString error;
    const QJsonObject message = writeAndReadBack(record, backup, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(message.value(QLatin1String("defects")).toArray(), QJsonArray());
    // The exact list of header names. An injected line end that started a header of its own, or
    // ended the header block, would change this list.
    QCOMPARE(headerNames(message),
             QStringList({ "User-Agent", "Subject", "From", "To", "Cc", "Date", "Thread-Topic", "Message-ID",
                           "X-MS-Has-Attach", "Mime-version", "Content-type" }));
    // The body reads back in full, which shows the header block ended where it should.
    QCOMPARE(html(message), QString::fromLatin1(Body));
    const QJsonArray boundaries = message.value(QLatin1String("boundaries")).toArray();
    // One boundary for the mixed part and one for the alternative part. If either began with the
    // other, a reader could take a delimiter of one for the other.
    QCOMPARE(boundaries.size(), 2);
    const QString outer = boundaries.at(0).toString();
    const QString inner = boundaries.at(1).toString();
    QVERIFY2(!inner.startsWith(outer) && !outer.startsWith(inner), qPrintable(outer + QLatin1Char(' ') + inner));
    const QJsonArray attachments = message.value(QLatin1String("attachments")).toArray();
    QCOMPARE(attachments.size(), 1);
    // The attachment's bytes read back intact, so no injected text shifted or split the parts.
    QCOMPARE(QByteArray::fromBase64(attachments.first()[QLatin1String("data")].toString().toLatin1()), AttachmentData);
    // Attachment rows compare the part's name; all other rows compare the named header's value.
    if (header == QLatin1String("attachment"))
        QCOMPARE(attachments.first()[QLatin1String("name")].toString(), expected);
    else
        QCOMPARE(headerValue(message, header), expected);
}

void TstOlmMailReadBack::boundaryLineInBody_data()
{
    // Each row puts one delimiter line into the body. With the message ID given, the outer
    // boundary is the ID without its brackets. With no ID, the writer's fixed boundaries apply,
    // the same ones the writer test expects for a record without an ID.
    QTest::addColumn<QByteArray>("messageId");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("outer-closing") << QByteArray("<m1.2345678@example.com>")
                                   << QByteArray("--m1.2345678@example.com--");
    QTest::newRow("outer-delimiter") << QByteArray("<m1.2345678@example.com>")
                                     << QByteArray("--m1.2345678@example.com");
    QTest::newRow("fixed-inner-closing") << QByteArray() << QByteArray("--B_3363326825_117674--");
    QTest::newRow("fixed-outer-delimiter") << QByteArray() << QByteArray("--B_3363326825_117679");
}

// A body may quote a message of its own, delimiter lines and all; they are
// text there and must not end the message's parts.
void TstOlmMailReadBack::boundaryLineInBody()
{
    QFETCH(QByteArray, messageId);
    QFETCH(QByteArray, line);
    QByteArray backup;
    OlmMessageRecord record = fullRecord(&backup);
    // The new body replaces Body, so the backup, the body length and the attachment offset are
    // rebuilt around its size. The offset keeps the ';' that ends each list item.
    const QByteArray body = "<html>\r\n<p>before</p>\r\n" + line + "\r\n<p>after</p>\r\n</html>";
    backup = "LEAD" + body + AttachmentData;
    record.messageId = messageId;
    record.bodyLength = body.size();
    record.attachmentOffsets = QByteArray::number(4 + body.size()) + ';';
    QString error;
    const QJsonObject message = writeAndReadBack(record, backup, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(message.value(QLatin1String("defects")).toArray(), QJsonArray());
    QCOMPARE(message.value(QLatin1String("boundaries")).toArray().size(), 2);
    // The delimiter line reads back as ordinary body text, with each CRLF turned into LF.
    QCOMPARE(html(message), QString::fromLatin1("<html>\n<p>before</p>\n" + line + "\n<p>after</p>\n</html>"));
    QCOMPARE(message.value(QLatin1String("attachments")).toArray(),
             (QJsonArray { attachment("a.txt", "text/plain", AttachmentData) }));
}

// Builds a main that runs the test class without a GUI application.
QTEST_GUILESS_MAIN(TstOlmMailReadBack)

#include "tst_olmmailreadback.moc"
