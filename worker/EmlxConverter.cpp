#include "worker/QMessageSavingThread.h"

#include "worker/ConversionState.h"
#include "worker/FileOperations.h"
#include "worker/MimeParts.h"
#include "worker/RgeMailboxAppender.h"
#include "worker/SourceFormat.h"
#include "worker/TransferEncoding.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPair>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

const QByteArray TrailerDeclaration = QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
const QString PartSuffix = QStringLiteral(".emlxpart");

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Orders names as Apple Mail numbers its messages: runs of digits compare
// by value, so "7.emlx" comes before "12.emlx". Equal values with different
// leading zeros, and everything else, fall back to plain order, which keeps
// the order total and the same on every run.
bool namesInOrder(const QString &a, const QString &b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            qsizetype endA = i;
            qsizetype endB = j;
            while (endA < a.size() && isDigit(a[endA]))
                ++endA;
            while (endB < b.size() && isDigit(b[endB]))
                ++endB;
            qsizetype startA = i;
            qsizetype startB = j;
            while (startA < endA - 1 && a[startA] == QLatin1Char('0'))
                ++startA;
            while (startB < endB - 1 && b[startB] == QLatin1Char('0'))
                ++startB;
            const qsizetype lengthA = endA - startA;
            const qsizetype lengthB = endB - startB;
            if (lengthA != lengthB)
                return lengthA < lengthB;
            const int order = QStringView(a).mid(startA, lengthA).compare(QStringView(b).mid(startB, lengthB));
            if (order != 0)
                return order < 0;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j))
        return (a.size() - i) < (b.size() - j);
    return a < b;
}

// What could not be converted: messages not written or written without a
// part's body, and folders the walk could not read, which may hold more.
struct Skipped
{
    int messages = 0;
    int folders = 0;
    QString first;
    QString firstReason;

    void addMessage(const QString &message, const QString &reason)
    {
        ++messages;
        keepFirst(message, reason);
    }
    void addFolder(const QString &folder, const QString &reason)
    {
        ++folders;
        keepFirst(folder, reason);
    }
    bool any() const { return messages > 0 || folders > 0; }

    QString sentence(qsizetype attempted) const
    {
        QStringList counts;
        if (messages > 0)
            counts << QStringLiteral("%1 of %2 messages").arg(messages).arg(attempted);
        if (folders > 0)
            counts << (folders == 1 ? QStringLiteral("1 folder") : QStringLiteral("%1 folders").arg(folders));
        return QStringLiteral("%1 could not be converted. The first was %2: %3")
            .arg(counts.join(QStringLiteral(" and ")), first, firstReason);
    }

private:
    void keepFirst(const QString &path, const QString &reason)
    {
        if (first.isEmpty()) {
            first = path;
            firstReason = reason;
        }
    }
};

bool isMailboxFolderName(const QString &name)
{
    return name.endsWith(QLatin1String(".mbox")) || name.endsWith(QLatin1String(".imapmbox"));
}

// Lists every entry below a store's folder whose name ends in ".emlx" or
// ".emlxpart", each path beginning with the folder as given, a folder's
// entries in name order and each sub-folder's entries right behind the
// sub-folder. A link to a folder is followed once the folders themselves
// are listed (a large mailbox may be kept on another disk), and each real
// folder is listed once, so that a loop of links ends and a mailbox reached
// twice is not converted twice. A folder that cannot be read is counted as
// skipped: a whole mailbox may be in it.
class StoreWalk
{
public:
    StoreWalk(QStringList *messages, QStringList *parts, Skipped *skipped)
        : m_messages(messages)
        , m_parts(parts)
        , m_skipped(skipped)
    {
    }

    void list(const QString &root)
    {
        const QString withSlash = root + QLatin1Char('/');
        listFolder(root,
                   withSlash.contains(QLatin1String(".mbox/")) || withSlash.contains(QLatin1String(".imapmbox/")));
        while (!m_links.isEmpty()) {
            const auto [path, insideMailbox] = m_links.takeFirst();
            listFolder(path, insideMailbox);
        }
    }

private:
    enum class Kind { Folder, LinkToFolder, Other };

