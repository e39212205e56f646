#include "support/ConversionStateReset.h"
#include "support/MailReadBack.h"
#include "support/TestFiles.h"
#include "support/UserLimits.h"
#include "support/WaitLimit.h"
#include "worker/ConversionState.h"
#include "worker/QMessageSavingThread.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const QByteArray Separator = "From - &&&&&@@@####\n";
const QByteArray Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const QByteArray Trailer = Declaration
    + "\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>flags</key>\n\t<integer>8590195713</integer>\n</dict>\n</plist>\n";

// An .emlx file as Apple Mail writes it: the length, padded with blanks, the
// message and the property-list trailer.
QByteArray emlx(const QByteArray &message)
{
    return QByteArray::number(message.size()).leftJustified(10) + "\n" + message + Trailer;
}

// A mail store in a temporary folder and the package converted from it.
class Store
{
public:
    Store()
        : root(dir.filePath(QStringLiteral("V2")))
        , output(dir.filePath(QStringLiteral("out")))
        , package(output + QStringLiteral("/Main Identity_1.rge"))
    {
        QDir().mkpath(root);
        QDir().mkpath(output);
    }

    QString add(const QString &relative, const QByteArray &bytes) const
    {
        const QString path = root + QLatin1Char('/') + relative;
        TestSupport::writeFile(path, bytes);
        return path;
    }

    QString link(const QString &relative, const QString &target) const
    {
        const QString path = root + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::link(target, path);
        return path;
    }

    QByteArray mailbox(const QString &relative) const
    {
        return TestSupport::readFile(package + QStringLiteral("/Mail/") + relative);
    }

    QStringList mailboxes() const { return TestSupport::filesBelow(package + QStringLiteral("/Mail")); }

    // Sets the conversion state the way the window does before a start.
    void prepare(QMessageSavingThread &worker, int number = 1) const
    {
        SourcePath = root;
        DestinationPath = output;
        IdentityCounter = number;
        worker.sourceFormat = 1;
        worker.TakeRequestSnapshot();
    }

    // Runs the converter on this thread, so its signals arrive at once.
    void convert(QMessageSavingThread &worker) const
    {
        prepare(worker);
        worker.ConvertEmlxMailStore();
    }

    // Opens the store and the output to every user, for a conversion run
    // as an ordinary one.
    bool openToEveryone() const
    {
        if (!QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7755)))
            return false;
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo entry = it.nextFileInfo();
            if (!QFile::setPermissions(entry.filePath(),
                                       entry.isDir() ? QFileDevice::Permissions(0x7777)
                                                     : QFileDevice::Permissions(0x6644)))
                return false;
        }
        return true;
    }

    struct Run
    {
        bool ended = false;
        int exitCode = -1;
        QString printed; // what convert-driver printed, a signal a line
        QString errors;
    };

    // Converts the store in a child process, convert-driver, as the user
    // nobody when the tests run as root and asNobody is set (root reads
    // every file); setup may limit the child further.
    Run runDriver(bool asNobody, const std::function<void(QProcess &)> &setup = {}) const
    {
        QString program = TestSupport::toolsDir() + QStringLiteral("/convert-driver");
        QStringList arguments { QStringLiteral("1"), root, output, QStringLiteral("1"),
                                QStringLiteral("Outlook 2011") };
        if (asNobody && ::geteuid() == 0) {
            arguments = QStringList { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                      QStringLiteral("--clear-groups"), program }
                + arguments;
            program = QStringLiteral("setpriv");
        }
        QProcess driver;
        if (setup)
            setup(driver);
        driver.start(program, arguments);
        Run run;
        run.ended = driver.waitForFinished(300000) && driver.exitStatus() == QProcess::NormalExit;
        run.exitCode = driver.exitCode();
        run.printed = QString::fromUtf8(driver.readAllStandardOutput());
        run.errors = driver.errorString() + QLatin1Char('\n') + QString::fromUtf8(driver.readAllStandardError());
        return run;
    }

    QTemporaryDir dir;
    const QString root;
    const QString output;
    const QString package;
};

// A partial message with two parts whose bodies were not downloaded.
const QByteArray PartialMessage = "Subject: p\n"
                                  "Content-Type: multipart/mixed; boundary=\"b\"\n"
                                  "\n"
                                  "--b\n"
                                  "Content-Type: text/plain\n"
                                  "\n"
                                  "hello\n"
                                  "--b\n"
                                  "Content-Type: application/octet-stream\n"
                                  "X-Apple-Content-Length: 9\n"
                                  "Content-Transfer-Encoding: base64\n"
                                  "\n"
                                  "--b\n"
                                  "Content-Type: text/plain\n"
                                  "X-Apple-Content-Length: 15\n"
                                  "\n"
                                  "--b--\n";

QByteArray partialWith(const QByteArray &first, const QByteArray &second)
{
    QByteArray text = PartialMessage;
    text.insert(text.indexOf("base64\n\n") + 8, first);
    text.insert(text.indexOf("Length: 15\n\n") + 12, second);
    return text;
}

// The one message that Python's mbox and MIME parsers find in a mailbox
// file, which must show no defect when clean is set.
QJsonObject onlyMessageReadBack(const QString &mailbox, bool clean)
{
    QString error;
    const QJsonArray boxes = TestSupport::readMailBack(mailbox, &error);
    if (!error.isEmpty())
        qWarning("%s", qPrintable(error));
    const QJsonArray messages = boxes.at(0).toObject().value(QLatin1String("messages")).toArray();
    if (messages.size() != 1) {
        qWarning("%lld messages read back", qlonglong(messages.size()));
        return QJsonObject();
    }
    const QJsonObject message = messages.at(0).toObject();
    if (clean && !message.value(QLatin1String("defects")).toArray().isEmpty()) {
        qWarning("defects: %s", QJsonDocument(message.value(QLatin1String("defects")).toArray()).toJson().constData());
        return QJsonObject();
    }
    return message;
}

// The partial message above with one left-out part after its text part,
// laid out as Apple Mail lays out such a part: its header lines, the blank
// line, an empty line.
QByteArray leftOutAttachment(const QByteArray &encodingHeader)
{
    return PartialMessage.left(PartialMessage.indexOf("hello\n") + 6)
        + "--b\n"
          "Content-Type: application/octet-stream; name=\"f.bin\"\n"
          "Content-Disposition: attachment; filename=\"f.bin\"\n"
        + encodingHeader
        + "X-Apple-Content-Length: 100\n"
          "\n"
          "\n"
          "--b--\n";
}

// The attachments that Python's MIME parser finds in a read-back message,
// by file name.
QMap<QString, QByteArray> attachmentsOf(const QJsonObject &message)
{
    QMap<QString, QByteArray> found;
    for (const QJsonValue &attachment : message.value(QLatin1String("attachments")).toArray()) {
        const QJsonObject fields = attachment.toObject();
        found.insert(fields.value(QLatin1String("name")).toString(),
                     QByteArray::fromBase64(fields.value(QLatin1String("data")).toString().toLatin1()));
    }
    return found;
}

// Bytes that look like a binary attachment, the same on every run.
QByteArray binaryBytes(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = char(state >> 23);
    }
    return bytes;
}

// Copies a folder tree, files with their permissions.
bool copyTree(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry = it.nextFileInfo();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(entry.filePath());
        if (entry.isDir() ? !QDir().mkpath(target) : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

} // namespace

class TstEmlxConverter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { TestSupport::resetConversionState(); }

    void messageLines_data();
    void messageLines();
    void byteCountAgainstTheBytes_data();
    void byteCountAgainstTheBytes();
    void storeLayouts_data();
    void storeLayouts();
    void realMessages();
    void messagesOfAMailboxInNumberOrder();
    void appleHotNewsSkippedButCounted();
    void storeWithoutMessages();
    void fromLinesStayInsideTheirMessage_data();
    void fromLinesStayInsideTheirMessage();
    void partialMessage_data();
    void partialMessage();
    void attachmentFolderBody_data();
    void attachmentFolderBody();
    void newerStoreLayout();
    void deepNestingStaysBounded();
    void realStoreWithAndWithoutPartFile();
    void unreadableBodyLeftOut_data();
    void unreadableBodyLeftOut();
    void largeFilesUnderAMemoryLimit_data();
    void largeFilesUnderAMemoryLimit();
    void unreadableFolderReported_data();
    void unreadableFolderReported();
    void outputInTheWay_data();
    void outputInTheWay();
    void unreadableFileSkipped_data();
    void unreadableFileSkipped();
    void unwritableMessageCounted();
    void unwritablePackageReported();
    void stopTakesEffectBeforeTheNextMessage();
    void stopRequestedBeforehandCreatesNothing();
    void independentReaderAgrees();
};

