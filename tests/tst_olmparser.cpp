/*
 * Tests the OLM message parser by building XML blocks with the OlmXml helpers, usually in both
 * layouts, and feeding them to QMessageSavingThread::ParseOlmEmails. Each test then reads the
 * records through OlmMessageListHead, OlmMessageListTail and OlmMessageCount. Attachment tests
 * first fill the attachment index with AddOlmAttachmentEntry, and the parse consumes that index.
 * init and cleanup empty the list and the index and pin TZ to UTC, so converted dates are
 * predictable; cleanup puts the old TZ back. ConvertOlmDate is also tested directly under several
 * POSIX zones and under a German C and Qt locale.
 */
#include "olm/OlmAttachmentIndex.h"
#include "olm/OlmDate.h"
#include "olm/OlmRecord.h"
#include "support/OlmXml.h"
#include "worker/QMessageSavingThread.h"

#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <cstdlib>
#include <ctime>

using OlmXml::Layout;

// QTest data columns and QFETCH need a registered metatype for every column type, so these list
// types are declared here.
Q_DECLARE_METATYPE(QList<OlmXml::Address>)
Q_DECLARE_METATYPE(QList<OlmXml::Attachment>)

namespace {

// One attachment-index entry as the tests hand it to AddOlmAttachmentEntry: an attachment whose
// URL equals name gets offset and size in the record's lists, so an entry at 1000 with size 10
// shows up as "1000;" and "10;".
struct IndexEntry
{
    QByteArray name;
    qint64 offset;
    qint64 size;
};

// The data-driven tests run every row once per layout, so each expectation must hold whichever
// element order the block builder uses.
const Layout Layouts[] = { Layout::Backup, Layout::Reordered };

// Only used to label QVERIFY2 failures with the layout that broke.
const char *layoutName(Layout layout)
{
    return layout == Layout::Backup ? "backup layout" : "reordered layout";
}

// Follows next from the head, so the list keeps parse order; a null head gives an empty list.
QList<const OlmMessageRecord *> records()
{
    QList<const OlmMessageRecord *> list;
    for (const OlmMessageRecord *r = OlmMessageListHead; r; r = r->next)
        list.append(r);
    return list;
}

// A record's texts by name, numbers in decimal, the priority as its four bytes.
QByteArray field(const OlmMessageRecord &r, const QByteArray &name)
{
    if (name == "fromName")
        return r.fromName;
    if (name == "fromAddress")
        return r.fromAddress;
    if (name == "toAddresses")
        return r.toAddresses;
    if (name == "toNames")
        return r.toNames;
    if (name == "ccAddresses")
        return r.ccAddresses;
    if (name == "ccNames")
        return r.ccNames;
    if (name == "subject")
        return r.subject;
    if (name == "threadTopic")
        return r.threadTopic;
    if (name == "messageId")
        return r.messageId;
    if (name == "sentTime")
        return r.sentTime;
    if (name == "receivedTime")
        return r.receivedTime;
    // isOutgoing is turned into decimal text so data rows can state it as "1" or "0".
    if (name == "isOutgoing")
        return QByteArray::number(r.isOutgoing);
    // Exactly four bytes are copied, unused ones included, so a one-character priority "4" reads
    // back as "4" plus three zero bytes.
    if (name == "priority")
        return QByteArray(r.priority, 4);
    // A misspelled field name in a data row aborts the run instead of comparing against an empty
    // value.
    qFatal("no field %s", name.constData());
}

// Puts a data row's element value into the OlmXml::Message member that the block builder writes
// under that element name; an unknown element aborts.
void setText(OlmXml::Message &m, const QByteArray &element, const QByteArray &value)
{
    if (element == "Subject")
        m.subject = value;
    else if (element == "ThreadTopic")
        m.threadTopic = value;
    else if (element == "MessageID")
        m.messageId = value;
    else if (element == "SentTime")
        m.sentTime = value;
    else if (element == "ReceivedTime")
        m.receivedTime = value;
    else if (element == "IsOutgoing")
        m.isOutgoing = value;
    else if (element == "Priority")
        m.priority = value;
    else
        qFatal("no element %s", element.constData());
}

// Everything a record holds, with the body as its bytes in the block rather
// than its position, so records of differently laid out blocks compare.
struct Comparable
{
    // Eighteen texts in the fixed order that comparable() gives them, folderPath last and sentTime
    // at index 10; messageWithoutKnownElements and layoutsGiveTheSameRecords build expected values
    // in this order.
    QList<QByteArray> texts;
    bool hasAttachments;
    qint32 isOutgoing;
    QByteArray priority;
    QByteArray body;
    bool operator==(const Comparable &o) const
    {
        return texts == o.texts && hasAttachments == o.hasAttachments && isOutgoing == o.isOutgoing
            && priority == o.priority && body == o.body;
    }
};

// The record's absolute bodyOffset minus the offset the block was parsed at gives the body's place
// in the block; for example, a body at 177 in a block parsed at 77 is read from byte 100 for
// bodyLength bytes.
Comparable comparable(const OlmMessageRecord &r, const QByteArray &block, qint64 blockOffset)
{
    return { { r.fromName, r.fromAddress, r.toAddresses, r.ccAddresses, r.ccNames, r.receivedTime, r.messageId,
               r.toNames, r.threadTopic, r.subject, r.sentTime, r.attachmentContentIds, r.attachmentContentTypes,
               r.attachmentNames, r.attachmentUrls, r.attachmentOffsets, r.attachmentSizes, r.folderPath },
             r.hasAttachments,
             r.isOutgoing,
             QByteArray(r.priority, 4),
             block.mid(r.bodyOffset - blockOffset, r.bodyLength) };
}

} // namespace

