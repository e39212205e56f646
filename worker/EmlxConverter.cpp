#include "worker/QMessageSavingThread.h"

#include "worker/ConversionState.h"
#include "worker/FileOperations.h"
#include "worker/MimeParts.h"
#include "worker/RgeMailboxAppender.h"
#include "worker/SourceFormat.h"
#include "worker/TransferEncoding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPair>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>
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

// A line that a reader of the mailbox would take for the start of a message.
bool isFromLine(const char *line, qsizetype length)
{
    return length >= 5 && std::memcmp(line, "From ", 5) == 0;
}

// Reading in text mode: a CR LF line end becomes LF.
void appendLine(QByteArray &out, const char *line, qsizetype length)
{
    if (length >= 2 && line[length - 1] == '\n' && line[length - 2] == '\r') {
        out.append(line, length - 2);
        out.append('\n');
    } else {
        out.append(line, length);
    }
}

// The message lines of an .emlx file: "From " lines quoted and the
// "Received-Spf:" header dropped with its blank-led continuation lines.
// When the message's length is not known, the trailer's declaration ends it
// and the first line (the byte count) is left out.
QByteArray messageLines(const char *data, qsizetype size, bool lengthUnknown)
{
    QByteArray out;
    out.reserve(size + size / 64 + 16);
    bool droppingHeader = false;
    bool firstPending = lengthUnknown;
    qsizetype start = 0;
    while (start < size) {
        const void *found = std::memchr(data + start, '\n', size_t(size - start));
        const qsizetype end = found ? static_cast<const char *>(found) - data + 1 : size;
        const char *line = data + start;
        const qsizetype length = end - start;
        start = end;

        if (droppingHeader) {
            if (line[0] == ' ')
                continue;
            // The line behind the header is tested like any other: taken
            // as it stands, a "From " line would split the message in two.
            droppingHeader = false;
        }
        const bool quote = isFromLine(line, length);
        if (lengthUnknown && QByteArrayView(line, length).contains(TrailerDeclaration))
            break;
        if (length >= 13 && std::memcmp(line, "Received-Spf:", 13) == 0) {
            droppingHeader = true;
            continue;
        }
        if (firstPending) {
            firstPending = false;
            continue;
        }
        if (quote)
            out.append('>');
        appendLine(out, line, length);
    }
    return out;
}

// The stored message of an .emlx file. Its first line gives the message's
// length in bytes, which is trusted when it fits the file: the trailer's
// declaration may well be quoted in a body, and the last line may lack a
// line end.
QByteArray messageText(const QByteArray &file)
{
    const qsizetype firstEnd = file.indexOf('\n');
    if (firstEnd >= 0) {
        const QByteArray count = file.left(firstEnd).trimmed();
        bool ok = !count.isEmpty();
        for (char c : count)
            ok = ok && c >= '0' && c <= '9';
        const qulonglong length = ok ? count.toULongLong(&ok) : 0;
        const qsizetype available = file.size() - firstEnd - 1;
        if (ok && length <= qulonglong(available))
            return messageLines(file.constData() + firstEnd + 1, qsizetype(length), false);
    }
    return messageLines(file.constData(), file.size(), true);
}

// A part file holds its body as stored; the line ends are read in text mode
// and "From " lines quoted as the message's own are. The body ends with a
// line end, or the boundary line behind it would be lost in its last line.
QByteArray partText(const QByteArray &file)
{
    QByteArray out;
    out.reserve(file.size() + file.size() / 64 + 1);
    qsizetype start = 0;
    while (start < file.size()) {
        const qsizetype newline = file.indexOf('\n', start);
        const qsizetype end = newline >= 0 ? newline + 1 : file.size();
        if (isFromLine(file.constData() + start, end - start))
            out.append('>');
        appendLine(out, file.constData() + start, end - start);
        start = end;
    }
    if (!out.isEmpty() && !out.endsWith('\n'))
        out.append('\n');
    return out;
}

bool readWhole(const QString &path, QByteArray *bytes, QString *failure)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        *bytes = file.readAll();
        if (file.error() == QFileDevice::NoError)
            return true;
    }
    *failure = QStringLiteral("Could not read %1: %2").arg(path, file.errorString());
    return false;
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

