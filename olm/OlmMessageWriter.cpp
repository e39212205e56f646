#include "olm/OlmMessageWriter.h"

#include "olm/OlmBodyText.h"
#include "olm/OlmDate.h"
#include "olm/OlmRecord.h"
#include "worker/FileOperations.h"
#include "worker/MailboxFile.h"

#include <QDateTime>
#include <QList>
#include <QLocale>

#include <cstdlib>
#include <cstring>
#include <limits>

#include <unistd.h>

namespace {

// Outlook 2011 writes its archives with CR line ends, and so do we.
constexpr char CR = '\r';

// Bodies and attachments are read in chunks of this size, so memory stays
// flat whatever the backup claims, on each thread that makes messages; a
// multiple of three keeps Base64 free of padding until the last chunk.
constexpr qint64 ChunkSize = 3 << 14;

const QByteArray OuterFixedBoundary = QByteArrayLiteral("B_3363326825_117679");
const QByteArray InnerFixedBoundary = QByteArrayLiteral("B_3363326825_117674");

// Reads up to size bytes at offset; fewer at the end of the file, none when
// the descriptor is invalid or the offset cannot be reached.
qint64 readAt(int descriptor, char *buffer, qint64 size, quint64 offset)
{
    if (descriptor < 0 || size <= 0)
        return 0;
    constexpr quint64 maxOffset = quint64(std::numeric_limits<off_t>::max());
    if (offset > maxOffset || quint64(size) > maxOffset - offset)
        return 0;
    // A failed read ends the text as the end of the file would.
    qint64 done = 0;
    ReadAllAt(descriptor, buffer, size, qint64(offset), &done);
    return done;
}

// A header value as one line: each run of CR and LF becomes one blank.
// Values come from the backup, and a line end in one would end the header
// block there or start a header of its own.
QByteArray headerText(const QByteArray &value)
{
    if (!value.contains('\r') && !value.contains('\n'))
        return value;
    QByteArray line;
    line.reserve(value.size());
    bool inRun = false;
    for (char c : value) {
        const bool lineEnd = c == '\r' || c == '\n';
        if (!lineEnd)
            line += c;
        else if (!inRun)
            line += ' ';
        inRun = lineEnd;
    }
    return line;
}

// The text of a quoted parameter: an unescaped '"' would end it early, and
// readers would take only what stands before it.
QByteArray quotedText(const QByteArray &text)
{
    if (!text.contains('"') && !text.contains('\\'))
        return text;
    QByteArray quoted;
    quoted.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// The identifier as a boundary may hold it. A quote or backslash would end
// the quoted parameter, and a blank, control or 8-bit byte is no boundary
// character, so readers find no part; each becomes "_". Everything else
// stays, "@" included, which readers accept inside quotes.
QByteArray boundaryText(QByteArray identifier)
{
    for (char &c : identifier) {
        const uchar u = uchar(c);
        if (c == '"' || c == '\\' || u <= ' ' || u >= 0x7F)
            c = '_';
    }
    return identifier;
}

// The inner boundary: the outer one with the message's random number behind
// its eighth character, or before its last in a shorter one. Readers may
// take a line that merely begins with a delimiter for it, so neither
// boundary may begin with the other; where the outer one goes on with the
// number's own digits, a "_" in front of the number sets them apart.
QByteArray innerBoundary(const QByteArray &outer, const QByteArray &number)
{
    const qsizetype at = qMin<qsizetype>(8, outer.size() - 1);
    const QByteArray inner = outer.left(at) + number + outer.mid(at);
    if (!inner.startsWith(outer))
        return inner;
    return outer.left(at) + '_' + number + outer.mid(at);
}

QByteArray withoutByte(QByteArray text, char byte)
{
    text.replace(QByteArray(1, byte), QByteArray());
    return text;
}

// The first n fields of a list of n items, each ended by ";".
QList<QByteArray> listItems(const QByteArray &list)
{
    QList<QByteArray> fields = list.split(';');
    fields.removeLast();
    return fields;
}

QByteArray itemAt(const QList<QByteArray> &items, qsizetype index)
{
    return index < items.size() ? items.at(index) : QByteArray();
}

// The sender's name and address are lists too; the last item is the sender.
QByteArray senderItem(QByteArray text)
{
    if (text.count(';') >= 2) {
        text.chop(1);
        return text.mid(text.lastIndexOf(';') + 1);
    }
    return withoutByte(text, ';');
}

// A name holding one of these characters would be read as more than one
// address, or as a group or comment ("Doe, John"), unless it is quoted.
QByteArray displayName(const QByteArray &name)
{
    static const QByteArrayView Specials = ",;:<>\"()\\";
    bool special = false;
    for (char c : name)
        special = special || Specials.contains(c);
    if (!special)
        return name;
    QByteArray quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

QByteArray listHeader(const char *name, const QByteArray &addresses, const QByteArray &names)
{
    const QList<QByteArray> addressFields = addresses.split(';');
    const QList<QByteArray> nameFields = names.split(';');
    QByteArray line(name);
    if (addressFields.size() == nameFields.size()) {
        for (qsizetype i = 0; i + 1 < addressFields.size(); ++i) {
            if (i > 0)
                line += ",\r\t";
            const QByteArray address = headerText(addressFields.at(i));
            const QByteArray itemName = headerText(nameFields.at(i));
            line += (itemName == "Unknown Name" ? address : displayName(itemName)) + " <" + address + '>';
        }
    }
    return line + CR;
}

// The date a message carries: the one its folder and direction call for,
// and when that is missing the received time, the sent time, then now (an
// empty result).
QByteArray chooseDate(const OlmMessageRecord &record)
{
    const QByteArray &folder = record.folderPath;
    QByteArray chosen;
    if (folder.contains("Sent Items"))
        chosen = record.sentTime;
    else if (folder.contains("Inbox"))
        chosen = record.receivedTime.isEmpty() ? record.sentTime : record.receivedTime;
    else if (folder.contains("Deleted Items") && record.isOutgoing == 1)
        chosen = record.sentTime;
    else if (folder.contains("Deleted Items") && record.isOutgoing == 0)
        chosen = record.receivedTime;
    else if (folder.contains("Drafts"))
        chosen = record.sentTime;
    else if (record.isOutgoing == 1)
        chosen = record.sentTime;
    if (chosen.isEmpty())
        chosen = record.receivedTime.isEmpty() ? record.sentTime : record.receivedTime;
    return chosen;
}

QByteArray separatorLines(const std::optional<OlmMailDate> &date, const QDateTime &now)
{
    if (!date)
        return "From ???@??? " + now.toString(Qt::TextDate).toLatin1() + CR;
    return "From ???@??? " + date->weekday + ' ' + date->month + ' ' + date->day + ' ' + date->time + ' ' + date->year
        + CR + "User-Agent: Microsoft-MacOutlook/14.0.0.100825" + CR;
}

QByteArray dateHeader(const std::optional<OlmMailDate> &date, const QDateTime &now)
{
    if (date) {
        return "Date: " + date->weekday + ", " + date->day + ' ' + date->month + ' ' + date->year + ' ' + date->time
            + ' ' + date->zone + CR;
    }
    int offset = now.offsetFromUtc();
    const char sign = offset < 0 ? '-' : '+';
    offset = std::abs(offset) / 60;
    const QByteArray zone = sign + QByteArray::number(offset / 60).rightJustified(2, '0')
        + QByteArray::number(offset % 60).rightJustified(2, '0');
    return "Date: " + QLocale::c().toString(now, QStringLiteral("ddd, d MMM yyyy hh:mm:ss")).toLatin1() + ' ' + zone
        + CR;
}

// Reads a body text from the backup chunk by chunk, up to its first zero
// byte, the end of its recorded length or the end of the file.
class BodyReader
{
public:
    BodyReader(int descriptor, const OlmMessageRecord &record)
        : m_descriptor(descriptor)
        , m_offset(quint64(qMax<qint64>(record.bodyOffset, 0)))
        , m_remaining(record.bodyLength)
    {
        if (record.bodyOffset < 0)
            m_descriptor = -1;
    }

    bool next(QByteArray &chunk)
    {
        if (m_remaining <= 0)
            return false;
        const qint64 want = qMin(m_remaining, ChunkSize);
        chunk.resize(want);
        const qint64 got = readAt(m_descriptor, chunk.data(), want, m_offset);
        chunk.resize(got);
        const qsizetype zero = chunk.indexOf('\0');
        if (zero >= 0)
            chunk.truncate(zero);
        if (got < want || zero >= 0)
            m_remaining = 0;
        else
            m_remaining -= got;
        m_offset += quint64(got);
        return !chunk.isEmpty();
    }

    bool atEnd() const { return m_remaining <= 0; }

private:
    int m_descriptor;
    quint64 m_offset;
    qint64 m_remaining;
};

// Whether the decoded body holds its own HTML frame. A body that comes in
// one read is left decoded in whole, and isWhole set, so that it need not
// be read and decoded a second time.
bool bodyHasHtmlFrame(int descriptor, const OlmMessageRecord &record, QByteArray &chunk, QByteArray &whole,
                      bool &isWhole)
{
    BodyReader reader(descriptor, record);
    BodyEntityDecoder decoder;
    HtmlFrameFinder finder;
    whole.resize(0);
    isWhole = false;
    if (!reader.next(chunk)) {
        isWhole = true;
        return false;
    }
    if (reader.atEnd()) {
        decoder.decode(chunk, true, whole);
        finder.feed(whole);
        isWhole = true;
        return finder.found();
    }
    QByteArray decoded;
    do {
        decoded.resize(0);
        decoder.decode(chunk, false, decoded);
        finder.feed(decoded);
    } while (!finder.found() && reader.next(chunk));
    if (!finder.found()) {
        decoded.resize(0);
        decoder.decode(QByteArrayView(), true, decoded);
        finder.feed(decoded);
    }
    return finder.found();
}

// Writes the body's quoted-printable form as the decoded text arrives; a
// body without its own frame is framed and kept on one line.
class BodyWriter
{
public:
    BodyWriter(OlmMessageSink &out, bool framed, const QList<QByteArray> &boundaries, QByteArray &encoded)
        : m_out(out)
        , m_framed(framed)
        , m_encoded(encoded)
        , m_encoder(boundaries, CrQuotedPrintable)
    {
    }

    bool feed(QByteArray &text, bool last)
    {
        if (m_framed) {
            for (char &c : text) {
                if (c == '\r' || c == '\n')
                    c = ' ';
            }
        }
        m_encoded.resize(0);
        m_encoder.encode(text, last, m_encoded);
        return m_out.write(m_encoded);
    }

private:
    OlmMessageSink &m_out;
    bool m_framed;
    QByteArray &m_encoded;
    QuotedPrintableEncoder m_encoder;
};

// boundaries are the message's, which no line of the body may begin with.
bool writeBody(OlmMessageSink &out, const OlmMessageRecord &record, int descriptor, const QList<QByteArray> &boundaries,
               OlmMessageScratch &scratch)
{
    QByteArray &decoded = scratch.decoded;
    bool isWhole = false;
    const bool framed = !bodyHasHtmlFrame(descriptor, record, scratch.read, decoded, isWhole);
    BodyWriter writer(out, framed, boundaries, scratch.encoded);
    if (framed) {
        QByteArray open = QByteArrayLiteral("<html>");
        if (!writer.feed(open, false))
            return false;
    }
    if (!isWhole) {
        BodyReader reader(descriptor, record);
        BodyEntityDecoder decoder;
        QByteArray &chunk = scratch.read;
        while (reader.next(chunk)) {
            decoded.resize(0);
            decoder.decode(chunk, false, decoded);
            if (!writer.feed(decoded, false))
                return false;
        }
        decoded.resize(0);
        decoder.decode(QByteArrayView(), true, decoded);
    }
    if (!writer.feed(decoded, !framed))
        return false;
    if (!framed)
        return true;
    QByteArray close = QByteArrayLiteral("</html>");
    return writer.feed(close, true);
}

constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The Base64 characters (RFC 4648) of every pair of six-bit groups, so that
// three bytes take two look-ups.
struct Base64Pairs
{
    char pairs[4096][2];

    Base64Pairs()
    {
        for (int i = 0; i < 4096; ++i) {
            pairs[i][0] = Base64Alphabet[i >> 6];
            pairs[i][1] = Base64Alphabet[i & 63];
        }
    }
};

// Appends the Base64 form of size bytes, padded at the end.
void appendBase64(QByteArray &out, const char *data, qsizetype size)
{
    static const Base64Pairs table;
    const qsizetype base = out.size();
    out.resize(base + (size + 2) / 3 * 4);
    char *written = out.data() + base;
    const auto *bytes = reinterpret_cast<const uchar *>(data);
    qsizetype i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint group = uint(bytes[i]) << 16 | uint(bytes[i + 1]) << 8 | bytes[i + 2];
        std::memcpy(written, table.pairs[group >> 12], 2);
        std::memcpy(written + 2, table.pairs[group & 0xFFF], 2);
        written += 4;
    }
    if (i < size) {
        const uint group = uint(bytes[i]) << 16 | (i + 1 < size ? uint(bytes[i + 1]) << 8 : 0);
        written[0] = Base64Alphabet[group >> 18];
        written[1] = Base64Alphabet[(group >> 12) & 63];
        written[2] = i + 1 < size ? Base64Alphabet[(group >> 6) & 63] : '=';
        written[3] = '=';
    }
}

// Writes size bytes from offset as one Base64 line; what the backup does not
// hold is written as zero bytes, so the attachment keeps its size.
bool writeBase64Data(OlmMessageSink &out, int descriptor, quint64 offset, quint64 size, OlmMessageScratch &scratch)
{
    QByteArray &chunk = scratch.read;
    QByteArray &encoded = scratch.encoded;
    bool readable = descriptor >= 0;
    for (quint64 done = 0; done < size;) {
        const qint64 want = qint64(qMin<quint64>(quint64(ChunkSize), size - done));
        chunk.resize(want);
        const qint64 got = readable ? readAt(descriptor, chunk.data(), want, offset + done) : 0;
        if (got < want) {
            readable = false;
            std::memset(chunk.data() + got, 0, size_t(want - got));
        }
        encoded.resize(0);
        appendBase64(encoded, chunk.constData(), want);
        if (!out.write(encoded))
            return false;
        done += quint64(want);
    }
    return true;
}

bool writeAttachments(OlmMessageSink &out, const OlmMessageRecord &record, int descriptor,
                      const QByteArray &outerBoundary, OlmMessageScratch &scratch)
{
    const QList<QByteArray> names = listItems(record.attachmentNames);
    const QList<QByteArray> types = listItems(record.attachmentContentTypes);
    const QList<QByteArray> contentIds = listItems(record.attachmentContentIds);
    const QList<QByteArray> offsets = listItems(record.attachmentOffsets);
    const QList<QByteArray> sizes = listItems(record.attachmentSizes);
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QByteArray name = headerText(names.at(i));
        const QByteArray contentId = headerText(itemAt(contentIds, i));
        QByteArray head = "--" + outerBoundary + CR + "Content-type: " + headerText(itemAt(types, i)) + "; name=\""
            + quotedText(name) + '"' + CR + "Content-Description: " + name + CR
            + "Content-Disposition: attachment; filename=\"" + quotedText(name) + "\";" + CR
            + "Content-Transfer-Encoding: base64";
        if (contentId != "no")
            head += CR + QByteArrayLiteral("Content-ID: <") + contentId + '>';
        head += "\r\r";
        if (!out.write(head))
            return false;
        const quint64 offset = itemAt(offsets, i).toULongLong();
        const quint64 size = itemAt(sizes, i).toULongLong();
        if (!writeBase64Data(out, descriptor, offset, size, scratch) || !out.write("\r\r"))
            return false;
    }
    return true;
}

// The identifier without its brackets names the boundaries, and in
// brackets it is the Message-ID header importers thread by.
QByteArray messageIdentifier(const OlmMessageRecord &record)
{
    return headerText(withoutByte(withoutByte(record.messageId, '<'), '>'));
}

class MailboxFileSink : public OlmMessageSink
{
public:
    explicit MailboxFileSink(MailboxFile &file)
        : m_file(file)
    {
    }
    bool write(const char *data, qint64 size) override { return m_file.write(data, size); }

private:
    MailboxFile &m_file;
};

} // namespace