// One worker serves every slot, and the record list and the attachment index it fills outlive a
// single parse. Slots that parse more than once therefore free the list themselves, and init and
// cleanup clear both list and index.
class TstOlmParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void addressLists_data();
    void addressLists();
    void attachments_data();
    void attachments();
    void indexEmptiedAfterEveryMessage();
    void textElements_data();
    void textElements();
    void messageWithoutKnownElements();
    void messagesOfABlock_data();
    void messagesOfABlock();
    void bodyOffsetsPointAtTheBody_data();
    void bodyOffsetsPointAtTheBody();
    void layoutsGiveTheSameRecords();
    void convertDate_data();
    void convertDate();
    void convertDateIgnoresTheLocale();

private:
    // Thin wrapper with the defaults most tests want: the block starts at file offset 0 and its
    // records belong to folder "Inbox".
    void parse(const QByteArray &block, qint64 offset = 0, const QByteArray &folder = "Inbox");
    void setZone(const char *zone);
    void addToIndex(const QList<IndexEntry> &entries);

    // ParseOlmEmails appends to the one global list, so a second parse without FreeOlmMessageList
    // adds to the earlier records rather than replacing them.
    QMessageSavingThread worker;
    QByteArray savedZone;
    // Tells an unset TZ apart from an empty one, so cleanup can unset it again instead of leaving
    // an empty value.
    bool hadZone = false;
};

void TstOlmParser::init()
{
    // TZ is read before setZone overwrites it; the other order would save "UTC0" and cleanup would
    // never restore the real zone.
    hadZone = qEnvironmentVariableIsSet("TZ");
    savedZone = qgetenv("TZ");
    setZone("UTC0");
    // Clearing at the start as well as in cleanup keeps records or index entries left by an
    // aborted earlier test out of this one.
    worker.FreeOlmMessageList();
    ClearOlmAttachmentIndex();
}

void TstOlmParser::cleanup()
{
    worker.FreeOlmMessageList();
    ClearOlmAttachmentIndex();
    if (hadZone)
        qputenv("TZ", savedZone);
    else
        qunsetenv("TZ");
    // Without tzset the C library can keep using the zone of the last test after TZ has been
    // restored.
    tzset();
}

void TstOlmParser::parse(const QByteArray &block, qint64 offset, const QByteArray &folder)
{
    worker.ParseOlmEmails(folder, block, offset);
}

void TstOlmParser::setZone(const char *zone)
{
    qputenv("TZ", zone);
    // localtime caches the zone, so tzset must follow every TZ change or the conversion may still
    // use the old zone.
    tzset();
}

// Entries are added in list order, which lets a data row check that index order does not affect
// the result.
void TstOlmParser::addToIndex(const QList<IndexEntry> &entries)
{
    for (const IndexEntry &entry : entries)
        worker.AddOlmAttachmentEntry(entry.name, entry.offset, entry.size);
}

