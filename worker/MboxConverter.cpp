#include "worker/QMessageSavingThread.h"

void QMessageSavingThread::ConvertMboxFile()
{
}