    struct Entry
    {
        QString name;
        Kind kind;
    };

    // What an entry of the folder at prefix is; only a link, or an entry
    // of a file system that does not say, costs a look.
    static Kind kindOf(const QByteArray &prefix, const char *name, unsigned char type)
    {
        if (type == DT_DIR)
            return Kind::Folder;
        if (type != DT_LNK && type != DT_UNKNOWN)
            return Kind::Other;
        const QByteArray path = prefix + name;
        struct stat status = {};
        if (type == DT_UNKNOWN) {
            if (::lstat(path.constData(), &status) != 0)
                return Kind::Other;
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_DIR)
            return Kind::Folder;
        if (type == DT_LNK && ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode))
            return Kind::LinkToFolder;
        return Kind::Other;
    }

    void listFolder(const QString &folder, bool insideMailbox)
    {
        const QByteArray native = QFile::encodeName(folder);
        DIR *listing = ::opendir(native.constData());
        if (!listing) {
            m_skipped->addFolder(folder, FailureSentence("read", folder, errno));
            return;
        }
        struct stat status = {};
        if (::fstat(::dirfd(listing), &status) == 0) {
            const QPair<quint64, quint64> identity(quint64(status.st_dev), quint64(status.st_ino));
            if (m_visited.contains(identity)) {
                ::closedir(listing);
                return;
            }
            m_visited.insert(identity);
        }
        const QByteArray prefix = native.endsWith('/') ? native : native + '/';
        QList<Entry> entries;
        // readdir tells its end from a failure only by errno.
        errno = 0;
        while (const dirent *entry = ::readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                entries.append({ QFile::decodeName(entry->d_name), kindOf(prefix, entry->d_name, entry->d_type) });
            errno = 0;
        }
        const int reason = errno;
        ::closedir(listing);
        if (reason != 0)
            m_skipped->addFolder(folder, FailureSentence("read", folder, reason));

        std::sort(entries.begin(), entries.end(),
                  [](const Entry &x, const Entry &y) { return namesInOrder(x.name, y.name); });
        const QString folderPrefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
        for (const Entry &entry : std::as_const(entries)) {
            const QString path = folderPrefix + entry.name;
            // macOS writes an AppleDouble file "._name" beside every file
            // copied to a disk that keeps no extended attributes.
            if (!entry.name.startsWith(QLatin1String("._"))) {
                if (entry.name.endsWith(QLatin1String(".emlx")))
                    m_messages->append(path);
                else if (entry.name.endsWith(PartSuffix))
                    m_parts->append(path);
            }
            if (entry.kind == Kind::Other)
                continue;
            // A mailbox's attachment folders hold the decoded bodies of
            // its messages' parts, an attached message among them.
            if (insideMailbox && entry.name == QLatin1String("Attachments"))
                continue;
            const bool inside = insideMailbox || isMailboxFolderName(entry.name);
            if (entry.kind == Kind::Folder)
                listFolder(path, inside);
            else
                m_links.append({ path, inside });
        }
    }

    QStringList *m_messages;
    QStringList *m_parts;
    Skipped *m_skipped;
    QSet<QPair<quint64, quint64>> m_visited;
    QList<std::pair<QString, bool>> m_links;
};

// Bytes in memory of their own: a size that the system cannot give is told
// by reserve(), never thrown.
class ByteBuffer
{
public:
    ByteBuffer() = default;
    ~ByteBuffer() { std::free(m_data); }
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    // Never leaves the buffer without memory, so that data() points at
    // some even for no bytes.
    bool reserve(qsizetype capacity)
    {
        capacity = qMax<qsizetype>(capacity, 1);
        if (capacity <= m_capacity)
            return true;
        void *grown = std::realloc(m_data, size_t(capacity));
        if (!grown)
            return false;
        m_data = static_cast<char *>(grown);
        m_capacity = capacity;
        return true;
    }
    // Gives the memory back when it holds more than keep bytes.
    void shrink(qsizetype keep)
    {
        if (m_capacity > keep) {
            std::free(m_data);
            m_data = nullptr;
            m_capacity = 0;
        }
        m_size = 0;
    }
    char *data() { return m_data; }
    void setSize(qsizetype size) { m_size = size; }
    // Within the capacity reserved.
    void write(const char *data, qsizetype size)
    {
        if (size <= 0)
            return;
        std::memcpy(m_data + m_size, data, size_t(size));
        m_size += size;
    }
    QByteArrayView view() const { return QByteArrayView(m_data, m_size); }

private:
    char *m_data = nullptr;
    qsizetype m_size = 0;
    qsizetype m_capacity = 0;
};