void TstOlmParser::addressLists_data()
{
    using namespace OlmXml;
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QList<Address>>("entries");
    QTest::addColumn<QByteArray>("addresses");
    QTest::addColumn<QByteArray>("names");

    // An unnamed entry in a to or cc list shows as "Unknown Name", so names and addresses keep one
    // item per recipient.
    const QList<Address> namedAndUnnamed { named("x@one.example", "Xavier N"), unnamed("y@two.example") };
    QTest::newRow("to-named-and-unnamed")
        << QByteArray("to") << namedAndUnnamed << QByteArray("x@one.example;y@two.example;")
        << QByteArray("Xavier N;Unknown Name;");
    QTest::newRow("cc-named-and-unnamed")
        << QByteArray("cc") << namedAndUnnamed << QByteArray("x@one.example;y@two.example;")
        << QByteArray("Xavier N;Unknown Name;");
    // An empty name stays an empty item, ";B;", keeping "B" paired with the second address.
    QTest::newRow("cc-empty-name-stays-empty")
        << QByteArray("cc") << QList<Address> { named("a@x.example", ""), named("b@x.example", "B") }
        << QByteArray("a@x.example;b@x.example;") << QByteArray(";B;");
    // Entities are decoded once in both the address and the name; numeric references come out as
    // UTF-8 bytes.
    QTest::newRow("to-entities-decoded") << QByteArray(
        "to") << QList<Address> { named("r&amp;d@x.example", "O&apos;Brien &lt;Sales&gt; &#233;") }
                                         << QByteArray("r&d@x.example;") << QByteArray("O'Brien <Sales> \xC3\xA9;");
    // A ";" inside an item would split it and pair names with the wrong
    // addresses, which leaves the whole header empty.
    QTest::newRow("to-semicolon-in-a-name")
        << QByteArray("to") << QList<Address> { named("a@x.example", "Doe; John"), named("b@x.example", "B") }
        << QByteArray("a@x.example;b@x.example;") << QByteArray("Doe, John;B;");
    // The from name follows the same rule as to and cc: a semicolon inside the name becomes a
    // comma.
    QTest::newRow("from-semicolon-in-the-name")
        << QByteArray("from") << QList<Address> { named("a@x.example", "Doe;John") } << QByteArray("a@x.example;")
        << QByteArray("Doe,John;");

    // Far longer than any fixed field: every recipient must survive.
    QList<Address> many;
    QByteArray manyAddresses, manyNames;
    // 150 recipients of about twenty-four bytes each make each list well over 3000 bytes, and each
    // must still appear whole.
    for (int i = 0; i < 150; ++i) {
        const QByteArray n = QByteArray::number(i);
        many.append(named("recipient" + n + "@example.com", "Recipient Number " + n));
        manyAddresses += "recipient" + n + "@example.com;";
        manyNames += "Recipient Number " + n + ';';
    }
    QTest::newRow("to-of-3000-characters-kept-whole") << QByteArray("to") << many << manyAddresses << manyNames;
    QTest::newRow("cc-of-3000-characters-kept-whole") << QByteArray("cc") << many << manyAddresses << manyNames;

    // Unlike to and cc, an unnamed sender gets an empty name field, not "Unknown Name".
    QTest::newRow("from-one-unnamed") << QByteArray("from") << QList<Address> { unnamed("a@x.example") }
                                      << QByteArray("a@x.example;") << QByteArray();
    QTest::newRow("from-one-named") << QByteArray("from") << QList<Address> { named("a@x.example", "Ann") }
                                    << QByteArray("a@x.example;") << QByteArray("Ann;");
    QTest::newRow("from-three-named-gives-the-last-three-times")
        << QByteArray("from")
        << QList<Address> { named("a@x.example", "Ann"), named("b@x.example", "Bob"), named("c@x.example", "Cy") }
        << QByteArray("c@x.example;c@x.example;c@x.example;") << QByteArray("Cy;Cy;Cy;");
    // The name is written once per named entry only: one of two entries is named, so the address
    // appears twice and "Bob;" once.
    QTest::newRow("from-name-counted-per-named-entry")
        << QByteArray("from") << QList<Address> { unnamed("a@x.example"), named("b@x.example", "Bob") }
        << QByteArray("b@x.example;b@x.example;") << QByteArray("Bob;");
    // When the last sender has no name, no name is written at all, even though an earlier entry
    // had one.
    QTest::newRow("from-last-unnamed-has-no-name")
        << QByteArray("from") << QList<Address> { named("a@x.example", "Ann"), unnamed("b@x.example") }
        << QByteArray("b@x.example;b@x.example;") << QByteArray();
}

// list chooses both the OlmXml::Message member that gets the entries and the two record fields
// read back.
void TstOlmParser::addressLists()
{
    QFETCH(QByteArray, list);
    QFETCH(QList<OlmXml::Address>, entries);
    QFETCH(QByteArray, addresses);
    QFETCH(QByteArray, names);

    OlmXml::Message m;
    (list == "to" ? m.to : list == "cc" ? m.cc : m.from) = entries;
    const QByteArray addressField = list == "to" ? "toAddresses" : list == "cc" ? "ccAddresses" : "fromAddress";
    const QByteArray nameField = list == "to" ? "toNames" : list == "cc" ? "ccNames" : "fromName";
    for (Layout layout : Layouts) {
        // Freed at the start of each pass so that count 1 and the head refer to this layout's
        // parse alone.
        worker.FreeOlmMessageList();
        parse(OlmXml::block({ m }, layout));
        QCOMPARE(OlmMessageCount, 1);
        QVERIFY2(field(*OlmMessageListHead, addressField) == addresses, layoutName(layout));
        QVERIFY2(field(*OlmMessageListHead, nameField) == names, layoutName(layout));
    }
}

