#include "worker/QMessageSavingThread.h"

#include "worker/ConversionState.h"
#include "worker/SourceFormat.h"

#include <cerrno>

#include <pthread.h>

namespace {

// Why no thread can start now: QThread prints its reason but does not hand
// it on, so one more start is tried. It fails for the same want of
// resources; should it start after all, the want was passing, which is
// EAGAIN.
int ThreadStartError()
{
    pthread_t probe {};
    const int error = ::pthread_create(
        &probe, nullptr, [](void *) -> void * { return nullptr; }, nullptr);
    if (error != 0)
        return error;
    ::pthread_join(probe, nullptr);
    return EAGAIN;
}

} // namespace

QMessageSavingThread::QMessageSavingThread(QObject *parent)
    : QThread(parent)
    , sourceFormat(-1)
{
    StopRequested = false;
}

QMessageSavingThread::~QMessageSavingThread() = default;

bool QMessageSavingThread::RequestStart()
{
    StopRequested = false;
    if (isRunning()) {
        StopRequested = true;
        return true;
    }
    TakeRequestSnapshot();
    start(QThread::LowPriority);
    // A thread that could not be made is neither running nor finished, and
    // no signal of its own would ever follow.
    if (isRunning() || isFinished())
        return true;
    const QString sentence = QStringLiteral("The conversion could not be started, because the system could not "
                                            "make a thread for it: %1")
                                 .arg(qt_error_string(ThreadStartError()));
    // Told as a run tells it: queued, once the caller has returned.
    QMetaObject::invokeMethod(
        this,
        [this, sentence] {
            Q_EMIT ConversionFailed(sentence);
            Q_EMIT FinishScaning();
        },
        Qt::QueuedConnection);
    return false;
}

void QMessageSavingThread::TakeRequestSnapshot()
{
    m_request.sourceFormat = sourceFormat;
    m_request.targetClient = targetClient;
    m_request.sourcePath = SourcePath;
    m_request.destinationPath = DestinationPath;
    m_request.identityCounter = IdentityCounter;
}

void QMessageSavingThread::ReportFailure(const QString &sentence)
{
    ConversionAborted = true;
    Q_EMIT ConversionFailed(sentence);
}

void QMessageSavingThread::run()
{
    ConversionRunning = true;
    ConversionAborted = false;

    m_madeOutputFolder.clear();
    if (!StopRequested)
        RunConverter(m_request.sourceFormat);
    // A success keeps its output, even an empty one: the user is told it is there.
    if (ConversionAborted || StopRequested)
        RemoveUnwrittenOutput();

    Q_EMIT FinishScaning();
    if (!ConversionAborted && !StopRequested)
        Q_EMIT FileSavedSuccessFully();

    ConversionAborted = false;
    StopRequested = false;
    ConversionRunning = false;

    MessageLines.clear();
    EmlxPaths.clear();
    EmlxPartPaths.clear();
}

void QMessageSavingThread::RunConverter(int format)
{
    switch (SourceFormat(format)) {
    case SourceFormat::AppleMailEmlx:
        ConvertEmlxMailStore();
        break;
    case SourceFormat::AppleMailMbox:
    case SourceFormat::ThunderBirdMbox:
    case SourceFormat::PostBoxMbox:
        ConvertMboxFile();
        break;
    case SourceFormat::OutlookBackup:
        ConvertOlmBackup();
        break;
    default:
        break;
    }
}
