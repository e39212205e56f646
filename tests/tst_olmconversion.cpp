/*
 * Converts small generated backup archives end to end and checks the result from outside. Each
 * test builds an archive with OlmArchiveWriter from OlmXml message blocks and attachment entries,
 * saves it in a temporary folder and runs the convert-driver tool on it as a separate process. It
 * then inspects both the signal lines the driver prints and the mailbox file it wrote, as read
 * back to JSON by Python's mail parser. convert saves the archive and hands over to convertSaved,
 * which some tests call directly after writing bytes of their own; both return a Conversion with
 * the exit code, output lines, parsed mailboxes and any reason the run could not be checked. Runs
 * that cannot convert everything must exit with code 1 and print a ConversionFailed line naming
 * the cause.
 */
#include "support/MailReadBack.h"
#include "support/OlmArchiveWriter.h"
#include "support/OlmXml.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <sys/resource.h>

namespace {

// Folder of the attachment entries. A message refers to an attachment by this prefix plus a
// number, so entry names and attachment paths must be built from the same constant to match.
const QByteArray Attachments = "Accounts/me/example.com/com.microsoft.__Attachments/";

// 2010-01-05T10:11:12 UTC.
const double SentInstant = 1262686272;

// Every message has the same sender, times and two recipients, the second without a display name.
// The id is built from the first 16 hex digits of the subject, that is its first 8 bytes, so
// subjects sharing those bytes share an id. Its angle brackets are written as the entities &lt;
// and &gt;.
OlmXml::Message mail(const QByteArray &subject, const QByteArray &body)
{
    OlmXml::Message m;
    m.subject = subject;
    m.body = body;
    m.from = { OlmXml::named("anna@example.com", "Anna Müller") };
    m.to = { OlmXml::named("bob@example.com", "Bob"), OlmXml::unnamed("carol@example.com") };
    m.sentTime = "2010-01-05T10:11:12";
    m.receivedTime = "2010-01-05T10:11:12";
    m.messageId = "&lt;" + subject.toHex().left(16) + "@example.com&gt;";
    return m;
}

// One <emails> element around the messages, the content the tests give each message entry.
QByteArray block(const QList<OlmXml::Message> &messages)
{
    QByteArray text = "<emails>";
    for (const OlmXml::Message &m : messages)
        text += OlmXml::message(m);
    return text + "</emails>";
}

// Python reads the 8-bit bytes of a header as surrogate escapes, one U+DCxx
// for each byte.
QString surrogateEscaped(const QByteArray &bytes)
{
    // For example the UTF-8 "ü", bytes 0xC3 0xBC, becomes U+DCC3 U+DCBC, while ASCII bytes stay as
    // they are. The uchar casts keep bytes from 0x80 up from reading as negative where char is
    // signed.
    QString text;
    for (char c : bytes)
        text += uchar(c) < 0x80 ? QChar(c) : QChar(0xDC00 + uchar(c));
    return text;
}

// Outcome of one run. When error is set before the driver finishes, exitCode stays -1 and the
// lists stay empty; when only the read-back fails, exitCode and lines are still filled in.
struct Conversion
{
    // The archive's path, which the expected ConversionFailed lines contain.
    QString backup;
    int exitCode = -1;
    QList<QByteArray> lines; // the signals, one a line
    QJsonArray mailboxes;    // the output as Python's mail parser reads it
    QString error;           // why it could not be read back
};

// Converts the backup saved in dir as number 3 through the real worker in
// its own process, then reads the output back. prepare readies the driver's
// process before it starts.
Conversion convertSaved(const QTemporaryDir &dir, const std::function<void(QProcess &)> &prepare = nullptr)
{
    Conversion result;
    // The same name that convert saves to and that the tests writing their own bytes use.
    result.backup = dir.filePath(QStringLiteral("backup.olm"));
    const QString output = dir.filePath(QStringLiteral("out"));
    if (!QDir().mkpath(output)) {
        result.error = QStringLiteral("cannot make the output folder");
        return result;
    }
    QProcess driver;
    // Runs before start, so environment or child-process settings take effect for this launch.
    if (prepare)
        prepare(driver);
    driver.start(TestSupport::toolsDir() + QStringLiteral("/convert-driver"),
                 { QStringLiteral("4"), result.backup, output, QStringLiteral("3"), QStringLiteral("Apple Mail") });
    // No time limit of its own: CTest's ends a driver that hangs.
    if (!driver.waitForFinished(-1) || driver.exitStatus() != QProcess::NormalExit) {
        result.error = QStringLiteral("the driver did not finish");
        return result;
    }
    // Reached only after a normal exit; a crash or a failed start returned above with error set.
    result.exitCode = driver.exitCode();
    // A trailing newline leaves an empty last element; the tests only search the list or read its
    // first line, so it does no harm.
    result.lines = driver.readAllStandardOutput().split('\n');
    // Read back whatever the exit code, since failing runs still write the messages they could
    // convert.
    result.mailboxes = TestSupport::readMailBack(output + QStringLiteral("/Main Identity_3.mbox"), &result.error);
    return result;
}

// Saves the backup in dir and converts it as convertSaved does.
Conversion convert(const OlmArchiveWriter &writer, const QTemporaryDir &dir)
{
    // A failed save returns before the driver runs, with exitCode still -1.
    if (!writer.save(dir.filePath(QStringLiteral("backup.olm")))) {
        Conversion result;
        result.error = QStringLiteral("cannot write the backup");
        return result;
    }
    return convertSaved(dir);
}

// Missing keys read back as empty strings and arrays, so these helpers give empty strings or an
// empty list instead of failing.
QStringList subjectsOf(const QJsonArray &messages)
{
    QStringList subjects;
    for (const QJsonValue &m : messages)
        subjects << m[QLatin1String("subject")].toString();
    return subjects;
}

QStringList attachmentNamesOf(const QJsonValue &message)
{
    QStringList names;
    for (const QJsonValue &a : message[QLatin1String("attachments")].toArray())
        names << a[QLatin1String("name")].toString();
    return names;
}

} // namespace

