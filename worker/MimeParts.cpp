#include "worker/MimeParts.h"

namespace {

// Deeper than any mail program nests its parts; bounds the walk, and the
// stack it needs, on a damaged message.
constexpr int MaxDepth = 100;

const QByteArray DefaultType = QByteArrayLiteral("text/plain");
// RFC 2046, section 5.1.5: the parts of a digest are messages unless they
// say otherwise.
const QByteArray DigestPartType = QByteArrayLiteral("message/rfc822");

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Folded header values keep their line ends.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNamed(QByteArrayView name, QByteArrayView wanted)
{
    return name.compare(wanted, Qt::CaseInsensitive) == 0;
}

// "multipart/mixed" of "Multipart/Mixed; boundary=x", in small letters.
QByteArray firstWord(QByteArrayView value)
{
    qsizetype end = 0;
    while (end < value.size() && value[end] != ';' && value[end] != '(' && !isSpace(value[end]))
        ++end;
    return value.first(end).toByteArray().toLower();
}

// The value of a parameter of a Content-Type value, unquoted; empty when it
// has none of that name.
QByteArray parameter(QByteArrayView value, QByteArrayView name)
{
    const qsizetype size = value.size();
    qsizetype i = value.indexOf(';');
    while (i >= 0) {
        ++i;
        const qsizetype nameStart = i;
        while (i < size && value[i] != '=' && value[i] != ';')
            ++i;
        const QByteArrayView found = value.sliced(nameStart, i - nameStart).trimmed();
        QByteArray result;
        if (i < size && value[i] == '=') {
            ++i;
            while (i < size && isSpace(value[i]))
                ++i;
            if (i < size && value[i] == '"') {
                for (++i; i < size && value[i] != '"'; ++i) {
                    if (value[i] == '\\' && i + 1 < size)
                        ++i;
                    result.append(value[i]);
                }
            } else {
                const qsizetype start = i;
                while (i < size && value[i] != ';' && !isSpace(value[i]))
                    ++i;
                result = value.sliced(start, i - start).toByteArray();
            }
        }
        if (isNamed(found, name))
            return result;
        i = i < size ? value.indexOf(';', i) : -1;
    }
    return QByteArray();
}

// One entity of the message (the message itself, a part of a multipart, an
// encapsulated message) and what its header lines say of it.
struct Entity
{
    qsizetype end = 0;
    qsizetype bodyAt = -1;
    QByteArray type;
    QByteArray boundary;
    QByteArray transferEncoding;
    bool leftOut = false;

    bool isMultipart() const { return bodyAt >= 0 && type.startsWith("multipart/") && !boundary.isEmpty(); }
};

class Walker
{
public:
    explicit Walker(QByteArrayView text)
        : m_text(text)
    {
    }

    // An entity with header lines of a message; a multipart message's parts
    // are numbered 1, 2, ... behind prefix, any other's body is numbered 1.
    void message(qsizetype begin, qsizetype end, const QByteArray &prefix, int depth)
    {
        const Entity head = entity(begin, end, DefaultType);
        if (!head.leftOut && head.isMultipart())
            parts(head, prefix, depth);
        else
            visit(head, subNumber(prefix, 1), depth);
    }

    MessageParts found;

private:
    static QByteArray subNumber(const QByteArray &prefix, int count)
    {
        return prefix.isEmpty() ? QByteArray::number(count) : prefix + '.' + QByteArray::number(count);
    }