void TstEmlxConverter::messageLines_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray quoting = "From: a@example.com\nSubject: s\n\nFrom me\n>From you\nFromage\nFrom\n";
    QTest::newRow("from-quoting") << emlx(
        quoting) << QByteArray("From: a@example.com\nSubject: s\n\n>From me\n>From you\nFromage\nFrom\n");
    QTest::newRow("received-spf-blank-continuations")
        << emlx("Received-Spf: pass (example.com)\n  receiver=mx;\n  client-ip=192.0.2.1\nSubject: s\n\nb\n")
        << QByteArray("Subject: s\n\nb\n");
    QTest::newRow("received-spf-tab-continuation") << emlx("Received-Spf: pass\n\treceiver=mx\nSubject: s\n\nb\n")
                                                   << QByteArray("\treceiver=mx\nSubject: s\n\nb\n");
    // The line behind a dropped header is a line like any other.
    QTest::newRow("received-spf-then-from-line") << emlx("Subject: s\n\nReceived-Spf: quoted\nFrom me to you\n")
                                                 << QByteArray("Subject: s\n\n>From me to you\n");
    QTest::newRow("received-spf-twice") << emlx("Received-Spf: a\nReceived-Spf: b\n  c\nSubject: s\n\nb\n")
                                        << QByteArray("Subject: s\n\nb\n");
    QTest::newRow("received-spf-then-declaration")
        << "abc\nSubject: s\nReceived-Spf: x\n" + Trailer << QByteArray("Subject: s\n");
    QTest::newRow("received-spf-other-case-stays") << emlx("received-spf: pass\n  x\nSubject: s\n\nb\n")
                                                   << QByteArray("received-spf: pass\n  x\nSubject: s\n\nb\n");
    const QByteArray quotesTrailer = "Subject: s\n\nThe trailer starts with\n" + Declaration + "\nand goes on.\n";
    QTest::newRow("declaration-in-body-kept") << emlx(quotesTrailer) << quotesTrailer;
    QTest::newRow("last-line-without-end") << emlx("Subject: s\n\nlast") << QByteArray("Subject: s\n\nlast");
    const QByteArray nuls("Subject: s\n\na\0b\n\0c\n", 18);
    QTest::newRow("nul-bytes-kept") << emlx(nuls) << nuls;
    QTest::newRow("crlf-becomes-lf") << emlx("Subject: s\r\n\r\nb\r\nlone\rcr\r\n")
                                     << QByteArray("Subject: s\n\nb\nlone\rcr\n");
    QTest::newRow("count-not-a-number") << "abc\nSubject: s\n\nbody\n" + Trailer << QByteArray("Subject: s\n\nbody\n");
    QTest::newRow("count-beyond-file") << "99999\nSubject: s\n\nbody\n" + Trailer << QByteArray("Subject: s\n\nbody\n");
    QTest::newRow("empty-file") << QByteArray() << QByteArray();
}

void TstEmlxConverter::messageLines()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, expected);
    Store store;
    store.add(QStringLiteral("Inbox.mbox/Messages/1.emlx"), file);
    QMessageSavingThread worker;
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    store.convert(worker);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(store.mailbox(QStringLiteral("Inbox/Inbox.mbox")), Separator + expected + "\n");
}

void TstEmlxConverter::byteCountAgainstTheBytes_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("failure"); // MESSAGE stands for the message file

    const QByteArray text = "Subject: s\n\nThe first line of the body,\nthe second\nand the last line\n";
    const QByteArray count = QByteArray::number(text.size()).leftJustified(10) + "\n";
    // A copy cut short: the trailer is gone and the message with it.
    QTest::newRow("cut-short") << count + text.left(30) << text.left(30)
                               << QStringLiteral("1 of 1 messages could not be converted. The first was MESSAGE: "
                                                 "Written as it stands, as the file ends after 30 of the %1 bytes "
                                                 "that its first line gives the message")
                                      .arg(text.size());
    // Cut inside the trailer's first line, the message is whole.
    QTest::newRow("cut-inside-the-trailer") << count + text + Declaration.left(9) << text << QString();
    const QByteArray utf8 = "Subject: Gr\xc3\xbc\xc3\x9f"
                            "e\n\nSch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f"
                            "e aus K\xc3\xb6ln\nund die letzte Zeile\n";
    QTest::newRow("count-in-characters") << QByteArray::number(QString::fromUtf8(utf8).size()).leftJustified(10) + "\n"
            + utf8 + Trailer << utf8 << QString();
    QTest::newRow("count-of-crlf-line-ends-on-lf-file")
        << QByteArray::number(text.size() + text.count('\n')).leftJustified(10) + "\n" + text + Trailer << text
        << QString();
}

// The byte count counts only where the bytes bear it out.
void TstEmlxConverter::byteCountAgainstTheBytes()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, expected);
    QFETCH(QString, failure);
    Store store;
    const QString path = store.add(QStringLiteral("Inbox.mbox/Messages/1.emlx"), file);
    QMessageSavingThread worker;
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    store.convert(worker);

    QCOMPARE(store.mailbox(QStringLiteral("Inbox/Inbox.mbox")), Separator + expected + "\n");
    if (failure.isEmpty()) {
        QCOMPARE(failed.count(), 0);
    } else {
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), failure.replace(QLatin1String("MESSAGE"), path));
    }
}

void TstEmlxConverter::storeLayouts_data()
{
    // Paths are relative to the store's folder, or to a folder beside it
    // ("OUTSIDE/", another disk); a message's subject is its number.
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("links");    // "link=target", ROOT the store's folder
    QTest::addColumn<QStringList>("others");   // files that hold a message but are none
    QTest::addColumn<QStringList>("expected"); // "mailbox file=subjects", below Mail/

    QTest::newRow("linked-mailbox-folder")
        << QStringList { "Mailboxes/Inbox.mbox/Messages/1.emlx", "OUTSIDE/Big.mbox/Messages/2.emlx" }
        << QStringList { "Mailboxes/Big.mbox=OUTSIDE/Big.mbox" } << QStringList()
        << QStringList { "Mailboxes/Big/Big.mbox=2", "Mailboxes/Inbox/Inbox.mbox=1" };
    QTest::newRow("links-in-a-loop") << QStringList { "Inbox.mbox/Messages/1.emlx" }
                                     << QStringList { "Inbox.mbox/Messages/again=ROOT", "Inbox.mbox/self=Inbox.mbox" }
                                     << QStringList() << QStringList { "Inbox/Inbox.mbox=1" };
    QTest::newRow("two-links-to-one-folder")
        << QStringList { "OUTSIDE/Big.mbox/Messages/2.emlx" }
        << QStringList { "A/Big.mbox=OUTSIDE/Big.mbox", "B/Big.mbox=OUTSIDE/Big.mbox" } << QStringList()
        << QStringList { "A/Big/Big.mbox=2" };
    // A mailbox of the store keeps its own name, whatever links to it.
    QTest::newRow("link-to-a-mailbox-of-the-store")
        << QStringList { "Z.mbox/Messages/3.emlx" } << QStringList { "A.mbox=Z.mbox" } << QStringList()
        << QStringList { "Z/Z.mbox=3" };
    QTest::newRow("appledouble-files") << QStringList { "Inbox.mbox/Messages/5.emlx", "Inbox.mbox/Messages/6.emlx" }
                                       << QStringList() << QStringList { "Inbox.mbox/Messages/._5.emlx" }
                                       << QStringList { "Inbox/Inbox.mbox=5,6" };
    QTest::newRow("attached-message-kept-decoded")
        << QStringList { "Inbox.mbox/Messages/7.emlx" } << QStringList()
        << QStringList { "Inbox.mbox/Attachments/7/2/Forwarded.emlx",
                         "Inbox.mbox/0D3C5E9A-1111-4222-8333-944455556666/Data/Attachments/8/3/Other.emlx" }
        << QStringList { "Inbox/Inbox.mbox=7" };
    QTest::newRow("attachments-folder-outside-a-mailbox")
        << QStringList { "Attachments/Old.mbox/Messages/9.emlx" } << QStringList() << QStringList()
        << QStringList { "Attachments/Old/Old.mbox=9" };
    QTest::newRow("folder-and-mailbox-of-one-name")
        << QStringList { "Projects/Work.mbox/Messages/1.emlx", "Projects.mbox/Messages/2.emlx",
                         "Projects.mbox/Work.mbox/Messages/3.emlx", "Projects.mbox/Work.mbox/Sub.mbox/Messages/4.emlx",
                         "Projects/Work.mbox/Sub.mbox/Messages/5.emlx" }
        << QStringList() << QStringList()
        << QStringList { "Projects/Projects.mbox=2", "Projects/Work/Sub/Sub.mbox=5", "Projects/Work/Work.mbox=1",
                         "Projects/Work 2/Sub/Sub.mbox=4", "Projects/Work 2/Work 2.mbox=3" };
    QTest::newRow("imap-and-local-mailbox-of-one-name")
        << QStringList { "Acc/INBOX.imapmbox/Messages/1.emlx", "Acc/INBOX.mbox/Messages/2.emlx" } << QStringList()
        << QStringList() << QStringList { "Acc/INBOX 2/INBOX 2.mbox=2", "Acc/INBOX/INBOX.mbox=1" };
    // A local mailbox inside an IMAP one belongs to the IMAP one's file.
    QTest::newRow("local-inside-imap-shares-its-file")
        << QStringList { "Acc/INBOX.imapmbox/Messages/3.emlx", "Acc/INBOX.imapmbox/Lists.mbox/Messages/4.emlx" }
        << QStringList() << QStringList() << QStringList { "Acc/INBOX/INBOX.mbox=4,3" };
}