class TstOlmConversion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void wholeBackupThroughDriver();
    void attachedZipBetweenMessages();
    void compressedEntriesAreNoSuccess();
    void oneReportWhenTheOutputFailsToo();
    void messageEntryBeyondMemory();
    void damagedCopyThroughDriver_data();
    void damagedCopyThroughDriver();
};

// A backup with several folders, attachments, non-ASCII subjects and a mail
// block outside any entry, converted by the real worker in its own process
// and read back by Python's mail parser.
void TstOlmConversion::wholeBackupThroughDriver()
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        QSKIP("python3 is needed to read the output back");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    const QByteArray pdf = OlmArchiveWriter::binary(70000, 1);
    const QByteArray png = OlmArchiveWriter::binary(3001, 2);
    // The length is passed so the leading NUL is kept; the NUL, 0xFF and CR LF pair must come back
    // unchanged from the attachment.
    const QByteArray tiny = QByteArray("\0\xFF\r\n", 4);

    OlmArchiveWriter writer;
    writer.add("Categories.xml", "<categories/>");
    writer.add(Attachments + "1", pdf);
    writer.add(Attachments + "2", png);
    OlmXml::Message first = mail("Grüße aus Köln", "Hallo Bob, schöne Grüße");
    first.hasAttachmentList = true;
    first.attachments = { OlmXml::attachment("pdf@example.com", "application/pdf", "Bericht.pdf", Attachments + "1"),
                          OlmXml::attachmentWithoutId("image/png", "Bild.png", Attachments + "2") };
    writer.add("Accounts/me/example.com/Inbox/m__message_attachment__1.xml", block({ first }));
    writer.add("Accounts/me/example.com/Inbox/Projekte/m__message_attachment__2.xml",
               block({ mail("日本語の件名", "本文です"), mail("Plan &amp; Budget", "Second in block") }));
    // A mail block written between entries, outside any of them, with a blank in its opening tag.
    // The test expects its message in Mail/Folder1, the first mailbox.
    writer.addRaw("\n<emails >" + OlmXml::message(mail("Lose Nachricht", "Found outside entries")) + "</emails>\n");
    writer.add(Attachments + "3", tiny);
    OlmXml::Message sent = mail("Re: Grüße", "Antwort");
    sent.hasAttachmentList = true;
    sent.attachments = { OlmXml::attachment("t@example.com", "application/octet-stream", "t.bin", Attachments + "3") };
    writer.add("Local/local/Sent Items/m__message_attachment__3.xml", block({ sent }));
    // A second Inbox entry after other folders: its message joins the same Inbox mailbox, after
    // the first one.
    writer.add("Accounts/me/example.com/Inbox/m__message_attachment__4.xml", block({ mail("Third in Inbox", "Last") }));
    writer.addCentralDirectory();
    const Conversion conversion = convert(writer, dir);
    QVERIFY2(conversion.error.isEmpty(), qPrintable(conversion.error));
    QCOMPARE(conversion.exitCode, 0);
    const QList<QByteArray> &lines = conversion.lines;
    // The first line carries the archive size divided by 512, rounded down, taken from the
    // writer's own count; a 100000-byte archive would give 195.
    QCOMPARE(lines.first(), QByteArray("SettingForOlm %1").replace("%1", QByteArray::number(writer.size() / 512)));
    QVERIFY(lines.indexOf("FinishScaning") < lines.indexOf("ShowProgressLabel"));
    QVERIFY(lines.contains("Setting 6"));
    QVERIFY(!lines.contains("NoDataIntoFile"));
    const QJsonArray &mailboxes = conversion.mailboxes;

    QStringList names;
    for (const QJsonValue &box : mailboxes)
        names << box[QLatin1String("mailbox")].toString();
    // Mailboxes read back in this order. Each file is named after its folder's last part, and the
    // account part of the entry path is not in the name.
    QCOMPARE(names,
             QStringList({ "Mail/Folder1/Folder1.mbox", "Mail/Inbox/Inbox.mbox", "Mail/Inbox/Projekte/Projekte.mbox",
                           "Mail/Sent Items/Sent Items.mbox" }));

    auto messages = [&](int box) { return mailboxes[box][QLatin1String("messages")].toArray(); };
    auto subjects = [&](int box) { return subjectsOf(messages(box)); };
    QCOMPARE(subjects(0), QStringList({ "Lose Nachricht" }));
    QCOMPARE(subjects(1), QStringList({ "Grüße aus Köln", "Third in Inbox" }));
    // The subject's "&amp;" in the XML reads back as a plain "&".
    QCOMPARE(subjects(2), QStringList({ "日本語の件名", "Plan & Budget" }));
    QCOMPARE(subjects(3), QStringList({ "Re: Grüße" }));

    const QJsonObject greeting = messages(1)[0].toObject();
    // The display name reads back surrogate-escaped, so the header holds its UTF-8 bytes
    // unencoded.
    QCOMPARE(greeting[QLatin1String("from")].toArray(),
             QJsonArray({ QJsonArray({ surrogateEscaped("Anna Müller"), QStringLiteral("anna@example.com") }) }));
    // The recipient without a display name reads back with an empty name.
    QCOMPARE(greeting[QLatin1String("to")].toArray().last(),
             QJsonArray({ QString(), QStringLiteral("carol@example.com") }));
    QCOMPARE(greeting[QLatin1String("timestamp")].toDouble(), SentInstant);
    QVERIFY(greeting[QLatin1String("html")].toString().contains(QStringLiteral("Hallo Bob, schöne Grüße")));
    const QJsonArray files = greeting[QLatin1String("attachments")].toArray();
    QCOMPARE(files.size(), 2);
    QCOMPARE(files[0][QLatin1String("name")].toString(), QStringLiteral("Bericht.pdf"));
    QCOMPARE(files[0][QLatin1String("type")].toString(), QStringLiteral("application/pdf"));
    // Attachment data comes back base64-encoded in the JSON and is compared byte for byte after
    // decoding.
    QCOMPARE(QByteArray::fromBase64(files[0][QLatin1String("data")].toString().toLatin1()), pdf);
    QCOMPARE(files[1][QLatin1String("name")].toString(), QStringLiteral("Bild.png"));
    QCOMPARE(QByteArray::fromBase64(files[1][QLatin1String("data")].toString().toLatin1()), png);

    QVERIFY(messages(2)[0][QLatin1String("html")].toString().contains(QStringLiteral("本文です")));
    QVERIFY(messages(0)[0][QLatin1String("html")].toString().contains(QLatin1String("Found outside entries")));
    QVERIFY(messages(1)[1][QLatin1String("attachments")].toArray().isEmpty());
    const QJsonArray reply = messages(3)[0][QLatin1String("attachments")].toArray();
    QCOMPARE(reply.size(), 1);
    QCOMPARE(QByteArray::fromBase64(reply[0][QLatin1String("data")].toString().toLatin1()), tiny);
}