void TstOlmParser::attachments_data()
{
    using namespace OlmXml;
    QTest::addColumn<QList<IndexEntry>>("index");
    QTest::addColumn<QList<Attachment>>("list");
    QTest::addColumn<QList<QByteArray>>("expected"); // ids, types, names, urls, offsets, sizes; empty: none

    const IndexEntry a { "Local/com.microsoft.__Attachments/a.png", 1000, 10 };
    const IndexEntry b { "Local/com.microsoft.__Attachments/b.pdf", 2000, 20 };
    // An attachment without a content id is expected as "no" in the id list, as the both row
    // shows.
    const Attachment withId = attachment("image001.png@01CA8D", "image/png", "a.png", a.name);
    const Attachment withoutId = attachmentWithoutId("application/pdf", "b.pdf", b.name);
    const QList<QByteArray> both { "image001.png@01CA8D;no;",
                                   "image/png;application/pdf;",
                                   "a.png;b.pdf;",
                                   a.name + ';' + b.name + ';',
                                   "1000;2000;",
                                   "10;20;" };

    QTest::newRow("index-equals-the-list")
        << QList<IndexEntry> { a, b } << QList<Attachment> { withId, withoutId } << both;
    // An index entry with a URL that no attachment uses is skipped and does not shift the lists.
    QTest::newRow("unrelated-entry-before-the-attachments")
        << QList<IndexEntry> { { "Local/Address Book/Groups.xml", 50, 7 }, a, b }
        << QList<Attachment> { withId, withoutId } << both;
    // The output follows the message's attachment order, not the order the index was filled in.
    QTest::newRow("the-message-order-counts")
        << QList<IndexEntry> { b, a } << QList<Attachment> { withId, withoutId } << both;
    // An attachment whose URL is not in the index is left out of all six lists, not only the
    // offsets and sizes.
    QTest::newRow("url-missing-from-the-index")
        << QList<IndexEntry> { b } << QList<Attachment> { withId, withoutId }
        << QList<QByteArray> { "no;", "application/pdf;", "b.pdf;", b.name + ';', "2000;", "20;" };
    // When no attachment is found in the index, the record has no attachments and all six lists
    // stay empty.
    QTest::newRow("nothing-in-the-index")
        << QList<IndexEntry> {} << QList<Attachment> { withId, withoutId } << QList<QByteArray> {};
    QTest::newRow("empty-attachment-list") << QList<IndexEntry> { a } << QList<Attachment> {} << QList<QByteArray> {};
    // Id, name and URL are entity-decoded, and the URL is matched after decoding, so it finds the
    // raw index name with its ampersand and quotes.
    QTest::newRow("entities-in-name-and-url")
        << QList<IndexEntry> { { "Local/x/R&D \"Q1\".pdf", 7, 3 } }
        << QList<Attachment> { attachment("&lt;id&gt;", "application/pdf", "R&amp;D &#x20AC;.pdf",
                                          "Local/x/R&amp;D &quot;Q1&quot;.pdf") }
        << QList<QByteArray> { "<id>;", "application/pdf;", "R&D \xE2\x82\xAC.pdf;", "Local/x/R&D \"Q1\".pdf;", "7;",
                               "3;" };
    // Each attachment must stay one item of every list, or its data goes
    // out under the next attachment's name.
    const IndexEntry semicolon { "Local/x/a;b.txt", 300, 4 };
    // The index lookup uses the raw name with its semicolon, while every list item, content type
    // included, shows semicolons as commas.
    QTest::newRow("semicolons-inside-items")
        << QList<IndexEntry> { semicolon, b }
        << QList<Attachment> { attachment("id;1", "text/plain; charset=utf-8", "a;b.txt", semicolon.name), withoutId }
        << QList<QByteArray> { "id,1;no;",       "text/plain;application/pdf;",
                               "a,b.txt;b.pdf;", "Local/x/a,b.txt;" + b.name + ';',
                               "300;2000;",      "4;20;" };
    // Offsets and sizes past 32 bits must be printed in full, so 6000000000 must not wrap.
    QTest::newRow("offsets-beyond-4-gib")
        << QList<IndexEntry> { { a.name, 6000000000LL, 5000000000LL } } << QList<Attachment> { withId }
        << QList<QByteArray> { "image001.png@01CA8D;", "image/png;",  "a.png;",
                               a.name + ';',           "6000000000;", "5000000000;" };
}

void TstOlmParser::attachments()
{
    QFETCH(QList<IndexEntry>, index);
    QFETCH(QList<OlmXml::Attachment>, list);
    QFETCH(QList<QByteArray>, expected);

    OlmXml::Message m;
    // The attachment list element is written only when this flag is set; without it the message
    // has no list at all.
    m.hasAttachmentList = true;
    m.attachments = list;
    for (Layout layout : Layouts) {
        worker.FreeOlmMessageList();
        // The index is filled again on every pass because parsing a message empties it.
        addToIndex(index);
        parse(OlmXml::block({ m }, layout));
        QCOMPARE(OlmMessageCount, 1);
        const OlmMessageRecord &r = *OlmMessageListHead;
        const QList<QByteArray> lists { r.attachmentContentIds, r.attachmentContentTypes, r.attachmentNames,
                                        r.attachmentUrls,       r.attachmentOffsets,      r.attachmentSizes };
        QVERIFY2(r.hasAttachments == !expected.isEmpty(), layoutName(layout));
        // Six empty arrays stand for a record that lists no attachment; otherwise the six expected
        // lists are compared in order.
        QCOMPARE(lists, expected.isEmpty() ? QList<QByteArray>(6) : expected);
    }
}

void TstOlmParser::indexEmptiedAfterEveryMessage()
{
    const IndexEntry a { "Local/x/a.png", 100, 10 };
    OlmXml::Message withList;
    withList.hasAttachmentList = true;
    withList.attachments = { OlmXml::attachment("c1", "image/png", "a.png", a.name) };

    // The next message of the same block finds the index empty.
    addToIndex({ a });
    // One index fill serves the whole block, so only the first of two identical messages finds the
    // entry.
    parse(OlmXml::block({ withList, withList }));
    QCOMPARE(OlmMessageCount, 2);
    QVERIFY(OlmMessageListHead->hasAttachments);
    QCOMPARE(OlmMessageListHead->attachmentOffsets, QByteArray("100;"));
    QVERIFY(!OlmMessageListTail->hasAttachments);
    QCOMPARE(OlmMessageListTail->attachmentUrls, QByteArray());

    // A message without any attachment list empties it too, so its entries
    // never reach the next message.
    worker.FreeOlmMessageList();
    OlmXml::Message withoutList;
    withoutList.subject = "no list";
    addToIndex({ a });
    // Two separate parse calls append to the same list, so both messages are counted and the
    // second is the tail.
    parse(OlmXml::block({ withoutList }));
    parse(OlmXml::block({ withList }));
    QCOMPARE(OlmMessageCount, 2);
    QVERIFY(!OlmMessageListHead->hasAttachments);
    QVERIFY(!OlmMessageListTail->hasAttachments);
    QCOMPARE(OlmMessageListTail->attachmentNames, QByteArray());
}

