/*
 * Assembles ZIP archive bytes in memory for tests. Each add() appends a local header, the entry's
 * data and an optional data descriptor to m_bytes. It also records a Written entry, whose name,
 * sizes and offset the Entry may override. addCentralDirectory() lists only the entries recorded
 * so far, so it belongs after the last add(); save() then writes the buffer out. Static helpers
 * supply the contents: CRC-32, pseudo-random bytes, raw Deflate data and message XML.
 */
#include "support/OlmArchiveWriter.h"

#include <QFile>

#include <zlib.h>

namespace {

// Little-endian, as ZIP requires: 0x1234 is written as 0x34 then 0x12.
void put16(QByteArray &out, quint16 v)
{
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}

void put32(QByteArray &out, quint32 v)
{
    // Low half first, so 0x04034B50 becomes the bytes 50 4B 03 04.
    put16(out, quint16(v & 0xFFFF));
    put16(out, quint16(v >> 16));
}

void put64(QByteArray &out, quint64 v)
{
    put32(out, quint32(v & 0xFFFFFFFFu));
    put32(out, quint32(v >> 32));
}

} // namespace

quint32 OlmArchiveWriter::crc32(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFFu;
    // Bitwise CRC-32 with the reflected polynomial ZIP uses. 0u - (crc & 1u) is all ones when the
    // low bit is set and zero otherwise, so the polynomial is XORed in only then. With the start
    // value and the final inversion, empty data gives 0.
    for (char c : data) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray OlmArchiveWriter::binary(int size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    // The seed is mixed once, then each byte is the top eight bits of a linear congruential step.
    // The same size and seed always give the same bytes.
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 24);
    }
    return out;
}

QByteArray OlmArchiveWriter::email(const QByteArray &subject, const QByteArray &body,
                                   const QList<QByteArray> &attachmentUrls)
{
    // Outlook puts the same 22-character attribute behind every element name.
    const QByteArray open = " xml:space=\"preserve\">";
    QByteArray xml = "<email>";
    // The attachment list element is written only when URLs are given.
    if (!attachmentUrls.isEmpty()) {
        xml += "<OPFMessageCopyAttachmentList" + open;
        for (const QByteArray &url : attachmentUrls) {
            // The file name is the part after the last '/'. With no slash, lastIndexOf gives -1
            // and the whole URL is used; the content ID is that name followed by "@id".
            const QByteArray file = url.mid(url.lastIndexOf('/') + 1);
            xml += "<messageAttachment OPFAttachmentContentID=\"" + file
                + "@id\" OPFAttachmentContentType=\"application/octet-stream\" OPFAttachmentName=\"" + file
                + "\" OPFAttachmentURL=\"" + url + "\"></messageAttachment>";
        }
        xml += "</OPFMessageCopyAttachmentList>";
    }
    xml += "<OPFMessageCopySubject" + open + subject + "</OPFMessageCopySubject>";
    xml += "<OPFMessageCopyBody" + open + body + "</OPFMessageCopyBody>";
    return xml + "</email>";
}

QByteArray OlmArchiveWriter::emails(const QList<QByteArray> &messages)
{
    QByteArray xml = "<emails version=\"1\">";
    for (const QByteArray &message : messages)
        xml += message;
    return xml + "</emails>";
}

QByteArray OlmArchiveWriter::docx()
{
    OlmArchiveWriter inner;
    // Padding makes the deflated entries worth compressing. The stored word/document.xml carries
    // an emails block with real 32-bit sizes, and the central directory then lists four headers.
    inner.add(deflated("[Content_Types].xml", "<?xml version=\"1.0\"?><Types>" + QByteArray(300, ' ') + "</Types>"));
    inner.add({ "_rels/.rels", "<Relationships/>", Extra::Sizes32Only });
    inner.add(
        { "word/document.xml", "<w:document>" + emails({ email("planted") }) + "</w:document>", Extra::Sizes32Only });
    inner.add(deflated("docProps/app.xml", "<Properties>" + QByteArray(200, 'p') + "</Properties>"));
    inner.addCentralDirectory();
    return inner.bytes();
}

qint64 OlmArchiveWriter::add(const QByteArray &name, const QByteArray &data)
{
    Entry entry;
    entry.name = name;
    entry.data = data;
    return add(entry);
}

OlmArchiveWriter::Entry OlmArchiveWriter::deflated(const QByteArray &name, const QByteArray &content)
{
    // qCompress gives a four-byte length, then a zlib stream: its two-byte
    // header, the raw Deflate data and a four-byte Adler-32.
    const QByteArray zlib = qCompress(content, 9);
    Entry entry;
    entry.name = name;
    // Drops the six leading bytes (length and zlib header) and the four trailing bytes (Adler-32):
    // 100 bytes of qCompress output leave bytes 6 to 95, which is 90 bytes of raw Deflate.
    entry.data = zlib.mid(6, zlib.size() - 10);
    entry.method = Deflated;
    // With content set, add() takes the CRC and uncompressed size from the text and not from the
    // compressed bytes.
    entry.content = content;
    return entry;
}