    // The entity from begin to end: its header lines run up to the first
    // blank line, which may be the line end in front of the delimiter that
    // ends it.
    Entity entity(qsizetype begin, qsizetype end, const QByteArray &defaultType) const
    {
        Entity result;
        result.end = end;
        result.type = defaultType;
        const QByteArrayView range = m_text.sliced(begin, end - begin);
        qsizetype headerEnd = range.size();
        if (range.startsWith('\n')) {
            headerEnd = 0;
            result.bodyAt = begin + 1;
        } else if (const qsizetype blank = range.indexOf("\n\n"); blank >= 0) {
            headerEnd = blank + 1;
            result.bodyAt = begin + blank + 2;
        }

        const QByteArrayView headers = range.first(headerEnd);
        bool typeSeen = false;
        bool encodingSeen = false;
        qsizetype line = 0;
        while (line < headers.size()) {
            qsizetype fieldEnd = headers.indexOf('\n', line);
            while (fieldEnd >= 0 && fieldEnd + 1 < headers.size() && isBlank(headers[fieldEnd + 1]))
                fieldEnd = headers.indexOf('\n', fieldEnd + 1);
            if (fieldEnd < 0)
                fieldEnd = headers.size();
            const QByteArrayView field = headers.sliced(line, fieldEnd - line);
            line = fieldEnd + 1;
            const qsizetype colon = field.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArrayView name = field.first(colon).trimmed();
            const QByteArrayView value = field.sliced(colon + 1).trimmed();
            if (isNamed(name, "Content-Type") && !typeSeen) {
                typeSeen = true;
                const QByteArray type = firstWord(value);
                // RFC 2045, section 5.2: a type that cannot be read is the default.
                if (type.contains('/'))
                    result.type = type;
                result.boundary = parameter(value, "boundary");
            } else if (isNamed(name, "Content-Transfer-Encoding") && !encodingSeen) {
                encodingSeen = true;
                result.transferEncoding = firstWord(value);
            } else if (isNamed(name, "X-Apple-Content-Length")) {
                result.leftOut = true;
            }
        }
        return result;
    }

    // A body part numbered number. A left-out part has no body to walk.
    void visit(const Entity &part, const QByteArray &number, int depth)
    {
        found.numbers.insert(number);
        if (part.leftOut) {
            found.leftOut.append({ number, part.bodyAt, part.transferEncoding });
            return;
        }
        if (depth >= MaxDepth)
            return;
        if (part.isMultipart())
            parts(part, number, depth + 1);
        else if (part.type == "message/rfc822" && part.bodyAt >= 0)
            message(part.bodyAt, part.end, number, depth + 1);
    }

    // The parts of a multipart entity, between the lines that begin with
    // "--" and its boundary (RFC 2046, section 5.1.1). The line end in front
    // of such a line belongs to it, not to the part before it.
    void parts(const Entity &multipart, const QByteArray &prefix, int depth)
    {
        if (!m_boundaries.contains(multipart.boundary)) {
            m_boundaries.insert(multipart.boundary);
            found.boundaries.append(multipart.boundary);
        }
        const QByteArray delimiter = "\n--" + multipart.boundary;
        const QByteArray &partType = multipart.type == "multipart/digest" ? DigestPartType : DefaultType;
        const QByteArrayView range = m_text.first(multipart.end);
        int count = 0;
        qsizetype partStart = -1;
        // From the line end in front of the body, so that a delimiter on its
        // first line is found too.
        qsizetype from = multipart.bodyAt - 1;
        for (qsizetype at = range.indexOf(delimiter, from); at >= 0; at = range.indexOf(delimiter, from)) {
            const qsizetype lineStart = at + 1;
            qsizetype after = at + delimiter.size();
            const bool close = range.sliced(after).startsWith("--");
            if (close)
                after += 2;
            while (after < range.size() && isBlank(range[after]))
                ++after;
            from = at + 1;
            // A longer boundary that begins with this one.
            if (after < range.size() && range[after] != '\n')
                continue;
            if (partStart >= 0)
                visit(entity(partStart, lineStart, partType), subNumber(prefix, ++count), depth);
            if (close)
                return;
            partStart = qMin(after + 1, range.size());
        }
        if (partStart >= 0)
            visit(entity(partStart, range.size(), partType), subNumber(prefix, ++count), depth);
    }

    QByteArrayView m_text;
    QSet<QByteArray> m_boundaries;
};

} // namespace

MessageParts FindMessageParts(QByteArrayView message)
{
    Walker walker(message);
    walker.message(0, message.size(), QByteArray(), 0);
    return walker.found;
}