QString memoryFailure(const QString &path)
{
    return QStringLiteral("Could not hold %1 in memory: %2").arg(path, qt_error_string(ENOMEM));
}

// Reads a message file whole into bytes; false, with *failure, when it
// cannot be read or held.
bool readMessageFile(const QString &path, ByteBuffer *bytes, QString *failure)
{
    const FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    struct stat status = {};
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0) {
        *failure = FailureSentence("read", path, errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        *failure = FailureSentence("read", path, EISDIR);
        return false;
    }
    // A file's size is known; what else may be read is read to its end.
    const bool sized = S_ISREG(status.st_mode);
    qsizetype capacity = sized ? qsizetype(status.st_size) : qsizetype(64) << 10;
    qsizetype size = 0;
    for (;;) {
        if (!bytes->reserve(capacity)) {
            *failure = memoryFailure(path);
            return false;
        }
        qint64 got = 0;
        if (const int reason = ReadAll(file.get(), bytes->data() + size, capacity - size, &got)) {
            *failure = FailureSentence("read", path, reason);
            return false;
        }
        size += got;
        if (sized || size < capacity)
            break;
        capacity *= 2;
    }
    bytes->setSize(size);
    return true;
}

// A line that a reader of the mailbox would take for the start of a message.
bool isFromLine(const char *line, qsizetype length)
{
    return length >= 5 && std::memcmp(line, "From ", 5) == 0;
}

// The message lines of an .emlx file, written to out: "From " lines quoted,
// a CR LF line end made LF (text mode), and the "Received-Spf:" header
// dropped with its blank-led continuation lines. With dropFirst the first
// line left (the byte count) is dropped as well. Runs of lines that need
// none of this are written whole.
template <typename Sink>
void messageLines(const char *data, qsizetype size, bool dropFirst, Sink &out)
{
    bool droppingHeader = false;
    qsizetype pending = 0; // the start of what is still to be written
    qsizetype start = 0;
    while (start < size) {
        const void *found = std::memchr(data + start, '\n', size_t(size - start));
        const qsizetype end = found ? static_cast<const char *>(found) - data + 1 : size;
        const qsizetype length = end - start;
        const char *line = data + start;
        const auto drop = [&] {
            out.write(data + pending, start - pending);
            pending = end;
        };

        if (droppingHeader) {
            if (line[0] == ' ') {
                drop();
                start = end;
                continue;
            }
            // The line behind the header is tested like any other: taken
            // as it stands, a "From " line would split the message in two.
            droppingHeader = false;
        }
        if (length >= 13 && std::memcmp(line, "Received-Spf:", 13) == 0) {
            droppingHeader = true;
            drop();
        } else if (dropFirst) {
            dropFirst = false;
            drop();
        } else {
            if (isFromLine(line, length)) {
                out.write(data + pending, start - pending);
                out.write(">", 1);
                pending = start;
            }
            if (length >= 2 && line[length - 1] == '\n' && line[length - 2] == '\r') {
                out.write(data + pending, end - 2 - pending);
                out.write("\n", 1);
                pending = end;
            }
        }
        start = end;
    }
    out.write(data + pending, size - pending);
}

// The most bytes messageLines() writes for size bytes: one ">" for every
// line of at least five.
qsizetype messageLinesBound(qsizetype size)
{
    return size + size / 5 + 1;
}

// Where the stored message of an .emlx file lies in it.
struct MessageRange
{
    qsizetype begin = 0;
    qsizetype end = 0;
    // Whether the first line (the byte count) lies in the range.
    bool countLine = true;
    // For a file that ends before its message, the bytes it holds of it
    // and the bytes its first line gives; 0 otherwise.
    qulonglong held = 0;
    qulonglong counted = 0;
};

