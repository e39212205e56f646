#pragma once

#include "olm/BackupReader.h"

#include <QByteArrayView>
#include <QList>
#include <QtGlobal>

// Of the ZIP records that the directory and the scan both read: the
// signature of a directory's file header, the ID of the ZIP64 field, and
// the 32-bit value that says a size or offset stands in that field.
constexpr char CentralHeaderSignature[4] = { 0x50, 0x4B, 0x01, 0x02 };
constexpr quint16 Zip64FieldId = 0x0001;
constexpr quint32 NoSize32 = 0xFFFFFFFFu;

// One file header of the central directory, as far as the scan needs it.
// The name is kept as its hash: a backup can have hundreds of thousands of
// entries, and with their names the copy would be as large as the
// directory itself.
struct DirectoryEntry
{
    quint64 localHeader = 0;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint32 crc = 0;
    quint32 nameHash = 0;
};

// The backup's central directory, where each entry's size stands whatever
// its local header says. It is read only when a local header gives no
// usable sizes, and then once: what such an entry holds, a ZIP file
// attached to a mail among others, must never be taken for entries of the
// backup.
class CentralDirectory
{
public:
    // False when no directory can be found, or not all of it read.
    bool read(BackupReader &reader, qint64 fileSize);
    // The directory's entry for the local header at offset with that name,
    // or null.
    const DirectoryEntry *find(qint64 localHeader, QByteArrayView name) const;
    // Whether the directory has an entry whose local header is at offset.
    bool hasLocalHeader(qint64 offset) const;
    // Where the directory begins in the backup.
    qint64 start() const { return m_start; }

private:
    QList<DirectoryEntry>::const_iterator firstAt(qint64 offset) const;

    QList<DirectoryEntry> m_entries; // by local header
    qint64 m_start = -1;
};
