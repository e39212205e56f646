#include "olm/OlmRecord.h"
#include "support/ConversionStateReset.h"
#include "support/OlmArchiveWriter.h"
#include "support/TestFiles.h"
#include "worker/ConversionState.h"
#include "worker/QMessageSavingThread.h"

#include <QFile>
#include <QHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <limits>

namespace {

// What one record of the list told about its message.
struct SeenRecord
{
    QByteArray folderPath;
    QByteArray subject;
    QByteArray body; // the bytes of the backup at the record's body position
    QByteArray attachmentUrls;
    QByteArray attachmentOffsets;
    QByteArray attachmentSizes;
};

// Everything a scan reported, in the order it was reported. The records are
// taken from the list when the writer is called, before the scanner frees
// them.
struct ScanLog
{
    QStringList events;
    QList<long long> progress;
    long long setting = -1;
    QStringList failures;
    QList<SeenRecord> records;

    QStringList subjects() const
    {
        QStringList out;
        for (const SeenRecord &r : records)
            out << QString::fromLatin1(r.subject);
        return out;
    }
};

// The worker's writer is called after a complete scan; this one notes what
// the list holds at that moment.
class ScanWorker : public QMessageSavingThread
{
public:
    ScanLog log;
    std::function<void(long long)> onProgress;
    QString backupPath;

    ScanWorker()
    {
        connect(this, &QMessageSavingThread::SettingForOlm, this, [this](long long v) {
            log.events << QStringLiteral("SettingForOlm");
            log.setting = v;
        });
        connect(this, &QMessageSavingThread::SigForProgressValueOfOlm, this, [this](long long v) {
            log.progress << v;
            if (onProgress)
                onProgress(v);
        });
        connect(this, &QMessageSavingThread::FinishScaning, this, [this] {
            log.events << QStringLiteral("FinishScaning");
            QFile backup(backupPath);
            const bool open = backup.open(QIODevice::ReadOnly);
            for (const OlmMessageRecord *r = OlmMessageListHead; r; r = r->next) {
                SeenRecord seen { r->folderPath,     r->subject,           QByteArray(),
                                  r->attachmentUrls, r->attachmentOffsets, r->attachmentSizes };
                if (open && r->bodyLength > 0 && backup.seek(r->bodyOffset))
                    seen.body = backup.read(r->bodyLength);
                log.records << seen;
            }
        });
        connect(this, &QMessageSavingThread::ShowProgressLabel, this,
                [this] { log.events << QStringLiteral("ShowProgressLabel"); });
        connect(this, &QMessageSavingThread::NoDataIntoFile, this,
                [this] { log.events << QStringLiteral("NoDataIntoFile"); });
        connect(this, &QMessageSavingThread::ConversionFailed, this, [this](const QString &text) {
            log.events << QStringLiteral("ConversionFailed");
            log.failures << text;
        });
    }
};

// Runs the scanner of the worker on this thread over the file at path.
ScanLog scan(const QString &path, const QString &outputFolder, std::function<void(long long)> onProgress = nullptr)
{
    SourcePath = path;
    DestinationPath = outputFolder;
    IdentityCounter = 1;
    ScanWorker worker;
    worker.sourceFormat = 4;
    worker.backupPath = path;
    worker.onProgress = std::move(onProgress);
    worker.TakeRequestSnapshot();
    worker.ConvertOlmBackup();
    return worker.log;
}

const QByteArray Attachments = "Local/com.microsoft.__Attachments/";

// What a backup cut short is reported with.
QString endsEarly(const QString &backup, qsizetype converted)
{
    const bool one = converted == 1;
    return QStringLiteral("%1 ends early, as if the copy was cut short; %2 message%3 before the cut %4 converted.")
        .arg(backup, QString::number(converted), one ? QString() : QStringLiteral("s"),
             one ? QStringLiteral("was") : QStringLiteral("were"));
}

QByteArray list(const QList<qint64> &numbers)
{
    QByteArray out;
    for (qint64 n : numbers)
        out += QByteArray::number(n) + ';';
    return out;
}

// The backup of the damaged-backup rows: three messages in Inbox, a folder
// entry behind the first, and the .docx the second lists stored just
// before it. Each row changes one thing and takes the bytes.
struct ThreeMessages
{
    static QByteArray messageName(int n)
    {
        return "Local/x/Inbox/m__message_attachment__" + QByteArray::number(n) + ".xml";
    }
    static QByteArray subject(int n) { return QByteArrayList({ "one", "two", "three" }).at(n - 1); }

    OlmArchiveWriter::Entry folder { "Local/x/Inbox/", QByteArray() };
    OlmArchiveWriter::Entry attachment { Attachments + "report.docx", OlmArchiveWriter::docx() };
    OlmArchiveWriter::Entry messages[3];
    bool directory = true;
    QByteArray behindDirectory;

    ThreeMessages()
    {
        // As Outlook writes a folder: no CRC, sizes 0.
        folder.zeroCrc = true;
        for (int n = 1; n <= 3; ++n) {
            const QList<QByteArray> listed = n == 2 ? QList<QByteArray> { attachment.name } : QList<QByteArray>();
            messages[n - 1] = { messageName(n),
                                OlmArchiveWriter::emails(
                                    { OlmArchiveWriter::email(subject(n), "Body " + subject(n), listed) }) };
        }
    }

    QByteArray bytes() const
    {
        OlmArchiveWriter writer;
        writer.add(messages[0]);
        writer.add(folder);
        writer.add(attachment);
        writer.add(messages[1]);
        writer.add(messages[2]);
        if (directory)
            writer.addCentralDirectory();
        writer.addRaw(behindDirectory);
        return writer.bytes();
    }
};

// What this process has read so far, in bytes, as the system counts it;
// -1 when it cannot be told.
qint64 bytesReadSoFar()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// The backup of the damaged-copy rows, laid out as Outlook writes one: the
// skipped categories, a folder, four messages in Inbox, the second and the
// fourth with a stored attachment of their own before them, the third with
// a .docx whose sizes stand in a data descriptor, then the directory. Each
// row changes or damages one thing.
struct FourMessages
{
    enum Part { Categories, Folder, One, Photo, Two, Report, Three, Scan, Four, Directory };
    static constexpr int EntryCount = Directory;

    OlmArchiveWriter::Entry entries[EntryCount];
    bool directory = true;

    static QByteArray messageName(int n)
    {
        return "Local/x/Inbox/m__message_attachment__" + QByteArray::number(n) + ".xml";
    }
    static QString name(Part part) { return QString::fromLatin1(FourMessages().entries[part].name); }
    // The subject of a message entry, and the attachment its message lists.
    static QByteArray subjectOf(Part part)
    {
        return part == One ? "one" : part == Two ? "two" : part == Three ? "three" : "four";
    }
    static Part attachmentOf(const QByteArray &subject)
    {
        return subject == "two" ? Photo : subject == "three" ? Report : subject == "four" ? Scan : Directory;
    }

    FourMessages()
    {
        entries[Categories] = { "Categories.xml", "<categories><category name=\"Red\"/></categories>" };
        entries[Folder] = { "Local/x/Inbox/", QByteArray() };
        // As Outlook writes a folder: no CRC, sizes 0.
        entries[Folder].zeroCrc = true;
        entries[Photo] = { Attachments + "photo.jpg", OlmArchiveWriter::binary(100000, 1) };
        entries[Report] = { Attachments + "report.docx", OlmArchiveWriter::docx() };
        entries[Report].descriptor = OlmArchiveWriter::Descriptor::Signed;
        entries[Scan] = { Attachments + "scan.pdf", OlmArchiveWriter::binary(80000, 2) };
        int n = 1;
        for (Part message : { One, Two, Three, Four }) {
            const Part attachment = attachmentOf(subjectOf(message));
            const QList<QByteArray> listed =
                attachment == Directory ? QList<QByteArray>() : QList<QByteArray> { entries[attachment].name };
            entries[message] = {
                messageName(n++),
                OlmArchiveWriter::emails(
                    { OlmArchiveWriter::email(subjectOf(message), "Body " + subjectOf(message), listed) })
            };
        }
    }

