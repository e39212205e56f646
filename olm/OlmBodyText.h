#pragma once

#include <QByteArray>

// The stages a message body passes through on its way from the backup to
// the mailbox, each fed the text piece by piece so that a body of any size
// is handled in little memory. Feeding a text in pieces gives exactly the
// bytes that feeding it whole gives.

// Replaces every occurrence of one text, left to right, in a stream: the
// tail that might begin an occurrence waits for the next piece.
class StreamReplacer
{
public:
    StreamReplacer(const char *from, const char *to);
    // The settled output; with last set, everything that is left.
    QByteArray feed(const QByteArray &input, bool last);

private:
    QByteArray m_from;
    QByteArray m_to;
    QByteArray m_pending;
};

// Outlook keeps bodies with their HTML entities; these are turned back into
// characters, double-escaped brackets first, each over the previous result.
class BodyEntityDecoder
{
public:
    QByteArray feed(QByteArray bytes, bool last);

private:
    StreamReplacer m_stages[6] = {
        { "&amp;gt;", ">" }, { "&amp;lt;", "<" }, { "&gt;", ">" },
        { "&lt;", "<" },     { "&amp;", "&" },    { "&nbsp;", " " },
    };
};

// Whether a stream contains both "<html" and "</html>" in any letter case.
class HtmlFrameFinder
{
public:
    void feed(const QByteArray &bytes);
    bool found() const { return m_open && m_close; }

private:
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
    // The encoded form of what is settled; a few bytes may wait for more.
    QByteArray feed(const QByteArray &bytes);
    // The rest, once the text has ended.
    QByteArray finish();

private:
    QByteArray encode(bool last);

    QByteArray m_pending;
    int m_column = 0;
};