void TstOlmParser::textElements_data()
{
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("subject-entities") << QByteArray("Subject") << QByteArray("a &amp; b &lt;c&gt; &quot;d&quot;")
                                      << QByteArray("subject") << QByteArray("a & b <c> \"d\"");
    // Entities are decoded a single time: "&amp;lt;" becomes "&lt;", never "<".
    QTest::newRow("subject-decoded-once")
        << QByteArray("Subject") << QByteArray("&amp;lt;") << QByteArray("subject") << QByteArray("&lt;");
    // Decimal and hex references become UTF-8 bytes, and &nbsp; becomes a plain space.
    QTest::newRow("subject-references-and-nbsp")
        << QByteArray("Subject") << QByteArray("Gr&#252;&#xDF;e&nbsp;!") << QByteArray("subject")
        << QByteArray("Gr\xC3\xBC\xC3\x9F"
                      "e !");
    // Each group of four newlines becomes one space: eight newlines between b and c give two
    // spaces, while a run of two between c and d stays.
    QTest::newRow("subject-line-runs") << QByteArray("Subject") << QByteArray("a\n\n\n\nb\n\n\n\n\n\n\n\nc\n\nd")
                                       << QByteArray("subject") << QByteArray("a b  c\n\nd");
    // Leading and trailing spaces, tabs, carriage returns and newlines are removed.
    QTest::newRow("subject-trimmed") << QByteArray("Subject") << QByteArray(" \r\n\tHello \n") << QByteArray("subject")
                                     << QByteArray("Hello");
    QTest::newRow("subject-of-blanks-stays-empty")
        << QByteArray("Subject") << QByteArray(" \n ") << QByteArray("subject") << QByteArray();
    // A 1024-byte subject must come back whole.
    QTest::newRow("subject-of-1024-characters-kept")
        << QByteArray("Subject") << QByteArray(1024, 's') << QByteArray("subject") << QByteArray(1024, 's');
    // Bytes that do not form valid UTF-8 pass through unchanged.
    QTest::newRow("subject-8-bit-bytes-kept") << QByteArray("Subject") << QByteArray("caf\xC3\xA9 \xFF")
                                              << QByteArray("subject") << QByteArray("caf\xC3\xA9 \xFF");
    QTest::newRow("thread-topic-entities") << QByteArray("ThreadTopic") << QByteArray("R&amp;D\n\n\n\nplans")
                                           << QByteArray("threadTopic") << QByteArray("R&D plans");
    QTest::newRow("message-id-entities") << QByteArray("MessageID") << QByteArray("&lt;abc.123@mail.example&gt;")
                                         << QByteArray("messageId") << QByteArray("<abc.123@mail.example>");
    // IsOutgoing is read as a number, so "1E0", " 1 " and "1.0" all give 1.
    QTest::newRow("outgoing-1E0") << QByteArray("IsOutgoing") << QByteArray("1E0") << QByteArray("isOutgoing")
                                  << QByteArray("1");
    QTest::newRow("outgoing-0E0") << QByteArray("IsOutgoing") << QByteArray("0E0") << QByteArray("isOutgoing")
                                  << QByteArray("0");
    QTest::newRow("outgoing-plain-1") << QByteArray("IsOutgoing") << QByteArray(" 1 ") << QByteArray("isOutgoing")
                                      << QByteArray("1");
    QTest::newRow("outgoing-1.0") << QByteArray("IsOutgoing") << QByteArray("1.0") << QByteArray("isOutgoing")
                                  << QByteArray("1");
    // Text that is not a number gives 0.
    QTest::newRow("outgoing-not-a-number")
        << QByteArray("IsOutgoing") << QByteArray("yes") << QByteArray("isOutgoing") << QByteArray("0");
    // A priority keeps at most its first four characters; a shorter one is padded with zero bytes.
    QTest::newRow("priority-one-character")
        << QByteArray("Priority") << QByteArray("4") << QByteArray("priority") << QByteArray("4\0\0\0", 4);
    QTest::newRow("priority-six-characters")
        << QByteArray("Priority") << QByteArray("123456") << QByteArray("priority") << QByteArray("1234");
    // The time is converted to the mail date form; init pins TZ to UTC, so the offset is +0000.
    QTest::newRow("sent-time") << QByteArray("SentTime") << QByteArray("2010-01-05T10:11:12") << QByteArray("sentTime")
                               << QByteArray("Tue, 05 Jan 2010 10:11:12 +0000");
    // A fraction and a Z that make the text longer than 31 characters must still convert.
    QTest::newRow("received-time-longer-than-31")
        << QByteArray("ReceivedTime") << QByteArray("2010-01-05T10:11:12.000000000000000000000Z")
        << QByteArray("receivedTime") << QByteArray("Tue, 05 Jan 2010 10:11:12 +0000");
    // Text that is not a date leaves the field empty.
    QTest::newRow("received-time-invalid")
        << QByteArray("ReceivedTime") << QByteArray("yesterday") << QByteArray("receivedTime") << QByteArray();
}

