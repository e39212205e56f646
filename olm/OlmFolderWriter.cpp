#include "worker/QMessageSavingThread.h"

void QMessageSavingThread::SaveOlmMailFolders()
{
}