void TstEmlxConverter::storeLayouts()
{
    QFETCH(QStringList, messages);
    QFETCH(QStringList, links);
    QFETCH(QStringList, others);
    QFETCH(QStringList, expected);
    Store store;
    const QString outside = store.dir.filePath(QStringLiteral("outside"));
    const auto place = [&](QString relative) {
        if (relative == QLatin1String("ROOT"))
            return store.root;
        if (relative.startsWith(QLatin1String("OUTSIDE/")))
            return relative.replace(0, 7, outside);
        return store.root + QLatin1Char('/') + relative;
    };
    for (const QString &message : std::as_const(messages))
        QVERIFY(TestSupport::writeFile(place(message),
                                       emlx("Subject: " + QFileInfo(message).baseName().toLatin1() + "\n\nbody\n")));
    for (const QString &other : std::as_const(others))
        QVERIFY(TestSupport::writeFile(place(other), emlx("Subject: not a message\n\n")));
    for (const QString &link : std::as_const(links)) {
        const QString path = place(link.section(QLatin1Char('='), 0, 0));
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(QFile::link(place(link.section(QLatin1Char('='), 1)), path));
    }

    QMessageSavingThread worker;
    QSignalSpy setting(&worker, SIGNAL(Setting(long long)));
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(setting.isValid() && failed.isValid());
    store.convert(worker);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(setting.at(0).at(0).toLongLong(), qlonglong(messages.size()));

    QStringList written;
    for (const QString &mailbox : store.mailboxes()) {
        QStringList subjects;
        for (const QByteArray &message : store.mailbox(mailbox).split('\n')) {
            if (message.startsWith("Subject: "))
                subjects << QString::fromLatin1(message.mid(9));
        }
        written << mailbox + QLatin1Char('=') + subjects.join(QLatin1Char(','));
    }
    expected.sort();
    QCOMPARE(written, expected);
}

void TstEmlxConverter::realMessages()
{
    const QString plain = TestSupport::corpusPath(QStringLiteral("emlx/mikez-emlx/plaintext.emlx"));
    const QString rich = TestSupport::corpusPath(QStringLiteral("emlx/mikez-emlx/richtext.emlx"));
    if (plain.isEmpty() || rich.isEmpty())
        QSKIP("the emlx samples of the mail corpus are not here");
    Store store;
    QByteArray expected;
    for (const QString &sample : { plain, rich }) {
        const QByteArray bytes = TestSupport::readFile(sample);
        store.add(QStringLiteral("Mailboxes/Samples.mbox/Messages/") + QFileInfo(sample).fileName(), bytes);
        const qsizetype firstEnd = bytes.indexOf('\n');
        expected += Separator + bytes.mid(firstEnd + 1, bytes.left(firstEnd).trimmed().toInt()) + "\n";
    }
    QVERIFY(!expected.contains(Declaration));

    QMessageSavingThread worker;
    store.convert(worker);
    QCOMPARE(store.mailboxes(), QStringList { QStringLiteral("Mailboxes/Samples/Samples.mbox") });
    QCOMPARE(store.mailbox(QStringLiteral("Mailboxes/Samples/Samples.mbox")), expected);
}

void TstEmlxConverter::messagesOfAMailboxInNumberOrder()
{
    Store store;
    for (int number : { 100, 7, 12 })
        store.add(QStringLiteral("Work.mbox/Messages/%1.emlx").arg(number),
                  emlx("Subject: " + QByteArray::number(number) + "\n\nbody\n"));
    store.add(QStringLiteral("Home.mbox/Messages/3.emlx"), emlx("Subject: home\n\n"));

    QMessageSavingThread worker;
    QSignalSpy setting(&worker, SIGNAL(Setting(long long)));
    QSignalSpy current(&worker, SIGNAL(CurrentValue()));
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(setting.isValid() && current.isValid() && failed.isValid());
    store.convert(worker);

    QCOMPARE(setting.count(), 1);
    QCOMPARE(setting.at(0).at(0).toLongLong(), 4LL);
    QCOMPARE(current.count(), 4);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(store.mailboxes(), QStringList({ QStringLiteral("Home/Home.mbox"), QStringLiteral("Work/Work.mbox") }));
    QCOMPARE(store.mailbox(QStringLiteral("Work/Work.mbox")),
             Separator + "Subject: 7\n\nbody\n\n" + Separator + "Subject: 12\n\nbody\n\n" + Separator
                 + "Subject: 100\n\nbody\n\n");
    QCOMPARE(EmlxPaths.first(), store.root + QStringLiteral("/Home.mbox/Messages/3.emlx"));
}

void TstEmlxConverter::appleHotNewsSkippedButCounted()
{
    Store store;
    store.add(QStringLiteral("RSS/Apple Hot News.rssmbox/Messages/1.emlx"), emlx("Subject: news\n\n"));
    store.add(QStringLiteral("Inbox.mbox/Messages/1.emlx"), emlx("Subject: mail\n\n"));
    QMessageSavingThread worker;
    QSignalSpy setting(&worker, SIGNAL(Setting(long long)));
    QSignalSpy current(&worker, SIGNAL(CurrentValue()));
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(setting.isValid() && current.isValid() && failed.isValid());
    store.convert(worker);

    QCOMPARE(setting.at(0).at(0).toLongLong(), 2LL);
    QCOMPARE(current.count(), 2);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(store.mailboxes(), QStringList { QStringLiteral("Inbox/Inbox.mbox") });
}

void TstEmlxConverter::storeWithoutMessages()
{
    Store store;
    store.add(QStringLiteral("Inbox.mbox/Messages/1.2.emlxpart"), "part\n");
    store.add(QStringLiteral("Inbox.mbox/Info.plist"), "<plist/>\n");
    const QString package = store.output + QStringLiteral("/Main Identity_12.rge");
    TestSupport::writeFile(package + QStringLiteral("/Mail/Old/Old.mbox"), "from an earlier run\n");

    QMessageSavingThread worker;
    store.prepare(worker, 12);
    QSignalSpy setting(&worker, SIGNAL(Setting(long long)));
    QSignalSpy noData(&worker, SIGNAL(NoDataIntoFile()));
    QSignalSpy success(&worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy done(&worker, SIGNAL(finished()));
    QVERIFY(setting.isValid() && noData.isValid() && success.isValid() && done.isValid());
    worker.RequestStart();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);

    QCOMPARE(setting.count(), 1);
    QCOMPARE(setting.at(0).at(0).toLongLong(), 0LL);
    QCOMPARE(noData.count(), 1);
    QCOMPARE(success.count(), 0);
    // The earlier run's mail is gone, and so is the empty package made anew.
    QVERIFY(!QFileInfo::exists(package));
}

void TstEmlxConverter::fromLinesStayInsideTheirMessage_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("part");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("line-after-received-spf")
        << QByteArray("Subject: s\n\nAs the header said:\nReceived-Spf: pass\nFrom me to you, hello\n") << QByteArray()
        << QByteArray(">From me to you, hello\n");
    QTest::newRow("line-of-a-part-file") << PartialMessage << QByteArray("From the part, hello\n")
                                         << QByteArray(">From the part, hello\n");
}

void TstEmlxConverter::fromLinesStayInsideTheirMessage()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, part);
    QFETCH(QByteArray, line);
    Store store;
    const QString folder = QStringLiteral("Inbox.mbox/Messages/");
    if (part.isEmpty()) {
        store.add(folder + QStringLiteral("1.emlx"), emlx(message));
    } else {
        store.add(folder + QStringLiteral("1.partial.emlx"), emlx(message));
        store.add(folder + QStringLiteral("1.2.emlxpart"), "UEFSVDM=\n");
        store.add(folder + QStringLiteral("1.3.emlxpart"), part);
    }
    QMessageSavingThread worker;
    store.convert(worker);

    const QString mailbox = store.package + QStringLiteral("/Mail/Inbox/Inbox.mbox");
    QVERIFY(TestSupport::readFile(mailbox).contains("\n" + line));
    QVERIFY(!onlyMessageReadBack(mailbox, true).isEmpty());
}

void TstEmlxConverter::partialMessage_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QByteArrayList>("bodies");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("failure"); // MESSAGE, FOLDER and ATTACHMENTS stand for the paths

    const QStringList twoAndThree { QStringLiteral("2"), QStringLiteral("3") };
    const QByteArrayList bodies { "UEFSVDM=\n", "From part three\n" };
    // "From " lines of a stored body are quoted like the message's own.
    QTest::newRow("parts-2-and-3") << PartialMessage << twoAndThree << bodies
                                   << partialWith("UEFSVDM=\n", ">From part three\n") << QString();
    // A body belongs to the part its number names, not to the first part without one.
    QTest::newRow("part-3-stored-part-2-not")
        << PartialMessage << QStringList { "3" } << QByteArrayList { "three\n" } << partialWith("", "three\n")
        << "1 of 1 messages could not be converted. The first was MESSAGE: Written without the body of the part "
           "numbered 2, which is neither in FOLDER/12345.2.emlxpart nor in ATTACHMENTS/12345/2";
    QTest::newRow("no-parts")
        << PartialMessage << QStringList() << QByteArrayList() << PartialMessage
        << "1 of 1 messages could not be converted. The first was MESSAGE: Written without the "
           "body of the part numbered 2, which is neither in FOLDER/12345.2.emlxpart nor in ATTACHMENTS/12345/2";
    QTest::newRow("leading-zero-keeps-its-place") << PartialMessage << QStringList { "2", "03" } << bodies
                                                  << partialWith("UEFSVDM=\n", ">From part three\n") << QString();
    QTest::newRow("more-parts-than-markers")
        << PartialMessage << QStringList { "2", "3", "11" } << (bodies + QByteArrayList { "eleven\n" })
        << partialWith("UEFSVDM=\n", ">From part three\n")
        << "1 of 1 messages could not be converted. The first was MESSAGE: Left out FOLDER/12345.11.emlxpart, "
           "as the message has no part for it";
    // Without its line end a body would run into the boundary line behind it.
    QTest::newRow("body-without-final-line-end")
        << PartialMessage << twoAndThree << QByteArrayList { "UEFSVDM=", "three" }
        << partialWith("UEFSVDM=\n", "three\n") << QString();
    // No blank line ends the third part's headers, so there is no place for
    // its body that is not inside a header: it is left out, and said so.
    QByteArray headersOnly = PartialMessage;
    headersOnly.replace("Length: 15\n\n", "Length: 15\n");
    QByteArray headersOnlyRebuilt = headersOnly;
    headersOnlyRebuilt.insert(headersOnlyRebuilt.indexOf("base64\n\n") + 8, "UEFSVDM=\n");
    QTest::newRow("piece-without-blank-line")
        << headersOnly << twoAndThree << bodies << headersOnlyRebuilt
        << "1 of 1 messages could not be converted. The first was MESSAGE: Left out FOLDER/12345.3.emlxpart, "
           "as its part of the message has no blank line after its headers";
}

