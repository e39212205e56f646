#include "worker/QMessageSavingThread.h"

void QMessageSavingThread::ConvertOlmBackup()
{
}

int QMessageSavingThread::OpenOlmFile()
{
    return -1;
}
