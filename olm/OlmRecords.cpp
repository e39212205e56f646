#include "olm/OlmRecord.h"

#include "worker/QMessageSavingThread.h"

OlmMessageRecord *OlmMessageListHead = nullptr;
OlmMessageRecord *OlmMessageListTail = nullptr;
qint64 OlmMessageCount = 0;

OlmMessageRecord *AppendOlmMessageRecord()
{
    auto *record = new OlmMessageRecord;
    if (!OlmMessageListHead) {
        OlmMessageListHead = record;
        OlmMessageCount = 1;
    } else {
        OlmMessageListTail->next = record;
        ++OlmMessageCount;
    }
    OlmMessageListTail = record;
    return record;
}

void QMessageSavingThread::FreeOlmMessageList()
{
    while (OlmMessageListHead) {
        OlmMessageRecord *next = OlmMessageListHead->next;
        delete OlmMessageListHead;
        OlmMessageListHead = next;
    }
    OlmMessageListHead = nullptr;
    OlmMessageListTail = nullptr;
    OlmMessageCount = 0;
}
