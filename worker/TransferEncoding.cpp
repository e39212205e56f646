#include "worker/TransferEncoding.h"

#include <QtGlobal>

#include <array>
#include <cstring>

namespace {

// 57 bytes make one line of 76 Base64 characters.
constexpr qsizetype Base64LineBytes = 57;

constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the Base64 lines of size bytes at written, a line of 76 characters
// and its LF for every 57 bytes and a shorter one, padded, for the rest.
char *writeBase64Lines(const uchar *bytes, qsizetype size, char *written)
{
    qsizetype i = 0;
    while (i < size) {
        const qsizetype lineEnd = qMin(size, i + Base64LineBytes);
        for (; i + 3 <= lineEnd; i += 3) {
            const uint group = uint(bytes[i]) << 16 | uint(bytes[i + 1]) << 8 | bytes[i + 2];
            *written++ = Base64Alphabet[group >> 18];
            *written++ = Base64Alphabet[(group >> 12) & 63];
            *written++ = Base64Alphabet[(group >> 6) & 63];
            *written++ = Base64Alphabet[group & 63];
        }
        if (i < lineEnd) {
            const bool two = i + 1 < lineEnd;
            const uint group = uint(bytes[i]) << 16 | (two ? uint(bytes[i + 1]) << 8 : 0);
            *written++ = Base64Alphabet[group >> 18];
            *written++ = Base64Alphabet[(group >> 12) & 63];
            *written++ = two ? Base64Alphabet[(group >> 6) & 63] : '=';
            *written++ = '=';
            i = lineEnd;
        }
        *written++ = '\n';
    }
    return written;
}

void appendBase64Lines(const char *data, qsizetype size, QByteArray &out)
{
    const qsizetype base = out.size();
    out.resize(base + (size + 2) / 3 * 4 + (size + Base64LineBytes - 1) / Base64LineBytes);
    const char *end = writeBase64Lines(reinterpret_cast<const uchar *>(data), size, out.data() + base);
    out.resize(end - out.constData());
}

} // namespace

QByteArrayView JoinedWithPending(QByteArray &pending, QByteArray &joined, QByteArrayView bytes)
{
    if (pending.isEmpty())
        return bytes;
    joined.resize(0);
    joined.append(pending);
    joined.append(bytes);
    pending.resize(0);
    return joined;
}

void Base64LineEncoder::encode(QByteArrayView bytes, bool last, QByteArray &out)
{
    // Only a line's worth of bytes ever waits, so none of the body is copied
    // but that.
    if (!m_pending.isEmpty()) {
        const qsizetype taken = qMin(bytes.size(), Base64LineBytes - m_pending.size());
        m_pending.append(bytes.first(taken));
        bytes = bytes.sliced(taken);
        if (m_pending.size() < Base64LineBytes && !last)
            return;
        appendBase64Lines(m_pending.constData(), m_pending.size(), out);
        m_pending.clear();
    }
    const qsizetype whole = last ? bytes.size() : bytes.size() / Base64LineBytes * Base64LineBytes;
    appendBase64Lines(bytes.data(), whole, out);
    m_pending.append(bytes.sliced(whole));
}