// A .docx (itself a ZIP file) whose entry in the backup has its sizes in a
// data descriptor, between messages: every message is converted and the
// attachment comes back byte for byte.
void TstOlmConversion::attachedZipBetweenMessages()
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        QSKIP("python3 is needed to read the output back");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    const QByteArray report = OlmArchiveWriter::docx();
    OlmArchiveWriter writer;
    writer.add("Local/local/Inbox/m__message_attachment__1.xml", block({ mail("First", "One") }));
    OlmArchiveWriter::Entry attachment { Attachments + "7", report };
    // The sizes sit in a descriptor after the data, and the docx carries ZIP headers of its own
    // inside that data. The test shows the messages on both sides of the entry are still read.
    attachment.descriptor = OlmArchiveWriter::Descriptor::Signed;
    writer.add(attachment);
    OlmXml::Message second = mail("Second with report", "Two");
    second.hasAttachmentList = true;
    second.attachments = { OlmXml::attachment("r@example.com",
                                              "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                                              "Bericht.docx", Attachments + "7") };
    writer.add("Local/local/Inbox/m__message_attachment__2.xml", block({ second }));
    writer.add("Local/local/Inbox/m__message_attachment__3.xml", block({ mail("Third", "Three") }));
    writer.addCentralDirectory();
    const Conversion conversion = convert(writer, dir);
    QVERIFY2(conversion.error.isEmpty(), qPrintable(conversion.error));
    QCOMPARE(conversion.exitCode, 0);
    QVERIFY(conversion.lines.contains("Setting 3"));
    const QJsonArray &mailboxes = conversion.mailboxes;
    QCOMPARE(mailboxes.size(), 1);
    QCOMPARE(mailboxes[0][QLatin1String("mailbox")].toString(), QStringLiteral("Mail/Inbox/Inbox.mbox"));
    const QJsonArray messages = mailboxes[0][QLatin1String("messages")].toArray();
    QCOMPARE(subjectsOf(messages), QStringList({ "First", "Second with report", "Third" }));
    // An empty defects list means Python's parser found nothing malformed in the message.
    for (const QJsonValue &m : messages)
        QCOMPARE(m[QLatin1String("defects")].toArray(), QJsonArray());
    QCOMPARE(attachmentNamesOf(messages[1]), QStringList({ "Bericht.docx" }));
    const QJsonValue attached = messages[1][QLatin1String("attachments")].toArray().first();
    QVERIFY(QByteArray::fromBase64(attached[QLatin1String("data")].toString().toLatin1()) == report);
}

// Deflated entries are left out and counted: what is stored still converts,
// and the run ends with the reason instead of success.
void TstOlmConversion::compressedEntriesAreNoSuccess()
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        QSKIP("python3 is needed to read the output back");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    const QByteArray png = OlmArchiveWriter::binary(3001, 2);
    OlmArchiveWriter writer;
    writer.add("Local/local/Inbox/m__message_attachment__1.xml", block({ mail("First", "One") }));
    // 5000 bytes of one letter, deflated; the message Second below refers to it as z.txt.
    writer.add(OlmArchiveWriter::deflated(Attachments + "1", QByteArray(5000, 'z')));
    writer.add(Attachments + "2", png);
    OlmXml::Message second = mail("Second", "Two");
    second.hasAttachmentList = true;
    second.attachments = { OlmXml::attachment("z@example.com", "text/plain", "z.txt", Attachments + "1"),
                           OlmXml::attachmentWithoutId("image/png", "Bild.png", Attachments + "2") };
    writer.add("Local/local/Inbox/m__message_attachment__2.xml", block({ second }));
    writer.add(OlmArchiveWriter::deflated("Local/local/Inbox/m__message_attachment__3.xml",
                                          block({ mail("Third", "Three") })));
    writer.add("Local/local/Inbox/m__message_attachment__4.xml", block({ mail("Fourth", "Four") }));
    writer.addCentralDirectory();
    const Conversion conversion = convert(writer, dir);
    QVERIFY2(conversion.error.isEmpty(), qPrintable(conversion.error));
    QCOMPARE(conversion.exitCode, 1);
    // One message, Third, and one attachment, z.txt, are counted, and the first skipped entry in
    // archive order is named.
    QVERIFY(conversion.lines.contains(
        "ConversionFailed 1 message and 1 attachment of " + QFile::encodeName(conversion.backup)
        + " could not be converted, as compressed entries are not read. The first was " + Attachments + "1."));
    QVERIFY(!conversion.lines.contains("FileSavedSuccessFully"));
    const QJsonArray messages = conversion.mailboxes[0][QLatin1String("messages")].toArray();
    // Second is still written with its stored attachment, and only the compressed one is left out;
    // Third, whose entry is compressed, is missing.
    QCOMPARE(subjectsOf(messages), QStringList({ "First", "Second", "Fourth" }));
    QCOMPARE(attachmentNamesOf(messages[1]), QStringList({ "Bild.png" }));
    const QJsonValue attached = messages[1][QLatin1String("attachments")].toArray().first();
    QCOMPARE(QByteArray::fromBase64(attached[QLatin1String("data")].toString().toLatin1()), png);
}