// The first line of an .emlx file gives the message's length in bytes,
// which counts where the trailer's declaration stands right behind it, as
// a body may well quote the declaration and the last line may lack a line
// end. A count in characters, or in CR LF line ends of a file with LF ones,
// ends elsewhere: the message then ends where the trailer begins, found by
// its declaration. A file that holds neither is cut short, unless it ends
// inside the trailer's first line, which leaves the message whole.
MessageRange messageRange(QByteArrayView file)
{
    MessageRange range;
    range.end = file.size();
    const qsizetype firstEnd = file.indexOf('\n');
    qulonglong length = 0;
    bool counted = false;
    if (firstEnd >= 0) {
        const QByteArray count = file.first(firstEnd).trimmed().toByteArray();
        counted =
            !count.isEmpty() && std::all_of(count.cbegin(), count.cend(), [](char c) { return c >= '0' && c <= '9'; });
        if (counted)
            length = count.toULongLong(&counted);
    }
    const qsizetype start = firstEnd + 1;
    const qulonglong available = qulonglong(file.size() - start);
    const qsizetype declaration = [&] {
        if (counted && length <= available && file.sliced(start + qsizetype(length)).startsWith(TrailerDeclaration))
            return start + qsizetype(length);
        return file.indexOf(TrailerDeclaration);
    }();
    const bool countHolds = counted && length <= available
        && (declaration == start + qsizetype(length)
            || (declaration < 0 && TrailerDeclaration.startsWith(file.sliced(start + qsizetype(length)))));
    if (countHolds) {
        range.begin = start;
        range.end = start + qsizetype(length);
        range.countLine = false;
    } else if (declaration >= 0) {
        range.end = declaration;
    } else if (counted && length > available) {
        range.held = available;
        range.counted = length;
    }
    return range;
}

// A body as the converter reads text, written piece by piece: a CR LF line
// end becomes LF, a line that begins "From " is quoted as the message's own
// are, and the body ends with a line end, or the boundary line behind it
// would be lost in its last line.
class TextBodyEncoder
{
public:
    void encode(QByteArrayView bytes, bool last, QByteArray &out)
    {
        const QByteArrayView text = JoinedWithPending(m_pending, m_joined, bytes);
        const char *data = text.data();
        const qsizetype size = text.size();
        // Whether a line begins "From ", and whether a CR ends one, is
        // known from five bytes on.
        const qsizetype settled = last ? size : size - 5;
        const qsizetype base = out.size();
        out.resize(base + messageLinesBound(size) + 1);
        char *written = out.data() + base;
        qsizetype i = 0;
        while (i < settled) {
            if (m_lineStart && isFromLine(data + i, size - i))
                *written++ = '>';
            m_lineStart = false;
            const void *found = std::memchr(data + i, '\n', size_t(size - i));
            qsizetype end = found ? static_cast<const char *>(found) - data + 1 : settled;
            qsizetype copy = end - i;
            if (found && copy >= 2 && data[end - 2] == '\r')
                copy -= 2;
            std::memcpy(written, data + i, size_t(copy));
            written += copy;
            if (found) {
                if (copy < end - i)
                    *written++ = '\n';
                m_lineStart = true;
            }
            i = end;
        }
        if (written > out.data() + base)
            m_endsLine = written[-1] == '\n';
        if (last && !m_endsLine)
            *written++ = '\n';
        out.resize(written - out.constData());
        if (i < size)
            m_pending.append(data + i, size - i);
    }

private:
    QByteArray m_pending;
    QByteArray m_joined;
    bool m_lineStart = true;
    // Nothing written ends with a line end as well.
    bool m_endsLine = true;
};

// How a left-out body is written: as text is read, or in its part's
// transfer encoding.
enum class BodyForm { Text, Base64, QuotedPrintable };

bool bodyForm(const QByteArray &encoding, BodyForm *form)
{
    if (encoding == "base64")
        *form = BodyForm::Base64;
    else if (encoding == "quoted-printable")
        *form = BodyForm::QuotedPrintable;
    else if (encoding.isEmpty() || encoding == "7bit" || encoding == "8bit" || encoding == "binary")
        *form = BodyForm::Text;
    else
        return false;
    return true;
}