void TstEmlxConverter::partialMessage()
{
    QFETCH(QByteArray, message);
    QFETCH(QStringList, parts);
    QFETCH(QByteArrayList, bodies);
    QFETCH(QByteArray, expected);
    QFETCH(QString, failure);

    Store store;
    const QString folder = QStringLiteral("Inbox.mbox/Messages/");
    const QString messagePath = store.add(folder + QStringLiteral("12345.partial.emlx"), emlx(message));
    // Another message's part with a number that only a loose match would take.
    store.add(folder + QStringLiteral("2345.3.emlxpart"), "not mine\n");
    for (qsizetype i = 0; i < parts.size(); ++i)
        store.add(folder + QStringLiteral("12345.%1.emlxpart").arg(parts[i]), bodies.value(i));

    QMessageSavingThread worker;
    QSignalSpy setting(&worker, SIGNAL(Setting(long long)));
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(setting.isValid() && failed.isValid());
    store.convert(worker);

    QCOMPARE(setting.at(0).at(0).toLongLong(), 1LL);
    const QString mailbox = store.package + QStringLiteral("/Mail/Inbox/Inbox.mbox");
    QCOMPARE(TestSupport::readFile(mailbox), Separator + expected + "\n");
    QCOMPARE(EmlxPartPaths, QStringList { store.root + QLatin1Char('/') + folder + QStringLiteral("2345.3.emlxpart") });
    if (failure.isEmpty()) {
        QCOMPARE(failed.count(), 0);
    } else {
        QCOMPARE(failed.count(), 1);
        const QString folder = QFileInfo(messagePath).absolutePath();
        failure.replace(QLatin1String("MESSAGE"), messagePath)
            .replace(QLatin1String("FOLDER"), folder)
            .replace(QLatin1String("ATTACHMENTS"), QFileInfo(folder).path() + QStringLiteral("/Attachments"));
        QCOMPARE(failed.at(0).at(0).toString(), failure);
    }
    QVERIFY(!onlyMessageReadBack(mailbox, failure.isEmpty()).isEmpty());
}

void TstEmlxConverter::attachmentFolderBody_data()
{
    QTest::addColumn<QByteArray>("encodingHeader");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QByteArrayList>("files");
    QTest::addColumn<QByteArray>("body");     // as written into the message
    QTest::addColumn<QByteArray>("readBack"); // as a MIME reader decodes it
    QTest::addColumn<QString>("failure");     // ATTACHMENT stands for the folder of the part

    const QStringList one { QStringLiteral("f.bin") };
    const auto row = [&](const char *name, const QByteArray &encoding, const QByteArray &decoded,
                         const QByteArray &body, const QByteArray &readBack) {
        QTest::newRow(name) << ("Content-Transfer-Encoding: " + encoding + "\n") << one << QByteArrayList { decoded }
                            << body << readBack << QString();
    };

    QByteArray sixty;
    for (int i = 0; i < 60; ++i)
        sixty.append(char(i));
    // As Apple Mail writes its part files: lines of 76 characters, each with its LF.
    row("base64", "base64", sixty,
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\nOTo7\n", sixty);
    row("base64-in-capitals", "BASE64", "hi\n", "aGkK\n", "hi\n");
    row("quoted-printable-soft-line-breaks", "quoted-printable",
        QByteArray(80, 'a') + "\n" + QByteArray(76, 'b') + "\n" + QByteArray(73, 'c') + "\xe9\n" + QByteArray(74, 'd')
            + "\xe9\n",
        QByteArray(75, 'a') + "=\naaaaa\n" + QByteArray(76, 'b') + "\n" + QByteArray(73, 'c') + "=E9\n"
            + QByteArray(74, 'd') + "=\n=E9\n",
        QByteArray(80, 'a') + "\n" + QByteArray(76, 'b') + "\n" + QByteArray(73, 'c') + "\xe9\n" + QByteArray(74, 'd')
            + "\xe9\n");
    // No line may begin with "From ", also where a soft line break puts one at the start.
    const QByteArray fromLines = "From the start\n" + QByteArray(75, 'x') + "From the middle\nFromage\na From b\n";
    row("quoted-printable-from-lines", "Quoted-Printable", fromLines,
        "=46rom the start\n" + QByteArray(75, 'x') + "=\n=46rom the middle\nFromage\na From b\n", fromLines);
    static const char escapesText[] = "a = b\ntrailing \ntab\t\ncaf\xe9\nnul\0\n  \n";
    const QByteArray escapes(escapesText, sizeof escapesText - 1);
    row("quoted-printable-escapes", "quoted-printable", escapes, "a =3D b\ntrailing=20\ntab=09\ncaf=E9\nnul=00\n =20\n",
        escapes);
    // CR LF is a line end, as the converter reads text; a lone CR is a byte
    // of the text. Without a final line end, the last line ends softly.
    row("quoted-printable-line-ends", "quoted-printable", "crlf\r\nlone\rcr\n\nlast ", "crlf\nlone=0Dcr\n\nlast=20=\n",
        "crlf\nlone\rcr\n\nlast ");
    // The bytes as they are, read as text like the part files: "From " lines
    // quoted, a line end added at the end.
    row("7bit", "7bit", "plain text\nFrom here\nlast", "plain text\n>From here\nlast\n",
        "plain text\n>From here\nlast\n");
    row("8bit", "8BIT", "caf\xe9\n", "caf\xe9\n", "caf\xe9\n");
    row("binary", "binary", QByteArray("\x01\x00\xff\n", 4), QByteArray("\x01\x00\xff\n", 4),
        QByteArray("\x01\x00\xff\n", 4));
    // A body larger than the pieces it is read in, with a CR LF line end
    // and the start of a "From " line across the edges of the pieces.
    constexpr qsizetype Piece = 57 * 16 * 1024;
    QByteArray large;
    QByteArray largeWritten;
    const auto line = [&](const QByteArray &text, qsizetype endsAt) {
        const QByteArray filled = text + QByteArray(endsAt - large.size() - text.size(), 'a');
        large += filled + "\r\n";
        largeWritten += (filled.startsWith("From ") ? ">" : "") + filled + "\n";
    };
    for (const qsizetype edge : { Piece - 1, 2 * Piece - 4, 3 * Piece }) {
        while (large.size() + 160 < edge)
            line(large.size() % 3 == 0 ? "From a line" : "a line", large.size() + 60);
        line("the line before the edge", edge);
        line("From the edge", large.size() + 40);
    }
    large += "the last line, with no line end";
    largeWritten += "the last line, with no line end\n";
    row("7bit-larger-than-its-pieces", "7bit", large, largeWritten, largeWritten);
    QTest::newRow("no-encoding-header") << QByteArray() << one << QByteArrayList { "as it is\n" }
                                        << QByteArray("as it is\n") << QByteArray("as it is\n") << QString();
    // The Finder's own files are no body.
    QTest::newRow("hidden-file-beside") << QByteArray("Content-Transfer-Encoding: base64\n")
                                        << QStringList { ".DS_Store", "f.bin" } << QByteArrayList { "finder", "hi\n" }
                                        << QByteArray("aGkK\n") << QByteArray("hi\n") << QString();
    QTest::newRow("appledouble-file-beside")
        << QByteArray("Content-Transfer-Encoding: base64\n") << QStringList { "._f.bin", "f.bin" }
        << QByteArrayList { QByteArray("\0\x05\x16\x07", 4), "hi\n" } << QByteArray("aGkK\n") << QByteArray("hi\n")
        << QString();
    // Other names that begin with a point are files like any other.
    QTest::newRow("name-with-leading-point")
        << QByteArray("Content-Transfer-Encoding: base64\n") << QStringList { ".profile" } << QByteArrayList { "hi\n" }
        << QByteArray("aGkK\n") << QByteArray("hi\n") << QString();
    // No line may begin with a delimiter of the message: here a soft line
    // break would put one at the start of a line, and a line of the text
    // begins with one.
    const QByteArray delimiters = QByteArray(75, 'x') + "--b\nbetween\n--b--\nafter\n";
    row("quoted-printable-delimiter-lines", "quoted-printable", delimiters,
        QByteArray(75, 'x') + "=\n=2D-b\nbetween\n=2D-b--\nafter\n", delimiters);
    QTest::newRow("unknown-encoding") << QByteArray("Content-Transfer-Encoding: x-uuencode\n") << one
                                      << QByteArrayList { "hi\n" } << QByteArray() << QByteArray()
                                      << "1 of 1 messages could not be converted. The first was MESSAGE: Left out "
                                         "ATTACHMENT/f.bin, as its part's transfer encoding \"x-uuencode\" is unknown";
    QTest::newRow("two-files") << QByteArray("Content-Transfer-Encoding: base64\n") << QStringList { "f.bin", "g.bin" }
                               << QByteArrayList { "f\n", "g\n" } << QByteArray() << QByteArray()
                               << "1 of 1 messages could not be converted. The first was MESSAGE: Written without the "
                                  "body of the part numbered 2: ATTACHMENT holds more than one file";
}

void TstEmlxConverter::attachmentFolderBody()
{
    QFETCH(QByteArray, encodingHeader);
    QFETCH(QStringList, names);
    QFETCH(QByteArrayList, files);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, readBack);
    QFETCH(QString, failure);

    Store store;
    const QByteArray message = leftOutAttachment(encodingHeader);
    const QString messagePath = store.add(QStringLiteral("Inbox.mbox/Messages/12345.partial.emlx"), emlx(message));
    const QString attachment = store.root + QStringLiteral("/Inbox.mbox/Attachments/12345/2");
    for (qsizetype i = 0; i < names.size(); ++i)
        QVERIFY(TestSupport::writeFile(attachment + QLatin1Char('/') + names[i], files[i]));

    QMessageSavingThread worker;
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    store.convert(worker);

    QByteArray expected = message;
    expected.insert(expected.indexOf("Length: 100\n\n") + 13, body);
    const QString mailbox = store.package + QStringLiteral("/Mail/Inbox/Inbox.mbox");
    QCOMPARE(TestSupport::readFile(mailbox), Separator + expected + "\n");
    if (failure.isEmpty()) {
        QCOMPARE(failed.count(), 0);
        const QMap<QString, QByteArray> attachments = attachmentsOf(onlyMessageReadBack(mailbox, true));
        QCOMPARE(attachments.keys(), QStringList { QStringLiteral("f.bin") });
        QCOMPARE(attachments.value(QStringLiteral("f.bin")), readBack);
    } else {
        QCOMPARE(failed.count(), 1);
        QCOMPARE(
            failed.at(0).at(0).toString(),
            failure.replace(QLatin1String("MESSAGE"), messagePath).replace(QLatin1String("ATTACHMENT"), attachment));
    }
}

