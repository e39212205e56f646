#include "update/ReplyBody.h"

#include "worker/FileOperations.h"

#include <QFile>
#include <QNetworkReply>

#include <cerrno>
#include <limits>
#include <sys/statvfs.h>

namespace ReplyBody {

Room RoomFor(int fd, qint64 toCome, qint64 margin)
{
    Room room;
    room.needed = qMax<qint64>(toCome, 0);
    struct statvfs space;
    if (::fstatvfs(fd, &space) != 0) {
        room.reason = errno;
        return room;
    }
    const quint64 available = quint64(space.f_bavail) * space.f_frsize;
    room.available = qint64(qMin(available, quint64(std::numeric_limits<qint64>::max())));
    room.enough = room.available >= room.needed && room.available - room.needed >= margin;
    return room;
}

namespace {

// Hands the reply's bytes to `put` a piece at a time, each counted into
// *received first: the length the server announced may be missing or false.
template <typename Put>
Outcome takePieces(QNetworkReply *reply, qint64 limit, qint64 piece, qint64 *received, Put put)
{
    while (reply->bytesAvailable() > 0) {
        const QByteArray bytes = reply->read(piece);
        *received += bytes.size();
        if (*received > limit)
            return Outcome::TooLarge;
        const Outcome outcome = put(bytes);
        if (outcome != Outcome::Written)
            return outcome;
    }
    return Outcome::Written;
}

} // namespace

Outcome Write(QNetworkReply *reply, QFile *file, qint64 limit, qint64 piece, qint64 *received)
{
    return takePieces(reply, limit, piece, received, [file](const QByteArray &bytes) {
        return file->write(bytes) == bytes.size() ? Outcome::Written : Outcome::WriteFailed;
    });
}

Outcome Write(QNetworkReply *reply, int fd, const Bounds &bounds, qint64 *received, Room *room, int *reason)
{
    return takePieces(reply, bounds.limit, bounds.piece, received, [&](const QByteArray &bytes) {
        // The piece, or whatever the server still announces, judged before
        // the piece is written: the disk never fills.
        *room = RoomFor(fd, qMax<qint64>(bytes.size(), bounds.announced - (*received - bytes.size())), bounds.margin);
        if (!room->enough)
            return Outcome::NoRoom;
        *reason = WriteAll(fd, bytes.constData(), bytes.size());
        return *reason == 0 ? Outcome::Written : Outcome::WriteFailed;
    });
}

void Discard(QNetworkReply *reply)
{
    while (reply->bytesAvailable() > 0)
        reply->skip(reply->bytesAvailable());
}

} // namespace ReplyBody
