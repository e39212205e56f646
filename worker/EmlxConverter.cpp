#include "worker/QMessageSavingThread.h"

void QMessageSavingThread::ConvertEmlxMailStore()
{
}