void TstEmlxConverter::newerStoreLayout()
{
    // A mailbox as Mail 10 and later write it: each left-out body either in
    // a part file or decoded in the attachment folder of its part number,
    // the numbers nested into multiparts and an encapsulated message.
    Store store;
    const QString data = QStringLiteral("Inbox.mbox/0D3C5E9A-1111-4222-8333-944455556666/Data/7/");
    const QByteArray first = "From: Sender <sender@example.com>\n"
                             "Subject: Left-out parts\n"
                             "Message-ID: <77@example.com>\n"
                             "MIME-Version: 1.0\n"
                             "Content-Type: multipart/mixed; boundary=\"outer\"\n"
                             "\n"
                             "--outer\n"
                             "Content-Type: text/plain; charset=us-ascii\n"
                             "\n"
                             "See the attached files.\n"
                             "--outer\n"
                             "Content-Type: application/pdf; name=\"two.pdf\"\n"
                             "Content-Disposition: attachment; filename=\"two.pdf\"\n"
                             "Content-Transfer-Encoding: base64\n"
                             "X-Apple-Content-Length: 1400\n"
                             "\n"
                             "\n"
                             "--outer\n"
                             "Content-Type: text/plain; name=\"three.txt\"\n"
                             "Content-Disposition: attachment; filename=\"three.txt\"\n"
                             "Content-Transfer-Encoding: 7bit\n"
                             "X-Apple-Content-Length: 40\n"
                             "\n"
                             "\n"
                             "--outer\n"
                             "Content-Type: multipart/mixed;\n"
                             "\tboundary=inner\n"
                             "\n"
                             "--inner\n"
                             "Content-Type: text/plain\n"
                             "\n"
                             "Nested text.\n"
                             "--inner\n"
                             "Content-Type: image/png; name=\"four-two.png\"\n"
                             "Content-Disposition: attachment; filename=\"four-two.png\"\n"
                             "Content-Transfer-Encoding: Base64\n"
                             "X-Apple-Content-Length: 700\n"
                             "\n"
                             "\n"
                             "--inner\n"
                             "Content-Type: text/plain; charset=iso-8859-1; name=\"four-three.txt\"\n"
                             "Content-Disposition: attachment; filename=\"four-three.txt\"\n"
                             "Content-Transfer-Encoding: quoted-printable\n"
                             "X-Apple-Content-Length: 400\n"
                             "\n"
                             "\n"
                             "--inner\n"
                             "Content-Type: text/plain; charset=iso-8859-1; name=\"four-four.txt\"\n"
                             "Content-Disposition: attachment; filename=\"four-four.txt\"\n"
                             "Content-Transfer-Encoding: 8bit\n"
                             "X-Apple-Content-Length: 12\n"
                             "\n"
                             "\n"
                             "--inner\n"
                             "Content-Type: text/plain; name=\"four-five.txt\"\n"
                             "Content-Disposition: attachment; filename=\"four-five.txt\"\n"
                             "X-Apple-Content-Length: 17\n"
                             "\n"
                             "\n"
                             "--inner\n"
                             "Content-Type: application/octet-stream; name=\"four-six.bin\"\n"
                             "Content-Disposition: attachment; filename=\"four-six.bin\"\n"
                             "Content-Transfer-Encoding: base64\n"
                             "X-Apple-Content-Length: 20\n"
                             "\n"
                             "\n"
                             "--inner--\n"
                             "\n"
                             "--outer\n"
                             "Content-Type: message/rfc822\n"
                             "\n"
                             "From: Inner <inner@example.com>\n"
                             "Subject: Forwarded\n"
                             "MIME-Version: 1.0\n"
                             "Content-Type: multipart/mixed; boundary=\"enclosed\"\n"
                             "\n"
                             "--enclosed\n"
                             "Content-Type: text/plain\n"
                             "\n"
                             "Forwarded text.\n"
                             "--enclosed\n"
                             "Content-Type: text/plain; name=\"five-two.txt\"\n"
                             "Content-Disposition: attachment; filename=\"five-two.txt\"\n"
                             "Content-Transfer-Encoding: quoted-printable\n"
                             "X-Apple-Content-Length: 40\n"
                             "\n"
                             "\n"
                             "--enclosed--\n"
                             "\n"
                             "--outer--\n";
    // A message whose one part lost its body in both places.
    const QByteArray second = "Subject: Nothing kept\n"
                              "MIME-Version: 1.0\n"
                              "Content-Type: multipart/mixed; boundary=b\n"
                              "\n"
                              "--b\n"
                              "Content-Type: text/plain\n"
                              "\n"
                              "Text.\n"
                              "--b\n"
                              "Content-Type: application/zip; name=\"gone.zip\"\n"
                              "Content-Disposition: attachment; filename=\"gone.zip\"\n"
                              "Content-Transfer-Encoding: base64\n"
                              "X-Apple-Content-Length: 300\n"
                              "\n"
                              "\n"
                              "--b--\n";
    // A message that is a single part: its body is numbered 1.
    const QByteArray third = "Subject: Only an attachment\n"
                             "MIME-Version: 1.0\n"
                             "Content-Type: application/octet-stream; name=\"whole.bin\"\n"
                             "Content-Disposition: attachment; filename=\"whole.bin\"\n"
                             "Content-Transfer-Encoding: base64\n"
                             "X-Apple-Content-Length: 200\n"
                             "\n";

    const QMap<QString, QByteArray> sources {
        { QStringLiteral("two.pdf"), "%PDF-1.4\n" + binaryBytes(1000, 2) },
        { QStringLiteral("three.txt"), "Part three, kept in a part file.\n" },
        { QStringLiteral("four-two.png"), "\x89PNG\r\n\x1a\n" + binaryBytes(500, 42) },
        { QStringLiteral("four-three.txt"),
          "Quoted = printable, caf\xe9 and a trailing blank \nFrom the start of a line\n" + QByteArray(90, 'q')
              + "\n" },
        { QStringLiteral("four-four.txt"), "Vier \xfc\xe4\n" },
        { QStringLiteral("four-five.txt"), "Five, as it is.\n" },
        { QStringLiteral("four-six.bin"), QByteArray() },
        { QStringLiteral("five-two.txt"), "Forwarded attachment = five.two\n" },
        { QStringLiteral("whole.bin"), binaryBytes(150, 7) },
    };
    const auto attachment = [&](const QString &where, const QString &name) {
        QVERIFY(TestSupport::writeFile(store.root + QLatin1Char('/') + data + QStringLiteral("Attachments/") + where
                                           + QLatin1Char('/') + name,
                                       sources.value(name)));
    };
    const QString firstPath = store.add(data + QStringLiteral("Messages/77.partial.emlx"), emlx(first));
    attachment(QStringLiteral("77/2"), QStringLiteral("two.pdf"));
    store.add(data + QStringLiteral("Messages/77.3.emlxpart"), sources.value(QStringLiteral("three.txt")));
    attachment(QStringLiteral("77/4.2"), QStringLiteral("four-two.png"));
    attachment(QStringLiteral("77/4.3"), QStringLiteral("four-three.txt"));
    store.add(data + QStringLiteral("Messages/77.4.4.emlxpart"), sources.value(QStringLiteral("four-four.txt")));
    attachment(QStringLiteral("77/4.5"), QStringLiteral("four-five.txt"));
    attachment(QStringLiteral("77/5.2"), QStringLiteral("five-two.txt"));
    store.add(data + QStringLiteral("Messages/78.partial.emlx"), emlx(second));
    store.add(data + QStringLiteral("Messages/79.partial.emlx"), emlx(third));
    attachment(QStringLiteral("79/1"), QStringLiteral("whole.bin"));

    QMessageSavingThread worker;
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    store.convert(worker);

    const QString messages = QFileInfo(firstPath).path();
    const QString attachments = QFileInfo(messages).path() + QStringLiteral("/Attachments");
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("2 of 3 messages could not be converted. The first was %1: Written without the body of "
                            "the part numbered 4.6, which is neither in %2/77.4.6.emlxpart nor in %3/77/4.6")
                 .arg(firstPath, messages, attachments));
    QVERIFY(EmlxPartPaths.isEmpty());

    const QString mailbox = store.package + QStringLiteral("/Mail/Inbox/Inbox.mbox");
    const QByteArray written = TestSupport::readFile(mailbox);
    QCOMPARE(int(written.count("\nFrom ")) + int(written.startsWith("From ")), 3);
    QString error;
    const QJsonArray boxes = TestSupport::readMailBack(mailbox, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QJsonArray read = boxes.at(0).toObject().value(QLatin1String("messages")).toArray();
    QCOMPARE(read.size(), 3);
    for (const QJsonValue &message : read)
        QCOMPARE(message.toObject().value(QLatin1String("defects")).toArray(), QJsonArray());

    QMap<QString, QByteArray> found = attachmentsOf(read.at(0).toObject());
    found.insert(attachmentsOf(read.at(2).toObject()));
    QMap<QString, QByteArray> expected = sources;
    QCOMPARE(found.keys(), expected.keys());
    for (const QString &name : expected.keys())
        QVERIFY2(found.value(name) == expected.value(name), qPrintable(name));
    const QMap<QString, QByteArray> lost = attachmentsOf(read.at(1).toObject());
    QCOMPARE(lost.keys(), QStringList { QStringLiteral("gone.zip") });
    QCOMPARE(lost.value(QStringLiteral("gone.zip")), QByteArray());
}