class BodyEncoder
{
public:
    BodyEncoder(BodyForm form, const QList<QByteArray> &boundaries)
        : m_form(form)
        , m_quoted(boundaries, LfQuotedPrintable)
    {
    }

    void encode(QByteArrayView bytes, bool last, QByteArray &out)
    {
        switch (m_form) {
        case BodyForm::Text:
            m_text.encode(bytes, last, out);
            break;
        case BodyForm::Base64:
            m_base64.encode(bytes, last, out);
            break;
        case BodyForm::QuotedPrintable:
            m_quoted.encode(bytes, last, out);
            // A text without a final line end keeps it out of the decoded
            // body.
            if (last && !m_quoted.atLineStart())
                out.append("=\n");
            break;
        }
    }

private:
    BodyForm m_form;
    TextBodyEncoder m_text;
    Base64LineEncoder m_base64;
    QuotedPrintableEncoder m_quoted;
};

// A left-out body is read and written this many bytes at a time, so that
// memory does not follow its size: a whole number of Base64 lines.
constexpr qsizetype BodyChunkBytes = 57 * 16 * 1024;

// The buffers that bodies are read and encoded in, kept from one to the next.
struct BodyBuffers
{
    ByteBuffer read;
    QByteArray encoded;
};

QString writtenWithoutBody(const QByteArray &number, const QString &reason)
{
    return QStringLiteral("Written without the body of the part numbered %1: %2")
        .arg(QString::fromLatin1(number), reason);
}

// Writes the body held in the file at path into the message, encoded in
// form. False, with *problem, when the body is missing or cut short.
bool writeBody(const QString &path, BodyForm form, const QList<QByteArray> &boundaries, const QByteArray &number,
               RgeMailboxAppender &out, BodyBuffers &buffers, QString *problem)
{
    const FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!file.isOpen()) {
        *problem = writtenWithoutBody(number, FailureSentence("read", path, errno));
        return false;
    }
    if (!buffers.read.reserve(BodyChunkBytes)) {
        *problem = writtenWithoutBody(number, memoryFailure(path));
        return false;
    }
    BodyEncoder encoder(form, boundaries);
    for (bool last = false; !last;) {
        qint64 got = 0;
        const int reason = ReadAll(file.get(), buffers.read.data(), BodyChunkBytes, &got);
        last = reason != 0 || got < BodyChunkBytes;
        buffers.encoded.resize(0);
        encoder.encode(QByteArrayView(buffers.read.data(), got), last, buffers.encoded);
        out.write(buffers.encoded);
        if (reason != 0) {
            *problem = QStringLiteral("Written with the body of the part numbered %1 cut short: %2")
                           .arg(QString::fromLatin1(number), FailureSentence("read", path, reason));
            return false;
        }
    }
    return true;
}

// The part number that a part file's name gives behind the message's stem
// ("12345.2.4.emlxpart" gives "2.4"), each number read by its value, so
// "03" is 3 as well; empty when the name holds no part number.
QByteArray partNumber(const QString &path, const QString &stem)
{
    const QStringView rest = QStringView(path).sliced(path.lastIndexOf(stem) + stem.size());
    if (rest.size() <= PartSuffix.size())
        return QByteArray();
    QByteArray number;
    for (QStringView element : rest.chopped(PartSuffix.size()).split(QLatin1Char('.'))) {
        if (element.isEmpty() || !std::all_of(element.cbegin(), element.cend(), isDigit))
            return QByteArray();
        while (element.size() > 1 && element.front() == QLatin1Char('0'))
            element = element.sliced(1);
        if (!number.isEmpty())
            number.append('.');
        number.append(element.toLatin1());
    }
    return number;
}

// Where Apple Mail keeps the decoded body of a part for which it wrote no
// part file: Attachments/<message number>/<part number>/ beside the folder
// that holds the message.
QString attachmentFolder(const QString &messagePath, const QString &messageNumber, const QByteArray &partNumber)
{
    QString folder = QFileInfo(QFileInfo(messagePath).path()).path();
    if (!folder.endsWith(QLatin1Char('/')))
        folder.append(QLatin1Char('/'));
    return folder + QStringLiteral("Attachments/") + messageNumber + QLatin1Char('/') + QString::fromLatin1(partNumber);
}