namespace {

enum ByteClass : uchar { Literal, Blank, Newline, Return, Escaped };

constexpr std::array<uchar, 256> byteClasses()
{
    std::array<uchar, 256> classes = {};
    for (int byte = 0; byte < 256; ++byte) {
        if (byte == '\n')
            classes[byte] = Newline;
        else if (byte == '\r')
            classes[byte] = Return;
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
constexpr int MaxLine = 76;
// The most bytes the "From " rule looks ahead: "rom " after an "F".
constexpr qsizetype FromLookAhead = 4;
// What the look at white space and line breaks behind a byte adds: a CR
// and an LF.
constexpr qsizetype BreakLookAhead = 2;

constexpr char Hex[] = "0123456789ABCDEF";

} // namespace

QuotedPrintableEncoder::QuotedPrintableEncoder(const QList<QByteArray> &boundaries, const QuotedPrintableForm &form)
    : m_form(form)
{
    const qsizetype widest = form.fullLastColumn ? MaxLine : MaxContent;
    qsizetype longest = 0;
    for (const QByteArray &boundary : boundaries) {
        // A longer one cannot stand whole on an encoded line.
        if (boundary.isEmpty() || 2 + boundary.size() > widest)
            continue;
        m_delimiters << "--" + boundary;
        longest = qMax(longest, 2 + boundary.size());
    }
    m_lookAhead = qMax(FromLookAhead, longest) + BreakLookAhead;
}

qsizetype QuotedPrintableEncoder::lineBreakAt(const char *data, qsizetype size, qsizetype at) const
{
    switch (Classes[uchar(data[at])]) {
    case Newline:
        return 1;
    case Return:
        if (at + 1 < size && data[at + 1] == '\n')
            return 2;
        return m_form.lineEnd == '\r' ? 1 : 0;
    default:
        return 0;
    }
}

// A white space byte is written as it is unless a line ends after it.
bool QuotedPrintableEncoder::literalAt(const char *data, qsizetype size, qsizetype at) const
{
    const uchar kind = Classes[uchar(data[at])];
    return kind == Literal || (kind == Blank && at + 1 < size && lineBreakAt(data, size, at + 1) == 0);
}

int QuotedPrintableEncoder::widthAt(const char *data, qsizetype size, qsizetype at) const
{
    return m_form.fullLastColumn && at + 1 < size && lineBreakAt(data, size, at + 1) > 0 ? MaxLine : MaxContent;
}

bool QuotedPrintableEncoder::lineStartsWithDelimiter(const char *data, qsizetype size) const
{
    // The start of the line as it would be written, up to a line end or a
    // soft line break. Any byte of it but the first may be escaped, so the
    // written bytes are compared, not the text's.
    char line[MaxLine];
    int column = 0;
    for (qsizetype at = 0; at < size && column < m_lookAhead; ++at) {
        const uchar byte = uchar(data[at]);
        if (lineBreakAt(data, size, at) > 0)
            break;
        const bool literal = literalAt(data, size, at);
        if (column + (literal ? 1 : 3) > widthAt(data, size, at))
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
    const QByteArrayView text = JoinedWithPending(m_pending, m_joined, bytes);
    const qsizetype size = text.size();
    const char *data = text.data();
    const qsizetype end = last ? size : size - m_lookAhead;
    const bool hasDelimiters = !m_delimiters.isEmpty();
    const char lineEnd = m_form.lineEnd;
    const bool quoteFrom = m_form.quoteFromLines;

    // At most a soft line break and an escape for every byte.
    const qsizetype base = out.size();
    out.resize(base + 5 * size);
    char *written = out.data() + base;
    int column = m_column;
    qsizetype i = 0;
    while (i < end) {
        const uchar byte = uchar(data[i]);
        if (const qsizetype lineBreak = lineBreakAt(data, size, i)) {
            i += lineBreak;
            *written++ = lineEnd;
            column = 0;
            continue;
        }
        // A run of plain bytes that fits the line is copied whole; only an
        // "F" or a "-" at the start of a line needs a look at what follows.
        if (column < MaxContent && !(column == 0 && ((byte == 'F' && quoteFrom) || (byte == '-' && hasDelimiters)))) {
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
        if (column + (literal ? 1 : 3) > widthAt(data, size, i)) {
            *written++ = '=';
            *written++ = lineEnd;
            column = 0;
        }
        // A line beginning "From " would start a new message in an mbox
        // file, and one beginning with a delimiter of the message would end
        // its part there.
        if (column == 0 && byte == 'F' && quoteFrom && i + 4 < size && std::memcmp(data + i + 1, "rom ", 4) == 0)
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