void TstEmlxConverter::deepNestingStaysBounded()
{
    // A damaged or hostile message nests its parts far deeper than any mail
    // program does; its first part holds a marker at the bottom of it all.
    const int depth = 20000;
    QByteArray message = "Subject: deep\nContent-Type: multipart/mixed; boundary=\"top\"\n\n--top\n";
    for (int level = 1; level <= depth; ++level)
        message += "Content-Type: multipart/mixed; boundary=\"d" + QByteArray::number(level) + "\"\n\n--d"
            + QByteArray::number(level) + "\n";
    message += "Content-Type: text/plain\nX-Apple-Content-Length: 5\n\n";
    for (int level = depth; level >= 1; --level)
        message += "--d" + QByteArray::number(level) + "--\n";
    message += "--top\nContent-Type: text/plain\nX-Apple-Content-Length: 4\n\n--top--\n";

    Store store;
    store.add(QStringLiteral("Inbox.mbox/Messages/12345.partial.emlx"), emlx(message));
    store.add(QStringLiteral("Inbox.mbox/Messages/12345.2.emlxpart"), "two\n");
    QMessageSavingThread worker;
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(failed.isValid());
    store.convert(worker);

    QCOMPARE(failed.count(), 0);
    QByteArray expected = message;
    expected.insert(expected.lastIndexOf("Length: 4\n\n") + 11, "two\n");
    QVERIFY(store.mailbox(QStringLiteral("Inbox/Inbox.mbox")) == Separator + expected + "\n");
}

void TstEmlxConverter::realStoreWithAndWithoutPartFile()
{
    // Apple Mail kept the left-out PDF of this message both ways: in a part
    // file and decoded in its attachment folder.
    const QString fragment = TestSupport::corpusPath(QStringLiteral("emlx/hoover-testdata/lists.mbox"));
    if (fragment.isEmpty())
        QSKIP("the Apple Mail store fragment of the mail corpus is not here");
    const QString data = QStringLiteral("/F2D0D67E-7B19-4C30-B2E9-B58FE4789D51/Data/1");
    const QByteArray pdf = TestSupport::readFile(
        fragment + data + QStringLiteral("/Attachments/1498/3/Legea-299-2015-informatiile-publice.pdf"));
    QCOMPARE(pdf.size(), 55904);

    QTemporaryDir scratch;
    const QString copy = scratch.filePath(QStringLiteral("lists.mbox"));
    QVERIFY(copyTree(fragment, copy));
    QVERIFY(QFile::remove(copy + data + QStringLiteral("/Messages/1498.3.emlxpart")));

    QByteArrayList mailboxes;
    for (const QString &root : { fragment, copy }) {
        const QString output = scratch.filePath(QStringLiteral("out-%1").arg(mailboxes.size()));
        QVERIFY(QDir().mkpath(output));
        QMessageSavingThread worker;
        QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
        QVERIFY(failed.isValid());
        SourcePath = root;
        DestinationPath = output;
        IdentityCounter = 1;
        worker.sourceFormat = 1;
        worker.TakeRequestSnapshot();
        worker.ConvertEmlxMailStore();
        QCOMPARE(failed.count(), 0);

        const QString mailbox = output + QStringLiteral("/Main Identity_1.rge/Mail/lists/lists.mbox");
        const QMap<QString, QByteArray> attachments = attachmentsOf(onlyMessageReadBack(mailbox, true));
        QCOMPARE(attachments.value(QStringLiteral("Legea-299-2015-informatiile-publice.pdf")).size(), 55904);
        QVERIFY(attachments.value(QStringLiteral("Legea-299-2015-informatiile-publice.pdf")) == pdf);
        mailboxes << TestSupport::readFile(mailbox);
        TestSupport::resetConversionState();
    }
    // Encoded as the part file holds it, the body is written the same.
    QVERIFY(mailboxes.at(0) == mailboxes.at(1));
}

void TstEmlxConverter::unreadableBodyLeftOut_data()
{
    QTest::addColumn<QString>("unreadable"); // the body of part 3, below the mailbox

    QTest::newRow("part-file") << "Messages/12345.3.emlxpart";
    QTest::newRow("attachment-file") << "Attachments/12345/3/three.txt";
}

// A body that cannot be read leaves the message written without it, and
// said so. Run as an ordinary user, as root reads every file.
void TstEmlxConverter::unreadableBodyLeftOut()
{
    QFETCH(QString, unreadable);
    Store store;
    const QString message = store.add(QStringLiteral("Inbox.mbox/Messages/12345.partial.emlx"), emlx(PartialMessage));
    store.add(QStringLiteral("Inbox.mbox/Messages/12345.2.emlxpart"), "UEFSVDM=\n");
    const QString body = store.add(QStringLiteral("Inbox.mbox/") + unreadable, "three\n");
    QVERIFY(store.openToEveryone());
    QVERIFY(QFile::setPermissions(body, QFileDevice::Permissions()));

    const Store::Run run = store.runDriver(true);
    QVERIFY2(run.ended, qPrintable(run.errors));
    QVERIFY2(!run.printed.contains(QLatin1String("FileSavedSuccessFully")), qPrintable(run.printed));
    QCOMPARE(run.exitCode, 1);
    const QString failure = QStringLiteral("1 of 1 messages could not be converted. The first was %1: Written without "
                                           "the body of the part numbered 3: Could not read %2: Permission denied")
                                .arg(message, body);
    QVERIFY2(run.printed.contains(QStringLiteral("\nConversionFailed ") + failure + QLatin1Char('\n')),
             qPrintable(run.printed));
    QCOMPARE(store.mailbox(QStringLiteral("Inbox/Inbox.mbox")), Separator + partialWith("UEFSVDM=\n", "") + "\n");
}

namespace {

// Less address space than one of the files needs, for a child process.
// AddressSanitizer's allocator keeps address space of its own, so it is
// given a largest allocation instead.
void limitMemory(QProcess &driver, qint64 bytes)
{
#ifdef __SANITIZE_ADDRESS__
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS"))
                           + QStringLiteral(":allocator_may_return_null=1:max_allocation_size_mb=%1").arg(bytes >> 20));
    driver.setProcessEnvironment(environment);
#else
    driver.setChildProcessModifier([bytes] {
        const rlimit limit { rlim_t(bytes), rlim_t(bytes) };
        ::setrlimit(RLIMIT_AS, &limit);
    });
#endif
}

// A file of size bytes that holds head at its start and tail at its end and
// a hole between them, which takes no disk.
bool writeSparse(const QString &path, qint64 size, const QByteArray &head, const QByteArray &tail)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly)
        && file.write(head) == head.size() && file.resize(size - tail.size()) && file.seek(size - tail.size())
        && file.write(tail) == tail.size();
}

} // namespace

void TstEmlxConverter::largeFilesUnderAMemoryLimit_data()
{
    QTest::addColumn<bool>("leftOut"); // the large body is a left-out part's, else the message's own

    QTest::newRow("left-out-body") << true;
    QTest::newRow("whole-message") << false;
}

