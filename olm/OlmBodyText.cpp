#include "olm/OlmBodyText.h"

#include <QtGlobal>

#include <cstring>

namespace {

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
    const QByteArrayView text = JoinedWithPending(m_pending, m_joined, bytes);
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