// A decoded body in its part's transfer encoding; false when the encoding is
// none that this converter writes. No line of it may begin with a delimiter
// of the message's boundaries.
bool encodedBody(const QByteArray &decoded, const QByteArray &encoding, const QList<QByteArray> &boundaries,
                 QByteArray *body)
{
    if (encoding == "base64") {
        Base64LineEncoder().encode(decoded, true, *body);
    } else if (encoding == "quoted-printable") {
        QuotedPrintableEncoder encoder(boundaries, LfQuotedPrintable);
        encoder.encode(decoded, true, *body);
        // A text without a final line end keeps it out of the decoded body.
        if (!encoder.atLineStart())
            body->append("=\n");
    } else if (encoding.isEmpty() || encoding == "7bit" || encoding == "8bit" || encoding == "binary") {
        *body = partText(decoded);
    } else {
        return false;
    }
    return true;
}

// Puts the bodies of a partial message's left-out parts back behind the
// header lines of their parts, each found by its part number: in the part
// file of that number, or else in the part's attachment folder. A part
// without a body, a part whose header lines end in no blank line (no place
// for a body that is not inside a header) and a part file for no part of
// the message leave the message incomplete, and *incomplete says so.
bool rebuildPartial(QByteArray *text, const QString &messagePath, const QString &stem, const QStringList &claimed,
                    QString *failure, QString *incomplete)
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

    const MessageParts parts = FindMessageParts(*text);
    const QString messageNumber = QFileInfo(stem.chopped(1)).fileName();
    QByteArray rebuilt;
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
                        : QStringLiteral("Written without the body of the part numbered %1: %2").arg(number, problem));
                continue;
            }
        }
        if (part.bodyAt < 0) {
            noteFirst(QStringLiteral("Left out %1, as its part of the message has no blank line after its headers")
                          .arg(source));
            continue;
        }
        QByteArray bytes;
        if (!readWhole(source, &bytes, failure))
            return false;
        QByteArray body;
        if (fromPartFile) {
            body = partText(bytes);
        } else if (!encodedBody(bytes, part.transferEncoding, parts.boundaries, &body)) {
            noteFirst(QStringLiteral("Left out %1, as its part's transfer encoding \"%2\" is unknown")
                          .arg(source, QString::fromLatin1(part.transferEncoding)));
            continue;
        }
        bytes.clear();
        rebuilt.append(text->constData() + copied, part.bodyAt - copied);
        rebuilt.append(body);
        copied = part.bodyAt;
    }
    if (copied > 0) {
        rebuilt.append(text->constData() + copied, text->size() - copied);
        *text = std::move(rebuilt);
    }

    for (const QString &path : claimed) {
        const QByteArray number = partNumber(path, stem);
        if (!number.isEmpty() && partFiles.value(number) == path && !parts.numbers.contains(number))
            noteFirst(QStringLiteral("Left out %1, as the message has no part for it").arg(path));
    }
    return true;
}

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

        QByteArray bytes;
        if (!readWhole(path, &bytes, &failure)) {
            skipped.addMessage(path, failure);
            Q_EMIT CurrentValue();
            continue;
        }
        QByteArray text = messageText(bytes);
        bytes.clear();

        QString incomplete;
        if (path.contains(QLatin1String(".partial.emlx"))) {
            QString stem = path.left(path.lastIndexOf(QLatin1Char('.')));
            stem.truncate(stem.lastIndexOf(QLatin1Char('.')) + 1);
            QStringList claimed;
            for (qsizetype p = 0; p < EmlxPartPaths.size();) {
                if (EmlxPartPaths.at(p).contains(stem))
                    claimed.append(EmlxPartPaths.takeAt(p));
                else
                    ++p;
            }
            if (!rebuildPartial(&text, path, stem, claimed, &failure, &incomplete)) {
                skipped.addMessage(path, failure);
                Q_EMIT CurrentValue();
                continue;
            }
        }

        if (appender.begin(path, &failure)) {
            appender.write(text);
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