QByteArray OlmArchiveWriter::deflatedZeroMebibytes(int count)
{
    // One mebibyte compressed and flushed: the block refers to nothing
    // before it and ends on a byte, so it can stand any number of times.
    const QByteArray zeros(1 << 20, '\0');
    z_stream stream = {};
    // Negative window bits ask for raw Deflate without a zlib header or trailer, as ZIP stores it.
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    QByteArray block(64 * 1024, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
    stream.avail_in = uInt(zeros.size());
    stream.next_out = reinterpret_cast<Bytef *>(block.data());
    stream.avail_out = uInt(block.size());
    // One call with the full flush compresses the whole mebibyte into the 64 KiB buffer. The
    // resize then keeps only what was produced.
    deflate(&stream, Z_FULL_FLUSH);
    block.resize(block.size() - qsizetype(stream.avail_out));
    deflateEnd(&stream);
    // Then an empty final block of fixed codes.
    return block.repeated(count) + QByteArray("\x03\x00", 2);
}

qint64 OlmArchiveWriter::add(const Entry &entry)
{
    const qint64 header = m_bytes.size();
    // For a stored entry content is null, so the data itself is what the CRC and uncompressed size
    // describe.
    const QByteArray &content = entry.content.isNull() ? entry.data : entry.content;
    const bool described = entry.descriptor != Descriptor::None;
    // claimedUncompressedSize wins; otherwise claimedSize stands for both sizes. Data of 10 bytes
    // with claimedSize 5 and no content gives size 5 and contentSize 5.
    const quint64 size = entry.claimedSize >= 0 ? quint64(entry.claimedSize) : quint64(entry.data.size());
    const quint64 contentSize = entry.claimedUncompressedSize ? *entry.claimedUncompressedSize
        : entry.claimedSize >= 0                              ? size
                                                              : quint64(content.size());
    // With zeroCrc, 0 goes everywhere, the descriptor and directory included. With a descriptor,
    // the local header holds 0 and the real CRC follows the data.
    const quint32 realCrc = entry.zeroCrc ? 0 : crc32(content);
    const quint32 crc = described ? 0 : realCrc;

    QByteArray zip64;
    // ZIP64 extra field: ID 1, then its length, then the uncompressed size before the compressed
    // one. The offset is added only for Zip64WithOffset, which makes the length 24 instead of 16.
    put16(zip64, 0x0001);
    put16(zip64, entry.extra == Extra::Zip64WithOffset ? 24 : 16);
    put64(zip64, described ? 0 : contentSize);
    put64(zip64, described ? 0 : size);
    if (entry.extra == Extra::Zip64WithOffset)
        put64(zip64, quint64(header));

    QByteArray extra;
    quint32 size32 = 0xFFFFFFFFu;
    quint32 contentSize32 = 0xFFFFFFFFu;
    // With a descriptor, SignedZip64 keeps the zeroed ZIP64 field and leaves 0xFFFFFFFF in the
    // 32-bit sizes. The other descriptor kinds have no extra field and write zeros there.
    if (described) {
        if (entry.descriptor == Descriptor::SignedZip64)
            extra = zip64;
        else
            size32 = contentSize32 = 0;
    } else
        switch (entry.extra) {
        case Extra::Zip64:
        case Extra::Zip64WithOffset:
            extra = zip64;
            break;
        // The ZIP64 field comes second, behind a five-byte timestamp field (one flag byte and four
        // time bytes), so a reader has to step over the first field to reach it.
        case Extra::OtherFieldFirst:
            // An extended-timestamp field, as many ZIP tools write.
            put16(extra, 0x5455);
            put16(extra, 5);
            extra.append(char(1));
            put32(extra, 1262686272u);
            extra += zip64;
            break;
        case Extra::Sizes32Only:
            size32 = quint32(size);
            contentSize32 = quint32(contentSize);
            break;
        // No extra field, and the 32-bit sizes keep 0xFFFFFFFF: the header points to ZIP64 sizes
        // it does not carry.
        case Extra::NoSizes:
            break;
        }

    // Bit 3 tells readers that the CRC and sizes follow in a descriptor.
    const quint16 flags = described ? 0x0008 : 0;
    QByteArray out;
    // Local header: signature, version needed 45 (ZIP64), flags, method, time 0, a fixed date
    // word, CRC, both 32-bit sizes, then the name and extra lengths.
    put32(out, 0x04034B50u);
    put16(out, 45);
    put16(out, flags);
    put16(out, entry.method);
    put16(out, 0);
    put16(out, 0x3C25);
    put32(out, crc);
    put32(out, size32);
    put32(out, contentSize32);
    put16(out, quint16(entry.name.size()));
    put16(out, quint16(extra.size()));
    out += entry.name;
    out += extra;
    m_bytes += out;
    // Returned so a test can find or patch the entry's data.
    const qint64 dataStart = m_bytes.size();
    m_bytes += entry.data;

    // The descriptor always holds the real CRC and the real lengths of data and content;
    // claimedSize and claimedUncompressedSize never reach it.
    QByteArray descriptor;
    if (entry.descriptor == Descriptor::Signed || entry.descriptor == Descriptor::SignedZip64)
        put32(descriptor, 0x08074B50u);
    if (described)
        put32(descriptor, realCrc);
    if (entry.descriptor == Descriptor::SignedZip64) {
        put64(descriptor, entry.data.size());
        put64(descriptor, content.size());
    } else if (described) {
        put32(descriptor, quint32(entry.data.size()));
        put32(descriptor, quint32(content.size()));
    }
    m_bytes += descriptor;

    // The directory record takes each override when set: directorySize replaces both sizes,
    // directoryName the name, and directoryHeaderShift moves the stored offset of the local
    // header.
    m_written.append({ entry.directoryName.isNull() ? entry.name : entry.directoryName, realCrc,
                       entry.directorySize.value_or(quint64(entry.data.size())),
                       entry.directorySize.value_or(quint64(content.size())), header + entry.directoryHeaderShift,
                       flags, entry.method });
    return dataStart;
}

void OlmArchiveWriter::addRaw(const QByteArray &bytes)
{
    // Raw bytes are not recorded, so the directory never lists them, but they move the offset of
    // every entry added after them.
    m_bytes += bytes;
}

void OlmArchiveWriter::addCentralDirectory(bool zip64End, bool saturatedCount)
{
    const qint64 start = m_bytes.size();
    // Every central header puts 0xFFFFFFFF in both 32-bit sizes and the offset and carries a
    // 28-byte ZIP64 field with the real values, whatever Extra the entry used.
    for (const Written &w : m_written) {
        QByteArray zip64;
        put16(zip64, 0x0001);
        put16(zip64, 24);
        put64(zip64, w.uncompressedSize);
        put64(zip64, w.compressedSize);
        put64(zip64, quint64(w.header));
        QByteArray out;
        put32(out, 0x02014B50u);
        put16(out, 45);
        put16(out, 45);
        put16(out, w.flags);
        put16(out, w.method);
        put16(out, 0);
        put16(out, 0x3C25);
        put32(out, w.crc);
        put32(out, 0xFFFFFFFFu);
        put32(out, 0xFFFFFFFFu);
        put16(out, quint16(w.name.size()));
        put16(out, quint16(zip64.size()));
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);
        put32(out, 0xFFFFFFFFu);
        out += w.name;
        out += zip64;
        m_bytes += out;
    }
    // Counts only the central headers just written, not the end records that follow.
    const quint64 directorySize = quint64(m_bytes.size() - start);
    if (zip64End) {
        const qint64 record = m_bytes.size();
        QByteArray end64;
        put32(end64, 0x06064B50u);
        // 44 is the record's length after its signature and this field: 2+2+4+4+8+8+8+8.
        put64(end64, 44);
        put16(end64, 45);
        put16(end64, 45);
        put32(end64, 0);
        put32(end64, 0);
        put64(end64, quint64(m_written.size()));
        put64(end64, quint64(m_written.size()));
        put64(end64, directorySize);
        put64(end64, quint64(start));
        // The locator: signature, disk 0, the ZIP64 record's offset, and one disk in total.
        put32(end64, 0x07064B50u);
        put32(end64, 0);
        put64(end64, quint64(record));
        put32(end64, 1);
        m_bytes += end64;
    }
    QByteArray end;
    put32(end, 0x06054B50u);
    put16(end, 0);
    put16(end, 0);
    // Always saturated with zip64End. Otherwise 0xFFFF is written only with saturatedCount and
    // more than 65535 entries; without it the count is truncated, so 70000 entries read as 4464.
    const bool saturated = zip64End || (saturatedCount && m_written.size() > 0xFFFF);
    put16(end, saturated ? 0xFFFF : quint16(m_written.size()));
    put16(end, saturated ? 0xFFFF : quint16(m_written.size()));
    // 0xFFFFFFFF sends a reader to the ZIP64 record for the size and offset.
    put32(end, zip64End ? 0xFFFFFFFFu : quint32(directorySize));
    put32(end, zip64End ? 0xFFFFFFFFu : quint32(start));
    put16(end, 0);
    m_bytes += end;
}

bool OlmArchiveWriter::save(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // True only when every byte is written and the flush succeeds.
    return file.write(m_bytes) == m_bytes.size() && file.flush();
}
