#include "olm/OlmBodyText.h"

#include <QtGlobal>

#include <array>
#include <cstring>

namespace {

// Joins what waited from the last chunk with the new one; the new chunk
// alone when nothing waited, which is the usual case and costs no copy.
QByteArrayView joined(QByteArray &pending, QByteArray &joined, QByteArrayView bytes)
{
    if (pending.isEmpty())
        return bytes;
    joined.resize(0);
    joined.append(pending);
    joined.append(bytes);
    pending.resize(0);
    return joined;
}

// Every entity starts with "&" and holds no other, so no two occurrences
// overlap and a replacement can only start a new entity where the "&" left
// by "&amp;" starts "&nbsp;": one pass that also knows "&amp;nbsp;", taking
// the longest where one entity begins another, gives what the passes in
// order give.
constexpr qsizetype LongestEntity = 10;

// The character the entity at the start of text stands for, and its
// length; a lone "&" stands for itself.
qsizetype entityAt(QByteArrayView text, char &character)
{
    const auto is = [text](const char *entity, qsizetype length) {
        return text.size() >= length && std::memcmp(text.data(), entity, size_t(length)) == 0;
    };
    character = '&';
    if (text.size() < 2)
        return 1;
    switch (text[1]) {
    case 'a':
        if (!is("&amp;", 5))
            return 1;
        if (is("&amp;gt;", 8)) {
            character = '>';
            return 8;
        }
        if (is("&amp;lt;", 8)) {
            character = '<';
            return 8;
        }
        if (is("&amp;nbsp;", 10)) {
            character = ' ';
            return 10;
        }
        return 5;
    case 'g':
        if (is("&gt;", 4)) {
            character = '>';
            return 4;
        }
        return 1;
    case 'l':
        if (is("&lt;", 4)) {
            character = '<';
            return 4;
        }
        return 1;
    case 'n':
        if (is("&nbsp;", 6)) {
            character = ' ';
            return 6;
        }
        return 1;
    default:
        return 1;
    }
}

} // namespace

void BodyEntityDecoder::decode(QByteArrayView bytes, bool last, QByteArray &out)
{
    const QByteArrayView text = joined(m_pending, m_joined, bytes);
    const char *data = text.data();
    const qsizetype size = text.size();
    const qsizetype base = out.size();
    out.resize(base + size);
    char *written = out.data() + base;
    qsizetype i = 0;
    while (i < size) {
        const void *amp = std::memchr(data + i, '&', size_t(size - i));
        const qsizetype next = amp ? static_cast<const char *>(amp) - data : size;
        std::memcpy(written, data + i, size_t(next - i));
        written += next - i;
        i = next;
        if (i == size)
            break;
        if (!last && size - i < LongestEntity)
            break;
        char character;
        i += entityAt(text.sliced(i), character);
        *written++ = character;
    }
    out.resize(written - out.constData());
    m_pending.append(data + i, size - i);
}

QByteArray BodyEntityDecoder::feed(const QByteArray &bytes, bool last)
{
    QByteArray out;
    decode(bytes, last, out);
    return out;
}

namespace {

bool startsWithLower(QByteArrayView text, qsizetype at, QByteArrayView lower)
{
    if (text.size() - at < lower.size())
        return false;
    for (qsizetype k = 0; k < lower.size(); ++k) {
        char c = text[at + k];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != lower[k])
            return false;
    }
    return true;
}

// The most bytes of an earlier chunk an occurrence can start in.
constexpr qsizetype FrameTail = 6;

} // namespace

void HtmlFrameFinder::search(QByteArrayView bytes)
{
    const char *data = bytes.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const void *open = std::memchr(data + i, '<', size_t(bytes.size() - i));
        if (!open)
            break;
        i = static_cast<const char *>(open) - data;
        m_open = m_open || startsWithLower(bytes, i, "<html");
        m_close = m_close || startsWithLower(bytes, i, "</html>");
    }
}

void HtmlFrameFinder::feed(QByteArrayView bytes)
{
    if (found())
        return;
    if (!m_tail.isEmpty()) {
        QByteArray edge = m_tail;
        edge.append(bytes.first(qMin(bytes.size(), FrameTail)));
        search(edge);
    }
    search(bytes);
    if (bytes.size() >= FrameTail)
        m_tail = bytes.last(FrameTail).toByteArray();
    else
        m_tail = m_tail.append(bytes).right(FrameTail);
}