// Compressed entries and an output that cannot be written: the run ends
// with one box, the output's, not a second about the entries.
void TstOlmConversion::oneReportWhenTheOutputFailsToo()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    OlmArchiveWriter writer;
    writer.add("Local/local/Inbox/m__message_attachment__1.xml", block({ mail("First", "One") }));
    writer.add(
        OlmArchiveWriter::deflated("Local/local/Inbox/m__message_attachment__2.xml", block({ mail("Second", "Two") })));
    writer.addCentralDirectory();
    // A plain file where the output mailbox goes, so the output cannot be written there.
    const QString inTheWay = dir.filePath(QStringLiteral("out/Main Identity_3.mbox"));
    QVERIFY(TestSupport::writeFile(inTheWay, "the user's own file\n"));
    const Conversion conversion = convert(writer, dir);
    QCOMPARE(conversion.exitCode, 1);
    QStringList failures;
    for (const QByteArray &line : conversion.lines) {
        if (line.startsWith("ConversionFailed "))
            failures << QString::fromUtf8(line);
    }
    // Exactly one ConversionFailed line, about the output, even though a compressed entry was
    // skipped as well.
    QCOMPARE(failures,
             QStringList { QStringLiteral("ConversionFailed ") + inTheWay
                           + QStringLiteral(" exists and is not a folder") });
    // The file in the way is left as it was.
    QCOMPARE(TestSupport::readFile(inTheWay), QByteArray("the user's own file\n"));
}

