#include "olm/OlmRecord.h"

#include "worker/QMessageSavingThread.h"

QByteArray OlmAttachmentNames;
QByteArray OlmAttachmentOffsets;
QByteArray OlmAttachmentSizes;

void ClearOlmAttachmentIndex()
{
    OlmAttachmentNames.clear();
    OlmAttachmentOffsets.clear();
    OlmAttachmentSizes.clear();
}

void QMessageSavingThread::AddOlmAttachmentEntry(const QByteArray &name, qint64 offset, qint64 size)
{
    OlmAttachmentNames += name + ';';
    OlmAttachmentOffsets += QByteArray::number(offset) + ';';
    OlmAttachmentSizes += QByteArray::number(size) + ';';
}
