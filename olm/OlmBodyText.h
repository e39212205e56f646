#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// The stages a message body passes through on its way from the backup to
// the mailbox, each fed the text chunk by chunk so that a body of any size
// is handled in little memory. Feeding a text in chunks gives exactly the
// bytes that feeding it whole gives. Each stage appends to a buffer of the
// caller's, which a writer keeps from chunk to chunk.

// Outlook keeps bodies with their HTML entities; these are turned back into
// characters: "&amp;gt;", "&amp;lt;", "&gt;", "&lt;", "&amp;" and "&nbsp;",
// in that order, each over the previous result.
class BodyEntityDecoder
{
public:
    // Appends the settled output to out; with last set, everything left.
    void decode(QByteArrayView bytes, bool last, QByteArray &out);
    QByteArray feed(const QByteArray &bytes, bool last);

private:
    QByteArray m_pending;
    QByteArray m_joined;
};

// Whether a stream contains both "<html" and "</html>" in any letter case.
class HtmlFrameFinder
{
public:
    void feed(QByteArrayView bytes);
    bool found() const { return m_open && m_close; }

private:
    void search(QByteArrayView bytes);

    QByteArray m_tail;
    bool m_open = false;
    bool m_close = false;
};

// Quoted-printable (RFC 2045, section 6.7). A line break of the text (CR LF,
// LF or CR) becomes the CR that ends every line of the mailbox; encoded
// lines stay within 76 characters by soft line breaks.
class QuotedPrintableEncoder
{
public:
    // boundaries are those of the message the text goes into: an encoded
    // line that would begin with "--" and one of them has its first "-"
    // escaped.
    explicit QuotedPrintableEncoder(const QList<QByteArray> &boundaries = {});

    // Appends the encoded form of what is settled to out (a few bytes may
    // wait for more); with last set, of everything left.
    void encode(QByteArrayView bytes, bool last, QByteArray &out);
    // The encoded form of what is settled; a few bytes may wait for more.
    QByteArray feed(const QByteArray &bytes);
    // The rest, once the text has ended.
    QByteArray finish();

private:
    // Whether the encoded line that starts at data (size bytes of text
    // from there) begins with one of the delimiters.
    bool lineStartsWithDelimiter(const char *data, qsizetype size) const;

    QList<QByteArray> m_delimiters; // "--" and a boundary
    qsizetype m_lookAhead;          // the most bytes one decision reads ahead
    QByteArray m_pending;
    QByteArray m_joined;
    int m_column = 0;
};
