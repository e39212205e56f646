#include "olm/BackupReader.h"
#include "olm/CentralDirectory.h"
#include "olm/OlmAttachmentIndex.h"
#include "olm/OlmRecord.h"
#include "worker/ConversionState.h"
#include "worker/FileOperations.h"
#include "worker/QMessageSavingThread.h"

#include <QBitArray>
#include <QByteArrayView>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QVarLengthArray>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <zlib.h>

namespace {

constexpr char LocalHeaderSignature[4] = { 0x50, 0x4B, 0x03, 0x04 };
constexpr char DescriptorSignature[4] = { 0x50, 0x4B, 0x07, 0x08 };
constexpr quint16 DataDescriptorFlag = 0x0008;
constexpr quint16 StoredMethod = 0;
constexpr quint16 DeflatedMethod = 8;
// The fixed part of a local header, before its name and extra field.
constexpr qint64 LocalHeaderSize = 30;

// The unit of the scan's progress signals: the bar's range and its values
// count the backup in blocks of this many bytes.
constexpr qint64 ProgressUnit = 512;

struct FallbackTag
{
    char second;
    QByteArrayView open;
    QByteArrayView close;
    bool isMail;
};

const FallbackTag FallbackTags[] = {
    { 'e', "<emails ", "</emails>", true },
    { 'n', "<notes ", "</notes>", false },
    { 't', "<tasks ", "</tasks>", false },
    { 'c', "<contacts ", "</contacts>", false },
    { 'a', "<appointments ", "</appointments>", false },
};

const QByteArrayView SkippedEntryNames[] = {
    "Categories.xml", "Contacts.xml", "Calendar.xml", "Tasks.xml", "Notes.xml",
};

// offset + amount, never beyond end: sizes come from the backup and may be
// anything, and the scan must only ever move forward to the end.
qint64 advanceWithin(qint64 offset, quint64 amount, qint64 end)
{
    if (offset >= end || amount >= quint64(end - offset))
        return qMax(offset, end);
    return offset + qint64(amount);
}

// Where a walk that seeks and reads each field on its own would leave the
// descriptor. The progress bar follows that position, step by step, so it
// moves the same however the bytes are really fetched.
class StepPosition
{
public:
    explicit StepPosition(qint64 fileSize)
        : m_size(fileSize)
    {
    }
    qint64 value() const { return m_pos; }
    void seek(qint64 offset) { m_pos = offset; }
    void skip(quint64 amount)
    {
        m_pos = amount > quint64(std::numeric_limits<qint64>::max() - m_pos) ? std::numeric_limits<qint64>::max()
                                                                             : m_pos + qint64(amount);
    }
    void read(qint64 count)
    {
        if (m_pos < m_size)
            m_pos = count >= m_size - m_pos ? m_size : m_pos + count;
    }

private:
    qint64 m_size;
    qint64 m_pos = 0;
};

// The "/"-separated components of an entry name, as views into it.
using NameComponents = QVarLengthArray<QByteArrayView, 12>;

NameComponents componentsOf(QByteArrayView name)
{
    NameComponents components;
    qsizetype start = 0;
    for (;;) {
        const qsizetype slash = name.indexOf('/', start);
        if (slash < 0) {
            components.append(name.sliced(start));
            return components;
        }
        components.append(name.sliced(start, slash - start));
        start = slash + 1;
    }
}

// A message entry's file name holds both marks, anywhere in it.
bool isMessageName(QByteArrayView fileName)
{
    return fileName.contains("__message_attachment__") && fileName.contains(".xml");
}

bool isSkippedEntry(const NameComponents &components)
{
    for (QByteArrayView component : components) {
        for (QByteArrayView skipped : SkippedEntryNames) {
            if (component == skipped)
                return true;
        }
    }
    return false;
}

// The mail folder of an entry: the components between the account prefix
// ("Accounts/<a>/<b>/" or "Local/<a>/") and the file name, as they stand in it.
QByteArray folderPathOf(const NameComponents &components)
{
    qsizetype prefix = 0;
    if (components.first() == "Accounts")
        prefix = 3;
    else if (components.first() == "Local")
        prefix = 2;
    else
        return QByteArray();
    if (components.size() - 1 <= prefix)
        return QByteArray();
    const char *const first = components[prefix].data();
    const QByteArrayView last = components[components.size() - 2];
    return QByteArray(first, last.data() + last.size() - first);
}

// The block being parsed, followed by a zero byte. A buffer of ordinary
// size is kept from one block to the next: allocating and returning one per
// message costs more than the scan itself.
class EntryBuffer
{
public:
    // Reads [offset, offset + size) of the backup, as far as the file
    // reaches, followed by a zero byte. Null when the buffer cannot be had.
    const char *read(BackupReader &reader, qint64 offset, quint64 size, qint64 fileSize, qint64 *length)
    {
        const qint64 wanted = advanceWithin(offset, size, fileSize) - qMin(offset, fileSize);
        if (m_capacity < size_t(wanted) + 1) {
            // The old buffer goes first, so that the two are never held at once.
            giveBack();
            const size_t capacity = qMax(size_t(wanted) + 1, size_t(64 * 1024));
            m_data.reset(new (std::nothrow) char[capacity]);
            if (!m_data)
                return nullptr;
            m_capacity = capacity;
        }
        *length = reader.copy(offset, m_data.get(), wanted);
        m_data[*length] = '\0';
        return m_data.get();
    }