// A left-out body of any size is written piece by piece; a message file
// that cannot be held in memory is counted, and the messages behind it are
// still written.
void TstEmlxConverter::largeFilesUnderAMemoryLimit()
{
    QFETCH(bool, leftOut);
    constexpr qint64 Limit = qint64(192) << 20;
    constexpr qint64 Size = Limit + 12345;
    Store store;
    const QString folder = store.root + QStringLiteral("/Inbox.mbox/");
    const QString large = folder + QStringLiteral("Messages/1.partial.emlx");
    const QByteArray head = "The start of the body";
    const QByteArray tail = "and its end";
    const QByteArray message = leftOutAttachment("Content-Transfer-Encoding: base64\n");
    if (leftOut) {
        QVERIFY(TestSupport::writeFile(large, emlx(message)));
        QVERIFY(writeSparse(folder + QStringLiteral("Attachments/1/2/f.bin"), Size, head, tail));
    } else {
        const QByteArray start = QByteArray::number(Size).leftJustified(10) + "\nSubject: large\n\n";
        QVERIFY(writeSparse(large, start.size() + Size + Trailer.size(), start, Trailer));
    }
    store.add(QStringLiteral("Inbox.mbox/Messages/2.emlx"), emlx("Subject: behind\n\n"));

    const Store::Run run = store.runDriver(false, [](QProcess &driver) { limitMemory(driver, Limit); });
    QVERIFY2(run.ended, qPrintable(run.errors + run.printed));

    const QString mailbox = store.package + QStringLiteral("/Mail/Inbox/Inbox.mbox");
    const QByteArray behind = Separator + "Subject: behind\n\n\n";
    if (!leftOut) {
        QCOMPARE(run.exitCode, 1);
        const QString failure = QStringLiteral("1 of 2 messages could not be converted. The first was %1: Could not "
                                               "hold %1 in memory: Cannot allocate memory")
                                    .arg(large);
        QVERIFY2(run.printed.contains(QStringLiteral("\nConversionFailed ") + failure + QLatin1Char('\n')),
                 qPrintable(run.printed));
        QCOMPARE(TestSupport::readFile(mailbox), behind);
        return;
    }
    QVERIFY2(run.exitCode == 0, qPrintable(run.printed));
    // The body's lines: 76 characters for every 57 bytes, the last shorter.
    const qint64 bodyAt = message.indexOf("Length: 100\n\n") + 13;
    const qint64 lastBytes = Size % 57 == 0 ? 57 : Size % 57;
    const qint64 bodySize = (Size / 57) * 77 + (lastBytes + 2) / 3 * 4 + 1 - (Size % 57 == 0 ? 77 : 0);
    QFile written(mailbox);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.size(), Separator.size() + message.size() + bodySize + 1 + behind.size());
    QCOMPARE(written.read(Separator.size() + bodyAt), Separator + message.left(bodyAt));
    QCOMPARE(written.read(77), (head + QByteArray(57 - head.size(), '\0')).toBase64() + "\n");
    const QByteArray lastLine = (QByteArray(57, '\0') + tail).right(lastBytes).toBase64() + "\n";
    QVERIFY(written.seek(Separator.size() + bodyAt + bodySize - lastLine.size()));
    QCOMPARE(written.read(lastLine.size()), lastLine);
    QCOMPARE(written.readAll(), message.mid(bodyAt) + "\n" + behind);
}

// Runs a conversion of the store in a child process as an ordinary user, as
// root reads every folder; the store and the output are opened to that user.
void TstEmlxConverter::unreadableFolderReported_data()
{
    QTest::addColumn<bool>("messageUnreadable");
    QTest::addColumn<QString>("failure"); // ROOT stands for the store

    QTest::newRow("folder") << false
                            << "1 folder could not be converted. The first was ROOT/Work.mbox: "
                               "Could not read ROOT/Work.mbox: Permission denied";
    QTest::newRow("folder-and-message")
        << true
        << "1 of 2 messages and 1 folder could not be converted. The first was ROOT/Work.mbox: "
           "Could not read ROOT/Work.mbox: Permission denied";
}

void TstEmlxConverter::unreadableFolderReported()
{
    QFETCH(bool, messageUnreadable);
    QFETCH(QString, failure);
    Store store;
    store.add(QStringLiteral("Inbox.mbox/Messages/1.emlx"), emlx("Subject: one\n\n"));
    const QString unreadable = store.add(QStringLiteral("Inbox.mbox/Messages/2.emlx"), emlx("Subject: two\n\n"));
    store.add(QStringLiteral("Work.mbox/Messages/3.emlx"), emlx("Subject: three\n\n"));
    QVERIFY(store.openToEveryone());
    const QString work = store.root + QStringLiteral("/Work.mbox");
    QVERIFY(QFile::setPermissions(work, QFileDevice::Permissions()));
    if (messageUnreadable)
        QVERIFY(QFile::setPermissions(unreadable, QFileDevice::Permissions()));
    // The test's own user, when it is not root, must still clear the store away.
    auto restore = qScopeGuard([&] {
        QFile::setPermissions(work, QFileDevice::Permissions(0x7700));
        QFile::setPermissions(unreadable, QFileDevice::Permissions(0x6600));
    });

    const Store::Run run = store.runDriver(true);
    QVERIFY2(run.ended, qPrintable(run.errors));
    const QString &printed = run.printed;
    QVERIFY2(!printed.contains(QLatin1String("FileSavedSuccessFully")), qPrintable(printed));
    QCOMPARE(run.exitCode, 1);
    failure.replace(QLatin1String("ROOT"), store.root);
    QVERIFY2(printed.contains(QStringLiteral("\nConversionFailed ") + failure + QLatin1Char('\n')),
             qPrintable(printed));
    QCOMPARE(printed.count(QLatin1String("ConversionFailed")), 1);
    // What could be read is converted all the same.
    QCOMPARE(store.mailbox(QStringLiteral("Inbox/Inbox.mbox")),
             Separator + "Subject: one\n\n\n" + (messageUnreadable ? QByteArray() : Separator + "Subject: two\n\n\n"));
}

void TstEmlxConverter::outputInTheWay_data()
{
    QTest::addColumn<QString>("inTheWay");
    QTest::addColumn<QString>("failure"); // PACKAGE stands for the package's path

    QTest::newRow("plain-file-at-package-name") << "file"
                                                << "PACKAGE exists and is not a folder";
    QTest::newRow("old-package-cannot-be-removed")
        << "append-only"
        << "Could not remove PACKAGE/Mail/Inbox/Inbox.mbox: Operation not permitted";
    QTest::newRow("link-at-package-name") << "link" << QString();
}

void TstEmlxConverter::outputInTheWay()
{
    QFETCH(QString, inTheWay);
    QFETCH(QString, failure);
    Store store;
    store.add(QStringLiteral("Inbox.mbox/Messages/1.emlx"), emlx("Subject: new\n\n"));
    const QString elsewhere = store.dir.filePath(QStringLiteral("elsewhere"));
    std::unique_ptr<TestSupport::AppendOnlyFolder> appendOnly;
    if (inTheWay == QLatin1String("file")) {
        QVERIFY(TestSupport::writeFile(store.package, "a file of the user's\n"));
    } else if (inTheWay == QLatin1String("link")) {
        QVERIFY(TestSupport::writeFile(elsewhere + QStringLiteral("/Mail/Inbox/Inbox.mbox"), "not ours\n"));
        QVERIFY(QFile::link(elsewhere, store.package));
    } else {
        QVERIFY(TestSupport::writeFile(store.package + QStringLiteral("/Mail/Inbox/Inbox.mbox"), "old mail\n"));
        QVERIFY(TestSupport::writeFile(store.package + QStringLiteral("/Contents/PkgInfo"), "rge OPIM"));
        appendOnly = std::make_unique<TestSupport::AppendOnlyFolder>(store.package + QStringLiteral("/Mail/Inbox"));
        if (!appendOnly->isSet())
            QSKIP(qPrintable(appendOnly->error()));
    }

    QMessageSavingThread worker;
    store.prepare(worker);
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QSignalSpy success(&worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy done(&worker, SIGNAL(finished()));
    QVERIFY(failed.isValid() && success.isValid() && done.isValid());
    worker.RequestStart();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);

    if (failure.isEmpty()) {
        QCOMPARE(failed.count(), 0);
        QCOMPARE(success.count(), 1);
        QVERIFY(!QFileInfo(store.package).isSymLink());
        QCOMPARE(store.mailbox(QStringLiteral("Inbox/Inbox.mbox")), Separator + "Subject: new\n\n\n");
        QCOMPARE(TestSupport::filesBelow(elsewhere), QStringList { QStringLiteral("Mail/Inbox/Inbox.mbox") });
        QCOMPARE(TestSupport::readFile(elsewhere + QStringLiteral("/Mail/Inbox/Inbox.mbox")), QByteArray("not ours\n"));
        return;
    }
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), failure.replace(QLatin1String("PACKAGE"), store.package));
    QCOMPARE(success.count(), 0);
    // Nothing is written into what is in the way, and no old mail mixes with new.
    if (inTheWay == QLatin1String("file")) {
        QCOMPARE(TestSupport::readFile(store.package), QByteArray("a file of the user's\n"));
    } else {
        QCOMPARE(TestSupport::filesBelow(store.package), QStringList { QStringLiteral("Mail/Inbox/Inbox.mbox") });
        QCOMPARE(store.mailbox(QStringLiteral("Inbox/Inbox.mbox")), QByteArray("old mail\n"));
    }
}

void TstEmlxConverter::unreadableFileSkipped_data()
{
    QTest::addColumn<bool>("partMissing");
    QTest::addColumn<QByteArray>("written"); // of the second message
    QTest::addColumn<QString>("reason");     // MISSING stands for the file that cannot be opened
    QTest::newRow("message-file") << false << QByteArray() << "Could not read MISSING: No such file or directory";
    // The message is written without the body that cannot be read.
    QTest::newRow("part-file") << true << Separator + partialWith("UEFSVDM=\n", "") + "\n"
                               << "Written without the body of the part numbered 3: Could not read MISSING: No such "
                                  "file or directory";
}

