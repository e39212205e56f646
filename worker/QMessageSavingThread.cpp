#include "worker/QMessageSavingThread.h"

#include "worker/ConversionState.h"
#include "worker/SourceFormat.h"

QMessageSavingThread::QMessageSavingThread(QObject *parent)
    : QThread(parent)
    , sourceFormat(-1)
{
    StopRequested = false;
}

QMessageSavingThread::~QMessageSavingThread() = default;

void QMessageSavingThread::RequestStart()
{
    StopRequested = false;
    if (isRunning()) {
        StopRequested = true;
        return;
    }
    TakeRequestSnapshot();
    start(QThread::LowPriority);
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

    if (!StopRequested)
        RunConverter(m_request.sourceFormat);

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