    // Once a block is handled: an unusually large buffer is given back.
    void release()
    {
        constexpr size_t KeptCapacity = 4 << 20;
        if (m_capacity > KeptCapacity)
            giveBack();
    }

private:
    void giveBack()
    {
        m_data.reset();
        m_capacity = 0;
    }

    std::unique_ptr<char[]> m_data;
    size_t m_capacity = 0;
};

// What measures an entry whose local header gives no usable sizes: the
// size of its data once inflated (for a stored entry, the stored size),
// and where the next header is expected behind it.
struct MeasuredEntry
{
    quint64 uncompressedSize = 0;
    qint64 next = 0;
};

// The length of the data descriptor at the start of bytes when it agrees
// with the CRC-32 and the two sizes, else 0. Its signature is optional, and
// its sizes take eight bytes each in an entry with a ZIP64 field, four
// otherwise; both are tried, the likelier first.
qsizetype descriptorLength(QByteArrayView bytes, quint32 crc, quint64 compressed, quint64 uncompressed, bool zip64,
                           bool signatureNeeded)
{
    for (const bool wide : { zip64, !zip64 }) {
        for (const qsizetype signature : { 4, 0 }) {
            const qsizetype length = signature + (wide ? 20 : 12);
            if (bytes.size() < length || (signature && std::memcmp(bytes.data(), DescriptorSignature, 4) != 0)
                || (!signature && signatureNeeded))
                continue;
            const char *fields = bytes.data() + signature;
            if (le32(fields) != crc)
                continue;
            const bool sizesAgree = wide
                ? le64(fields + 4) == compressed && le64(fields + 12) == uncompressed
                : le32(fields + 4) == quint32(compressed) && le32(fields + 8) == quint32(uncompressed);
            if (sizesAgree)
                return length;
        }
    }
    return 0;
}

// Where the next header is expected behind an entry's data that ends at
// offset, when a data descriptor there agrees with the entry; else -1.
qint64 behindDescriptor(BackupReader &reader, qint64 offset, quint32 crc, quint64 compressed, quint64 uncompressed,
                        bool zip64)
{
    constexpr qint64 LongestDescriptor = 24;
    const qsizetype length =
        descriptorLength(reader.span(offset, LongestDescriptor), crc, compressed, uncompressed, zip64, false);
    return length > 0 ? offset + length : -1;
}

// Whether the user asked the conversion to stop. A search through one
// large entry looks at it as it goes, as the scan does between its steps:
// an entry can take minutes to search.
bool stopAsked()
{
    return StopRequested || ConversionAborted;
}

// Whether the stored bytes [offset, offset + size) have that CRC-32; false
// also when the file ends before them or the user asks to stop.
bool crcAgrees(BackupReader &reader, qint64 offset, quint64 size, quint32 expected)
{
    quint32 crc = quint32(::crc32(0, nullptr, 0));
    for (quint64 done = 0; done < size;) {
        if (stopAsked())
            return false;
        const QByteArrayView bytes = reader.span(offset + qint64(done), BackupReader::WindowSize);
        if (bytes.isEmpty())
            return false;
        const qsizetype take = qsizetype(qMin<quint64>(quint64(bytes.size()), size - done));
        crc = quint32(::crc32(crc, reinterpret_cast<const Bytef *>(bytes.data()), uInt(take)));
        done += quint64(take);
    }
    return crc == expected;
}

// The end of a stored entry's data, found from its data descriptor alone:
// the first place at which a descriptor stands whose CRC-32 and sizes are
// those of the bytes from the data's start up to it.
bool storedEntryEnd(BackupReader &reader, qint64 dataStart, qint64 fileSize, bool zip64, MeasuredEntry *measured)
{
    constexpr qsizetype ShortestDescriptor = 12;
    constexpr qsizetype LongestDescriptor = 24;
    // The CRC-32 of [dataStart, crcEnd), carried forward as the search goes.
    quint32 crc = quint32(::crc32(0, nullptr, 0));
    qint64 crcEnd = dataStart;
    for (qint64 at = dataStart;;) {
        if (stopAsked())
            return false;
        const QByteArrayView bytes = reader.span(at, BackupReader::WindowSize);
        const bool last = at + bytes.size() >= fileSize;
        // Every place whose longest descriptor the window holds; at the
        // end of the file, every place with room for the shortest.
        const qsizetype places = bytes.size() - (last ? ShortestDescriptor : LongestDescriptor) + 1;
        if (places <= 0)
            return false;
        for (qsizetype i = 0; i < places; ++i) {
            const qint64 size = at + i - dataStart;
            // The compressed size stands four bytes in, or eight behind the
            // signature: a test far cheaper than the CRC-32.
            const char *place = bytes.data() + i;
            if (le32(place + 4) != quint32(size) && le32(place + 8) != quint32(size))
                continue;
            crc = quint32(
                ::crc32(crc, reinterpret_cast<const Bytef *>(bytes.data() + (crcEnd - at)), uInt(at + i - crcEnd)));
            crcEnd = at + i;
            // Twelve zero bytes at the start of an attachment would read as
            // the unsigned descriptor of an empty entry.
            const qsizetype length =
                descriptorLength(bytes.sliced(i), crc, quint64(size), quint64(size), zip64, size == 0);
            if (length > 0) {
                *measured = { quint64(size), at + i + length };
                return true;
            }
        }
        if (last)
            return false;
        crc = quint32(
            ::crc32(crc, reinterpret_cast<const Bytef *>(bytes.data() + (crcEnd - at)), uInt(at + places - crcEnd)));
        at += places;
        crcEnd = at;
    }
}

// The end of a deflated entry's data: where its Deflate stream ends, when
// the data descriptor there agrees with what the stream inflates to.
bool deflatedEntryEnd(BackupReader &reader, qint64 dataStart, bool zip64, MeasuredEntry *measured)
{
    z_stream stream = {};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    constexpr uInt OutputSize = 64 * 1024;
    const std::unique_ptr<Bytef[]> output(new Bytef[OutputSize]);
    quint32 crc = quint32(::crc32(0, nullptr, 0));
    quint64 inflated = 0;
    qint64 at = dataStart;
    int status = Z_OK;
    bool stopped = false;
    while (status == Z_OK && !stopped) {
        const QByteArrayView input = reader.span(at, BackupReader::WindowSize);
        if (input.isEmpty())
            break;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
        stream.avail_in = uInt(input.size());
        for (;;) {
            // A kilobyte of the stream can inflate to a megabyte.
            stopped = stopAsked();
            if (stopped)
                break;
            stream.next_out = output.get();
            stream.avail_out = OutputSize;
            status = inflate(&stream, Z_NO_FLUSH);
            const uInt made = OutputSize - stream.avail_out;
            crc = quint32(::crc32(crc, output.get(), made));
            inflated += made;
            // No progress without more input.
            if (status == Z_BUF_ERROR)
                status = Z_OK;
            if (status != Z_OK || (stream.avail_in == 0 && stream.avail_out > 0))
                break;
        }
        at += input.size() - stream.avail_in;
    }
    inflateEnd(&stream);
    if (stopped || status != Z_STREAM_END)
        return false;
    const qint64 next = behindDescriptor(reader, at, crc, quint64(at - dataStart), inflated, zip64);
    if (next < 0)
        return false;
    *measured = { inflated, next };
    return true;
}

// Where the backup stops being readable: the first entry whose end cannot
// be told from its bytes, when no directory says where the scan goes on.
// Nothing behind it can be told from what it holds.
struct ScanDamage
{
    enum class Kind { None, StoredSizesDiffer, NoAgreeingSize, EndsEarly };
    Kind kind = Kind::None;
    QByteArray entry;
    qint64 messagesBefore = 0;
};

// Blocks of messages that were not parsed because no buffer could be had
// for them, and the first of them.
struct UnheldBlocks
{
    qint64 count = 0;
    QByteArray first;

