#include "worker/QMessageSavingThread.h"

#include "platform/FinderInfo.h"
#include "worker/ConversionState.h"
#include "worker/FileOperations.h"
#include "worker/MailboxFile.h"
#include "worker/SourceFormat.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>

namespace {

// Mailboxes of many gigabytes are common, so the source is read in blocks of
// this size and never held whole.
constexpr qint64 ReadSize = 1 << 20;

// A line that has not ended when a block ends is carried into the next one
// when shorter than this, so every prefix test sees the line's start. A
// longer line is written as it comes, but its last CarryKeep bytes stay
// behind: enough for a CR before the LF and for the closing-boundary test.
constexpr qint64 CarryLimit = 32;
constexpr qint64 CarryKeep = CarryLimit - 1;

// The window's queue drains far slower than a fast disk yields lines.
constexpr qint64 ProgressStep = 64 * 1024;

bool startsWith(const char *begin, const char *end, const char *prefix)
{
    const size_t length = std::strlen(prefix);
    return size_t(end - begin) >= length && std::memcmp(begin, prefix, length) == 0;
}

bool endsWith(const char *begin, const char *end, const char *suffix)
{
    const size_t length = std::strlen(suffix);
    return size_t(end - begin) >= length && std::memcmp(end - length, suffix, length) == 0;
}

// Removes what an earlier conversion left where the new output goes, then
// creates the layout for the request's target. Returns the path of the one
// mailbox file to write, or an empty path when the target is neither client
// (nothing is touched then); false after a failure it has reported.
bool SaveMboxToTarget(QMessageSavingThread &worker, QString *mailboxPath)
{
    const ConversionRequest &request = worker.request();
    mailboxPath->clear();

    if (request.targetClient.compare(AppleMailTarget, Qt::CaseInsensitive) == 0) {
        const QString folder = worker.OutputFolderPath(AppleMailFolderExtension);
        if (!worker.PrepareOutput(folder, {}, { folder }))
            return false;
        *mailboxPath = folder + QStringLiteral("/mbox");
        CreateMailboxFile(*mailboxPath, 0, Platform::fourCharCode("OPIM"));
        return true;
    }

    if (request.targetClient.compare(OutlookTarget, Qt::CaseInsensitive) == 0) {
        const QStringList components = request.sourcePath.split(QLatin1Char('/'));
        const QString name = components.last();
        const QString parent = components.size() > 1 ? components.at(components.size() - 2) : QString();
        const QString package = worker.OutputFolderPath(OutlookPackageExtension);
        QString folder = package + QStringLiteral("/Mail/");
        if (!parent.isEmpty())
            folder += parent + QLatin1Char('/');
        folder += name;
        // Only the mail of a package is replaced; what else it holds stays.
        if (!worker.PrepareOutput(package, { QStringLiteral("Mail") },
                                  { folder, package + QStringLiteral("/Contents") }))
            return false;
        const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".mbox");
        CreateMailboxFile(path, Platform::fourCharCode("MBOX"), Platform::fourCharCode("OPIM"));
        QString failure;
        if (!worker.WriteRgePackageInfo(package, &failure)) {
            worker.ReportFailure(failure);
            return false;
        }
        *mailboxPath = path;
        return true;
    }

    return true;
}

// Copies an mbox file block by block into one mailbox file, putting ">" in
// front of "From " lines that stand inside a text part and turning CR LF
// into LF. Every other byte, NUL included, passes unchanged.
class MboxStreamer
{
public:
    MboxStreamer(QMessageSavingThread &worker, const QString &sourcePath)
        : m_worker(worker)
        , m_sourcePath(sourcePath)
        , m_buffer(new char[size_t(ReadSize + CarryLimit)])
    {
    }

    void run();

private:
    // Reads the next block behind the carried bytes; false after a
    // reported failure.
    bool readBlock();
    // Handles the lines of the current block; the bytes of an unfinished
    // line that must wait for the next block are moved to its front.
    void processBlock();
    // Decides about the ">" of the line starting at begin and applies the
    // content-type test; end bounds what is known of the line so far.
    bool lineGetsQuote(const char *begin, const char *end);
    // At a line that starts a message, looks whether the conversion is to
    // stop; if so, writes what came before the line and marks the stop.
    bool stopsBefore(const char *&runStart, const char *lineStart, const char *end);
    void finishLine(const char *begin, const char *storedEnd, qint64 earlierBytes, bool hasLineEnd);
    void writeOut(const char *begin, const char *end);
    // Writes what is pending before the line, then its ">".
    void writeQuote(const char *&runStart, const char *lineStart);
    void addProgress(qint64 value);
    void flushProgress();

