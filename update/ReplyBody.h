#pragma once

#include <QtGlobal>

class QFile;
class QNetworkReply;

// How the update's downloads take a reply's body into their file.
namespace ReplyBody {

// What the file system of a download's file has room for.
struct Room
{
    // Whether `margin` bytes stay free once the bytes to come are written.
    bool enough = false;
    // Free now, and what was to come, in bytes.
    qint64 available = 0;
    qint64 needed = 0;
    // The errno of a file system that could not be asked; 0 otherwise.
    int reason = 0;
};

// Asks the file system of fd whether toCome more bytes leave margin free.
Room RoomFor(int fd, qint64 toCome, qint64 margin);

enum class Outcome { Written, TooLarge, NoRoom, WriteFailed };

// Writes what the reply holds into the file, at most `piece` bytes at a
// time, each counted into *received before it is written; stops before the
// first piece that would take *received past `limit` and at the first write
// that fails. The caller aborts the reply on anything but Written.
Outcome Write(QNetworkReply *reply, QFile *file, qint64 limit, qint64 piece, qint64 *received);

struct Bounds
{
    // The most the body may hold.
    qint64 limit = 0;
    // The most read and written at once.
    qint64 piece = 0;
    // The length the server announced, or -1.
    qint64 announced = -1;
    // What the file system keeps free.
    qint64 margin = 0;
};

// The same into the file fd, within the bounds; it also stops before a piece
// that would leave less than the margin free beside what is still announced
// to come (NoRoom, with *room as the file system was found), and names a
// write that fails by its errno in *reason.
Outcome Write(QNetworkReply *reply, int fd, const Bounds &bounds, qint64 *received, Room *room, int *reason);

// Reads and drops what the reply holds, for a download that takes no more.
void Discard(QNetworkReply *reply);

} // namespace ReplyBody