    void note(const QByteArray &block)
    {
        if (count++ == 0)
            first = block;
    }
};

// The message and attachment entries that the backup's directory lists
// and that could not be converted, as the backup is damaged at them or at
// an attachment of theirs, and the first of them.
struct LostEntries
{
    qint64 messages = 0;
    qint64 attachments = 0;
    QByteArray first;

    void note(const QByteArray &name, bool message)
    {
        if (messages + attachments == 0)
            first = name;
        ++(message ? messages : attachments);
    }
};

// The scan itself, one step per pass.
class BackupScanner
{
public:
    BackupScanner(QMessageSavingThread &worker, const QString &path, int descriptor, qint64 fileSize)
        : m_worker(worker)
        , m_path(path)
        , m_fileSize(fileSize)
        , m_reader(descriptor, fileSize)
        , m_position(fileSize)
    {
    }

    enum class End { Complete, Interrupted, ReadFailed };
    End run();

    const ScanDamage &damage() const { return m_damage; }
    const UnheldBlocks &unheld() const { return m_unheld; }
    const LostEntries &lost() const { return m_lost; }
    // Whether the backup ends before the end of what it holds: it has no
    // directory that could be read, and the walk never came to where its
    // end record says the directory begins.
    bool endsEarly() const
    {
        return m_sawEntry && !m_directory.usable() && !(m_directory.endFound() && m_reachedDirectory);
    }

private:
    void localHeader(qint64 header);
    void zeroCrcEntry(qint64 header, quint16 nameLength, quint16 extraLength);
    bool fallback(qint64 start);
    void classify(const QByteArray &name, quint16 method, qint64 dataStart, quint64 size);
    qint64 headerSizesEnd(qint64 header, QByteArrayView name, qint64 dataStart, quint16 method, quint32 crc,
                          quint64 compressed, quint64 uncompressed, bool zip64);
    bool directoryEnd(qint64 header, const DirectoryEntry *listed, qint64 dataStart, quint16 method, bool described,
                      bool zip64, MeasuredEntry *measured);
    bool descriptorEnd(qint64 dataStart, quint16 method, bool zip64, MeasuredEntry *measured);
    const DirectoryEntry *listedEntry(qint64 header, QByteArrayView name) const;
    bool isListed(qint64 offset) const;
    bool followedByEntry(qint64 offset);
    bool cutBehind(qint64 offset) const;
    bool nextListedAt(qint64 header, qint64 offset);
    void damaged(qint64 header, ScanDamage::Kind kind, const QByteArray &name);
    void entryRead(qint64 header, QByteArrayView name, qint64 next);
    void passListedEntries(qint64 offset);

