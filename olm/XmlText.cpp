/*
 * Decodes XML entity references in a byte string: the five XML named entities, "&nbsp;" (mapped to
 * a plain space) and decimal or hex character references, which are written out as UTF-8.
 * DecodeXmlEntities finds each "&", tries the name table first and then characterReference, and
 * copies the untouched spans between matches in bulk. A reference that is not recognised stays as
 * written.
 */
#include "olm/XmlText.h"

#include <QByteArrayView>

namespace {

struct NamedEntity
{
    QByteArrayView name;
    char replacement;
};

// "&nbsp;" is no XML entity, but Outlook's HTML habits leak it into texts.
constexpr NamedEntity NamedEntities[] = {
    { "lt", '<' }, { "gt", '>' }, { "amp", '&' }, { "quot", '"' }, { "apos", '\'' }, { "nbsp", ' ' },
};

// Expects a code point no greater than 0x10FFFF and outside the surrogates, which
// characterReference ensures; for example 0xE9 becomes the bytes C3 A9.
void appendUtf8(QByteArray &out, char32_t code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// The code point of "#65" or "#x41"; 0 when it is none a text may carry.
char32_t characterReference(QByteArrayView body)
{
    if (body.size() < 2 || body[0] != '#')
        return 0;
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const QByteArrayView digits = body.sliced(hex ? 2 : 1);
    // Eight digits at most keeps the sum within char32_t, since the largest is 0xFFFFFFFF or
    // 99999999.
    if (digits.isEmpty() || digits.size() > 8)
        return 0;
    char32_t code = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return 0;
        code = code * (hex ? 16 : 10) + char32_t(digit);
    }
    // "#0" also yields 0, so "&#0;" stays literal like a surrogate or an out-of-range value.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return code;
}

} // namespace

QByteArray DecodeXmlEntities(const QByteArray &text)
{
    qsizetype amp = text.indexOf('&');
    if (amp < 0)
        return text;

    // A reference body has at most ten bytes ("#x" and eight digits), so a
    // stray "&" costs only a short look ahead.
    constexpr qsizetype LongestBody = 10;
    QByteArray out;
    out.reserve(text.size());
    // Start of the input not yet appended to out.
    qsizetype copied = 0;
    while (amp >= 0) {
        const qsizetype semicolon = text.indexOf(';', amp + 1);
        qsizetype next = amp + 1;
        // The body must be non-empty and at most ten bytes; for "&amp;" at 0, the semicolon at 4
        // gives a body of three bytes.
        if (semicolon > amp + 1 && semicolon - amp - 1 <= LongestBody) {
            const QByteArrayView body(text.constData() + amp + 1, semicolon - amp - 1);
            bool decoded = false;
            for (const NamedEntity &entity : NamedEntities) {
                if (body == entity.name) {
                    out.append(text.constData() + copied, amp - copied);
                    out += entity.replacement;
                    decoded = true;
                    break;
                }
            }
            if (!decoded) {
                if (const char32_t code = characterReference(body)) {
                    out.append(text.constData() + copied, amp - copied);
                    appendUtf8(out, code);
                    decoded = true;
                }
            }
            // On failure, next stays one past the "&", so in "&&amp;" the second reference is
            // still decoded.
            if (decoded) {
                copied = semicolon + 1;
                next = semicolon + 1;
            }
        }
        // Output is never rescanned, so "&amp;lt;" yields "&lt;", not "<".
        amp = text.indexOf('&', next);
    }
    out.append(text.constData() + copied, text.size() - copied);
    return out;
}