void TstEmlxConverter::unreadableFileSkipped()
{
    QFETCH(bool, partMissing);
    QFETCH(QByteArray, written);
    QFETCH(QString, reason);
    // A link to nothing cannot be opened, even by root.
    Store store;
    const QString folder = QStringLiteral("Inbox.mbox/Messages/");
    store.add(folder + QStringLiteral("1.emlx"), emlx("Subject: one\n\n"));
    QString message;
    QString missing;
    if (partMissing) {
        message = store.add(folder + QStringLiteral("2.partial.emlx"), emlx(PartialMessage));
        store.add(folder + QStringLiteral("2.2.emlxpart"), "UEFSVDM=\n");
        missing = store.link(folder + QStringLiteral("2.3.emlxpart"), store.dir.filePath(QStringLiteral("gone")));
    } else {
        message = missing = store.link(folder + QStringLiteral("2.emlx"), store.dir.filePath(QStringLiteral("gone")));
    }
    store.add(folder + QStringLiteral("3.emlx"), emlx("Subject: three\n\n"));

    QMessageSavingThread worker;
    store.prepare(worker);
    QSignalSpy current(&worker, SIGNAL(CurrentValue()));
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QSignalSpy finish(&worker, SIGNAL(FinishScaning()));
    QSignalSpy success(&worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy done(&worker, SIGNAL(finished()));
    QVERIFY(current.isValid() && failed.isValid() && finish.isValid() && success.isValid() && done.isValid());
    worker.RequestStart();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, TestSupport::WaitLimitMs);

    QCOMPARE(current.count(), 3);
    QCOMPARE(store.mailbox(QStringLiteral("Inbox/Inbox.mbox")),
             Separator + "Subject: one\n\n\n" + written + Separator + "Subject: three\n\n\n");
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("1 of 3 messages could not be converted. The first was %1: %2")
                 .arg(message, reason.replace(QLatin1String("MISSING"), missing)));
    QCOMPARE(finish.count(), 1);
    QCOMPARE(success.count(), 0);
}

void TstEmlxConverter::unwritableMessageCounted()
{
    // A file size limit stands in for a full disk: it stops root as well.
    Store store;
    store.add(QStringLiteral("A.mbox/Messages/1.emlx"), emlx("Subject: a\n\n"));
    store.add(QStringLiteral("B.mbox/Messages/1.emlx"), emlx("Subject: b\n\n" + QByteArray(256 * 1024, 'x') + "\n"));
    store.add(QStringLiteral("C.mbox/Messages/1.emlx"), emlx("Subject: c\n\n"));

    QMessageSavingThread worker;
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QSignalSpy current(&worker, SIGNAL(CurrentValue()));
    QVERIFY(failed.isValid() && current.isValid());

    rlimit saved {};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
    rlimit limited = saved;
    limited.rlim_cur = 64 * 1024;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QVERIFY(setrlimit(RLIMIT_FSIZE, &limited) == 0);
    store.convert(worker);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    QCOMPARE(current.count(), 3);
    QCOMPARE(store.mailbox(QStringLiteral("A/A.mbox")), Separator + "Subject: a\n\n\n");
    QCOMPARE(store.mailbox(QStringLiteral("C/C.mbox")), Separator + "Subject: c\n\n\n");
    // Nothing of the message that did not fit is left to spoil the mailbox.
    QCOMPARE(store.mailbox(QStringLiteral("B/B.mbox")), QByteArray());
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral(
                 "1 of 3 messages could not be converted. The first was %1: Could not write %2: File too large")
                 .arg(store.root + QStringLiteral("/B.mbox/Messages/1.emlx"),
                      store.package + QStringLiteral("/Mail/B/B.mbox")));
    QVERIFY(ConversionAborted);
}

void TstEmlxConverter::unwritablePackageReported()
{
    Store store;
    store.add(QStringLiteral("Inbox.mbox/Messages/1.emlx"), emlx("Subject: 1\n\n"));
    QVERIFY(QDir(store.output).removeRecursively());
    QVERIFY(TestSupport::writeFile(store.output, "a file, not a folder"));

    QMessageSavingThread worker;
    QSignalSpy setting(&worker, SIGNAL(Setting(long long)));
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(setting.isValid() && failed.isValid());
    store.convert(worker);

    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Could not create %1: Not a directory").arg(store.package));
    QCOMPARE(setting.count(), 0);
    QVERIFY(ConversionAborted);
}

void TstEmlxConverter::stopTakesEffectBeforeTheNextMessage()
{
    Store store;
    for (int number = 1; number <= 3; ++number)
        store.add(QStringLiteral("Inbox.mbox/Messages/%1.emlx").arg(number),
                  emlx("Subject: " + QByteArray::number(number) + "\n\n"));
    QMessageSavingThread worker;
    QSignalSpy current(&worker, SIGNAL(CurrentValue()));
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QVERIFY(current.isValid() && failed.isValid());
    // The window's Stop, pressed while the first message is written.
    connect(&worker, &QMessageSavingThread::CurrentValue, this, [] { ConversionAborted = true; });
    store.convert(worker);

    QCOMPARE(current.count(), 1);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(store.mailbox(QStringLiteral("Inbox/Inbox.mbox")), Separator + "Subject: 1\n\n\n");
}

void TstEmlxConverter::stopRequestedBeforehandCreatesNothing()
{
    Store store;
    store.add(QStringLiteral("Inbox.mbox/Messages/1.emlx"), emlx("Subject: 1\n\n"));
    QMessageSavingThread worker;
    QSignalSpy setting(&worker, SIGNAL(Setting(long long)));
    QVERIFY(setting.isValid());
    StopRequested = true;
    store.convert(worker);
    QCOMPARE(setting.count(), 0);
    QVERIFY(!QFileInfo::exists(store.package));
}

void TstEmlxConverter::independentReaderAgrees()
{
    // Messages spread over plain, nested and IMAP mailboxes, with bodies that
    // hold what an mbox writer gets wrong: "From " lines, the trailer's
    // declaration, NUL and 8-bit bytes, lines that look like separators.
    Store store;
    const QStringList folders { QStringLiteral("Mailboxes/Inbox.mbox"), QStringLiteral("Mailboxes/Work.mbox/Sub.mbox"),
                                QStringLiteral("IMAP-a/INBOX.imapmbox"), QStringLiteral("Mailboxes/Work.mbox") };
    const QStringList mailboxes { QStringLiteral("Mailboxes/Inbox/Inbox.mbox"),
                                  QStringLiteral("Mailboxes/Work/Sub/Sub.mbox"),
                                  QStringLiteral("IMAP-a/INBOX/INBOX.mbox"),
                                  QStringLiteral("Mailboxes/Work/Work.mbox") };
    QMap<QString, QStringList> expected;
    const int count = 3000;
    for (int i = 1; i <= count; ++i) {
        const int box = i % folders.size();
        const QByteArray id = "<" + QByteArray::number(i) + "@generated.example>";
        QByteArray body = "Line one of message " + QByteArray::number(i) + "\n";
        QByteArray quotedBody = body;
        if (i % 3 == 0) {
            body += "From the desk of nobody\n";
            quotedBody += ">From the desk of nobody\n";
        }
        const QByteArray rest = (i % 5 == 0 ? Declaration + "\n" : QByteArray()) + ">From quoted\nFrom: x\n"
            + QByteArray("caf\xe9 \0 end\n", 11) + QByteArray(i % 700, 'a' + i % 26) + "\n";
        body += rest;
        quotedBody += rest;
        const QByteArray message =
            "From: sender@example.com\nMessage-ID: " + id + "\nSubject: n" + QByteArray::number(i) + "\n\n" + body;
        store.add(folders[box] + QStringLiteral("/Messages/%1.emlx").arg(i), emlx(message));
        expected[mailboxes[box]] << QString::fromLatin1(
            id + ' ' + QCryptographicHash::hash(quotedBody, QCryptographicHash::Sha256).toHex());
    }

    QMessageSavingThread worker;
    store.prepare(worker);
    QSignalSpy success(&worker, SIGNAL(FileSavedSuccessFully()));
    QSignalSpy failed(&worker, SIGNAL(ConversionFailed(QString)));
    QSignalSpy done(&worker, SIGNAL(finished()));
    QVERIFY(success.isValid() && failed.isValid() && done.isValid());
    worker.RequestStart();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 120000);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(success.count(), 1);

    QString error;
    const QJsonArray boxes = TestSupport::readMailBack(store.package + QStringLiteral("/Mail"), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QMap<QString, QStringList> read;
    int total = 0;
    for (const QJsonValue &box : boxes) {
        QStringList &messages = read[box.toObject().value(QLatin1String("mailbox")).toString()];
        for (const QJsonValue &message : box.toObject().value(QLatin1String("messages")).toArray()) {
            const QJsonObject fields = message.toObject();
            messages << fields.value(QLatin1String("messageId")).toString() + QLatin1Char(' ')
                    + fields.value(QLatin1String("bodySha256")).toString();
            ++total;
        }
    }
    QCOMPARE(total, count);
    QCOMPARE(read.keys(), expected.keys());
    for (const QString &mailbox : expected.keys())
        QCOMPARE(read.value(mailbox), expected.value(mailbox));
}

QTEST_GUILESS_MAIN(TstEmlxConverter)
#include "tst_emlxconverter.moc"
