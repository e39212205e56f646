#include "olm/CentralDirectory.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

namespace {

constexpr char DirectoryEndSignature[4] = { 0x50, 0x4B, 0x05, 0x06 };
constexpr char Zip64LocatorSignature[4] = { 0x50, 0x4B, 0x06, 0x07 };
constexpr char Zip64EndSignature[4] = { 0x50, 0x4B, 0x06, 0x06 };

// Reads the central-directory file header at offset, which must end by
// limit, and gives its length in *recordSize; false when there is none.
// The header is read where the reader's window holds it: a directory has
// as many headers as the backup has entries.
bool readDirectoryEntry(BackupReader &reader, qint64 offset, qint64 limit, DirectoryEntry *entry, qint64 *recordSize)
{
    constexpr qint64 FixedSize = 46;
    const QByteArrayView fixed = reader.span(offset, FixedSize);
    if (limit - offset < FixedSize || fixed.size() < FixedSize
        || std::memcmp(fixed.data(), CentralHeaderSignature, 4) != 0)
        return false;
    const quint16 nameLength = le16(fixed.data() + 28);
    const quint16 extraLength = le16(fixed.data() + 30);
    *recordSize = FixedSize + nameLength + extraLength + le16(fixed.data() + 32);
    if (limit - offset < *recordSize)
        return false;
    entry->crc = le32(fixed.data() + 16);
    entry->compressedSize = le32(fixed.data() + 20);
    entry->uncompressedSize = le32(fixed.data() + 24);
    entry->localHeader = le32(fixed.data() + 42);
    entry->record = quint64(offset);

    // The window holds a whole header, whose parts have 16-bit lengths.
    const QByteArrayView header = reader.span(offset, *recordSize);
    if (header.size() < *recordSize)
        return false;
    const char *const variable = header.data() + FixedSize;
    entry->nameHash = CentralDirectory::nameHash(QByteArrayView(variable, nameLength));
    // The ZIP64 field holds, in this order, each of these whose 32-bit
    // field is all ones.
    quint64 *const wide[] = { &entry->uncompressedSize, &entry->compressedSize, &entry->localHeader };
    const char *extra = variable + nameLength;
    for (qsizetype at = 0; at + 4 <= extraLength;) {
        const quint16 id = le16(extra + at);
        const quint16 length = le16(extra + at + 2);
        if (at + 4 + length > extraLength)
            break;
        if (id == Zip64FieldId) {
            qsizetype field = at + 4;
            for (quint64 *value : wide) {
                if (*value != NoSize32)
                    continue;
                if (field + 8 > at + 4 + length)
                    return false;
                *value = le64(extra + field);
                field += 8;
            }
            break;
        }
        at += 4 + length;
    }
    return true;
}

} // namespace

quint32 CentralDirectory::nameHash(QByteArrayView name)
{
    return quint32(qHash(name, 0));
}