    QMessageSavingThread &m_worker;
    const QString m_sourcePath;
    std::unique_ptr<char[]> m_buffer;
    std::unique_ptr<MailboxFile> m_output;
    FileDescriptor m_source;
    qint64 m_length = 0;
    bool m_atEnd = false;
    bool m_failed = false;
    bool m_stopped = false;

    bool m_textPart = false;
    bool m_previousEndsTextPart = false;
    // The previous line was empty, or there was none: a "From " line here
    // starts a message.
    bool m_atMessageStart = true;

    // A line longer than CarryLimit that goes on in the next block.
    bool m_continuing = false;
    bool m_continuingStartsWithDashes = false;
    qint64 m_continuingBytes = 0;

    qint64 m_inputConsumed = 0;
    qint64 m_inputAtLastSignal = 0;
    qint64 m_pendingProgress = 0;
};

void MboxStreamer::run()
{
    m_source = FileDescriptor(::open(QFile::encodeName(m_sourcePath).constData(), O_RDONLY | O_CLOEXEC));
    if (!m_source.isOpen()) {
        m_worker.ReportFailure(FailureSentence("open", m_sourcePath, errno));
        return;
    }
    // The first read tells a folder from a file before anything old is
    // removed from the output folder.
    if (!readBlock())
        return;

    QString mailboxPath;
    if (!SaveMboxToTarget(m_worker, &mailboxPath))
        return;
    if (!mailboxPath.isEmpty()) {
        m_output = std::make_unique<MailboxFile>(mailboxPath);
        if (!m_output->open()) {
            m_worker.ReportFailure(m_output->errorSentence());
            return;
        }
    }

    for (;;) {
        processBlock();
        if (m_failed)
            return;
        if (m_stopped) {
            // What was written ends with the message before the stop.
            flushProgress();
            if (m_output && !m_output->close())
                m_worker.ReportFailure(m_output->errorSentence());
            return;
        }
        if (m_atEnd)
            break;
        if (!readBlock())
            return;
    }
    flushProgress();
    Q_EMIT m_worker.FinishScaning();

    if (m_output) {
        m_output->write("\n", 1);
        if (!m_output->close())
            m_worker.ReportFailure(m_output->errorSentence());
    }
}

bool MboxStreamer::readBlock()
{
    qint64 got = 0;
    if (const int reason = ReadAll(m_source.get(), m_buffer.get() + m_length, ReadSize, &got)) {
        m_worker.ReportFailure(FailureSentence("read", m_sourcePath, reason));
        if (m_output)
            m_output->close();
        return false;
    }
    m_length += got;
    m_atEnd = got == 0;
    return true;
}

bool MboxStreamer::lineGetsQuote(const char *begin, const char *end)
{
    // Most lines start with neither letter; they are the bulk of the work.
    if (begin == end || (*begin != 'F' && *begin != 'C'))
        return false;
    bool quote = false;
    if (m_textPart && startsWith(begin, end, "From ") && !startsWith(begin, end, "From - ")) {
        if (m_previousEndsTextPart)
            m_textPart = false;
        else
            quote = true;
    }
    if (startsWith(begin, end, "Content-Type: text/plain;") || startsWith(begin, end, "Content-Type: text/html;"))
        m_textPart = true;
    return quote;
}

bool MboxStreamer::stopsBefore(const char *&runStart, const char *lineStart, const char *end)
{
    if (!m_atMessageStart || !startsWith(lineStart, end, "From ") || !(StopRequested || ConversionAborted))
        return false;
    writeOut(runStart, lineStart);
    runStart = lineStart;
    m_stopped = true;
    return true;
}

