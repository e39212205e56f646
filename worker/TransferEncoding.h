#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// Content transfer encodings (RFC 2045, section 6) of the bodies that the
// converters write into mailboxes. Each is fed the body piece by piece, so
// that a body of any size is encoded in little memory; feeding a body in
// pieces gives exactly the bytes that feeding it whole gives.

// What a stage fed in pieces works on: the bytes that waited from the last
// piece (pending, emptied) joined in joined with the new ones; the new ones
// alone, without a copy, when nothing waited.
QByteArrayView JoinedWithPending(QByteArray &pending, QByteArray &joined, QByteArrayView bytes);

// Base64 in lines of 76 characters, each ended by LF, as Apple Mail writes
// its part files.
class Base64LineEncoder
{
public:
    // Appends the lines of what is settled to out (up to a line's worth of
    // bytes may wait for more); with last set, of everything left.
    void encode(QByteArrayView bytes, bool last, QByteArray &out);

private:
    QByteArray m_pending;
};

// How the encoded lines of a mailbox end and which lines they avoid.
struct QuotedPrintableForm
{
    // The line end written for every line break of the text and at every
    // soft line break. With LF the text is taken as the emlx converter reads
    // mail, in text mode: CR LF and LF are line breaks, a lone CR is a byte
    // of the text. With CR, as Outlook's text is taken, CR LF, LF and a lone
    // CR all are line breaks.
    char lineEnd;
    // No encoded line begins "From ", which would start a new message in an
    // mbox file: its "F" is written "=46".
    bool quoteFromLines;
    // The last character before a line break of the text may take the 76th
    // column, which elsewhere is left to the "=" of a soft line break.
    bool fullLastColumn;
};

// The backup writer's Apple Mail mailboxes.
constexpr QuotedPrintableForm CrQuotedPrintable { '\r', true, false };
// The emlx converter's archive mailboxes.
constexpr QuotedPrintableForm LfQuotedPrintable { '\n', true, true };

// Quoted-printable (section 6.7): encoded lines stay within 76 characters by
// soft line breaks.
class QuotedPrintableEncoder
{
public:
    // boundaries are those of the message the text goes into: an encoded
    // line, after a soft line break or not, that would begin with "--" and
    // one of them has its first "-" escaped.
    explicit QuotedPrintableEncoder(const QList<QByteArray> &boundaries = {},
                                    const QuotedPrintableForm &form = CrQuotedPrintable);

    // Appends the encoded form of what is settled to out (a few bytes may
    // wait for more); with last set, of everything left.
    void encode(QByteArrayView bytes, bool last, QByteArray &out);
    // The encoded form of what is settled; a few bytes may wait for more.
    QByteArray feed(const QByteArray &bytes);
    // The rest, once the text has ended.
    QByteArray finish();
    // Whether the last encoded line has ended, by a line break of the text
    // or a soft one; a text without a final line end leaves it open.
    bool atLineStart() const { return m_column == 0; }

private:
    // The length of the line break at at (0 when there is none), and
    // whether the byte at at is written as it is.
    qsizetype lineBreakAt(const char *data, qsizetype size, qsizetype at) const;
    bool literalAt(const char *data, qsizetype size, qsizetype at) const;
    // The most columns the byte at at may reach.
    int widthAt(const char *data, qsizetype size, qsizetype at) const;
    // Whether the encoded line that starts at data (size bytes of text
    // from there) begins with one of the delimiters.
    bool lineStartsWithDelimiter(const char *data, qsizetype size) const;

    QuotedPrintableForm m_form;
    QList<QByteArray> m_delimiters; // "--" and a boundary
    qsizetype m_lookAhead;          // the most bytes one decision reads ahead
    QByteArray m_pending;
    QByteArray m_joined;
    int m_column = 0;
};