bool CentralDirectory::read(BackupReader &reader, qint64 fileSize)
{
    // The end record closes the file, but for a comment of at most 65535 bytes.
    constexpr qint64 EndSize = 22;
    const qint64 tailSize = qMin<qint64>(fileSize, EndSize + 0xFFFF);
    if (tailSize < EndSize)
        return false;
    const qint64 tailStart = fileSize - tailSize;
    QByteArray tail(tailSize, Qt::Uninitialized);
    if (reader.copy(tailStart, tail.data(), tailSize) < tailSize)
        return false;
    // The record whose comment ends the file; failing that, the last one
    // whose comment fits in it, which counts only if its directory can be
    // read: bytes added behind a backup leave its directory what it is,
    // while a copy cut short may end just behind a ZIP file it holds.
    qint64 endAt = -1;
    bool endsFile = false;
    for (qint64 at = tailSize - EndSize; at >= 0; --at) {
        if (std::memcmp(tail.constData() + at, DirectoryEndSignature, 4) != 0)
            continue;
        const qint64 recordEnd = at + EndSize + le16(tail.constData() + at + 20);
        if (recordEnd == tailSize) {
            endAt = at;
            endsFile = true;
            break;
        }
        if (recordEnd < tailSize && endAt < 0)
            endAt = at;
    }
    if (endAt < 0)
        return false;
    m_endFound = endsFile;
    const char *end = tail.constData() + endAt;
    quint64 count = le16(end + 10);
    quint64 size = le32(end + 12);
    quint64 start = le32(end + 16);
    quint64 directoryLimit = quint64(tailStart + endAt);
    bool wideCount = false;

    // A ZIP64 locator just before the end record points at the ZIP64 end
    // record, whose counts and offsets are the real ones.
    constexpr qint64 LocatorSize = 20;
    constexpr qint64 Zip64EndSize = 56;
    if (directoryLimit >= quint64(LocatorSize)) {
        char locator[LocatorSize];
        reader.copy(qint64(directoryLimit) - LocatorSize, locator, LocatorSize);
        if (std::memcmp(locator, Zip64LocatorSignature, 4) == 0) {
            const quint64 recordAt = le64(locator + 8);
            const quint64 locatorAt = directoryLimit - LocatorSize;
            char record[Zip64EndSize];
            if (recordAt > locatorAt || locatorAt - recordAt < quint64(Zip64EndSize)
                || reader.copy(qint64(recordAt), record, Zip64EndSize) < Zip64EndSize
                || std::memcmp(record, Zip64EndSignature, 4) != 0)
                return false;
            count = le64(record + 32);
            size = le64(record + 40);
            start = le64(record + 48);
            directoryLimit = recordAt;
            wideCount = true;
        }
    }
    constexpr quint64 SmallestHeader = 46;
    if (start > directoryLimit || size > directoryLimit - start || count > size / SmallestHeader)
        return false;

    m_start = qint64(start);
    const qint64 limit = qint64(start + size);
    // The count is the backup's word: room for all of it is taken only as
    // the headers are really there.
    m_entries.reserve(qsizetype(qMin<quint64>(count, 1 << 16)));
    qint64 offset = m_start;
    DirectoryEntry entry;
    while (offset < limit && reader.matches(offset, QByteArrayView(CentralHeaderSignature, 4))) {
        qint64 recordSize = 0;
        if (!readDirectoryEntry(reader, offset, limit, &entry, &recordSize))
            return false;
        m_entries.append(entry);
        offset += recordSize;
    }
    // The classic record counts in 16 bits: a writer with more entries
    // than that leaves 0xFFFF there, or what the 16 bits hold.
    const quint64 found = quint64(m_entries.size());
    const bool countAgrees =
        found == count || (!wideCount && (count == 0xFFFF ? found >= count : (found & 0xFFFF) == count));
    if (!countAgrees)
        return false;
    // Kept for the whole scan, so without room to grow.
    m_entries.squeeze();
    const auto byLocalHeader = [](const DirectoryEntry &a, const DirectoryEntry &b) {
        return a.localHeader < b.localHeader;
    };
    // Outlook writes its directory in the order of the entries.
    if (!std::is_sorted(m_entries.cbegin(), m_entries.cend(), byLocalHeader))
        std::stable_sort(m_entries.begin(), m_entries.end(), byLocalHeader);
    m_usable = !reader.failed();
    m_endFound = m_endFound || m_usable;
    return m_usable;
}

qsizetype CentralDirectory::firstAt(qint64 offset) const
{
    // The scan asks in the order of the backup: from where it asked last,
    // the answer is an entry or two on.
    const quint64 at = quint64(offset);
    if (m_lastFound > 0 && m_entries[m_lastFound - 1].localHeader >= at) {
        m_lastFound = std::lower_bound(m_entries.cbegin(), m_entries.cend(), at,
                                       [](const DirectoryEntry &e, quint64 at) { return e.localHeader < at; })
            - m_entries.cbegin();
    }
    while (m_lastFound < m_entries.size() && m_entries[m_lastFound].localHeader < at)
        ++m_lastFound;
    return m_lastFound;
}

const DirectoryEntry *CentralDirectory::find(qint64 localHeader, quint32 nameHash) const
{
    for (qsizetype i = firstAt(localHeader); i < m_entries.size() && m_entries[i].localHeader == quint64(localHeader);
         ++i) {
        if (m_entries[i].nameHash == nameHash)
            return &m_entries[i];
    }
    return nullptr;
}

qint64 CentralDirectory::headerAfter(qint64 offset) const
{
    qsizetype after = firstAt(offset);
    while (after < m_entries.size() && m_entries[after].localHeader == quint64(offset))
        ++after;
    return after == m_entries.size() ? m_start : qint64(m_entries[after].localHeader);
}

QByteArray CentralDirectory::nameOf(const DirectoryEntry &entry, BackupReader &reader) const
{
    constexpr qint64 FixedSize = 46;
    char fixed[FixedSize];
    reader.copy(qint64(entry.record), fixed, FixedSize);
    QByteArray name(le16(fixed + 28), Qt::Uninitialized);
    reader.copy(qint64(entry.record) + FixedSize, name.data(), name.size());
    return name;
}
