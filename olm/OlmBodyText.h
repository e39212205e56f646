#pragma once

// The body's quoted-printable encoder is the one the emlx converter uses.
#include "worker/TransferEncoding.h"

#include <QByteArray>
#include <QByteArrayView>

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