    QMessageSavingThread &m_worker;
    QString m_path;
    const qint64 m_fileSize;
    // Where the next scan step reads; it only ever grows.
    qint64 m_scanOffset = 0;
    BackupReader m_reader;
    EntryBuffer m_entryData;
    StepPosition m_position;
    int m_centralHeaders = 0;
    // Name and extra field of the current local header, kept between headers.
    QVarLengthArray<char, 1024> m_variable;
    CentralDirectory m_directory;
    // Which entries of the directory the scan has read, and up to which it
    // has passed them.
    QBitArray m_listedRead;
    qsizetype m_listedPassed = 0;
    // Whether a whole local header was read: a file without one is no
    // backup of which anything can be said.
    bool m_sawEntry = false;
    bool m_reachedDirectory = false;
    ScanDamage m_damage;
    UnheldBlocks m_unheld;
    LostEntries m_lost;
};

BackupScanner::End BackupScanner::run()
{
    // Read once, before anything else: it says what the backup holds,
    // and whether it is all there.
    m_directory.read(m_reader, m_fileSize);
    m_listedRead.resize(m_directory.usable() ? m_directory.entries().size() : 0);
    m_position.seek(0);
    // A queued signal for every position would cost the scan more than its
    // reads. The bar moves by a thousandth of its width at least, which no
    // one sees as a jump, and always comes to where the scan ended.
    const qint64 progressStep = qMax<qint64>(1, m_fileSize / ProgressUnit / 1000);
    qint64 progress = -1;
    qint64 shownProgress = -1;
    const auto showProgress = [&](bool always) {
        if (progress == shownProgress)
            return;
        if (always || shownProgress < 0 || qAbs(progress - shownProgress) >= progressStep) {
            shownProgress = progress;
            Q_EMIT m_worker.SigForProgressValueOfOlm(progress);
        }
    };
    for (;;) {
        if (ConversionAborted) {
            showProgress(true);
            return End::Interrupted;
        }
        progress = m_position.value() / ProgressUnit;
        showProgress(false);
        if (StopRequested) {
            showProgress(true);
            return End::Interrupted;
        }

        if (m_directory.endFound() && m_scanOffset == m_directory.start())
            m_reachedDirectory = true;
        char signature[4];
        m_reader.copy(m_scanOffset, signature, 4);
        m_position.seek(m_scanOffset);
        m_position.read(4);
        if (std::memcmp(signature, LocalHeaderSignature, 4) == 0) {
            localHeader(m_scanOffset);
        } else if (std::memcmp(signature, CentralHeaderSignature, 4) == 0) {
            ++m_scanOffset;
            if (++m_centralHeaders == 3) {
                // The third central header: what follows is only directory.
                m_position.seek(m_fileSize);
                m_scanOffset = m_fileSize;
            }
        } else if (isListed(m_scanOffset)) {
            // The directory places an entry here, but its header is damaged.
            damaged(m_scanOffset, ScanDamage::Kind::NoAgreeingSize, QByteArray());
        } else {
            fallback(m_scanOffset);
        }

        if (m_reader.failed()) {
            showProgress(true);
            m_worker.ReportFailure(FailureSentence("read", m_path, m_reader.error()));
            return End::ReadFailed;
        }
        if (m_scanOffset >= m_fileSize) {
            // Every entry the directory lists and the scan did not read is
            // counted.
            passListedEntries(std::numeric_limits<qint64>::max());
            showProgress(true);
            return End::Complete;
        }
    }
}

void BackupScanner::localHeader(qint64 header)
{
    char fixed[LocalHeaderSize];
    m_reader.copy(header, fixed, sizeof fixed);
    const quint16 flags = le16(fixed + 6);
    const quint16 method = le16(fixed + 8);
    const quint32 crc = le32(fixed + 14);
    const quint32 compressed32 = le32(fixed + 18);
    const quint32 uncompressed32 = le32(fixed + 22);
    const quint16 nameLength = le16(fixed + 26);
    const quint16 extraLength = le16(fixed + 28);
    m_centralHeaders = 0;

    m_variable.resize(nameLength + extraLength);
    m_reader.copy(header + LocalHeaderSize, m_variable.data(), m_variable.size());
    const QByteArrayView storedName(m_variable.constData(), nameLength);
    const qsizetype zero = storedName.indexOf('\0');
    const QByteArray name = (zero >= 0 ? storedName.first(zero) : storedName).toByteArray();

    // A header that the end of the file cuts: the copy ends in it. A file
    // that holds not even one whole header is no backup at all.
    if (m_fileSize - header < LocalHeaderSize + nameLength + extraLength) {
        if (m_sawEntry || m_directory.usable())
            damaged(header, m_directory.endFound() ? ScanDamage::Kind::NoAgreeingSize : ScanDamage::Kind::EndsEarly,
                    name);
        else
            m_scanOffset = m_fileSize;
        return;
    }
    m_sawEntry = true;

    // Sizes come from the ZIP64 field wherever it stands in the extra
    // field; plain 32-bit sizes count only when they are real sizes.
    bool haveSizes = false;
    bool zip64 = false;
    quint64 uncompressed = 0;
    quint64 compressed = 0;
    const char *extra = m_variable.constData() + nameLength;
    for (qsizetype at = 0; at + 4 <= extraLength;) {
        const quint16 id = le16(extra + at);
        const quint16 length = le16(extra + at + 2);
        if (id == Zip64FieldId && length >= 16 && at + 4 + length <= extraLength) {
            uncompressed = le64(extra + at + 4);
            compressed = le64(extra + at + 12);
            haveSizes = true;
            zip64 = true;
            break;
        }
        at += 4 + length;
    }
    if (!haveSizes && compressed32 != NoSize32 && uncompressed32 != NoSize32) {
        uncompressed = uncompressed32;
        compressed = compressed32;
        haveSizes = true;
    }

    const qint64 dataStart = header + LocalHeaderSize + nameLength + extraLength;
    const bool described = flags & DataDescriptorFlag;
    const bool stored = method == StoredMethod;
    // A zero CRC marks an entry whose local header gives no sizes. A stored
    // entry holds as many bytes as it takes: with two sizes, one would read
    // what the other skips.
    const bool sizesGiven = haveSizes && crc != 0;
    const bool headerSizes = sizesGiven && (!stored || uncompressed == compressed);
    const auto measuredBy = [&](quint64 size, qint64 next) {
        entryRead(header, storedName, next);
        m_position.seek(dataStart);
        m_scanOffset = next;
        classify(name, method, dataStart, size);
    };
    const qint64 byHeader =
        headerSizes ? headerSizesEnd(header, storedName, dataStart, method, crc, compressed, uncompressed, zip64) : -1;
    if (byHeader >= 0 && !described) {
        measuredBy(uncompressed, byHeader);
        return;
    }

    // The sizes of an entry followed by a data descriptor stand only in the
    // descriptor and the central directory. Walking such an entry byte by
    // byte would take a ZIP file attached to a mail for entries of the
    // backup, and the third header of its directory would end the scan. An
    // entry with sizes 0 directly followed by a local header is empty, such
    // as a folder, whatever the directory says.
    const bool sizesZero = !described && haveSizes && uncompressed == 0 && compressed == 0;
    const bool empty = sizesZero && m_reader.matches(dataStart, QByteArrayView(LocalHeaderSignature, 4));
    MeasuredEntry measured;
    if (!empty
        && (directoryEnd(header, listedEntry(header, storedName), dataStart, method, described, zip64, &measured)
            || (described && descriptorEnd(dataStart, method, zip64, &measured)
                && (m_directory.usable() || followedByEntry(measured.next) || cutBehind(measured.next))))) {
        measuredBy(measured.uncompressedSize, measured.next);
        return;
    }
    if (byHeader >= 0) {
        measuredBy(uncompressed, byHeader);
        return;
    }
    // With a directory, an entry it cannot measure is damaged like one
    // whose sizes disagree: walking its bytes would find its data's. So is
    // one of sizes 0 that nothing an entry may end at follows: what stands
    // there is the next entry's data.
    const bool emptyDisagrees = sizesZero && !empty && !followedByEntry(dataStart) && !cutBehind(dataStart);
    if (sizesGiven || described || (m_directory.usable() && !empty) || emptyDisagrees) {
        const bool pastTheEnd = sizesGiven && compressed > quint64(m_fileSize - dataStart);
        ScanDamage::Kind kind = ScanDamage::Kind::NoAgreeingSize;
        if (pastTheEnd && !m_directory.endFound())
            kind = ScanDamage::Kind::EndsEarly;
        else if (sizesGiven && !headerSizes)
            kind = ScanDamage::Kind::StoredSizesDiffer;
        damaged(header, kind, name);
        return;
    }
    if (empty)
        entryRead(header, storedName, dataStart);
    // Still counted when compressed, though where it ends is unknown.
    if (!stored)
        classify(name, method, dataStart, 0);
    zeroCrcEntry(header, nameLength, extraLength);
}

// Where the next header is expected behind an entry whose local header
// gives its sizes, when the bytes agree with them; else -1. Sizes that no
// byte confirms would end the entry inside its own data or inside the next
// entry's, and the scan would go on from there.
qint64 BackupScanner::headerSizesEnd(qint64 header, QByteArrayView name, qint64 dataStart, quint16 method, quint32 crc,
                                     quint64 compressed, quint64 uncompressed, bool zip64)
{
    if (compressed > quint64(m_fileSize - dataStart))
        return -1;
    const qint64 end = dataStart + qint64(compressed);
    if (nextListedAt(header, end))
        return end;
    const qint64 behind = behindDescriptor(m_reader, end, crc, compressed, uncompressed, zip64);
    if (behind >= 0)
        return behind;
    // No header stands behind the data: bytes outside any entry, a damaged
    // header, or the cut of a copy. The entry's CRC-32 then tells whether
    // the sizes are those of its bytes. Without a directory to say where
    // the next entry is, that counts only at the end of the file.
    if (!m_directory.usable() && !cutBehind(end))
        return -1;
    if (method == StoredMethod)
        return crcAgrees(m_reader, dataStart, compressed, crc) ? end : -1;
    // A compressed entry's CRC-32 is that of what it inflates to; its record
    // in the directory stands in for it.
    const DirectoryEntry *listed = listedEntry(header, name);
    const bool recordsAgree = listed && listed->crc == crc && listed->compressedSize == compressed
        && listed->uncompressedSize == uncompressed;
    return recordsAgree || !m_directory.usable() ? end : -1;
}

// An entry measured by the central directory, where the bytes at the end it
// gives agree: the entry's data descriptor (when it announces one), the
// next entry it lists or the directory itself, or the CRC-32 of a stored
// entry's data.
bool BackupScanner::directoryEnd(qint64 header, const DirectoryEntry *entry, qint64 dataStart, quint16 method,
                                 bool described, bool zip64, MeasuredEntry *measured)
{
    if (!entry || (method == StoredMethod && entry->compressedSize != entry->uncompressedSize)
        || entry->compressedSize > quint64(m_fileSize - dataStart))
        return false;
    const qint64 end = dataStart + qint64(entry->compressedSize);
    qint64 next = described
        ? behindDescriptor(m_reader, end, entry->crc, entry->compressedSize, entry->uncompressedSize, zip64)
        : -1;
    if (next < 0
        && (nextListedAt(header, end)
            || (method == StoredMethod && entry->compressedSize > 0
                && crcAgrees(m_reader, dataStart, entry->compressedSize, entry->crc))))
        next = end;
    if (next < 0)
        return false;
    *measured = { entry->uncompressedSize, next };
    return true;
}

// An entry that announces a data descriptor, measured by that descriptor
// alone: a compressed entry's data cannot be checked against its CRC-32
// without inflating it.
bool BackupScanner::descriptorEnd(qint64 dataStart, quint16 method, bool zip64, MeasuredEntry *measured)
{
    if (method == StoredMethod)
        return storedEntryEnd(m_reader, dataStart, m_fileSize, zip64, measured);
    if (method == DeflatedMethod)
        return deflatedEntryEnd(m_reader, dataStart, zip64, measured);
    return false;
}

// The directory's entry for the local header at header with that name, or
// null.
const DirectoryEntry *BackupScanner::listedEntry(qint64 header, QByteArrayView name) const
{
    return m_directory.usable() ? m_directory.find(header, CentralDirectory::nameHash(name)) : nullptr;
}

bool BackupScanner::isListed(qint64 offset) const
{
    if (!m_directory.usable())
        return false;
    const qsizetype at = m_directory.firstAt(offset);
    return at < m_directory.entries().size() && m_directory.entries()[at].localHeader == quint64(offset);
}

// Without a directory that can be read: whether what stands at offset is
// what may follow an entry, a local header or the directory.
bool BackupScanner::followedByEntry(qint64 offset)
{
    return m_reader.matches(offset, QByteArrayView(LocalHeaderSignature, 4))
        || m_reader.matches(offset, QByteArrayView(CentralHeaderSignature, 4))
        || (m_directory.endFound() && offset == m_directory.start());
}

// Whether a copy without an end record may have been cut right behind
// offset: too little is left there for a local header.
bool BackupScanner::cutBehind(qint64 offset) const
{
    return !m_directory.endFound() && m_fileSize - offset < LocalHeaderSize;
}

// Whether what follows the entry at header stands at offset. With a
// directory it must be the next entry the directory lists, or the
// directory itself: a size that reaches a later entry swallows the one
// between.
bool BackupScanner::nextListedAt(qint64 header, qint64 offset)
{
    if (!m_directory.usable())
        return followedByEntry(offset);
    return offset == m_directory.headerAfter(header)
        && (offset == m_directory.start() || m_reader.matches(offset, QByteArrayView(LocalHeaderSignature, 4)));
}

// An entry whose end is unknown. With a directory the scan goes on at the
// next entry it lists, and counts what it passes; without one it ends
// there, and what came before is still written.
void BackupScanner::damaged(qint64 header, ScanDamage::Kind kind, const QByteArray &name)
{
    // Stopped while the entry's end was looked for: the next step ends the
    // scan.
    if (stopAsked())
        return;
    if (m_directory.usable()) {
        m_scanOffset = qMax(m_directory.headerAfter(header), header + 1);
        m_position.seek(m_scanOffset);
        return;
    }
    m_damage = { kind, name, OlmMessageCount };
    m_scanOffset = m_fileSize;
}

// The entry at header was read, up to where the next one is expected: the
// directory's entries for it count as read, at its header or, misplaced,
// inside it by their name. Those it places before it are passed.
void BackupScanner::entryRead(qint64 header, QByteArrayView name, qint64 next)
{
    if (!m_directory.usable())
        return;
    passListedEntries(header);
    const QList<DirectoryEntry> &entries = m_directory.entries();
    const quint64 end = quint64(qMax(next, header + 1));
    std::optional<quint32> nameHash;
    for (qsizetype i = m_directory.firstAt(header); i < entries.size() && entries[i].localHeader < end; ++i) {
        if (entries[i].localHeader != quint64(header)) {
            if (!nameHash)
                nameHash = CentralDirectory::nameHash(name);
            if (entries[i].nameHash != *nameHash)
                continue;
        }
        m_listedRead.setBit(i);
    }
}

// Counts the message and attachment entries that the directory places
// before offset and the scan did not read. An attachment among them goes
// into the index as lost, so that the message that lists it, which
// follows it, is not written without it.
void BackupScanner::passListedEntries(qint64 offset)
{
    if (!m_directory.usable())
        return;
    const QList<DirectoryEntry> &entries = m_directory.entries();
    for (; m_listedPassed < entries.size() && entries[m_listedPassed].localHeader < quint64(offset); ++m_listedPassed) {
        if (m_listedRead.testBit(m_listedPassed))
            continue;
        QByteArray name = m_directory.nameOf(entries[m_listedPassed], m_reader);
        const qsizetype zero = name.indexOf('\0');
        if (zero >= 0)
            name.truncate(zero);
        const NameComponents components = componentsOf(name);
        // Folders and the skipped entries hold no mail.
        if (isSkippedEntry(components) || components.last().isEmpty())
            continue;
        const bool message = isMessageName(components.last());
        if (!message)
            AddLostOlmAttachmentEntry(name);
        m_lost.note(name, message);
    }
}

void BackupScanner::classify(const QByteArray &name, quint16 method, qint64 dataStart, quint64 size)
{
    const NameComponents components = componentsOf(name);
    if (isSkippedEntry(components)) {
        m_position.skip(size);
        return;
    }
    // Compressed data is never read as if it were stored: a message entry
    // would give no message, an attachment garbage under its name.
    const bool compressed = method != StoredMethod;
    if (isMessageName(components.last())) {
        if (compressed) {
            CompressedOlmEntries().countMessage(name);
            return;
        }
        qint64 length = 0;
        const qint64 leftOut = OlmMessagesLeftOut();
        if (const char *data = m_entryData.read(m_reader, dataStart, size, m_fileSize, &length))
            m_worker.ParseOlmEmails(folderPathOf(components), QByteArray::fromRawData(data, length), dataStart);
        else
            m_unheld.note(name);
        if (OlmMessagesLeftOut() != leftOut)
            m_lost.note(name, true);
        m_entryData.release();
        m_position.read(qint64(qMin<quint64>(size, quint64(std::numeric_limits<qint64>::max()))));
        return;
    }
    if (compressed) {
        AddCompressedOlmAttachmentEntry(name);
        return;
    }
    // The writer reads this data from the backup; what lies past the end of
    // the file was never there.
    const qint64 available = advanceWithin(dataStart, size, m_fileSize) - dataStart;
    m_worker.AddOlmAttachmentEntry(name, dataStart, available);
}

void BackupScanner::zeroCrcEntry(qint64 header, quint16 nameLength, quint16 extraLength)
{
    const qint64 dataStart = advanceWithin(header, 30u + nameLength + extraLength, m_fileSize);
    m_scanOffset = dataStart;
    m_position.seek(dataStart);
    if (!m_reader.matches(dataStart, QByteArrayView(LocalHeaderSignature, 4)))
        fallback(dataStart);
    m_centralHeaders = 0;
}

// Looks for one of the XML blocks of a backup at start. True when a block
// was found (and, for mail, parsed); the scan then goes on behind it.
bool BackupScanner::fallback(qint64 start)
{
    m_scanOffset = start + 1;
    m_position.seek(start);
    m_position.read(1);
    if (m_reader.byteAt(start) != '<')
        return false;
    m_position.read(1);
    const int second = m_reader.byteAt(start + 1);
    const FallbackTag *tag = nullptr;
    for (const FallbackTag &candidate : FallbackTags) {
        if (candidate.second == second)
            tag = &candidate;
    }
    if (!tag)
        return false;
    for (qsizetype i = 2; i < tag->open.size(); ++i) {
        m_position.read(1);
        if (m_reader.byteAt(start + i) != static_cast<unsigned char>(tag->open[i]))
            return false;
    }

    const qint64 close = m_reader.find(start + tag->open.size(), tag->close);
    const qint64 end = close < 0 ? m_fileSize : close + tag->close.size();
    if (tag->isMail) {
        qint64 length = 0;
        const QByteArray block = "the mail block at byte " + QByteArray::number(start);
        const qint64 leftOut = OlmMessagesLeftOut();
        if (const char *data = m_entryData.read(m_reader, start, quint64(end - start), m_fileSize, &length))
            m_worker.ParseOlmEmails(QByteArray(), QByteArray::fromRawData(data, length), start);
        else
            m_unheld.note(block);
        if (OlmMessagesLeftOut() != leftOut)
            m_lost.note(block, true);
        m_entryData.release();
    }
    m_position.seek(end);
    m_scanOffset = end;
    m_centralHeaders = 0;
    return true;
}

QString countOf(qint64 count, const char *thing)
{
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(thing)).arg(count == 1 ? "" : "s");
}