namespace {

enum ByteClass : uchar { Literal, Blank, LineBreak, Escaped };

constexpr std::array<uchar, 256> byteClasses()
{
    std::array<uchar, 256> classes = {};
    for (int byte = 0; byte < 256; ++byte) {
        if (byte == '\r' || byte == '\n')
            classes[byte] = LineBreak;
        else if (byte == ' ' || byte == '\t')
            classes[byte] = Blank;
        else if (byte >= 33 && byte <= 126 && byte != '=')
            classes[byte] = Literal;
        else
            classes[byte] = Escaped;
    }
    return classes;
}

constexpr std::array<uchar, 256> Classes = byteClasses();

// Room for the "=" of a soft line break within 76 characters.
constexpr int MaxContent = 75;
// The most bytes the "From " rule looks ahead: "rom " after an "F".
constexpr qsizetype FromLookAhead = 4;

constexpr char Hex[] = "0123456789ABCDEF";

// A white space byte is written as it is unless a line ends after it.
bool literalAt(const char *data, qsizetype size, qsizetype at)
{
    const uchar kind = Classes[uchar(data[at])];
    return kind == Literal || (kind == Blank && at + 1 < size && Classes[uchar(data[at + 1])] != LineBreak);
}

} // namespace

QuotedPrintableEncoder::QuotedPrintableEncoder(const QList<QByteArray> &boundaries)
{
    qsizetype longest = 0;
    for (const QByteArray &boundary : boundaries) {
        // A longer one cannot stand whole on an encoded line.
        if (boundary.isEmpty() || 2 + boundary.size() > MaxContent)
            continue;
        m_delimiters << "--" + boundary;
        longest = qMax(longest, 2 + boundary.size());
    }
    m_lookAhead = qMax(FromLookAhead, longest);
}

bool QuotedPrintableEncoder::lineStartsWithDelimiter(const char *data, qsizetype size) const
{
    // The start of the line as it would be written, up to a line end or a
    // soft line break. Any byte of it but the first may be escaped, so the
    // written bytes are compared, not the text's.
    char line[MaxContent];
    int column = 0;
    for (qsizetype at = 0; at < size && column < m_lookAhead; ++at) {
        const uchar byte = uchar(data[at]);
        if (Classes[byte] == LineBreak)
            break;
        const bool literal = literalAt(data, size, at);
        if (column + (literal ? 1 : 3) > MaxContent)
            break;
        if (literal) {
            line[column++] = char(byte);
        } else {
            line[column++] = '=';
            line[column++] = Hex[byte >> 4];
            line[column++] = Hex[byte & 0x0F];
        }
    }
    for (const QByteArray &delimiter : m_delimiters) {
        if (column >= delimiter.size() && std::memcmp(line, delimiter.constData(), size_t(delimiter.size())) == 0)
            return true;
    }
    return false;
}

void QuotedPrintableEncoder::encode(QByteArrayView bytes, bool last, QByteArray &out)
{
    const QByteArrayView text = joined(m_pending, m_joined, bytes);
    const qsizetype size = text.size();
    const char *data = text.data();
    const qsizetype end = last ? size : size - m_lookAhead;
    const bool hasDelimiters = !m_delimiters.isEmpty();
    const auto classOf = [data](qsizetype at) { return Classes[uchar(data[at])]; };

    // At most a soft line break and an escape for every byte.
    const qsizetype base = out.size();
    out.resize(base + 5 * size);
    char *written = out.data() + base;
    int column = m_column;
    qsizetype i = 0;
    while (i < end) {
        const uchar byte = uchar(data[i]);
        if (classOf(i) == LineBreak) {
            i += (byte == '\r' && i + 1 < size && data[i + 1] == '\n') ? 2 : 1;
            *written++ = '\r';
            column = 0;
            continue;
        }
        // A run of plain bytes that fits the line is copied whole; only an
        // "F" or a "-" at the start of a line needs a look at what follows.
        if (column < MaxContent && !(column == 0 && (byte == 'F' || (byte == '-' && hasDelimiters)))) {
            const qsizetype stop = qMin(end, i + (MaxContent - column));
            qsizetype run = i;
            while (run < stop && literalAt(data, size, run))
                ++run;
            if (run > i) {
                std::memcpy(written, data + i, size_t(run - i));
                written += run - i;
                column += int(run - i);
                i = run;
                continue;
            }
        }
        bool literal = literalAt(data, size, i);
        if (column + (literal ? 1 : 3) > MaxContent) {
            *written++ = '=';
            *written++ = '\r';
            column = 0;
        }
        // A line beginning "From " would start a new message in an mbox
        // file, and one beginning with a delimiter of the message would end
        // its part there.
        if (column == 0 && byte == 'F' && i + 4 < size && std::memcmp(data + i + 1, "rom ", 4) == 0)
            literal = false;
        if (column == 0 && byte == '-' && hasDelimiters && lineStartsWithDelimiter(data + i, size - i))
            literal = false;
        if (literal) {
            *written++ = char(byte);
            column += 1;
        } else {
            *written++ = '=';
            *written++ = Hex[byte >> 4];
            *written++ = Hex[byte & 0x0F];
            column += 3;
        }
        ++i;
    }
    out.resize(written - out.constData());
    m_column = column;
    if (i < size)
        m_pending.append(data + i, size - i);
}

QByteArray QuotedPrintableEncoder::feed(const QByteArray &bytes)
{
    QByteArray out;
    encode(bytes, false, out);
    return out;
}

QByteArray QuotedPrintableEncoder::finish()
{
    QByteArray out;
    encode(QByteArrayView(), true, out);
    return out;
}