    // The backup's bytes and where each part of it begins.
    QByteArray bytes(QList<qint64> *starts = nullptr) const
    {
        OlmArchiveWriter writer;
        for (const OlmArchiveWriter::Entry &entry : entries) {
            if (starts)
                *starts << writer.size();
            writer.add(entry);
        }
        if (starts)
            *starts << writer.size();
        if (directory)
            writer.addCentralDirectory();
        return writer.bytes();
    }
};
} // namespace

class TstOlmScanner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void folderPathFromEntryName_data();
    void folderPathFromEntryName();
    void classifiesEntries_data();
    void classifiesEntries();
    void entryLayouts_data();
    void entryLayouts();
    void entriesWithoutSizes_data();
    void entriesWithoutSizes();
    void fallbackBlocks_data();
    void fallbackBlocks();
    void centralDirectoryEndsScan_data();
    void centralDirectoryEndsScan();
    void entriesEndWhereTheDirectorySays_data();
    void entriesEndWhereTheDirectorySays();
    void damagedBackups_data();
    void damagedBackups();
    void damagedCopies_data();
    void damagedCopies();
    void directoryIsReadOnce_data();
    void directoryIsReadOnce();
    void directoryBeyondItsCount_data();
    void directoryBeyondItsCount();
    void stopWhileEntryEndIsSearched_data();
    void stopWhileEntryEndIsSearched();
    void compressedEntriesAreCounted_data();
    void compressedEntriesAreCounted();
    void onlyCompressedMessages();
    void nothingToConvert_data();
    void nothingToConvert();
    void missingFileIsReported();
    void unreadableFileIsReported();
    void stopDuringFallbackRegion();
    void progressFollowsEachStep_data();
    void progressFollowsEachStep();
    void sizesPastTheEnd_data();
    void sizesPastTheEnd();
    void backupShrinksDuringScan_data();
    void backupShrinksDuringScan();

private:
    void expectMessages(const ScanLog &log, const QByteArray &backup, const QStringList &subjects,
                        const QHash<QByteArray, OlmArchiveWriter::Entry> &attachments);
    void expectOutcome(const ScanLog &log, const QString &failure);
    QString backupPath() const { return m_dir->filePath(QStringLiteral("backup.olm")); }
    QString outputFolder() const { return m_dir->filePath(QStringLiteral("out")); }
    ScanLog scanWritten(const OlmArchiveWriter &writer)
    {
        if (!writer.save(backupPath()))
            qFatal("cannot write the test backup");
        return scan(backupPath(), outputFolder());
    }

    QTemporaryDir *m_dir = nullptr;
};

void TstOlmScanner::init()
{
    TestSupport::resetConversionState();
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    QDir().mkpath(outputFolder());
}

void TstOlmScanner::cleanup()
{
    delete m_dir;
    m_dir = nullptr;
    QVERIFY(!OlmMessageListHead);
    QCOMPARE(OlmMessageCount, 0);
}

void TstOlmScanner::folderPathFromEntryName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("folder");
    QTest::newRow("accounts-nested") << QByteArray("Accounts/acct/com/Inbox/Sub/mail__message_attachment__7.xml")
                                     << QByteArray("Inbox/Sub");
    QTest::newRow("local-inbox") << QByteArray("Local/x/Inbox/a__message_attachment__b.xml") << QByteArray("Inbox");
    QTest::newRow("local-top") << QByteArray("Local/x/a__message_attachment__b.xml") << QByteArray();
    QTest::newRow("accounts-too-short") << QByteArray("Accounts/a/m__message_attachment__1.xml") << QByteArray();
    QTest::newRow("accounts-no-folder") << QByteArray("Accounts/a/b/m__message_attachment__1.xml") << QByteArray();
    QTest::newRow("other-root") << QByteArray("Other/x/Inbox/m__message_attachment__1.xml") << QByteArray();
    QTest::newRow("root-case") << QByteArray("local/x/Inbox/m__message_attachment__1.xml") << QByteArray();
    QTest::newRow("bare-name") << QByteArray("m__message_attachment__1.xml") << QByteArray();
    QTest::newRow("name-ends-at-zero") << QByteArray("Local/x/Drafts/m__message_attachment__1.xml") + '\0' + "junk/more"
                                       << QByteArray("Drafts");
}

void TstOlmScanner::folderPathFromEntryName()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, folder);
    OlmArchiveWriter writer;
    writer.add(name, OlmArchiveWriter::emails({ OlmArchiveWriter::email("one") }));
    const ScanLog log = scanWritten(writer);
    QCOMPARE(log.records.size(), 1);
    QCOMPARE(log.records[0].folderPath, folder);
    QCOMPARE(log.records[0].subject, QByteArray("one"));
}

void TstOlmScanner::classifiesEntries_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("records");
    QTest::addColumn<bool>("indexed");
    QTest::newRow("message") << QByteArray("Local/x/Inbox/a__message_attachment__b.xml") << 2 << false;
    QTest::newRow("marker-without-xml") << QByteArray("xyz__message_attachment__.txt") << 1 << true;
    QTest::newRow("xml-without-marker") << QByteArray("Local/x/Inbox/photo.xml") << 1 << true;
    QTest::newRow("marker-in-folder-only") << QByteArray("Local/a__message_attachment__.xml/pic.png") << 1 << true;
    QTest::newRow("skipped-component") << QByteArray("Local/x/Notes.xml/y.png") << 1 << false;
    QTest::newRow("skipped-leaf") << QByteArray("Local/x/Contacts.xml") << 1 << false;
    QTest::newRow("skipped-first") << QByteArray("Categories.xml") << 1 << false;
    QTest::newRow("skipped-names-have-case") << QByteArray("Local/x/notes.xml") << 1 << true;
    QTest::newRow("skipped-message") << QByteArray("Local/Tasks.xml/a__message_attachment__b.xml") << 1 << false;
}