// The one file of an attachment folder; empty when there is none. A folder
// that cannot be read, or that holds more than one file, gives no body
// either, and *problem says why. The Finder's own files are not the body:
// its folder settings and the AppleDouble files it writes on disks that
// keep no extended attributes.
QString attachmentFile(const QString &folder, QString *problem)
{
    QList<QByteArray> names;
    if (!ListFolderNames(QFile::encodeName(folder), &names)) {
        if (errno != ENOENT && errno != ENOTDIR)
            *problem = FailureSentence("read", folder, errno);
        return QString();
    }
    QString found;
    int count = 0;
    for (const QByteArray &name : std::as_const(names)) {
        if (name == ".DS_Store" || name.startsWith("._"))
            continue;
        const QString path = folder + QLatin1Char('/') + QFile::decodeName(name);
        if (QFileInfo(path).isFile()) {
            ++count;
            found = path;
        }
    }
    if (count > 1) {
        *problem = QStringLiteral("%1 holds more than one file").arg(folder);
        return QString();
    }
    return found;
}

// Writes a partial message with the bodies of its left-out parts put back
// behind the header lines of their parts, each found by its part number: in
// the part file of that number, or else in the part's attachment folder. A
// part without a body, one whose body cannot be read, a part whose header
// lines end in no blank line (no place for a body that is not inside a
// header) and a part file for no part of the message leave the message
// incomplete, and *incomplete says so.
void writePartial(QByteArrayView text, const QString &messagePath, const QString &stem, const QStringList &claimed,
                  RgeMailboxAppender &out, BodyBuffers &buffers, QString *incomplete)
{
    const auto noteFirst = [incomplete](const QString &reason) {
        if (incomplete->isEmpty())
            *incomplete = reason;
    };
    QHash<QByteArray, QString> partFiles;
    for (const QString &path : claimed) {
        const QByteArray number = partNumber(path, stem);
        if (!number.isEmpty() && !partFiles.contains(number))
            partFiles.insert(number, path);
    }

    const MessageParts parts = FindMessageParts(text);
    const QString messageNumber = QFileInfo(stem.chopped(1)).fileName();
    qsizetype copied = 0;
    for (const LeftOutPart &part : parts.leftOut) {
        QString source = partFiles.value(part.number);
        const bool fromPartFile = !source.isEmpty();
        if (!fromPartFile) {
            const QString folder = attachmentFolder(messagePath, messageNumber, part.number);
            QString problem;
            source = attachmentFile(folder, &problem);
            if (source.isEmpty()) {
                const QString number = QString::fromLatin1(part.number);
                noteFirst(
                    problem.isEmpty()
                        ? QStringLiteral(
                              "Written without the body of the part numbered %1, which is neither in %2 nor in %3")
                              .arg(number, stem + number + PartSuffix, folder)
                        : writtenWithoutBody(part.number, problem));
                continue;
            }
        }
        if (part.bodyAt < 0) {
            noteFirst(QStringLiteral("Left out %1, as its part of the message has no blank line after its headers")
                          .arg(source));
            continue;
        }
        // A part file holds its body as stored.
        BodyForm form = BodyForm::Text;
        if (!fromPartFile && !bodyForm(part.transferEncoding, &form)) {
            noteFirst(QStringLiteral("Left out %1, as its part's transfer encoding \"%2\" is unknown")
                          .arg(source, QString::fromLatin1(part.transferEncoding)));
            continue;
        }
        out.write(text.sliced(copied, part.bodyAt - copied));
        copied = part.bodyAt;
        QString problem;
        if (!writeBody(source, form, parts.boundaries, part.number, out, buffers, &problem))
            noteFirst(problem);
    }
    out.write(text.sliced(copied));

    for (const QString &path : claimed) {
        const QByteArray number = partNumber(path, stem);
        if (!number.isEmpty() && partFiles.value(number) == path && !parts.numbers.contains(number))
            noteFirst(QStringLiteral("Left out %1, as the message has no part for it").arg(path));
    }
}

