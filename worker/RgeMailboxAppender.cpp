#include "worker/QMessageSavingThread.h"

bool QMessageSavingThread::AppendMessageToRgeMailbox(const QByteArray &message, const QString &packagePath,
                                                     const QString &messagePath, QString *failure)
{
    Q_UNUSED(message);
    Q_UNUSED(packagePath);
    Q_UNUSED(messagePath);
    Q_UNUSED(failure);
    return false;
}