QString entryCounts(qint64 messages, qint64 attachments)
{
    QStringList counts;
    if (messages > 0)
        counts << countOf(messages, "message");
    if (attachments > 0)
        counts << countOf(attachments, "attachment");
    return counts.join(QLatin1String(" and "));
}

QString compressedEntriesSentence(const OlmCompressedEntries &entries, const QString &backup)
{
    return QStringLiteral("%1 of %2 could not be converted, as compressed entries are not read. The first was %3.")
        .arg(entryCounts(entries.messages, entries.attachments), backup, QString::fromUtf8(entries.first));
}

QString endsEarlySentence(const QString &backup, qint64 converted)
{
    return QStringLiteral("%1 ends early, as if the copy was cut short; %2 before the cut %3 converted.")
        .arg(backup, countOf(converted, "message"), converted == 1 ? QLatin1String("was") : QLatin1String("were"));
}

QString damageSentence(const ScanDamage &damage, const QString &backup)
{
    if (damage.kind == ScanDamage::Kind::EndsEarly)
        return endsEarlySentence(backup, damage.messagesBefore);
    const QString reason = damage.kind == ScanDamage::Kind::StoredSizesDiffer
        ? QStringLiteral("that entry is stored with two different sizes")
        : QStringLiteral("no size given for that entry agrees with its bytes");
    return QStringLiteral("Could not read %1 from its entry %2 on, as %3; %4 before it %5 converted.")
        .arg(backup, QString::fromUtf8(damage.entry), reason, countOf(damage.messagesBefore, "message"),
             damage.messagesBefore == 1 ? QLatin1String("was") : QLatin1String("were"));
}

