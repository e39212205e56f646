#include "olm/CentralDirectory.h"

#include <QByteArray>
#include <QVarLengthArray>

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace {

constexpr char DirectoryEndSignature[4] = { 0x50, 0x4B, 0x05, 0x06 };
constexpr char Zip64LocatorSignature[4] = { 0x50, 0x4B, 0x06, 0x07 };
constexpr char Zip64EndSignature[4] = { 0x50, 0x4B, 0x06, 0x06 };

quint32 nameHashOf(QByteArrayView name)
{
    return quint32(::crc32(0, reinterpret_cast<const Bytef *>(name.data()), uInt(name.size())));
}

// Reads the central-directory file header at offset, which must end by
// limit, and gives its length in *recordSize; false when there is none.
bool readDirectoryEntry(BackupReader &reader, qint64 offset, qint64 limit, DirectoryEntry *entry, qint64 *recordSize)
{
    constexpr qint64 FixedSize = 46;
    char fixed[FixedSize];
    if (limit - offset < FixedSize || reader.copy(offset, fixed, FixedSize) < FixedSize
        || std::memcmp(fixed, CentralHeaderSignature, 4) != 0)
        return false;
    const quint16 nameLength = le16(fixed + 28);
    const quint16 extraLength = le16(fixed + 30);
    *recordSize = FixedSize + nameLength + extraLength + le16(fixed + 32);
    if (limit - offset < *recordSize)
        return false;
    entry->crc = le32(fixed + 16);
    entry->compressedSize = le32(fixed + 20);
    entry->uncompressedSize = le32(fixed + 24);
    entry->localHeader = le32(fixed + 42);

    QVarLengthArray<char, 1024> variable(nameLength + extraLength);
    reader.copy(offset + FixedSize, variable.data(), variable.size());
    entry->nameHash = nameHashOf(QByteArrayView(variable.constData(), nameLength));
    // The ZIP64 field holds, in this order, each of these whose 32-bit
    // field is all ones.
    quint64 *const wide[] = { &entry->uncompressedSize, &entry->compressedSize, &entry->localHeader };
    const char *extra = variable.constData() + nameLength;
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
    qint64 endAt = tailSize - EndSize;
    while (endAt >= 0
           && (std::memcmp(tail.constData() + endAt, DirectoryEndSignature, 4) != 0
               || endAt + EndSize + le16(tail.constData() + endAt + 20) != tailSize))
        --endAt;
    if (endAt < 0)
        return false;
    const char *end = tail.constData() + endAt;
    quint64 count = le16(end + 10);
    quint64 size = le32(end + 12);
    quint64 start = le32(end + 16);
    quint64 directoryLimit = quint64(tailStart + endAt);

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
    for (quint64 i = 0; i < count; ++i) {
        qint64 recordSize = 0;
        if (!readDirectoryEntry(reader, offset, limit, &entry, &recordSize))
            return false;
        m_entries.append(entry);
        offset += recordSize;
    }
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const DirectoryEntry &a, const DirectoryEntry &b) { return a.localHeader < b.localHeader; });
    return !reader.failed();
}

QList<DirectoryEntry>::const_iterator CentralDirectory::firstAt(qint64 offset) const
{
    return std::lower_bound(m_entries.cbegin(), m_entries.cend(), quint64(offset),
                            [](const DirectoryEntry &e, quint64 at) { return e.localHeader < at; });
}

const DirectoryEntry *CentralDirectory::find(qint64 localHeader, QByteArrayView name) const
{
    const quint32 hash = nameHashOf(name);
    for (auto entry = firstAt(localHeader); entry != m_entries.cend() && entry->localHeader == quint64(localHeader);
         ++entry) {
        if (entry->nameHash == hash)
            return &*entry;
    }
    return nullptr;
}

bool CentralDirectory::hasLocalHeader(qint64 offset) const
{
    const auto entry = firstAt(offset);
    return entry != m_entries.cend() && entry->localHeader == quint64(offset);
}
