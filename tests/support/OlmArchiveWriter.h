#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// Builds small Outlook-style backups for tests: ZIP entries stored as they
// are, their sizes in a ZIP64 extended-information field, with a central
// directory and raw bytes wherever a test wants them.
class OlmArchiveWriter
{
public:
    enum class Extra {
        Zip64,           // exactly the 20-byte ZIP64 field, as Outlook writes
        OtherFieldFirst, // an unrelated field, then the ZIP64 field
        Zip64WithOffset, // a 28-byte ZIP64 field that also carries the offset
        Sizes32Only,     // no extra field; the 32-bit sizes are real
        NoSizes,         // no ZIP64 field and 0xFFFFFFFF in the 32-bit sizes
    };

    // Where the sizes and CRC of an entry stand: in its local header, or
    // in a data descriptor behind its data, the local header holding zeros
    // (general-purpose flag bit 3), as streaming ZIP writers do it.
    enum class Descriptor {
        None,
        Signed,      // signature, CRC, 32-bit sizes
        Unsigned,    // CRC and 32-bit sizes without the signature
        SignedZip64, // signature, CRC, 64-bit sizes; a zeroed ZIP64 field in the local header
    };

    struct Entry
    {
        QByteArray name;
        QByteArray data; // as stored in the archive
        Extra extra = Extra::Zip64;
        bool zeroCrc = false;
        // Size written into the header in place of the data's real size.
        qint64 claimedSize = -1;
        quint16 method = 0;
        // What a compressed entry's data inflate to: its CRC and size are
        // the uncompressed ones. Null for a stored entry.
        QByteArray content = QByteArray();
        Descriptor descriptor = Descriptor::None;
        // Written into the ZIP64 field in place of the uncompressed size.
        std::optional<quint64> claimedUncompressedSize = std::nullopt;
        // What the entry's central-directory header says in place of the
        // truth: both sizes, the name, and how far off the local header's
        // offset is.
        std::optional<quint64> directorySize = std::nullopt;
        QByteArray directoryName = QByteArray();
        qint64 directoryHeaderShift = 0;
    };

    static constexpr quint16 Deflated = 8;
    // An entry whose data is content compressed with Deflate.
    static Entry deflated(const QByteArray &name, const QByteArray &content);
    // Deflate data that inflates to that many MiB of zero bytes, about a
    // kilobyte for each: far more than it holds.
    static QByteArray deflatedZeroMebibytes(int count);

    // Appends a local header and its data; returns the offset of the data.
    qint64 add(const Entry &entry);
    qint64 add(const QByteArray &name, const QByteArray &data);
    void addRaw(const QByteArray &bytes);
    // Appends one central-directory header per entry written so far, then
    // the end-of-central-directory record; with zip64End, the ZIP64 end
    // record and its locator come first, and the classic record refers to
    // them. The classic record's 16-bit counts hold what of the number
    // fits; with saturatedCount, 0xFFFF where it does not, as some writers
    // leave it.
    void addCentralDirectory(bool zip64End = false, bool saturatedCount = false);

    const QByteArray &bytes() const { return m_bytes; }
    qint64 size() const { return m_bytes.size(); }
    bool save(const QString &path) const;

    static quint32 crc32(const QByteArray &data);
    // Bytes that repeat nothing of their own, as an attachment's might;
    // seed tells two apart.
    static QByteArray binary(int size, int seed);
    // The XML of one message of a backup, listing the given archive entries
    // as its attachments.
    static QByteArray email(const QByteArray &subject, const QByteArray &body = QByteArray("body"),
                            const QList<QByteArray> &attachmentUrls = {});
    // A block of messages as a message entry holds it.
    static QByteArray emails(const QList<QByteArray> &messages);
    // A ZIP file of its own, as a .docx attached to a mail is: local
    // headers, deflated and stored entries, a central directory of more than
    // three headers, and a mail block that only a walk through its bytes
    // would find.
    static QByteArray docx();

private:
    struct Written
    {
        QByteArray name;
        quint32 crc;
        quint64 compressedSize;
        quint64 uncompressedSize;
        qint64 header;
        quint16 flags;
        quint16 method;
    };
    QByteArray m_bytes;
    QList<Written> m_written;
};
