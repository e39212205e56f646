#include "worker/QMessageSavingThread.h"

#include "worker/ConversionState.h"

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
    switch (format) {
    case 1:
        ConvertEmlxMailStore();
        break;
    case 0:
    case 2:
    case 3:
        ConvertMboxFile();
        break;
    case 4:
        ConvertOlmBackup();
        break;
    default:
        break;
    }
}
