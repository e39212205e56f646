#pragma once

#include <QtGlobal>

class QFile;
class QNetworkReply;

// How the update's downloads take a reply's body into their file.
namespace ReplyBody {

enum class Outcome { Written, TooLarge, WriteFailed };

// Writes what the reply holds into the file, at most `piece` bytes at a
// time, each counted into *received before it is written; stops before the
// first piece that would take *received past `limit` and at the first write
// that fails. The caller aborts the reply on anything but Written.
Outcome Write(QNetworkReply *reply, QFile *file, qint64 limit, qint64 piece, qint64 *received);

// Reads and drops what the reply holds, for a download that takes no more.
void Discard(QNetworkReply *reply);

} // namespace ReplyBody