// A message file held in memory is given back when it was this large, so
// that one large message does not keep its memory for the whole store.
constexpr qsizetype KeptMessageMemory = qsizetype(64) << 20;

} // namespace

void QMessageSavingThread::ConvertEmlxMailStore()
{
    if (StopRequested)
        return;
    EmlxPaths.clear();
    EmlxPartPaths.clear();

    const QString package = OutputFolderPath(OutlookPackageExtension);
    if (!PrepareOutput(package, {}, { package, package + QStringLiteral("/Contents") }))
        return;
    QString failure;
    if (!WriteRgePackageInfo(package, &failure)) {
        ReportFailure(failure);
        return;
    }

    Skipped skipped;
    if (!m_request.sourcePath.isEmpty())
        StoreWalk(&EmlxPaths, &EmlxPartPaths, &skipped).list(m_request.sourcePath);

    const qsizetype count = EmlxPaths.size();
    Q_EMIT Setting(count);
    if (count == 0 && skipped.any()) {
        ReportFailure(skipped.sentence(0));
        return;
    }
    if (count == 0) {
        Q_EMIT NoDataIntoFile();
        ConversionAborted = true;
        return;
    }

    RgeMailboxAppender appender(m_request.sourcePath, package);
    ByteBuffer file;
    ByteBuffer text;
    BodyBuffers bodies;
    QString closed;
    qsizetype attempted = 0;
    for (qsizetype i = 0; i < count; ++i) {
        if (ConversionAborted)
            return;
        const QString path = EmlxPaths.at(i);
        if (path.contains(QLatin1String("/RSS/Apple Hot News.rssmbox/"))) {
            Q_EMIT CurrentValue();
            continue;
        }
        ++attempted;
        file.shrink(KeptMessageMemory);
        text.shrink(KeptMessageMemory);

        if (!readMessageFile(path, &file, &failure)) {
            skipped.addMessage(path, failure);
            Q_EMIT CurrentValue();
            continue;
        }
        const MessageRange range = messageRange(file.view());
        const char *message = file.data() + range.begin;
        const qsizetype messageSize = range.end - range.begin;
        QString incomplete;
        if (range.counted > 0)
            incomplete = QStringLiteral("Written as it stands, as the file ends after %1 of the %2 bytes that its "
                                        "first line gives the message")
                             .arg(range.held)
                             .arg(range.counted);

        const bool partial = path.contains(QLatin1String(".partial.emlx"));
        QString stem;
        QStringList claimed;
        if (partial) {
            stem = path.left(path.lastIndexOf(QLatin1Char('.')));
            stem.truncate(stem.lastIndexOf(QLatin1Char('.')) + 1);
            for (qsizetype p = 0; p < EmlxPartPaths.size();) {
                if (EmlxPartPaths.at(p).contains(stem))
                    claimed.append(EmlxPartPaths.takeAt(p));
                else
                    ++p;
            }
            // The parts are found in the message as it is written.
            if (!text.reserve(messageLinesBound(messageSize))) {
                skipped.addMessage(path, memoryFailure(path));
                Q_EMIT CurrentValue();
                continue;
            }
            text.setSize(0);
            messageLines(message, messageSize, range.countLine, text);
        }

        if (appender.begin(path, &failure)) {
            if (partial)
                writePartial(text.view(), path, stem, claimed, appender, bodies, &incomplete);
            else
                messageLines(message, messageSize, range.countLine, appender);
            if (!appender.finish(&failure))
                skipped.addMessage(path, failure);
            else if (!incomplete.isEmpty())
                skipped.addMessage(path, incomplete);
        } else {
            skipped.addMessage(path, failure);
        }
        if (appender.takeCloseFailure(&closed, &failure))
            skipped.addMessage(closed, failure);
        Q_EMIT CurrentValue();
    }
    if (!appender.close(&closed, &failure))
        skipped.addMessage(closed, failure);

    if (skipped.any())
        ReportFailure(skipped.sentence(attempted));
}
