#include "worker/QMessageSavingThread.h"

#include "olm/OlmAttachmentIndex.h"
#include "olm/OlmDate.h"
#include "olm/OlmRecord.h"
#include "olm/XmlText.h"

#include <QByteArrayView>
#include <QList>
#include <QVarLengthArray>

#include <cstring>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The first needle at or after from, or -1. Tag names start with "<",
// which mail and body texts hold rarely, so memchr skips nearly all of them.
qsizetype findText(QByteArrayView text, QByteArrayView needle, qsizetype from)
{
    const char *const begin = text.data();
    const qsizetype last = text.size() - needle.size();
    const char first = needle.front();
    for (qsizetype at = from; at <= last; ++at) {
        const void *hit = std::memchr(begin + at, first, size_t(last - at + 1));
        if (!hit)
            return -1;
        at = static_cast<const char *>(hit) - begin;
        if (std::memcmp(begin + at + 1, needle.data() + 1, size_t(needle.size() - 1)) == 0)
            return at;
    }
    return -1;
}

// Just behind the ">" that ends the open tag whose text continues at from;
// -1 when the tag never ends. A quoted value may hold ">" itself.
qsizetype openTagEnd(QByteArrayView text, qsizetype from)
{
    char quote = 0;
    for (qsizetype i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return -1;
}

struct ElementName
{
    explicit ElementName(const char *name)
        : open(QByteArray("<") + name)
        , close(QByteArray("</") + name + '>')
    {
    }
    QByteArray open;
    QByteArray close;
};

// Where an element's text lies inside one message, as positions in it.
struct ElementValue
{
    qsizetype start = -1;
    qsizetype end = -1;
    bool found() const { return start >= 0; }
    QByteArrayView in(QByteArrayView message) const { return message.sliced(start, end - start); }
};

// The element whose open tag starts at "<" at, its text running from behind
// that tag, whatever attributes it carries, to its close tag; none when the
// tag never ends, closes itself or has no close tag.
ElementValue elementAt(QByteArrayView message, qsizetype at, const ElementName &element)
{
    const qsizetype start = openTagEnd(message, at + element.open.size());
    if (start < 0 || message[start - 2] == '/')
        return {};
    const qsizetype end = findText(message, element.close, start);
    if (end < 0)
        return {};
    return { start, end };
}

struct Attribute
{
    QByteArrayView name;
    QByteArrayView value;
};
using Attributes = QVarLengthArray<Attribute, 6>;

// The attributes of the first open tag in text, each value as written
// between its quotes, in whatever order they stand.
Attributes openTagAttributes(QByteArrayView text)
{
    Attributes attributes;
    qsizetype i = text.indexOf('<');
    if (i < 0)
        return attributes;
    const qsizetype size = text.size();
    ++i;
    while (i < size && !isBlank(text[i]) && text[i] != '>' && text[i] != '/')
        ++i;
    for (;;) {
        while (i < size && isBlank(text[i]))
            ++i;
        if (i >= size || text[i] == '>' || text[i] == '/')
            return attributes;
        const qsizetype nameStart = i;
        while (i < size && !isBlank(text[i]) && text[i] != '=' && text[i] != '>' && text[i] != '/')
            ++i;
        Attribute attribute { text.sliced(nameStart, i - nameStart), QByteArrayView() };
        while (i < size && isBlank(text[i]))
            ++i;
        if (i < size && text[i] == '=') {
            ++i;
            while (i < size && isBlank(text[i]))
                ++i;
            if (i < size && (text[i] == '"' || text[i] == '\'')) {
                const qsizetype closing = text.indexOf(text[i], i + 1);
                if (closing < 0)
                    return attributes;
                attribute.value = text.sliced(i + 1, closing - i - 1);
                i = closing + 1;
            } else {
                const qsizetype valueStart = i;
                while (i < size && !isBlank(text[i]) && text[i] != '>')
                    ++i;
                attribute.value = text.sliced(valueStart, i - valueStart);
            }
        }
        attributes.append(attribute);
    }
}

const Attribute *findAttribute(const Attributes &attributes, QByteArrayView name)
{
    for (const Attribute &attribute : attributes) {
        if (attribute.name == name)
            return &attribute;
    }
    return nullptr;
}

QByteArray attributeText(const Attribute *attribute)
{
    return attribute ? DecodeXmlEntities(attribute->value.toByteArray()) : QByteArray();
}

// The entries of a list element, each from its open tag to the next one;
// an entry may be closed by its own close tag or by "/>".
QList<QByteArrayView> listEntries(QByteArrayView value, QByteArrayView entryOpen)
{
    QList<QByteArrayView> entries;
    qsizetype start = -1;
    qsizetype at = 0;
    while ((at = findText(value, entryOpen, at)) >= 0) {
        const qsizetype behindName = at + entryOpen.size();
        if (behindName < value.size()) {
            const char c = value[behindName];
            if (c == '>' || c == '/' || isBlank(c)) {
                if (start >= 0)
                    entries.append(value.sliced(start, at - start));
                start = at;
            }
        }
        at = behindName;
    }
    if (start >= 0)
        entries.append(value.sliced(start));
    return entries;
}

// An item of a ";" list must not hold a ";" itself: it would split in two
// and pair every later item with the wrong recipient or attachment.
QByteArray listItem(QByteArray text)
{
    return text.replace(';', ',');
}

// The writer adds its own name parameter behind the type.
QByteArray contentTypeItem(const QByteArray &type)
{
    const qsizetype parameters = type.indexOf(';');
    return parameters < 0 ? type : type.left(parameters).trimmed();
}

struct Address
{
    QByteArray address;
    QByteArray name;
    bool named = false;
};

QList<Address> addressEntries(QByteArrayView value)
{
    QList<Address> addresses;
    for (QByteArrayView entry : listEntries(value, "<emailAddress")) {
        const Attributes attributes = openTagAttributes(entry);
        const Attribute *name = findAttribute(attributes, "OPFContactEmailAddressName");
        addresses.append({ listItem(attributeText(findAttribute(attributes, "OPFContactEmailAddressAddress"))),
                           listItem(attributeText(name)), name != nullptr });
    }
    return addresses;
}

// A text kept by a record holds no spare capacity: there may be hundreds of
// thousands of records.
void keep(QByteArray &field, QByteArray value)
{
    value.squeeze();
    field = std::move(value);
}

void recipientLists(QByteArrayView value, QByteArray &addresses, QByteArray &names)
{
    QByteArray addressList;
    QByteArray nameList;
    for (const Address &entry : addressEntries(value)) {
        addressList += entry.address + ';';
        nameList += (entry.named ? entry.name : QByteArray("Unknown Name")) + ';';
    }
    keep(addresses, addressList);
    keep(names, nameList);
}

// The sender is the last entry of the From list; it is written once for
// every entry, as the message writer expects, and its name once for every
// named entry when the last entry has a name at all.
void senderLists(QByteArrayView value, OlmMessageRecord &record)
{
    const QList<Address> entries = addressEntries(value);
    if (entries.isEmpty())
        return;
    const Address &last = entries.last();
    QByteArray addressList;
    QByteArray nameList;
    for (const Address &entry : entries) {
        addressList += last.address + ';';
        if (entry.named && last.named)
            nameList += last.name + ';';
    }
    keep(record.fromAddress, addressList);
    keep(record.fromName, nameList);
}

// Each attachment of the list whose archive entry the scanner has met since
// the last message, in the list's order; the others have no data to write.
// False when the list holds an attachment that could not be read whole.
bool attachmentLists(QByteArrayView value, OlmMessageRecord &record)
{
    bool whole = true;
    QByteArray contentIds, contentTypes, names, urls, offsets, sizes;
    for (QByteArrayView entry : listEntries(value, "<messageAttachment")) {
        const Attributes attributes = openTagAttributes(entry);
        const QByteArray url = attributeText(findAttribute(attributes, "OPFAttachmentURL"));
        const OlmAttachmentLocation *location = FindOlmAttachmentEntry(url);
        if (!location)
            continue;
        if (location->lost) {
            whole = false;
            continue;
        }
        // Written as if stored, compressed data would be garbage under the
        // attachment's name.
        if (location->compressed) {
            CompressedOlmEntries().countAttachment(url);
            continue;
        }
        const Attribute *contentId = findAttribute(attributes, "OPFAttachmentContentID");
        contentIds += (contentId ? listItem(attributeText(contentId)) : QByteArray("no")) + ';';
        contentTypes += contentTypeItem(attributeText(findAttribute(attributes, "OPFAttachmentContentType"))) + ';';
        names += listItem(attributeText(findAttribute(attributes, "OPFAttachmentName"))) + ';';
        urls += listItem(url) + ';';
        offsets += QByteArray::number(location->offset) + ';';
        sizes += QByteArray::number(location->size) + ';';
    }
    if (urls.isEmpty())
        return whole;
    record.hasAttachments = true;
    keep(record.attachmentContentIds, contentIds);
    keep(record.attachmentContentTypes, contentTypes);
    keep(record.attachmentNames, names);
    keep(record.attachmentUrls, urls);
    keep(record.attachmentOffsets, offsets);
    keep(record.attachmentSizes, sizes);
    return whole;
}

// Outlook breaks long subjects with runs of four line feeds; each run
// stands for one blank.
QByteArray joinLineRuns(QByteArray text)
{
    return text.replace("\n\n\n\n", " ");
}

// Outlook writes its flags as decimals in any notation ("1E0").
qint32 numberValue(QByteArrayView text)
{
    bool ok = false;
    const qint32 whole = text.toInt(&ok);
    if (ok)
        return whole;
    const double value = text.toDouble(&ok);
    if (!ok || !(value > -2147483649.0 && value < 2147483648.0))
        return 0;
    return qint32(value);
}

enum Element {
    Body,
    AttachmentList,
    FromAddresses,
    ToAddresses,
    SentTime,
    Subject,
    ThreadTopic,
    MessageId,
    CcAddresses,
    ReceivedTime,
    IsOutgoing,
    Priority,
    ElementCount
};

const ElementName &elementName(Element element)
{
    static const ElementName names[ElementCount] = {
        ElementName("OPFMessageCopyBody"),          ElementName("OPFMessageCopyAttachmentList"),
        ElementName("OPFMessageCopyFromAddresses"), ElementName("OPFMessageCopyToAddresses"),
        ElementName("OPFMessageCopySentTime"),      ElementName("OPFMessageCopySubject"),
        ElementName("OPFMessageCopyThreadTopic"),   ElementName("OPFMessageCopyMessageID"),
        ElementName("OPFMessageCopyCCAddresses"),   ElementName("OPFMessageCopyReceivedTime"),
        ElementName("OPFMessageIsOutgoing"),        ElementName("OPFMessageGetPriority"),
    };
    return names[element];
}

// The first open tag of exactly each element's name (so
// "OPFMessageIsOutgoing" never matches "OPFMessageIsOutgoingMeetingResponse")
// decides that element, wherever it stands, in one pass over the message.
void findElements(QByteArrayView message, ElementValue (&values)[ElementCount])
{
    static constexpr QByteArrayView CommonPrefix("<OPFMessage");
    bool decided[ElementCount] = {};
    int undecided = ElementCount;
    const char *const begin = message.data();
    const qsizetype size = message.size();
    qsizetype at = 0;
    while (undecided > 0 && at < size) {
        const void *hit = std::memchr(begin + at, '<', size_t(size - at));
        if (!hit)
            return;
        at = static_cast<const char *>(hit) - begin;
        if (size - at > CommonPrefix.size()
            && std::memcmp(begin + at, CommonPrefix.data(), size_t(CommonPrefix.size())) == 0) {
            for (int e = 0; e < ElementCount; ++e) {
                if (decided[e])
                    continue;
                const ElementName &name = elementName(Element(e));
                const qsizetype behindName = at + name.open.size();
                if (behindName > size || std::memcmp(begin + at, name.open.constData(), size_t(name.open.size())) != 0)
                    continue;
                if (behindName < size && (begin[behindName] == '>' || isBlank(begin[behindName])))
                    values[e] = elementAt(message, at, name);
                else if (behindName < size)
                    continue;
                decided[e] = true;
                --undecided;
                break;
            }
        }
        ++at;
    }
}

// Fills a record from one message, which starts at messageOffset in the
// backup. False when an attachment it lists could not be read whole.
bool parseMessage(QByteArrayView message, qint64 messageOffset, OlmMessageRecord &record)
{
    bool whole = true;
    ElementValue values[ElementCount];
    findElements(message, values);
    for (int e = 0; e < ElementCount; ++e) {
        const Element element = Element(e);
        const ElementValue &found = values[e];
        if (!found.found())
            continue;
        const QByteArrayView raw = found.in(message);
        switch (element) {
        case Body:
            // The body stays in the backup; the writer reads it from there.
            record.bodyOffset = messageOffset + found.start;
            record.bodyLength = found.end - found.start;
            continue;
        case AttachmentList:
            whole = attachmentLists(raw, record);
            continue;
        case FromAddresses:
            senderLists(raw, record);
            continue;
        case ToAddresses:
            recipientLists(raw, record.toAddresses, record.toNames);
            continue;
        case CcAddresses:
            recipientLists(raw, record.ccAddresses, record.ccNames);
            continue;
        default:
            break;
        }

        const QByteArray value = raw.trimmed().toByteArray();
        if (value.isEmpty())
            continue;
        switch (element) {
        case SentTime:
            record.sentTime = ConvertOlmDate(value);
            break;
        case ReceivedTime:
            record.receivedTime = ConvertOlmDate(value);
            break;
        case Subject:
            keep(record.subject, DecodeXmlEntities(joinLineRuns(value)));
            break;
        case ThreadTopic:
            keep(record.threadTopic, DecodeXmlEntities(joinLineRuns(value)));
            break;
        case MessageId:
            keep(record.messageId, DecodeXmlEntities(value));
            break;
        case IsOutgoing:
            record.isOutgoing = numberValue(value);
            break;
        case Priority:
            std::memcpy(record.priority, value.constData(), size_t(qMin<qsizetype>(value.size(), 4)));
            break;
        default:
            break;
        }
    }
    return whole;
}

} // namespace

void QMessageSavingThread::ParseOlmEmails(const QByteArray &folderPath, const QByteArray &block, qint64 blockOffset)
{
    static const QByteArray MessageEnd("</email>");
    const QByteArrayView text(block);
    qsizetype start = 0;
    qsizetype end;
    while ((end = findText(text, MessageEnd, start)) >= 0) {
        OlmMessageRecord *record = AppendOlmMessageRecord();
        record->folderPath = folderPath;
        if (!parseMessage(text.sliced(start, end - start), blockOffset + start, *record)) {
            DropLastOlmMessageRecord();
            ++OlmMessagesLeftOut();
        }
        // Entries the scanner met belong to the message that follows them,
        // or to none: an unrelated one must never reach a later message.
        ClearOlmAttachmentIndex();
        start = end + MessageEnd.size();
    }
}