void TstOlmParser::textElements()
{
    QFETCH(QByteArray, element);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, field);
    QFETCH(QByteArray, expected);

    OlmXml::Message m;
    setText(m, element, value);
    for (Layout layout : Layouts) {
        worker.FreeOlmMessageList();
        parse(OlmXml::block({ m }, layout));
        QCOMPARE(OlmMessageCount, 1);
        // The global helper needs :: because the local QByteArray named field hides it; the
        // failure message shows the actual value percent-encoded, so zero and 8-bit bytes stay
        // visible.
        QVERIFY2(::field(*OlmMessageListHead, field) == expected,
                 qPrintable(QStringLiteral("%1: %2").arg(
                     QLatin1String(layoutName(layout)),
                     QString::fromLatin1(::field(*OlmMessageListHead, field).toPercentEncoding()))));
    }
}

void TstOlmParser::messageWithoutKnownElements()
{
    // Elements whose names only begin like known ones, a self-closing body and a subject that is
    // never closed must all yield nothing.
    const QByteArray block = "<emails><email>\n"
                             "<OPFMessageIsOutgoingMeetingResponse>1</OPFMessageIsOutgoingMeetingResponse>\n"
                             "<OPFMessageCopySubjectX>not this</OPFMessageCopySubjectX>\n"
                             "<OPFMessageCopyBody xml:space=\"preserve\"/>\n"
                             "<OPFMessageCopySubject>never closed\n"
                             "</email></emails>";
    // This entry must not reach the record, because the message has no attachment list.
    worker.AddOlmAttachmentEntry("Local/x/a.png", 1, 2);
    parse(block, 500, "Drafts");
    QCOMPARE(OlmMessageCount, 1);
    const OlmMessageRecord &r = *OlmMessageListHead;
    // Expected: seventeen empty texts and then the folder, no attachments, isOutgoing 0, four zero
    // priority bytes and an empty body.
    const Comparable empty { QList<QByteArray>(17) << QByteArray("Drafts"), false, 0, QByteArray(4, '\0'),
                             QByteArray() };
    QVERIFY(comparable(r, block, 500) == empty);
    QCOMPARE(r.bodyLength, 0);
    // Offset 0 rather than 500 shows that no body position was recorded at all.
    QCOMPARE(r.bodyOffset, 0);
}

void TstOlmParser::messagesOfABlock_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QList<QByteArray>>("subjects");

    // A message without a closing email tag gives no record.
    QTest::newRow("no-message-end") << QByteArray("<emails><email><OPFMessageCopySubject>a</OPFMessageCopySubject>"
                                                  "</emails>")
                                    << QList<QByteArray> {};
    QTest::newRow("empty-block") << QByteArray() << QList<QByteArray> {};
    QTest::newRow("two-messages") << QByteArray("<emails><email><OPFMessageCopySubject>a</OPFMessageCopySubject>"
                                                "</email><email><OPFMessageCopySubject>b</OPFMessageCopySubject>"
                                                "</email></emails>")
                                  << QList<QByteArray> { "a", "b" };
    // Only the trailing unfinished message is dropped; the complete one before it is kept.
    QTest::newRow("unfinished-message-after-the-last-is-none")
        << QByteArray("<emails><email><OPFMessageCopySubject>a</OPFMessageCopySubject></email>"
                      "<email><OPFMessageCopySubject>b</OPFMessageCopySubject>")
        << QList<QByteArray> { "a" };
    // sizeof minus one drops only the string's terminating zero. The zero byte inside the subject
    // stays and must appear in the record, and the second message must still be found.
    static const char withZero[] = "<emails><email><OPFMessageCopySubject>a\0</OPFMessageCopySubject></email>"
                                   "<email><OPFMessageCopySubject>b</OPFMessageCopySubject></email></emails>";
    QTest::newRow("zero-byte-inside-loses-nothing")
        << QByteArray(withZero, sizeof withZero - 1) << QList<QByteArray> { QByteArray("a\0", 2), "b" };
}

void TstOlmParser::messagesOfABlock()
{
    QFETCH(QByteArray, block);
    QFETCH(QList<QByteArray>, subjects);

    // Every record must carry the folder path given to this parse.
    parse(block, 0, "Inbox/Sub");
    QList<QByteArray> found;
    for (const OlmMessageRecord *r : records()) {
        found.append(r->subject);
        QCOMPARE(r->folderPath, QByteArray("Inbox/Sub"));
    }
    QCOMPARE(found, subjects);
    QCOMPARE(OlmMessageCount, subjects.size());
    // The tail pointer must be the last record of the walk, not some earlier one.
    if (!subjects.isEmpty())
        QCOMPARE(OlmMessageListTail->subject, subjects.last());
}

void TstOlmParser::bodyOffsetsPointAtTheBody_data()
{
    QTest::addColumn<Layout>("layout");
    QTest::newRow("backup-layout") << Layout::Backup;
    QTest::newRow("reordered-layout") << Layout::Reordered;
}