int DrawOlmBoundaryNumber(const OlmMessageRecord &record)
{
    return record.bodyLength > 0 && !messageIdentifier(record).isEmpty() ? std::rand() : 0;
}

bool WriteOlmMessage(OlmMessageSink &out, const OlmMessageRecord &record, int backupDescriptor, int number,
                     OlmMessageScratch &scratch)
{
    const QByteArray identifier = messageIdentifier(record);
    const bool hasIdentifier = !identifier.isEmpty();

    const std::optional<OlmMailDate> date = SplitOlmDate(chooseDate(record));
    const QDateTime now = date ? QDateTime() : QDateTime::currentDateTime();

    QByteArray head = separatorLines(date, now);
    if (!record.subject.isEmpty())
        head += "Subject: =?UTF-8?B?" + record.subject.toBase64() + "?=" + CR;
    if (!record.fromAddress.isEmpty()) {
        const QByteArray address = headerText(senderItem(record.fromAddress));
        const QByteArray name =
            record.fromName.isEmpty() ? address : displayName(headerText(senderItem(record.fromName)));
        head += "From: " + name + " <" + address + '>' + CR;
    }
    if (!record.toAddresses.isEmpty())
        head += listHeader("To: ", record.toAddresses, record.toNames);
    if (!record.ccAddresses.isEmpty())
        head += listHeader("Cc: ", record.ccAddresses, record.ccNames);
    head += dateHeader(date, now);
    if (!record.threadTopic.isEmpty())
        head += "Thread-Topic: " + headerText(record.threadTopic) + CR;
    const QByteArray priority(record.priority, qstrnlen(record.priority, sizeof record.priority));
    if (!priority.isEmpty())
        head += "X-Priority: " + (priority == "4" || priority == "2" ? priority : QByteArray()) + CR;
    if (hasIdentifier)
        head += "Message-ID: <" + identifier + '>' + CR;
    head += QByteArrayLiteral("X-MS-Has-Attach: ") + (record.hasAttachments ? "yes" : "") + CR;
    head += QByteArrayLiteral("Mime-version: 1.1") + CR;

    const bool hasBody = record.bodyLength > 0;
    const QByteArray outer = hasIdentifier ? boundaryText(identifier) : OuterFixedBoundary;
    if (hasBody || record.hasAttachments)
        head += "Content-type: multipart/mixed;\r\tboundary=\"" + outer + "\"\r\r";
    if (hasBody) {
        QByteArray inner = InnerFixedBoundary;
        if (hasIdentifier)
            inner = innerBoundary(outer, QByteArray::number(number));
        head += "--" + outer + CR + "Content-type: multipart/alternative;\r\tboundary=\"" + inner + "\"\r\r" + "--"
            + inner + CR + "Content-type: text/html;charset=\"UTF-8\"" + CR
            + "Content-transfer-encoding: quoted-printable\r\r";
        if (!out.write(head) || !writeBody(out, record, backupDescriptor, { outer, inner }, scratch))
            return false;
        head = "\r\r--" + inner + "--\r\r";
    }
    if (!out.write(head))
        return false;
    if (hasBody || record.hasAttachments) {
        if (record.hasAttachments && !writeAttachments(out, record, backupDescriptor, outer, scratch))
            return false;
        if (!out.write("--" + outer + "--" + CR))
            return false;
    }
    return record.bodyLength != 0 || out.write("\r\r");
}

bool WriteOlmMessage(MailboxFile &out, const OlmMessageRecord &record, int backupDescriptor)
{
    MailboxFileSink sink(out);
    OlmMessageScratch scratch;
    return WriteOlmMessage(sink, record, backupDescriptor, DrawOlmBoundaryNumber(record), scratch) && !out.failed();
}