void TstOlmScanner::classifiesEntries()
{
    QFETCH(QByteArray, name);
    QFETCH(int, records);
    QFETCH(bool, indexed);
    OlmArchiveWriter writer;
    const QByteArray data = OlmArchiveWriter::emails({ OlmArchiveWriter::email("first") });
    const qint64 dataStart = writer.add(name, data);
    writer.add("Local/x/Inbox/m__message_attachment__9.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("last", "body", { name }) }));
    const ScanLog log = scanWritten(writer);
    QCOMPARE(log.records.size(), records);
    const SeenRecord &last = log.records.last();
    QCOMPARE(last.subject, QByteArray("last"));
    if (indexed) {
        QCOMPARE(last.attachmentUrls, name + ';');
        QCOMPARE(last.attachmentOffsets, list({ dataStart }));
        QCOMPARE(last.attachmentSizes, list({ data.size() }));
    } else {
        QVERIFY(last.attachmentOffsets.isEmpty());
    }
}

void TstOlmScanner::entryLayouts_data()
{
    QTest::addColumn<int>("layout");
    QTest::newRow("zip64-field") << int(OlmArchiveWriter::Extra::Zip64);
    QTest::newRow("other-field-first") << int(OlmArchiveWriter::Extra::OtherFieldFirst);
    QTest::newRow("zip64-with-offset") << int(OlmArchiveWriter::Extra::Zip64WithOffset);
    QTest::newRow("32-bit-sizes") << int(OlmArchiveWriter::Extra::Sizes32Only);
}

// Two attachments, then the message that lists them, then a second folder:
// offsets, sizes and bodies must point at the right bytes in every layout.
void TstOlmScanner::entryLayouts()
{
    QFETCH(int, layout);
    const auto extra = OlmArchiveWriter::Extra(layout);
    const QByteArray first = "Accounts/me/example.com/com.microsoft.__Attachments/a1";
    const QByteArray second = "Accounts/me/example.com/com.microsoft.__Attachments/a2";
    OlmArchiveWriter writer;
    const qint64 firstData = writer.add({ first, QByteArray(700, 'A'), extra });
    const qint64 secondData = writer.add({ second, QByteArray("PNG\0data", 8), extra });
    writer.add({ "Accounts/me/example.com/Inbox/m__message_attachment__1.xml",
                 OlmArchiveWriter::emails({ OlmArchiveWriter::email("with two", "Hello there", { first, second }) }),
                 extra });
    writer.add({ "Accounts/me/example.com/Sent Items/m__message_attachment__2.xml",
                 OlmArchiveWriter::emails(
                     { OlmArchiveWriter::email("sent one", "First"), OlmArchiveWriter::email("sent two", "Second") }),
                 extra });
    writer.addCentralDirectory();
    const ScanLog log = scanWritten(writer);

    QCOMPARE(log.subjects(), QStringList({ "with two", "sent one", "sent two" }));
    QCOMPARE(log.records[0].folderPath, QByteArray("Inbox"));
    QCOMPARE(log.records[0].body, QByteArray("Hello there"));
    QCOMPARE(log.records[0].attachmentUrls, first + ';' + second + ';');
    QCOMPARE(log.records[0].attachmentOffsets, list({ firstData, secondData }));
    QCOMPARE(log.records[0].attachmentSizes, QByteArray("700;8;"));
    QCOMPARE(writer.bytes().mid(secondData, 8), QByteArray("PNG\0data", 8));
    QCOMPARE(log.records[1].folderPath, QByteArray("Sent Items"));
    QCOMPARE(log.records[1].body, QByteArray("First"));
    QCOMPARE(log.records[2].body, QByteArray("Second"));
    QVERIFY(log.records[2].attachmentOffsets.isEmpty());
    QVERIFY(!log.events.contains(QStringLiteral("NoDataIntoFile")));
    QVERIFY(!ConversionAborted);
}

void TstOlmScanner::entriesWithoutSizes_data()
{
    QTest::addColumn<bool>("zeroCrc");
    QTest::addColumn<int>("layout");
    QTest::newRow("zero-crc") << true << int(OlmArchiveWriter::Extra::Zip64);
    QTest::newRow("no-size-fields") << false << int(OlmArchiveWriter::Extra::NoSizes);
}

// Without sizes the entry's data is searched for mail: the block is parsed
// with no folder, and the scan goes on directly behind it.
void TstOlmScanner::entriesWithoutSizes()
{
    QFETCH(bool, zeroCrc);
    QFETCH(int, layout);
    OlmArchiveWriter writer;
    OlmArchiveWriter::Entry folder { "Local/x/Inbox/", QByteArray(), OlmArchiveWriter::Extra(layout) };
    folder.zeroCrc = zeroCrc;
    writer.add(folder);
    OlmArchiveWriter::Entry mail { "Local/x/Inbox/m__message_attachment__1.xml",
                                   OlmArchiveWriter::emails({ OlmArchiveWriter::email("found", "Body A") }),
                                   OlmArchiveWriter::Extra(layout) };
    mail.zeroCrc = zeroCrc;
    writer.add(mail);
    writer.add("Local/x/Drafts/m__message_attachment__2.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("next", "Body B") }));
    const ScanLog log = scanWritten(writer);

    QCOMPARE(log.subjects(), QStringList({ "found", "next" }));
    QCOMPARE(log.records[0].folderPath, QByteArray());
    QCOMPARE(log.records[0].body, QByteArray("Body A"));
    QCOMPARE(log.records[1].folderPath, QByteArray("Drafts"));
    QCOMPARE(log.records[1].body, QByteArray("Body B"));
}

void TstOlmScanner::fallbackBlocks_data()
{
    const QByteArray outside = OlmArchiveWriter::emails({ OlmArchiveWriter::email("outside", "Loose body") });
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("atEnd");
    QTest::addColumn<QStringList>("subjects");
    QTest::newRow("emails-block") << outside << false << QStringList({ "before", "outside", "after" });
    QTest::newRow("emails-inside-notes") << "<notes x>" + outside + "</notes>" << false
                                         << QStringList({ "before", "after" });
    QTest::newRow("notes-tag-without-blank")
        << "<notesX" + outside + "</notes>" << false << QStringList({ "before", "outside", "after" });
    QTest::newRow("tasks-contacts-appointments") << "<tasks >" + outside + "</tasks><contacts >" + outside
            + "</contacts><appointments >" + outside
            + "</appointments>" << false << QStringList({ "before", "after" });
    QTest::newRow("near-misses") << "<e<em<emailsX<<x<" + outside << false
                                 << QStringList({ "before", "outside", "after" });
    QTest::newRow("unclosed-appointments") << QByteArray("<appointments here") << false << QStringList({ "before" });
    QTest::newRow("unclosed-emails-at-end") << "<emails >" + OlmArchiveWriter::email("outside", "Loose body") << true
                                            << QStringList({ "before", "after", "outside" });
}

void TstOlmScanner::fallbackBlocks()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, atEnd);
    QFETCH(QStringList, subjects);
    OlmArchiveWriter writer;
    writer.add("Local/x/Inbox/m__message_attachment__1.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("before") }));
    if (!atEnd)
        writer.addRaw("junk " + raw + " junk");
    writer.add("Local/x/Inbox/m__message_attachment__2.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("after") }));
    if (atEnd)
        writer.addRaw("junk " + raw);
    // The directory vouches for the entries that such bytes follow.
    writer.addCentralDirectory();
    const ScanLog log = scanWritten(writer);

    QCOMPARE(log.subjects(), subjects);
    for (const SeenRecord &record : log.records) {
        const bool fromEntry = record.subject == "before" || record.subject == "after";
        QCOMPARE(record.folderPath, fromEntry ? QByteArray("Inbox") : QByteArray());
    }
    const qsizetype loose = subjects.indexOf(QStringLiteral("outside"));
    if (loose >= 0)
        QCOMPARE(log.records[loose].body, QByteArray("Loose body"));
}

void TstOlmScanner::centralDirectoryEndsScan_data()
{
    QTest::addColumn<int>("entries");
    QTest::addColumn<bool>("trailerParsed");
    QTest::newRow("three-headers") << 3 << false;
    QTest::newRow("two-headers") << 2 << true;
}

// The scan stops at the third central-directory header; a smaller directory
// is walked to the end of the file.
void TstOlmScanner::centralDirectoryEndsScan()
{
    QFETCH(int, entries);
    QFETCH(bool, trailerParsed);
    OlmArchiveWriter writer;
    for (int i = 0; i < entries; ++i)
        writer.add("Local/x/Inbox/m__message_attachment__" + QByteArray::number(i) + ".xml",
                   OlmArchiveWriter::emails({ OlmArchiveWriter::email("m" + QByteArray::number(i)) }));
    writer.addCentralDirectory();
    writer.addRaw(OlmArchiveWriter::emails({ OlmArchiveWriter::email("trailer") }));
    const ScanLog log = scanWritten(writer);

    QStringList expected;
    for (int i = 0; i < entries; ++i)
        expected << QStringLiteral("m%1").arg(i);
    if (trailerParsed)
        expected << QStringLiteral("trailer");
    QCOMPARE(log.subjects(), expected);
    QVERIFY(log.events.contains(QStringLiteral("FinishScaning")));
}

void TstOlmScanner::entriesEndWhereTheDirectorySays_data()
{
    using Descriptor = OlmArchiveWriter::Descriptor;
    QTest::addColumn<int>("descriptor");
    QTest::addColumn<bool>("zeroCrc");
    QTest::addColumn<bool>("zip64End");
    QTest::addColumn<bool>("sizelessMessage");
    QTest::newRow("descriptor-with-signature") << int(Descriptor::Signed) << false << false << false;
    QTest::newRow("descriptor-without-signature") << int(Descriptor::Unsigned) << false << false << false;
    QTest::newRow("zip64-descriptor") << int(Descriptor::SignedZip64) << false << false << false;
    QTest::newRow("zip64-end-record") << int(Descriptor::Signed) << false << true << false;
    QTest::newRow("zero-crc-without-descriptor") << int(Descriptor::None) << true << false << false;
    QTest::newRow("message-entry-with-descriptor") << int(Descriptor::Signed) << false << false << true;
}

// An attachment that is itself a ZIP file, in an entry whose local header
// gives no sizes, between messages: its bytes are data, never entries of
// the backup, and the scan goes on behind it.
void TstOlmScanner::entriesEndWhereTheDirectorySays()
{
    QFETCH(int, descriptor);
    QFETCH(bool, zeroCrc);
    QFETCH(bool, zip64End);
    QFETCH(bool, sizelessMessage);
    const QByteArray report = OlmArchiveWriter::docx();
    const QByteArray reportName = Attachments + "report.docx";
    OlmArchiveWriter writer;
    writer.add("Local/x/Inbox/m__message_attachment__1.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("one") }));
    OlmArchiveWriter::Entry attachment { reportName, report };
    attachment.descriptor = OlmArchiveWriter::Descriptor(descriptor);
    attachment.zeroCrc = zeroCrc;
    const qint64 reportData = writer.add(attachment);
    OlmArchiveWriter::Entry message { "Local/x/Inbox/m__message_attachment__2.xml",
                                      OlmArchiveWriter::emails(
                                          { OlmArchiveWriter::email("two", "Body two", { reportName }) }) };
    if (sizelessMessage)
        message.descriptor = OlmArchiveWriter::Descriptor(descriptor);
    writer.add(message);
    writer.add("Local/x/Inbox/m__message_attachment__3.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("three") }));
    writer.addCentralDirectory(zip64End);
    const ScanLog log = scanWritten(writer);

    QCOMPARE(log.subjects(), QStringList({ "one", "two", "three" }));
    for (const SeenRecord &record : log.records)
        QCOMPARE(record.folderPath, QByteArray("Inbox"));
    QCOMPARE(log.records[1].body, QByteArray("Body two"));
    QCOMPARE(log.records[1].attachmentUrls, reportName + ';');
    QCOMPARE(log.records[1].attachmentOffsets, list({ reportData }));
    QCOMPARE(log.records[1].attachmentSizes, list({ report.size() }));
    QVERIFY(writer.bytes().mid(reportData, report.size()) == report);
    QVERIFY(log.failures.isEmpty());
    QVERIFY(!log.events.contains(QStringLiteral("NoDataIntoFile")));
}

// What a damaged-backup row expects of the messages converted: these
// subjects in this order, each in Inbox with its own body and with the
// attachment its subject has, byte for byte, or none.
void TstOlmScanner::expectMessages(const ScanLog &log, const QByteArray &backup, const QStringList &subjects,
                                   const QHash<QByteArray, OlmArchiveWriter::Entry> &attachments)
{
    QCOMPARE(log.subjects(), subjects);
    for (const SeenRecord &record : log.records) {
        QCOMPARE(record.folderPath, QByteArray("Inbox"));
        QCOMPARE(record.body, "Body " + record.subject);
        const auto attachment = attachments.constFind(record.subject);
        if (attachment == attachments.cend()) {
            QVERIFY(record.attachmentUrls.isEmpty());
            continue;
        }
        QCOMPARE(record.attachmentUrls, attachment->name + ';');
        QCOMPARE(record.attachmentSizes, list({ attachment->data.size() }));
        const qint64 offset = record.attachmentOffsets.chopped(1).toLongLong();
        QVERIFY(backup.mid(offset, attachment->data.size()) == attachment->data);
    }
}

// A damaged backup's verdict: a complete scan, then success, or the report
// expected (%1 standing for the backup's path) and no success.
void TstOlmScanner::expectOutcome(const ScanLog &log, const QString &failure)
{
    QVERIFY(log.events.contains(QStringLiteral("FinishScaning")));
    QVERIFY(!log.events.contains(QStringLiteral("NoDataIntoFile")));
    if (failure.isEmpty()) {
        QCOMPARE(log.failures, QStringList());
        QVERIFY(!ConversionAborted);
    } else {
        QCOMPARE(log.failures, QStringList(failure.arg(backupPath())));
        QVERIFY(ConversionAborted);
    }
}

void TstOlmScanner::damagedBackups_data()
{
    using Descriptor = OlmArchiveWriter::Descriptor;
    QTest::addColumn<QByteArray>("backup");
    QTest::addColumn<QStringList>("subjects");
    // The report expected, %1 standing for the backup's path; empty when
    // the conversion succeeds.
    QTest::addColumn<QString>("failure");

    const QStringList all { "one", "two", "three" };
    const QString sizesDiffer = QStringLiteral(
        "Could not read %1 from its entry %2 on, as that entry is stored with two different sizes; 1 message before it "
        "was converted.");
    const QString noAgreeingSize = QStringLiteral(
        "Could not read %1 from its entry %2 on, as no size given for that entry agrees with its bytes; 1 message "
        "before it was converted.");
    const QString second = QString::fromLatin1(ThreeMessages::messageName(2));
    const QString report = QString::fromLatin1(Attachments + "report.docx");
    const auto row = [](const char *name, const std::function<void(ThreeMessages &)> &change) -> QTestData & {
        ThreeMessages backup;
        change(backup);
        return QTest::newRow(name) << backup.bytes();
    };
    const auto withoutDirectory = [](ThreeMessages &b, Descriptor descriptor) {
        b.attachment.descriptor = descriptor;
        b.directory = false;
    };

    // A size from the central directory counts only where the bytes agree.
    row("folder-directory-says-600", [](ThreeMessages &b) { b.folder.directorySize = 600; }) << all << QString();
    row("folder-directory-says-all-ones", [](ThreeMessages &b) { b.folder.directorySize = ~quint64(0); })
        << all << QString();
    row("descriptor-directory-400-too-large",
        [](ThreeMessages &b) {
            b.attachment.descriptor = Descriptor::Signed;
            b.attachment.directorySize = b.attachment.data.size() + 400;
        })
        << all << QString();
    row("descriptor-directory-150-too-small",
        [](ThreeMessages &b) {
            b.attachment.descriptor = Descriptor::Signed;
            b.attachment.directorySize = b.attachment.data.size() - 150;
        })
        << all << QString();

    // A stored entry's two sizes must be equal; the directory may mend them.
    const auto uncompressed = [](ThreeMessages &b, quint64 size) { b.messages[1].claimedUncompressedSize = size; };
    row("uncompressed-size-larger", [&](ThreeMessages &b) { uncompressed(b, b.messages[1].data.size() + 500); })
        << all << QString();
    row("compressed-size-larger",
        [](ThreeMessages &b) {
            b.messages[1].claimedSize = b.messages[1].data.size() + 500;
            b.messages[1].claimedUncompressedSize = b.messages[1].data.size();
        })
        << all << QString();
    row("uncompressed-size-larger-without-directory",
        [&](ThreeMessages &b) {
            uncompressed(b, b.messages[1].data.size() + 500);
            b.directory = false;
        })
        << QStringList({ "one" }) << sizesDiffer.arg(QStringLiteral("%1"), second);
    row("uncompressed-size-all-ones-without-directory",
        [&](ThreeMessages &b) {
            uncompressed(b, ~quint64(0));
            b.directory = false;
        })
        << QStringList({ "one" }) << sizesDiffer.arg(QStringLiteral("%1"), second);

    // Without a directory that can be used, a data descriptor ends the entry;
    // a backup without its end record was cut short.
    const QString cutAfterAll = endsEarly(QStringLiteral("%1"), 3);
    row("descriptor-without-directory", [&](ThreeMessages &b) { withoutDirectory(b, Descriptor::Signed); })
        << all << cutAfterAll;
    row("unsigned-descriptor-without-directory", [&](ThreeMessages &b) { withoutDirectory(b, Descriptor::Unsigned); })
        << all << cutAfterAll;
    row("zip64-descriptor-without-directory", [&](ThreeMessages &b) { withoutDirectory(b, Descriptor::SignedZip64); })
        << all << cutAfterAll;
    row("descriptor-junk-behind-end-record",
        [](ThreeMessages &b) {
            b.attachment.descriptor = Descriptor::Signed;
            b.behindDirectory = "junk";
        })
        << all << QString();
    row("descriptor-directory-names-it-otherwise",
        [](ThreeMessages &b) {
            b.attachment.descriptor = Descriptor::Signed;
            b.attachment.directoryName = Attachments + "other.docx";
        })
        << all << QString();
    row("descriptor-directory-places-it-otherwise",
        [](ThreeMessages &b) {
            b.attachment.descriptor = Descriptor::Signed;
            b.attachment.directoryHeaderShift = 1;
        })
        << all << QString();

    // Where no end can be found, nothing behind it can be read.
    const QByteArray withDescriptor = [&] {
        ThreeMessages b;
        withoutDirectory(b, Descriptor::Signed);
        return b.bytes();
    }();
    const qsizetype descriptor = withDescriptor.indexOf("PK\x07\x08");
    QByteArray badCrc = withDescriptor;
    badCrc[descriptor + 4] = char(badCrc[descriptor + 4] ^ 1);
    QTest::newRow("descriptor-crc-wrong-without-directory")
        << badCrc << QStringList({ "one" }) << noAgreeingSize.arg(QStringLiteral("%1"), report);
    QTest::newRow("copy-cut-short-in-descriptor-entry")
        << withDescriptor.left(descriptor - 100) << QStringList({ "one" })
        << noAgreeingSize.arg(QStringLiteral("%1"), report);
}

// Damaged and hostile ZIP metadata: every message is converted whole and
// once, or the conversion says what it could not read and is no success.
void TstOlmScanner::damagedBackups()
{
    QFETCH(QByteArray, backup);
    QFETCH(QStringList, subjects);
    QFETCH(QString, failure);
    QVERIFY(TestSupport::writeFile(backupPath(), backup));
    const ScanLog log = scan(backupPath(), outputFolder());

    expectMessages(log, backup, subjects, { { "two", { Attachments + "report.docx", OlmArchiveWriter::docx() } } });
    if (!QTest::currentTestFailed())
        expectOutcome(log, failure);
}

void TstOlmScanner::damagedCopies_data()
{
    using B = FourMessages;
    QTest::addColumn<QByteArray>("backup");
    QTest::addColumn<QStringList>("subjects");
    // The report expected, %1 standing for the backup's path; empty when
    // the conversion succeeds, NoData when the file holds nothing.
    QTest::addColumn<QString>("failure");

    const QStringList all { "one", "two", "three", "four" };
    const QString path = QStringLiteral("%1");
    const auto unreadable = [&](B::Part part, int before) {
        return QStringLiteral("Could not read %1 from its entry %2 on, as no size given for that entry agrees with its "
                              "bytes; %3 message%4 before it %5 converted.")
            .arg(path, B::name(part), QString::number(before), before == 1 ? QString() : QStringLiteral("s"),
                 before == 1 ? QStringLiteral("was") : QStringLiteral("were"));
    };
    const auto lost = [&](const char *counts, B::Part first) {
        return QStringLiteral("%1 of %2 could not be converted, as the backup is damaged there. The first was %3.")
            .arg(QLatin1String(counts), path, B::name(first));
    };

    QList<qint64> at;
    const QByteArray whole = B().bytes(&at);
    const auto dataOf = [&](B::Part part) {
        const B b;
        const OlmArchiveWriter::Entry &entry = b.entries[part];
        return at[part] + 30 + entry.name.size() + (entry.descriptor == OlmArchiveWriter::Descriptor::None ? 20 : 0);
    };
    const QByteArray directoryCut = whole.left(at[B::Directory]);
    QTest::newRow("whole") << whole << all << QString();

    // A copy cut short has no directory: what was read whole before the cut
    // is converted, and the conversion says where it ends.
    const char *const before[] = { "cut-before-folder", "cut-before-one",    "cut-before-photo",
                                   "cut-before-two",    "cut-before-report", "cut-before-three",
                                   "cut-before-scan",   "cut-before-four",   "cut-before-directory" };
    for (int part = B::Folder; part <= B::Directory; ++part) {
        QStringList converted;
        for (const B::Part message : { B::One, B::Two, B::Three, B::Four }) {
            if (message < part)
                converted << QString::fromLatin1(B::subjectOf(message));
        }
        QTest::newRow(before[part - 1]) << whole.left(at[part]) << converted << endsEarly(path, converted.size());
    }
    QTest::newRow("cut-in-first-header") << whole.left(10) << QStringList() << QStringLiteral("NoData");
    QTest::newRow("cut-in-skipped-entry")
        << whole.left(dataOf(B::Categories) + 5) << QStringList() << endsEarly(path, 0);
    QTest::newRow("cut-in-folder-header") << whole.left(at[B::Folder] + 10) << QStringList() << endsEarly(path, 0);
    QTest::newRow("cut-in-message-header") << whole.left(at[B::One] + 20) << QStringList() << endsEarly(path, 0);
    QTest::newRow("cut-in-message-name") << whole.left(at[B::One] + 40) << QStringList() << endsEarly(path, 0);
    QTest::newRow("cut-in-message-data") << whole.left(dataOf(B::One) + 60) << QStringList() << endsEarly(path, 0);
    QTest::newRow("cut-in-attachment-header")
        << whole.left(at[B::Photo] + 33) << QStringList({ "one" }) << endsEarly(path, 1);
    QTest::newRow("cut-in-attachment-data")
        << whole.left(dataOf(B::Photo) + 50000) << QStringList({ "one" }) << endsEarly(path, 1);
    QTest::newRow("cut-in-descriptor-entry-data")
        << whole.left(dataOf(B::Report) + 300) << QStringList({ "one", "two" }) << unreadable(B::Report, 2);
    QTest::newRow("cut-in-data-descriptor")
        << whole.left(at[B::Three] - 8) << QStringList({ "one", "two" }) << unreadable(B::Report, 2);
    QTest::newRow("cut-in-last-message") << whole.left(dataOf(B::Four) + 100) << QStringList({ "one", "two", "three" })
                                         << endsEarly(path, 3);
    QTest::newRow("cut-in-directory") << whole.left(at[B::Directory] + 60) << all << endsEarly(path, 4);
    QTest::newRow("cut-in-end-record") << whole.chopped(5) << all << endsEarly(path, 4);

    // Local-header sizes count only where the bytes agree; the directory
    // mends them, and without it the scan can go no further.
    struct Claim
    {
        const char *name;
        B::Part part;
        qint64 change;
    };
    const Claim claims[] = {
        { "photo-size-100-more", B::Photo, 100 },        { "photo-size-100-less", B::Photo, -100 },
        { "photo-size-10^12", B::Photo, 1000000000000 }, { "two-size-100-more", B::Two, 100 },
        { "two-size-100-less", B::Two, -100 },           { "two-size-10^12", B::Two, 1000000000000 },
    };
    for (const Claim &claim : claims) {
        B b;
        OlmArchiveWriter::Entry &entry = b.entries[claim.part];
        entry.claimedSize = claim.change == 1000000000000 ? claim.change : entry.data.size() + claim.change;
        QTest::newRow(claim.name) << b.bytes() << all << QString();
        b.directory = false;
        const QString failure = claim.change == 1000000000000 ? endsEarly(path, 1) : unreadable(claim.part, 1);
        QTest::newRow(qPrintable(QStringLiteral("%1-without-directory").arg(QLatin1String(claim.name))))
            << b.bytes() << QStringList({ "one" }) << failure;
    }

    // Damage at a header: with the directory the scan goes on at the next
    // entry it lists, and a message whose attachment was lost is not
    // written without it.
    const auto overwritten = [](QByteArray bytes, qint64 offset, const QByteArray &with) {
        return bytes.replace(offset, with.size(), with);
    };
    const QByteArray signature = "XXXX";
    QTest::newRow("photo-signature") << overwritten(whole, at[B::Photo], signature)
                                     << QStringList({ "one", "three", "four" })
                                     << lost("1 message and 1 attachment", B::Photo);
    QTest::newRow("photo-signature-without-directory")
        << overwritten(directoryCut, at[B::Photo], signature) << QStringList() << unreadable(B::One, 0);
    QTest::newRow("three-signature") << overwritten(whole, at[B::Three], signature)
                                     << QStringList({ "one", "two", "four" }) << lost("1 message", B::Three);
    QTest::newRow("three-signature-without-directory") << overwritten(directoryCut, at[B::Three], signature)
                                                       << QStringList({ "one", "two" }) << unreadable(B::Report, 2);
    QTest::newRow("one-signature") << overwritten(whole, at[B::One], signature)
                                   << QStringList({ "two", "three", "four" }) << lost("1 message", B::One);
    QTest::newRow("one-signature-without-directory")
        << overwritten(directoryCut, at[B::One], signature) << QStringList() << unreadable(B::Folder, 0);

    // 64 KiB of zeros: over an attachment's header, and from the middle of
    // one attachment's data into another's, over four entries.
    const QByteArray zeros(64 * 1024, '\0');
    QTest::newRow("zeros-over-photo-header")
        << overwritten(whole, at[B::Photo], zeros) << QStringList({ "one", "three", "four" })
        << lost("1 message and 1 attachment", B::Photo);
    QTest::newRow("zeros-over-photo-header-without-directory")
        << overwritten(directoryCut, at[B::Photo], zeros) << QStringList() << unreadable(B::One, 0);
    QTest::newRow("zeros-from-photo-into-scan")
        << overwritten(whole, dataOf(B::Photo) + 60000, zeros) << QStringList({ "one" })
        << lost("3 messages and 3 attachments", B::Photo);
    QTest::newRow("zeros-from-photo-into-scan-without-directory")
        << overwritten(directoryCut, dataOf(B::Photo) + 60000, zeros) << QStringList({ "one" })
        << unreadable(B::Photo, 1);

    // A directory whose end record stands but which cannot be read: the
    // backup is not cut short, and the scan reads it as without one.
    const QByteArray directoryDamaged = overwritten(whole, at[B::Directory], signature);
    QTest::newRow("directory-damaged") << directoryDamaged << all << QString();
    B claimsMore;
    claimsMore.entries[B::Photo].claimedSize = claimsMore.entries[B::Photo].data.size() + 100;
    QTest::newRow("photo-size-100-more-directory-damaged")
        << overwritten(claimsMore.bytes(), at[B::Directory], signature) << QStringList({ "one" })
        << unreadable(B::Photo, 1);
}

// A copy cut short or damaged: every message is converted whole and once,
// or the conversion says how much it could not convert and is no success.
void TstOlmScanner::damagedCopies()
{
    QFETCH(QByteArray, backup);
    QFETCH(QStringList, subjects);
    QFETCH(QString, failure);
    QVERIFY(TestSupport::writeFile(backupPath(), backup));
    const ScanLog log = scan(backupPath(), outputFolder());

    const FourMessages fixture;
    QHash<QByteArray, OlmArchiveWriter::Entry> attachments;
    for (const FourMessages::Part message : { FourMessages::Two, FourMessages::Three, FourMessages::Four }) {
        const QByteArray subject = FourMessages::subjectOf(message);
        attachments.insert(subject, fixture.entries[FourMessages::attachmentOf(subject)]);
    }
    expectMessages(log, backup, subjects, attachments);
    if (QTest::currentTestFailed())
        return;
    if (failure == QLatin1String("NoData")) {
        QCOMPARE(log.failures, QStringList());
        QCOMPARE(log.events.last(), QStringLiteral("NoDataIntoFile"));
        return;
    }
    expectOutcome(log, failure);
}

void TstOlmScanner::directoryIsReadOnce_data()
{
    QTest::addColumn<bool>("folders");
    QTest::newRow("folder-entries") << true;
    QTest::newRow("attachments-with-descriptors") << false;
}

// Entries that make the scan look in the central directory, by the
// thousand: the directory is read once, not once for each of them.
void TstOlmScanner::directoryIsReadOnce()
{
    QFETCH(bool, folders);
    constexpr int Entries = 2000;
    OlmArchiveWriter writer;
    for (int i = 0; i < Entries; ++i) {
        const QByteArray number = QByteArray::number(i);
        OlmArchiveWriter::Entry entry;
        if (folders) {
            entry = { "Local/x/Folder" + number + '/', QByteArray() };
            entry.zeroCrc = true;
        } else {
            entry = { Attachments + number, "data " + number };
            entry.descriptor = OlmArchiveWriter::Descriptor::Signed;
        }
        writer.add(entry);
        if (i % 100 == 99) {
            writer.add("Local/x/Inbox/m__message_attachment__" + number + ".xml",
                       OlmArchiveWriter::emails({ OlmArchiveWriter::email("m" + number) }));
        }
    }
    // Far enough from the entries that no window holds both.
    writer.add(Attachments + "large", QByteArray(1 << 20, 'L'));
    writer.addCentralDirectory();
    QVERIFY(writer.save(backupPath()));

    const qint64 before = bytesReadSoFar();
    QVERIFY(before >= 0);
    const ScanLog log = scan(backupPath(), outputFolder());
    const qint64 read = bytesReadSoFar() - before;

    QCOMPARE(log.records.size(), Entries / 100);
    QVERIFY(log.failures.isEmpty());
    // The walk, the directory, the bodies the writer reads and the window
    // of 256 KiB that each of them fills at least once.
    QVERIFY2(read < 3 * writer.size() + 4 * (256 << 10),
             qPrintable(QStringLiteral("%1 bytes read for a backup of %2").arg(read).arg(writer.size())));
}

void TstOlmScanner::directoryBeyondItsCount_data()
{
    QTest::addColumn<bool>("saturated");
    QTest::newRow("count-wrapped") << false;
    QTest::newRow("count-saturated") << true;
}

// More entries than the 16-bit count of a directory without a ZIP64 end
// record holds: the directory is read by its size, and still says where
// the scan goes on behind a damaged header.
void TstOlmScanner::directoryBeyondItsCount()
{
    QFETCH(bool, saturated);
    OlmArchiveWriter writer;
    for (int i = 0; i < 70000; ++i) {
        OlmArchiveWriter::Entry folder { "Local/x/F" + QByteArray::number(i) + '/', QByteArray() };
        folder.zeroCrc = true;
        writer.add(folder);
    }
    const QByteArray photo = Attachments + "photo.jpg";
    writer.add("Local/x/Inbox/m__message_attachment__1.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("one", "Body one") }));
    const qint64 photoHeader = writer.size();
    writer.add(photo, OlmArchiveWriter::binary(5000, 1));
    writer.add("Local/x/Inbox/m__message_attachment__2.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("two", "Body two", { photo }) }));
    writer.add("Local/x/Inbox/m__message_attachment__3.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("three", "Body three") }));
    writer.addCentralDirectory(false, saturated);
    QByteArray bytes = writer.bytes();
    bytes.replace(photoHeader, 4, "XXXX");
    QVERIFY(TestSupport::writeFile(backupPath(), bytes));
    const ScanLog log = scan(backupPath(), outputFolder());

    QCOMPARE(log.subjects(), QStringList({ "one", "three" }));
    QCOMPARE(log.failures,
             QStringList(QStringLiteral("1 message and 1 attachment of %1 could not be converted, as "
                                        "the backup is damaged there. The first was %2.")
                             .arg(backupPath(), QString::fromLatin1(photo))));
}

void TstOlmScanner::stopWhileEntryEndIsSearched_data()
{
    QTest::addColumn<bool>("deflated");
    // 4 GiB inflated from 4 MB, and 1 GiB of stored data in a sparse file.
    QTest::newRow("deflated-entry") << true;
    QTest::newRow("stored-entry") << false;
}

// Stop while the end of an entry without sizes is searched: the search
// looks at it as it goes, so it reads little of the entry, however much of
// it there is to search.
void TstOlmScanner::stopWhileEntryEndIsSearched()
{
    QFETCH(bool, deflated);
    OlmArchiveWriter::Entry entry { Attachments + "large.bin", QByteArray() };
    entry.descriptor = OlmArchiveWriter::Descriptor::Signed;
    if (deflated) {
        entry.method = OlmArchiveWriter::Deflated;
        entry.data = OlmArchiveWriter::deflatedZeroMebibytes(4096);
    }
    OlmArchiveWriter writer;
    writer.add(entry);
    qint64 searched = writer.size();
    if (deflated) {
        QVERIFY(writer.save(backupPath()));
    } else {
        // No descriptor anywhere, and data that is a hole: it takes no disk.
        constexpr qsizetype SignedDescriptor = 16;
        QVERIFY(TestSupport::writeFile(backupPath(), writer.bytes().chopped(SignedDescriptor)));
        searched = qint64(1) << 30;
        QVERIFY(QFile::resize(backupPath(), searched));
    }

    const qint64 before = bytesReadSoFar();
    QVERIFY(before >= 0);
    // The first step is the entry's: Stop comes after the step has looked
    // at the flags and before the search begins.
    const ScanLog log = scan(backupPath(), outputFolder(), [](long long) { ConversionAborted = true; });
    const qint64 read = bytesReadSoFar() - before;

    QVERIFY(!log.events.contains(QStringLiteral("FinishScaning")));
    QVERIFY(log.failures.isEmpty());
    // The end record looked for, and a window or two of the entry.
    QVERIFY2(read < 4 * (256 << 10), qPrintable(QStringLiteral("%1 of %2 bytes read").arg(read).arg(searched)));
}

void TstOlmScanner::compressedEntriesAreCounted_data()
{
    using Descriptor = OlmArchiveWriter::Descriptor;
    QTest::addColumn<bool>("deflateMessage");
    QTest::addColumn<bool>("deflateAttachment");
    QTest::addColumn<int>("descriptor");
    QTest::addColumn<bool>("directory");
    QTest::addColumn<QStringList>("subjects");
    QTest::addColumn<QString>("counts");
    QTest::addColumn<QByteArray>("first");

    const QByteArray message = "Local/x/Inbox/m__message_attachment__3.xml";
    const QByteArray attachment = Attachments + "a.pdf";
    QTest::newRow("deflated-message") << true << false << int(Descriptor::None) << true
                                      << QStringList({ "one", "two", "four" }) << "1 message" << message;
    QTest::newRow("deflated-message-with-descriptor")
        << true << false << int(Descriptor::Signed) << true << QStringList({ "one", "two", "four" }) << "1 message"
        << message;
    QTest::newRow("deflated-message-without-directory")
        << true << false << int(Descriptor::Signed) << false << QStringList({ "one", "two", "four" }) << "1 message"
        << message;
    QTest::newRow("deflated-attachment") << false << true << int(Descriptor::None) << true
                                         << QStringList({ "one", "two", "three", "four" }) << "1 attachment"
                                         << attachment;
    QTest::newRow("deflated-attachment-with-descriptor")
        << false << true << int(Descriptor::Signed) << true << QStringList({ "one", "two", "three", "four" })
        << "1 attachment" << attachment;
    QTest::newRow("deflated-message-and-attachment")
        << true << true << int(Descriptor::None) << true << QStringList({ "one", "two", "four" })
        << "1 message and 1 attachment" << attachment;
}

// Compressed entries are not read: every message that is stored is still
// converted, a compressed attachment is left out of its message, and the
// conversion reports what it left out instead of success.
void TstOlmScanner::compressedEntriesAreCounted()
{
    QFETCH(bool, deflateMessage);
    QFETCH(bool, deflateAttachment);
    QFETCH(int, descriptor);
    QFETCH(bool, directory);
    QFETCH(QStringList, subjects);
    QFETCH(QString, counts);
    QFETCH(QByteArray, first);

    const auto stored = [](const QByteArray &name, const QByteArray &data) {
        OlmArchiveWriter::Entry entry;
        entry.name = name;
        entry.data = data;
        return entry;
    };
    const auto maybeDeflated = [&](bool deflate, const QByteArray &name, const QByteArray &content) {
        OlmArchiveWriter::Entry entry = deflate ? OlmArchiveWriter::deflated(name, content) : stored(name, content);
        if (deflate)
            entry.descriptor = OlmArchiveWriter::Descriptor(descriptor);
        return entry;
    };
    const QByteArray pdfName = Attachments + "a.pdf";
    const QByteArray pngName = Attachments + "b.png";
    OlmArchiveWriter writer;
    writer.add("Local/x/Inbox/m__message_attachment__1.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("one") }));
    const qint64 pdfData = writer.add(maybeDeflated(deflateAttachment, pdfName, "%PDF-" + QByteArray(2000, 'x')));
    const qint64 pngData = writer.add(stored(pngName, QByteArray("PNG\0data", 8)));
    writer.add("Local/x/Inbox/m__message_attachment__2.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("two", "Body two", { pdfName, pngName }) }));
    writer.add(maybeDeflated(deflateMessage, "Local/x/Inbox/m__message_attachment__3.xml",
                             OlmArchiveWriter::emails({ OlmArchiveWriter::email("three", QByteArray(500, 't')) })));
    writer.add("Local/x/Inbox/m__message_attachment__4.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("four") }));
    if (directory)
        writer.addCentralDirectory();
    const ScanLog log = scanWritten(writer);

    QCOMPARE(log.subjects(), subjects);
    const SeenRecord &two = log.records[1];
    if (deflateAttachment) {
        QCOMPARE(two.attachmentUrls, pngName + ';');
        QCOMPARE(two.attachmentOffsets, list({ pngData }));
    } else {
        QCOMPARE(two.attachmentUrls, pdfName + ';' + pngName + ';');
        QCOMPARE(two.attachmentOffsets, list({ pdfData, pngData }));
    }
    QString expected = QStringLiteral("%1 of %2 could not be converted, as compressed entries are not read. "
                                      "The first was %3.")
                           .arg(counts, backupPath(), QString::fromLatin1(first));
    // Without its directory the backup's end record is missing too.
    if (!directory)
        expected += '\n' + endsEarly(backupPath(), subjects.size());
    QCOMPARE(log.failures, QStringList(expected));
    QVERIFY(log.events.contains(QStringLiteral("FinishScaning")));
    QVERIFY(!log.events.contains(QStringLiteral("NoDataIntoFile")));
    QVERIFY(ConversionAborted);
}

// A backup whose every message is compressed is not "empty": it says why
// nothing was converted.
void TstOlmScanner::onlyCompressedMessages()
{
    OlmArchiveWriter writer;
    const QByteArray name = "Local/x/Inbox/m__message_attachment__1.xml";
    writer.add(OlmArchiveWriter::deflated(name, OlmArchiveWriter::emails({ OlmArchiveWriter::email("one") })));
    writer.addCentralDirectory();
    const ScanLog log = scanWritten(writer);

    QVERIFY(log.records.isEmpty());
    QCOMPARE(log.failures,
             QStringList(QStringLiteral("1 message of %1 could not be converted, as compressed entries are not read. "
                                        "The first was %2.")
                             .arg(backupPath(), QString::fromLatin1(name))));
    QVERIFY(!log.events.contains(QStringLiteral("NoDataIntoFile")));
    QVERIFY(ConversionAborted);
}

void TstOlmScanner::nothingToConvert_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("three-bytes") << QByteArray("PK\x03");
    QTest::newRow("bare-local-signature") << QByteArray("PK\x03\x04");
    QTest::newRow("text") << QByteArray(2000, 't');
    QTest::newRow("attachments-only") << [] {
        OlmArchiveWriter writer;
        writer.add("Local/x/pic.png", "data");
        writer.addCentralDirectory();
        return writer.bytes();
    }();
}

// A file without mail is scanned to its end and written (with nothing),
// then reported as holding no data.
void TstOlmScanner::nothingToConvert()
{
    QFETCH(QByteArray, content);
    QVERIFY(TestSupport::writeFile(backupPath(), content));
    const ScanLog log = scan(backupPath(), outputFolder());
    QCOMPARE(log.events.first(), QStringLiteral("SettingForOlm"));
    QCOMPARE(log.setting, content.size() / 512);
    QCOMPARE(log.progress.first(), 0);
    QVERIFY(log.events.indexOf(QStringLiteral("FinishScaning")) > 0);
    QCOMPARE(log.events.last(), QStringLiteral("NoDataIntoFile"));
    QVERIFY(log.failures.isEmpty());
    QVERIFY(ConversionAborted);
    QVERIFY(!StopRequested);
    if (content.size() < 4)
        QCOMPARE(log.progress.size(), 1);
}

void TstOlmScanner::missingFileIsReported()
{
    const QString missing = m_dir->filePath(QStringLiteral("gone.olm"));
    const ScanLog log = scan(missing, outputFolder());
    QCOMPARE(log.events, QStringList({ "SettingForOlm", "ConversionFailed" }));
    QCOMPARE(log.setting, 0);
    QVERIFY(log.progress.isEmpty());
    QCOMPARE(log.failures.first(), QStringLiteral("Could not open %1: No such file or directory").arg(missing));
    QVERIFY(StopRequested);
}

// A source that opens but cannot be read: one sentence, not "no data".
void TstOlmScanner::unreadableFileIsReported()
{
    const QString folder = m_dir->filePath(QStringLiteral("folder.olm"));
    QVERIFY(QDir().mkpath(folder));
    const ScanLog log = scan(folder, outputFolder());
    QCOMPARE(log.failures, QStringList(QStringLiteral("Could not read %1: Is a directory").arg(folder)));
    QVERIFY(!log.events.contains(QStringLiteral("FinishScaning")));
    QVERIFY(!log.events.contains(QStringLiteral("NoDataIntoFile")));
    QVERIFY(ConversionAborted);
}

// Stop while a long stretch without structure is walked: the step after
// the progress signal ends the scan; nothing is written.
void TstOlmScanner::stopDuringFallbackRegion()
{
    OlmArchiveWriter writer;
    writer.add("Local/x/Inbox/m__message_attachment__1.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("early") }));
    writer.addRaw(QByteArray(4 << 20, 'x'));
    writer.add("Local/x/Inbox/m__message_attachment__2.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("late") }));
    writer.addCentralDirectory();
    QVERIFY(writer.save(backupPath()));
    long long stoppedAt = -1;
    const ScanLog log = scan(backupPath(), outputFolder(), [&stoppedAt](long long value) {
        if (value >= 3000 && stoppedAt < 0) {
            stoppedAt = value;
            StopRequested = true;
        }
    });

    QCOMPARE(log.progress.last(), stoppedAt);
    // The bar moves forward in small steps and never repeats a value.
    const long long step = log.setting / 1000;
    for (qsizetype i = 1; i < log.progress.size(); ++i) {
        QVERIFY2(log.progress[i] > log.progress[i - 1], qPrintable(QString::number(i)));
        QVERIFY2(log.progress[i] - log.progress[i - 1] <= step, qPrintable(QString::number(i)));
    }
    QCOMPARE(log.events, QStringList({ "SettingForOlm" }));
    QVERIFY(StopRequested);
    QVERIFY(!ConversionAborted);
}

void TstOlmScanner::progressFollowsEachStep_data()
{
    QTest::addColumn<int>("attachmentSize");
    QTest::addColumn<bool>("everyStep");
    QTest::newRow("small-backup-every-step") << 7000 << true;
    // Over half a megabyte the bar moves by a thousandth of its width at
    // least, so the attachment's start is passed over.
    QTest::newRow("large-backup-coalesced") << (3 << 20) << false;
}

// The bar shows, at each step, where the previous step's reads ended: a
// skipped entry's data counts, an attachment's data is not read.
void TstOlmScanner::progressFollowsEachStep()
{
    QFETCH(int, attachmentSize);
    QFETCH(bool, everyStep);
    OlmArchiveWriter writer;
    const QByteArray skipped = "Local/x/Tasks.xml";
    const QByteArray attachment = "Local/x/pic.png";
    const QByteArray message = "Local/x/Inbox/m__message_attachment__1.xml";
    const QByteArray xml = OlmArchiveWriter::emails({ OlmArchiveWriter::email("m", QByteArray(3000, 'b')) });
    const qint64 skippedData = writer.add(skipped, QByteArray(5000, 's'));
    const qint64 attachmentData = writer.add(attachment, QByteArray(attachmentSize, 'a'));
    const qint64 messageData = writer.add(message, xml);
    writer.addRaw("<x");
    const qint64 raw = messageData + xml.size();
    const ScanLog log = scanWritten(writer);

    // Position before each step: the start, behind the skipped data, at the
    // attachment's data start, behind the message, and behind the two bytes
    // looked at for a tag at raw.
    QList<long long> expected;
    for (qint64 position : { qint64(0), skippedData + 5000, attachmentData, raw, raw + 2 }) {
        if (expected.isEmpty() || expected.last() != position / 512)
            expected << position / 512;
    }
    QCOMPARE(log.setting, writer.size() / 512);
    if (everyStep) {
        QCOMPARE(log.progress, expected);
        return;
    }
    // Fewer values, each of them a step's, from the start to where the scan
    // ended.
    QVERIFY(log.progress.size() < expected.size());
    QCOMPARE(log.progress.first(), expected.first());
    QCOMPARE(log.progress.last(), expected.last());
    qsizetype at = 0;
    for (long long value : log.progress) {
        at = expected.indexOf(value, at);
        QVERIFY2(at >= 0, qPrintable(QString::number(value)));
    }
}

void TstOlmScanner::sizesPastTheEnd_data()
{
    QTest::addColumn<qint64>("claimed");
    QTest::addColumn<bool>("message");
    QTest::newRow("message-claims-more") << qint64(1) << true;
    QTest::newRow("message-claims-2^62") << (qint64(1) << 62) << true;
    QTest::newRow("message-claims-all-ones") << qint64(-1) << true;
    QTest::newRow("attachment-claims-2^62") << (qint64(1) << 62) << false;
    QTest::newRow("attachment-claims-all-ones") << qint64(-1) << false;
}

// A size beyond the file: the copy was cut in that entry, which is not
// read, and the messages before it are.
void TstOlmScanner::sizesPastTheEnd()
{
    QFETCH(qint64, claimed);
    QFETCH(bool, message);
    OlmArchiveWriter writer;
    writer.add("Local/x/Inbox/m__message_attachment__1.xml",
               OlmArchiveWriter::emails({ OlmArchiveWriter::email("complete") }));
    const QByteArray xml = OlmArchiveWriter::emails({ OlmArchiveWriter::email("truncated", "Cut body") });
    OlmArchiveWriter::Entry entry { message ? "Local/x/Inbox/m__message_attachment__2.xml" : "Local/x/pic.png", xml };
    // -1 stands for all 64 bits set; 1 for one byte more than is there.
    entry.claimedSize = claimed == 1 ? xml.size() + 1 : claimed;
    if (claimed == -1)
        entry.claimedSize = std::numeric_limits<qint64>::max();
    writer.add(entry);
    QByteArray bytes = writer.bytes();
    if (claimed == -1) {
        // Both 64-bit sizes of the last header: all ones.
        const qsizetype field = bytes.lastIndexOf(QByteArray("\x01\x00\x10\x00", 4));
        bytes.replace(field + 4, 16, QByteArray(16, '\xFF'));
    }
    QVERIFY(TestSupport::writeFile(backupPath(), bytes));
    const ScanLog log = scan(backupPath(), outputFolder());

    QCOMPARE(log.subjects(), QStringList({ "complete" }));
    QCOMPARE(log.failures, QStringList(endsEarly(backupPath(), 1)));
    QVERIFY(log.events.contains(QStringLiteral("FinishScaning")));
    QVERIFY(!log.events.contains(QStringLiteral("NoDataIntoFile")));
}

void TstOlmScanner::backupShrinksDuringScan_data()
{
    QTest::addColumn<int>("keptBytes");
    // Where the file ends once cut, counted from the start of the search for
    // the close tag: inside the first read window, and beyond it.
    QTest::newRow("cut-in-first-window") << 9000;
    QTest::newRow("cut-past-first-window") << 400000;
}

// A backup that is cut short while it is scanned (a replaced file, a
// removed disk): the search for a close tag meets the new end before the
// size taken at the start, and must end there rather than spin.
void TstOlmScanner::backupShrinksDuringScan()
{
    QFETCH(int, keptBytes);
    const QByteArray block = "<emails >" + OlmArchiveWriter::email("kept", "Kept body");
    QVERIFY(TestSupport::writeFile(backupPath(), block + QByteArray(600000, 'x')));
    const QString path = backupPath();
    const ScanLog log = scan(path, outputFolder(), [path, keptBytes](long long) { QFile::resize(path, keptBytes); });

    QCOMPARE(log.subjects(), QStringList({ "kept" }));
    QCOMPARE(log.records.first().body, QByteArray("Kept body"));
    QVERIFY(log.events.contains(QStringLiteral("FinishScaning")));
}

QTEST_GUILESS_MAIN(TstOlmScanner)
#include "tst_olmscanner.moc"