// Bodies are located, not copied: bodyOffset is absolute, the block offset plus the position
// inside the block, and the bytes it points at stay raw, with entities and 8-bit bytes undecoded.
void TstOlmParser::bodyOffsetsPointAtTheBody()
{
    QFETCH(Layout, layout);
    OlmXml::Message first;
    first.body = "&lt;html&gt;&lt;body&gt;Gr\xFC\xDF"
                 "e\r\n&lt;/body&gt;&lt;/html&gt;\n";
    first.subject = "first";
    OlmXml::Message second;
    second.body = "\n  plain text, second message  \n";
    second.subject = "second";
    OlmXml::Message third;
    third.body = "";
    third.subject = "third";

    // Beyond 4 GiB, where a block of a large backup may lie.
    const qint64 blockOffset = 5000000000LL;
    // The block starts at 5000000000, so a truncated 32-bit offset would point at the wrong bytes.
    const QByteArray block = OlmXml::block({ first, second, third }, layout);
    parse(block, blockOffset);
    const QList<const OlmMessageRecord *> list = records();
    QCOMPARE(list.size(), 3);
    QCOMPARE(block.mid(list[0]->bodyOffset - blockOffset, list[0]->bodyLength), first.body);
    QCOMPARE(block.mid(list[1]->bodyOffset - blockOffset, list[1]->bodyLength), second.body);
    QCOMPARE(list[2]->bodyLength, 0);
    // An empty body has length 0, and its offset points at the closing tag that directly follows
    // the empty content.
    QCOMPARE(block.mid(list[2]->bodyOffset - blockOffset, 21), QByteArray("</OPFMessageCopyBody>"));
    // The offset must be the first place the body text occurs in the block, that is, the element's
    // content.
    QCOMPARE(list[0]->bodyOffset - blockOffset, block.indexOf(first.body));
    QCOMPARE(list[1]->bodyOffset - blockOffset, block.indexOf(second.body));
}

// Parses one fully populated message and one sparse message in each layout and expects equal
// records. Bodies are compared by their bytes, so the different offsets each layout gives do not
// matter.
void TstOlmParser::layoutsGiveTheSameRecords()
{
    using namespace OlmXml;
    Message first;
    first.body = "&lt;p&gt;Hello&lt;/p&gt;";
    first.hasAttachmentList = true;
    first.attachments = { attachment("img1.0@x", "image/png", "chart &amp; notes.png", "Local/att/chart.png"),
                          attachmentWithoutId("text/plain", "notes.txt", "Local/att/notes.txt") };
    first.from = { named("boss@corp.example", "The Boss") };
    first.to = { named("me@corp.example", "Me"), unnamed("list@corp.example") };
    first.cc = { named("cc@corp.example", "Copy &amp; Co") };
    first.sentTime = "2010-01-05T10:11:12";
    first.receivedTime = "2010-01-05T10:12:00";
    first.subject = "Budget &lt;draft&gt;";
    first.threadTopic = "Budget";
    first.messageId = "&lt;id1@corp.example&gt;";
    first.isOutgoing = "0E0";
    first.priority = "4";
    Message second;
    second.body = "second body";
    second.from = { named("me@corp.example", "Me") };
    second.to = { named("boss@corp.example", "The Boss") };
    second.sentTime = "2041-03-01T08:00:00Z";
    second.subject = "Re: Budget";
    second.threadTopic = "Budget";
    second.messageId = "&lt;id2@corp.example&gt;";
    second.isOutgoing = "1E0";
    second.priority = "2";
    const QList<IndexEntry> index { { "Local/att/chart.png", 300, 30 }, { "Local/att/notes.txt", 400, 40 } };

    // Records of the backup layout go to index 0 and those of the reordered layout to index 1, in
    // parse order.
    QList<Comparable> byLayout[2];
    for (int l = 0; l < 2; ++l) {
        worker.FreeOlmMessageList();
        addToIndex(index);
        const QByteArray block = OlmXml::block({ first, second }, Layouts[l]);
        parse(block, 77, "Inbox");
        for (const OlmMessageRecord *r : records())
            byLayout[l].append(comparable(*r, block, 77));
    }
    QCOMPARE(byLayout[0].size(), 2);
    QVERIFY(byLayout[0] == byLayout[1]);

    // Times appear in UTC, entities are decoded, unnamed recipients get "Unknown Name", and
    // notes.txt has no content id, so it shows as "no".
    const Comparable expectedFirst {
        { "The Boss;", "boss@corp.example;", "me@corp.example;list@corp.example;", "cc@corp.example;", "Copy & Co;",
          "Tue, 05 Jan 2010 10:12:00 +0000", "<id1@corp.example>", "Me;Unknown Name;", "Budget", "Budget <draft>",
          "Tue, 05 Jan 2010 10:11:12 +0000", "img1.0@x;no;", "image/png;text/plain;", "chart & notes.png;notes.txt;",
          "Local/att/chart.png;Local/att/notes.txt;", "300;400;", "30;40;", "Inbox" },
        true,
        0,
        QByteArray("4\0\0\0", 4),
        first.body
    };
    QVERIFY(byLayout[0][0] == expectedFirst);
    QCOMPARE(byLayout[0][1].isOutgoing, 1);
    // Index 10 is sentTime; a date in 2041 with a trailing Z must still convert.
    QCOMPARE(byLayout[0][1].texts[10], QByteArray("Fri, 01 Mar 2041 08:00:00 +0000"));
    QVERIFY(!byLayout[0][1].hasAttachments);
}

