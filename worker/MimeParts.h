#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSet>

// A part of a stored message whose body Apple Mail left out and keeps
// elsewhere, found by the "X-Apple-Content-Length" header among the part's
// header lines.
struct LeftOutPart
{
    // The part's number as IMAP numbers body parts (RFC 3501, section
    // 6.4.5): "3" for the third part of the message, "2.4" for the fourth
    // part of the second. The stored body is named by it.
    QByteArray number;
    // Where the body goes: just behind the blank line that ends the part's
    // header lines; -1 when no blank line ends them.
    qsizetype bodyAt = -1;
    // The part's Content-Transfer-Encoding in small letters, empty when it
    // has none.
    QByteArray transferEncoding;
};

struct MessageParts
{
    // In the order in which they stand in the message.
    QList<LeftOutPart> leftOut;
    // The number of every part of the message, left out or not.
    QSet<QByteArray> numbers;
    // The boundary of every multipart of the message, once each.
    QList<QByteArray> boundaries;
};

// Walks the MIME structure of a message with LF line ends (RFC 2045, 2046)
// and numbers its parts, into encapsulated messages as well.
MessageParts FindMessageParts(QByteArrayView message);
