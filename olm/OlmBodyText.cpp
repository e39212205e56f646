#include "olm/OlmBodyText.h"

#include <QtGlobal>

StreamReplacer::StreamReplacer(const char *from, const char *to)
    : m_from(from)
    , m_to(to)
{
}

QByteArray StreamReplacer::feed(const QByteArray &input, bool last)
{
    m_pending += input;
    QByteArray output;
    qsizetype position = 0;
    for (;;) {
        const qsizetype hit = m_pending.indexOf(m_from, position);
        if (hit < 0)
            break;
        output.append(m_pending.constData() + position, hit - position);
        output += m_to;
        position = hit + m_from.size();
    }
    const qsizetype keep = last ? 0 : qMin(m_from.size() - 1, m_pending.size() - position);
    output.append(m_pending.constData() + position, m_pending.size() - position - keep);
    m_pending = m_pending.right(keep);
    return output;
}

QByteArray BodyEntityDecoder::feed(QByteArray bytes, bool last)
{
    for (StreamReplacer &stage : m_stages)
        bytes = stage.feed(bytes, last);
    return bytes;
}

void HtmlFrameFinder::feed(const QByteArray &bytes)
{
    const QByteArray text = m_tail + bytes.toLower();
    m_open = m_open || text.contains("<html");
    m_close = m_close || text.contains("</html>");
    m_tail = text.right(6);
}

QByteArray QuotedPrintableEncoder::feed(const QByteArray &bytes)
{
    m_pending += bytes;
    return encode(false);
}

QByteArray QuotedPrintableEncoder::finish()
{
    return encode(true);
}

QByteArray QuotedPrintableEncoder::encode(bool last)
{
    // The most bytes one decision looks ahead: "rom " after an "F".
    constexpr qsizetype lookAhead = 4;
    // Room for the "=" of a soft line break within 76 characters.
    constexpr int maxContent = 75;
    static const char hex[] = "0123456789ABCDEF";

    QByteArray encoded;
    encoded.reserve(m_pending.size() * 3 / 2 + 8);
    const qsizetype size = m_pending.size();
    const char *data = m_pending.constData();
    qsizetype i = 0;
    while (i < size && (last || i + lookAhead < size)) {
        const uchar byte = uchar(data[i]);
        if (byte == '\r' || byte == '\n') {
            i += (byte == '\r' && i + 1 < size && data[i + 1] == '\n') ? 2 : 1;
            encoded += '\r';
            m_column = 0;
            continue;
        }
        const bool lineEndsHere = i + 1 == size || data[i + 1] == '\r' || data[i + 1] == '\n';
        bool literal = (byte >= 33 && byte <= 126 && byte != '=')
                    || ((byte == ' ' || byte == '\t') && !lineEndsHere);
        if (m_column + (literal ? 1 : 3) > maxContent) {
            encoded += "=\r";
            m_column = 0;
        }
        // A line beginning "From " would start a new message in an mbox file.
        if (m_column == 0 && byte == 'F' && i + 4 < size && qstrncmp(data + i + 1, "rom ", 4) == 0)
            literal = false;
        if (literal) {
            encoded += char(byte);
            m_column += 1;
        } else {
            encoded += '=';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
            m_column += 3;
        }
        ++i;
    }
    m_pending.remove(0, i);
    return encoded;
}
