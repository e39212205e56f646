#include "worker/QMessageSavingThread.h"

#include "worker/ConversionState.h"
#include "worker/FileOperations.h"
#include "worker/MimeParts.h"
#include "worker/SourceFormat.h"
#include "worker/TransferEncoding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>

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

// Lists every entry below folder whose name ends in ".emlx" or ".emlxpart",
// each path beginning with folder as given, a folder's entries in name order
// and each sub-folder's entries right behind the sub-folder. Links are listed
// but not followed. A folder that cannot be read is counted as skipped: a
// whole mailbox may be in it.
void listMailStore(const QString &folder, QStringList *messages, QStringList *parts, Skipped *skipped)
{
    if (DIR *readable = ::opendir(QFile::encodeName(folder).constData())) {
        ::closedir(readable);
    } else {
        skipped->addFolder(folder, FailureSentence("read", folder, errno));
        return;
    }
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                   QDir::Unsorted);
    std::sort(entries.begin(), entries.end(),
              [](const QFileInfo &x, const QFileInfo &y) { return namesInOrder(x.fileName(), y.fileName()); });
    for (const QFileInfo &entry : std::as_const(entries)) {
        const QString name = entry.fileName();
        const QString path = prefix + name;
        if (name.endsWith(QLatin1String(".emlx")))
            messages->append(path);
        else if (name.endsWith(PartSuffix))
            parts->append(path);
        if (entry.isDir() && !entry.isSymLink())
            listMailStore(path, messages, parts, skipped);
    }
}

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
// either, and *problem says why. Hidden files (the Finder's among them)
// are not the body.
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
        if (name.startsWith('.'))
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
        listMailStore(m_request.sourcePath, &EmlxPaths, &EmlxPartPaths, &skipped);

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

        if (!AppendMessageToRgeMailbox(text, package, path, &failure))
            skipped.addMessage(path, failure);
        else if (!incomplete.isEmpty())
            skipped.addMessage(path, incomplete);
        Q_EMIT CurrentValue();
    }

    if (skipped.any())
        ReportFailure(skipped.sentence(attempted));
}
