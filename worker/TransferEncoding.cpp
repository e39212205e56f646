#include "worker/TransferEncoding.h"

namespace {

// 57 bytes make one line of 76 Base64 characters.
constexpr qsizetype Base64LineBytes = 57;
// Bodies are encoded in this many lines at a time, so that no whole copy of
// the encoded body is made beside the output.
constexpr qsizetype Base64ChunkLines = 1024;

constexpr int MaxLineLength = 76;

// The length of a line end at at: 2 for CR LF, 1 for LF, else 0.
qsizetype lineEndAt(QByteArrayView bytes, qsizetype at)
{
    if (at < bytes.size() && bytes[at] == '\n')
        return 1;
    if (at + 1 < bytes.size() && bytes[at] == '\r' && bytes[at + 1] == '\n')
        return 2;
    return 0;
}

} // namespace

void AppendBase64Lines(QByteArrayView bytes, QByteArray &out)
{
    constexpr qsizetype chunk = Base64LineBytes * Base64ChunkLines;
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4 + bytes.size() / Base64LineBytes + 1);
    for (qsizetype start = 0; start < bytes.size(); start += chunk) {
        const QByteArray encoded =
            QByteArray::fromRawData(bytes.data() + start, qMin(chunk, bytes.size() - start)).toBase64();
        for (qsizetype line = 0; line < encoded.size(); line += MaxLineLength) {
            out.append(encoded.constData() + line, qMin<qsizetype>(MaxLineLength, encoded.size() - line));
            out.append('\n');
        }
    }
}

void AppendQuotedPrintable(QByteArrayView bytes, QByteArray &out)
{
    static const char hex[] = "0123456789ABCDEF";
    const qsizetype size = bytes.size();
    int column = 0;
    qsizetype i = 0;
    while (i < size) {
        if (const qsizetype lineEnd = lineEndAt(bytes, i)) {
            out.append('\n');
            column = 0;
            i += lineEnd;
            continue;
        }
        const uchar byte = uchar(bytes[i]);
        const bool endsLine = lineEndAt(bytes, i + 1) > 0;
        // White space is written as it is only where no line ends behind it,
        // as the text ends with a soft line break when it has no line end.
        const bool blank = byte == ' ' || byte == '\t';
        bool literal = (byte >= 33 && byte <= 126 && byte != '=') || (blank && !endsLine && i + 1 < size);
        // The last character of a line needs no room for the "=" of a soft
        // line break behind it.
        const int room = endsLine ? MaxLineLength : MaxLineLength - 1;
        if (column + (literal ? 1 : 3) > room) {
            out.append("=\n");
            column = 0;
        }
        if (column == 0 && byte == 'F' && bytes.sliced(i).startsWith("From "))
            literal = false;
        if (literal) {
            out.append(char(byte));
            column += 1;
        } else {
            const char escaped[] = { '=', hex[byte >> 4], hex[byte & 0x0F] };
            out.append(escaped, 3);
            column += 3;
        }
        ++i;
    }
    // A text without a final line end keeps it out of the decoded body.
    if (column > 0)
        out.append("=\n");
}
