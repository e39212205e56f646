#include "update/ReplyBody.h"

#include <QFile>
#include <QNetworkReply>

namespace ReplyBody {

Outcome Write(QNetworkReply *reply, QFile *file, qint64 limit, qint64 piece, qint64 *received)
{
    while (reply->bytesAvailable() > 0) {
        const QByteArray bytes = reply->read(piece);
        // The length the server announced may be missing or false.
        *received += bytes.size();
        if (*received > limit)
            return Outcome::TooLarge;
        if (file->write(bytes) != bytes.size())
            return Outcome::WriteFailed;
    }
    return Outcome::Written;
}

void Discard(QNetworkReply *reply)
{
    while (reply->bytesAvailable() > 0)
        reply->skip(reply->bytesAvailable());
}

} // namespace ReplyBody