QString lostSentence(const LostEntries &lost, const QString &backup)
{
    return QStringLiteral("%1 of %2 could not be converted, as the backup is damaged there. The first was %3.")
        .arg(entryCounts(lost.messages, lost.attachments), backup, QString::fromUtf8(lost.first));
}

QString unheldSentence(const UnheldBlocks &unheld, const QString &backup)
{
    const bool one = unheld.count == 1;
    return QStringLiteral("Could not hold %1 %2 of %3 in memory (%4), so %5 messages were not converted. The first was "
                          "%6.")
        .arg(QString::number(unheld.count), one ? QLatin1String("entry") : QLatin1String("entries"), backup,
             qt_error_string(ENOMEM), one ? QLatin1String("its") : QLatin1String("their"),
             QString::fromUtf8(unheld.first));
}

} // namespace

void QMessageSavingThread::ConvertOlmBackup()
{
    FreeOlmMessageList();
    StopRequested = false;
    ClearOlmAttachmentIndex();
    CompressedOlmEntries() = OlmCompressedEntries();
    OlmMessagesLeftOut() = 0;

    BackupScanner::End end = BackupScanner::End::Interrupted;
    // What the scan could not convert, one sentence for each reason; what
    // it passed over at damage, and a cut, are said last.
    QStringList leftOut;
    QStringList lostToDamage;
    {
        const FileDescriptor backup(OpenOlmFile());
        const int openError = errno;
        const qint64 fileSize = QFileInfo(m_request.sourcePath).size();
        Q_EMIT SettingForOlm(fileSize / ProgressUnit);
        if (!backup.isOpen()) {
            StopRequested = true;
            ReportFailure(FailureSentence("open", m_request.sourcePath, openError));
        } else {
            StopRequested = false;
            BackupScanner scanner(*this, m_request.sourcePath, backup.get(), fileSize);
            end = scanner.run();
            if (scanner.damage().kind != ScanDamage::Kind::None)
                leftOut << damageSentence(scanner.damage(), m_request.sourcePath);
            if (scanner.lost().messages + scanner.lost().attachments > 0)
                lostToDamage << lostSentence(scanner.lost(), m_request.sourcePath);
            if (scanner.damage().kind == ScanDamage::Kind::None && end == BackupScanner::End::Complete
                && scanner.endsEarly())
                lostToDamage << endsEarlySentence(m_request.sourcePath, OlmMessageCount);
            if (scanner.unheld().count > 0)
                leftOut << unheldSentence(scanner.unheld(), m_request.sourcePath);
        }
    }
    // The scanner has ended with its scope: the messages are written with
    // the memory the walk used.
    if (end == BackupScanner::End::Complete) {
        Q_EMIT FinishScaning();
        SaveOlmMailFolders();
    }

    // Reported once everything else is written: the writer stops at a
    // failure reported before it. A writer that failed, or a Stop, has
    // already ended the run without success, and one box says so.
    const OlmCompressedEntries &compressed = CompressedOlmEntries();
    if (compressed.messages > 0 || compressed.attachments > 0)
        leftOut << compressedEntriesSentence(compressed, m_request.sourcePath);
    leftOut << lostToDamage;
    if (end == BackupScanner::End::Complete && !leftOut.isEmpty()) {
        if (!ConversionAborted)
            ReportFailure(leftOut.join(QLatin1Char('\n')));
    } else if (!StopRequested && end != BackupScanner::End::ReadFailed && !OlmMessageListHead) {
        Q_EMIT NoDataIntoFile();
        ConversionAborted = true;
    }
    FreeOlmMessageList();
}

int QMessageSavingThread::OpenOlmFile()
{
    const QByteArray path = QFile::encodeName(m_request.sourcePath);
    return ::open(path.constData(), O_RDONLY | O_CLOEXEC);
}
