#pragma once

#include "olm/BackupReader.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>
#include <QList>
#include <QtGlobal>

// Of the ZIP records that the directory and the scan both read: the
// signature of a directory's file header, the ID of the ZIP64 field, and
// the 32-bit value that says a size or offset stands in that field.
constexpr char CentralHeaderSignature[4] = { 0x50, 0x4B, 0x01, 0x02 };
constexpr quint16 Zip64FieldId = 0x0001;
constexpr quint32 NoSize32 = 0xFFFFFFFFu;

// One file header of the central directory, as far as the scan needs it.
// The name is kept as its hash, and where the header stands, to read the
// name again: a backup can have hundreds of thousands of entries, and with
// their names the copy would be as large as the directory itself.
struct DirectoryEntry
{
    quint64 localHeader = 0;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint64 record = 0;
    quint32 crc = 0;
    quint32 nameHash = 0;
};

// The backup's central directory, the list of what the backup holds and
// where each entry's size stands whatever its local header says. It is
// read once, before the scan: what an entry holds, a ZIP file attached to
// a mail among others, must never be taken for entries of the backup.
class CentralDirectory
{
public:
    // False when no directory can be found, or not all of it read.
    bool read(BackupReader &reader, qint64 fileSize);
    // Whether all of it was read.
    bool usable() const { return m_usable; }
    // Whether the record that ends a ZIP file stands at the backup's end,
    // whether or not the directory it describes could be read; start()
    // then says where that directory begins, when the record says so.
    bool endFound() const { return m_endFound; }
    qint64 start() const { return m_start; }

    static quint32 nameHash(QByteArrayView name);
    // Its entries, by local header.
    const QList<DirectoryEntry> &entries() const { return m_entries; }
    // The first entry whose local header is at offset or behind it.
    qsizetype firstAt(qint64 offset) const;
    // The directory's entry for the local header at offset with a name of
    // that hash, or null.
    const DirectoryEntry *find(qint64 localHeader, quint32 nameHash) const;
    // Where the first local header it lists behind offset stands; where
    // the directory begins when it lists none.
    qint64 headerAfter(qint64 offset) const;
    // The name of one of its entries, read from the backup.
    QByteArray nameOf(const DirectoryEntry &entry, BackupReader &reader) const;

private:
    QList<DirectoryEntry> m_entries; // by local header
    // Where firstAt found its last answer.
    mutable qsizetype m_lastFound = 0;
    qint64 m_start = -1;
    bool m_endFound = false;
    bool m_usable = false;
};
