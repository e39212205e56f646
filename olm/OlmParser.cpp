#include "olm/OlmParser.h"

#include "olm/OlmRecord.h"
#include "worker/QMessageSavingThread.h"

void QMessageSavingThread::ParseOlmEmails(const QByteArray &folderPath, const QByteArray &block, qint64 blockOffset)
{
    Q_UNUSED(folderPath);
    Q_UNUSED(block);
    Q_UNUSED(blockOffset);
}

QByteArray ConvertOlmDate(const QByteArray &timeText)
{
    Q_UNUSED(timeText);
    return QByteArray();
}