void MboxStreamer::finishLine(const char *begin, const char *storedEnd, qint64 earlierBytes, bool hasLineEnd)
{
    // storedEnd is where the line's text ends in the block, before its LF
    // and before a CR that stood in front of the LF.
    const bool startsWithDashes = m_continuing ? m_continuingStartsWithDashes : startsWith(begin, storedEnd, "--");
    m_atMessageStart = hasLineEnd && !m_continuing && storedEnd == begin;
    m_previousEndsTextPart = m_atMessageStart
        || (hasLineEnd && startsWithDashes && (endsWith(begin, storedEnd, "--") || endsWith(begin, storedEnd, "--\r")));
    addProgress(earlierBytes + (storedEnd - begin) + (hasLineEnd ? 1 : 0) + 1);
}

void MboxStreamer::processBlock()
{
    char *const block = m_buffer.get();
    const char *const end = block + m_length;
    const char *lineStart = block;
    const char *runStart = block;

    while (lineStart < end) {
        const char *lf = static_cast<const char *>(std::memchr(lineStart, '\n', size_t(end - lineStart)));
        if (!lf)
            break;
        if (!m_continuing && stopsBefore(runStart, lineStart, lf + 1))
            return;
        const bool quote = !m_continuing && lineGetsQuote(lineStart, lf + 1);
        if (quote)
            writeQuote(runStart, lineStart);
        const char *storedEnd = lf;
        if (lf > lineStart && lf[-1] == '\r') {
            storedEnd = lf - 1;
            writeOut(runStart, storedEnd);
            runStart = lf;
        }
        finishLine(lineStart, storedEnd, m_continuingBytes, true);
        m_continuing = false;
        m_continuingBytes = 0;
        lineStart = lf + 1;
        if (m_inputConsumed + (lineStart - block) - m_inputAtLastSignal >= ProgressStep) {
            flushProgress();
            m_inputAtLastSignal = m_inputConsumed + (lineStart - block);
        }
        if (m_failed)
            return;
    }

    // lineStart now begins a line without LF in this block, or is the end.
    const char *consumedEnd = lineStart;
    if (lineStart < end) {
        if (m_atEnd) {
            if (!m_continuing && stopsBefore(runStart, lineStart, end))
                return;
            if (!m_continuing && lineGetsQuote(lineStart, end))
                writeQuote(runStart, lineStart);
            finishLine(lineStart, end, m_continuingBytes, false);
            m_continuing = false;
            m_continuingBytes = 0;
            consumedEnd = end;
        } else if (m_continuing || end - lineStart >= CarryLimit) {
            if (!m_continuing) {
                if (stopsBefore(runStart, lineStart, end))
                    return;
                if (lineGetsQuote(lineStart, end))
                    writeQuote(runStart, lineStart);
                m_continuing = true;
                m_continuingStartsWithDashes = startsWith(lineStart, end, "--");
            }
            consumedEnd = end - CarryKeep;
            m_continuingBytes += consumedEnd - lineStart;
        }
    }
    writeOut(runStart, consumedEnd);

    const qint64 carried = end - consumedEnd;
    std::memmove(block, consumedEnd, size_t(carried));
    m_inputConsumed += consumedEnd - block;
    m_length = carried;
}

void MboxStreamer::writeOut(const char *begin, const char *end)
{
    if (!m_output || m_failed)
        return;
    if (!m_output->write(begin, end - begin)) {
        m_failed = true;
        m_worker.ReportFailure(m_output->errorSentence());
        m_output->close();
    }
}

void MboxStreamer::writeQuote(const char *&runStart, const char *lineStart)
{
    writeOut(runStart, lineStart);
    static const char quote = '>';
    writeOut(&quote, &quote + 1);
    runStart = lineStart;
}

void MboxStreamer::addProgress(qint64 value)
{
    m_pendingProgress += value;
}

void MboxStreamer::flushProgress()
{
    if (m_pendingProgress > 0) {
        Q_EMIT m_worker.OnProgressValuePostBoxMail(m_pendingProgress);
        m_pendingProgress = 0;
    }
}

} // namespace

void QMessageSavingThread::ConvertMboxFile()
{
    Q_EMIT Setting(QFileInfo(m_request.sourcePath).size());
    MboxStreamer(*this, m_request.sourcePath).run();
}