void TstOlmParser::convertDate_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    // POSIX zones count west positive: "XXX-1" is one hour east of UTC.
    QTest::newRow("one-hour-east") << QByteArray("XXX-1") << QByteArray("2010-01-05T10:11:12")
                                   << QByteArray("Tue, 05 Jan 2010 11:11:12 +0100");
    // A trailing Z is accepted, and the local zone decides the printed offset.
    QTest::newRow("seconds-with-z") << QByteArray("XXX-1") << QByteArray("2010-01-05T10:11:12Z")
                                    << QByteArray("Tue, 05 Jan 2010 11:11:12 +0100");
    // Fractional seconds are dropped: 12.5 prints as 12.
    QTest::newRow("seconds-with-fraction")
        << QByteArray("XXX-1") << QByteArray("2010-01-05T10:11:12.5") << QByteArray("Tue, 05 Jan 2010 11:11:12 +0100");
    // "XXX+5" is five hours west, so 02:00 on New Year's Day becomes 21:00 on the previous day and
    // year.
    QTest::newRow("west-across-the-year")
        << QByteArray("XXX+5") << QByteArray("2010-01-01T02:00:00") << QByteArray("Thu, 31 Dec 2009 21:00:00 -0500");
    // Half-hour zones print their minutes in the offset, +0530.
    QTest::newRow("half-hour-zone") << QByteArray("XXX-5:30") << QByteArray("2010-06-15T00:00:00")
                                    << QByteArray("Tue, 15 Jun 2010 05:30:00 +0530");
    // A date past the signed 32-bit seconds range must convert.
    QTest::newRow("after-2038") << QByteArray("UTC0") << QByteArray("2040-02-29T23:30:05")
                                << QByteArray("Wed, 29 Feb 2040 23:30:05 +0000");
    // A date before the signed 32-bit seconds range must convert too.
    QTest::newRow("before-1901") << QByteArray("UTC0") << QByteArray("1899-12-31T00:00:00")
                                 << QByteArray("Sun, 31 Dec 1899 00:00:00 +0000");
    // A date without a time is read as midnight.
    QTest::newRow("date-only") << QByteArray("UTC0") << QByteArray("2010-01-05")
                               << QByteArray("Tue, 05 Jan 2010 00:00:00 +0000");
    // Out-of-range fields and non-numeric parts give an empty result rather than a normalized
    // date.
    QTest::newRow("invalid-month") << QByteArray("UTC0") << QByteArray("2010-13-05T10:11:12") << QByteArray();
    QTest::newRow("invalid-day") << QByteArray("UTC0") << QByteArray("2010-02-30T10:11:12") << QByteArray();
    QTest::newRow("invalid-hour") << QByteArray("UTC0") << QByteArray("2010-01-05T25:00:00") << QByteArray();
    QTest::newRow("not-a-number") << QByteArray("UTC0") << QByteArray("2010-Jan-05T10:11:12") << QByteArray();
    // Empty input gives empty output.
    QTest::newRow("empty") << QByteArray("UTC0") << QByteArray() << QByteArray();
}

void TstOlmParser::convertDate()
{
    QFETCH(QByteArray, zone);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    // Each row sets its own zone; cleanup restores the one in force before the test.
    setZone(zone.constData());
    QCOMPARE(ConvertOlmDate(text), expected);
}

// Builds a de_DE locale into a temporary directory, switches the C and the Qt locale to it, and
// expects ConvertOlmDate to keep English day and month names.
void TstOlmParser::convertDateIgnoresTheLocale()
{
    // Debian ships locale sources but generates none; build a German one.
    const QString localedef = QStandardPaths::findExecutable(QStringLiteral("localedef"));
    if (localedef.isEmpty())
        QSKIP("localedef is not installed; no non-English locale to set");
    QTemporaryDir locales;
    QVERIFY(locales.isValid());
    QProcess build;
    build.start(localedef,
                { QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"), QStringLiteral("UTF-8"),
                  locales.filePath(QStringLiteral("de_DE.UTF-8")) });
    // -1 waits without a timeout, since compiling a locale can take a while.
    QVERIFY(build.waitForFinished(-1));
    // A missing locale source skips the test rather than failing it, since that is a matter of the
    // machine, not of the parser.
    if (build.exitStatus() != QProcess::NormalExit || build.exitCode() != 0)
        QSKIP("localedef could not build de_DE.UTF-8 (are the locale sources installed?)");

    // Both locales are saved first so they can be put back even if the conversion misbehaves.
    const QByteArray savedLocale = std::setlocale(LC_ALL, nullptr);
    const QLocale savedQtLocale;
    // LOCPATH lets setlocale find the locale compiled into the temporary directory; it is unset
    // again right after that one call.
    qputenv("LOCPATH", QFile::encodeName(locales.path()));
    const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    qunsetenv("LOCPATH");
    QVERIFY(german);
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

    // strftime under the same zone shows the C locale is really German, so the English output
    // below does not come from an unchanged locale.
    setZone("XXX-1");
    std::time_t instant = 1262686272;
    char name[16];
    std::strftime(name, sizeof name, "%a", std::localtime(&instant));
    const QByteArray converted = ConvertOlmDate("2010-01-05T10:11:12");

    // The locales are restored before comparing, because a failing QCOMPARE returns at once and
    // would leave the German locale set for later tests.
    std::setlocale(LC_ALL, savedLocale.constData());
    QLocale::setDefault(savedQtLocale);
    QCOMPARE(QByteArray(name), QByteArray("Di"));
    QCOMPARE(converted, QByteArray("Tue, 05 Jan 2010 11:11:12 +0100"));
}

// Runs the suite with a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TstOlmParser)
#include "tst_olmparser.moc"