// A message entry larger than the memory the conversion may take: the other
// messages are converted, and the run names the entry instead of reporting
// success.
void TstOlmConversion::messageEntryBeyondMemory()
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        QSKIP("python3 is needed to read the output back");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // The entry's data is a hole in a sparse file: it takes no disk.
    constexpr qint64 HugeSize = qint64(3) << 30;
    // HugeSize is 3 GiB, more than the driver may allocate under either setting below.
    const QByteArray hugeName = "Local/local/Inbox/m__message_attachment__2.xml";
    OlmArchiveWriter head;
    head.add("Local/local/Inbox/m__message_attachment__1.xml", block({ mail("First", "One") }));
    // The entry really holds only the 8 bytes "<emails>", but its header claims HugeSize.
    OlmArchiveWriter::Entry huge { hugeName, "<emails>" };
    huge.claimedSize = HugeSize;
    head.add(huge);
    OlmArchiveWriter tail;
    tail.add("Local/local/Inbox/m__message_attachment__3.xml", block({ mail("Third", "Three") }));
    QFile backup(dir.filePath(QStringLiteral("backup.olm")));
    QVERIFY(backup.open(QIODevice::WriteOnly));
    QCOMPARE(backup.write(head.bytes()), head.size());
    // The tail goes where the claimed data would end: head's size, minus the 8 real data bytes
    // written last, plus HugeSize. A 500-byte head would put it at 492 + 3221225472.
    const qint64 tailStart = head.size() - huge.data.size() + HugeSize;
    // Growing the file past its end leaves a hole up to tailStart, and the tail is then written
    // there.
    QVERIFY(backup.resize(tailStart) && backup.seek(tailStart));
    QCOMPARE(backup.write(tail.bytes()), tail.size());
    backup.close();

    // Less memory than the entry needs: AddressSanitizer's allocator keeps
    // address space of its own, so it is given a largest allocation instead.
    const Conversion conversion = convertSaved(dir, [](QProcess &driver) {
#ifdef __SANITIZE_ADDRESS__
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Appended to any ASAN_OPTIONS already set. With these options a failed allocation returns
        // null instead of ending the process, and no single allocation may exceed 1024 MB.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS"))
                               + QStringLiteral(":allocator_may_return_null=1:max_allocation_size_mb=1024"));
        driver.setProcessEnvironment(environment);
#else
        // Runs in the child before the driver starts and limits its address space to 2 GiB, below
        // the 3 GiB the entry claims.
        driver.setChildProcessModifier([] {
            const rlimit limit { rlim_t(2) << 30, rlim_t(2) << 30 };
            ::setrlimit(RLIMIT_AS, &limit);
        });
#endif
    });
    QVERIFY2(conversion.error.isEmpty(), qPrintable(conversion.error));
    QCOMPARE(conversion.exitCode, 1);
    // The text in parentheses is the system's message for a failed allocation, and the entry that
    // could not be held is named.
    QVERIFY(conversion.lines.contains("ConversionFailed Could not hold 1 entry of "
                                      + QFile::encodeName(conversion.backup)
                                      + " in memory (Cannot allocate memory), so its messages were not converted. The "
                                        "first was "
                                      + hugeName + "."));
    QVERIFY(!conversion.lines.contains("FileSavedSuccessFully"));
    const QJsonArray messages = conversion.mailboxes[0][QLatin1String("messages")].toArray();
    // Third lies after the hole, so the reader went on past the entry it could not hold.
    QCOMPARE(subjectsOf(messages), QStringList({ "First", "Third" }));
}

