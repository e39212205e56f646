#pragma once

#include <QString>
#include <QtGlobal>

namespace Platform {

// Four-character codes as the Finder stores them ('MBOX' is 0x4D424F58).
constexpr quint32 fourCharCode(const char (&code)[5])
{
    return (quint32(quint8(code[0])) << 24) | (quint32(quint8(code[1])) << 16) | (quint32(quint8(code[2])) << 8)
        | quint32(quint8(code[3]));
}

// The extended attribute that carries the Finder information of a file on
// file systems without native Finder support.
extern const char *const FinderInfoAttribute;

// Gives a new mailbox file the Finder type and creator that Mac mail clients
// look for (Finder flags 0, location 0,0). Best effort: a file system without
// extended attributes leaves the file as it is; returns whether it was set.
bool setFinderInfo(const QString &path, quint32 type, quint32 creator);

// Reads back type and creator; false when the file carries none.
bool finderInfo(const QString &path, quint32 *type, quint32 *creator);

} // namespace Platform
