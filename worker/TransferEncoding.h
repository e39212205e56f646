#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Content transfer encodings (RFC 2045, section 6) for bodies that Apple Mail
// keeps decoded, written with LF line ends as the mailboxes of the emlx
// converter are. Every encoded line ends with a line end.

// Base64 in lines of 76 characters, as Apple Mail writes its part files.
void AppendBase64Lines(QByteArrayView bytes, QByteArray &out);

// Quoted-printable (section 6.7). A line end of the text (LF or CR LF)
// becomes an LF; lines stay within 76 characters by soft line breaks, and
// none begins with "From ", which would start a new message in an mbox file.
void AppendQuotedPrintable(QByteArrayView bytes, QByteArray &out);