void TstOlmConversion::damagedCopyThroughDriver_data()
{
    QTest::addColumn<bool>("cut");
    QTest::addColumn<QStringList>("subjects");
    // With the attachment header damaged, Second is dropped along with its lost attachment, and
    // the messages after it still convert. When the copy is cut short inside the attachment, only
    // the message before it remains.
    QTest::newRow("attachment-header-damaged") << false << QStringList({ "First", "Third", "Fourth" });
    QTest::newRow("cut-in-attachment") << true << QStringList({ "First" });
}

// A damaged copy through the real worker: what was read whole is written
// and reads back whole, a message whose attachment was lost is not
// written at all, and the run ends with the reason instead of success.
void TstOlmConversion::damagedCopyThroughDriver()
{
    QFETCH(bool, cut);
    QFETCH(QStringList, subjects);
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        QSKIP("python3 is needed to read the output back");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    const auto withAttachment = [](const QByteArray &subject, const QByteArray &url, const QByteArray &file) {
        OlmXml::Message m = mail(subject, subject + " body");
        m.hasAttachmentList = true;
        m.attachments = { OlmXml::attachment(file + "@example.com", "application/octet-stream", file, url) };
        return m;
    };
    const QByteArray png = OlmArchiveWriter::binary(3001, 2);
    OlmArchiveWriter writer;
    writer.add("Local/local/Inbox/m__message_attachment__1.xml", block({ mail("First", "One") }));
    // Offset where the pdf attachment's entry begins, taken as the writer's size before adding it.
    const qint64 pdfHeader = writer.size();
    writer.add(Attachments + "1", OlmArchiveWriter::binary(70000, 1));
    writer.add("Local/local/Inbox/m__message_attachment__2.xml",
               block({ withAttachment("Second", Attachments + "1", "a.pdf") }));
    writer.add(Attachments + "2", png);
    writer.add("Local/local/Inbox/m__message_attachment__3.xml",
               block({ withAttachment("Third", Attachments + "2", "b.png") }));
    writer.add("Local/local/Inbox/m__message_attachment__4.xml", block({ mail("Fourth", "Four") }));
    writer.addCentralDirectory();
    QByteArray bytes = writer.bytes();
    // A cut ends the file 30000 bytes into that entry, inside its 70000 bytes of data. Otherwise
    // its first four bytes, where a ZIP local header holds its signature, are overwritten.
    if (cut)
        bytes.truncate(pdfHeader + 30000);
    else
        bytes.replace(pdfHeader, 4, "XXXX");
    QVERIFY(TestSupport::writeFile(dir.filePath(QStringLiteral("backup.olm")), bytes));
    const Conversion conversion = convertSaved(dir);
    QVERIFY2(conversion.error.isEmpty(), qPrintable(conversion.error));
    QCOMPARE(conversion.exitCode, 1);
    const QByteArray backup = QFile::encodeName(conversion.backup);
    // The cut counts the messages written before it; the damage counts the lost message and
    // attachment and names the damaged entry.
    const QByteArray failure = cut ? "ConversionFailed " + backup
            + " ends early, as if the copy was cut short; 1 message before the cut was converted."
                                   : "ConversionFailed 1 message and 1 attachment of " + backup
            + " could not be converted, as the backup is damaged there. The first was " + Attachments + "1.";
    // On failure, all the driver's lines are printed.
    QVERIFY2(conversion.lines.contains(failure), conversion.lines.join('\n').constData());
    QVERIFY(!conversion.lines.contains("FileSavedSuccessFully"));

    QCOMPARE(conversion.mailboxes.size(), 1);
    const QJsonArray messages = conversion.mailboxes[0][QLatin1String("messages")].toArray();
    QCOMPARE(subjectsOf(messages), subjects);
    for (const QJsonValue &m : messages) {
        QCOMPARE(m[QLatin1String("defects")].toArray(), QJsonArray());
        const QString subject = m[QLatin1String("subject")].toString();
        // Only Third keeps an attachment; every other message read back has none.
        QCOMPARE(attachmentNamesOf(m), subject == QLatin1String("Third") ? QStringList({ "b.png" }) : QStringList());
    }
    // Without the cut, Third is the second message left, and its png must come back whole.
    if (!cut) {
        const QJsonValue attached = messages[1][QLatin1String("attachments")].toArray().first();
        QCOMPARE(QByteArray::fromBase64(attached[QLatin1String("data")].toString().toLatin1()), png);
    }
}

QTEST_GUILESS_MAIN(TstOlmConversion)
#include "tst_olmconversion.moc"
