#include "olm/OlmMessageWriter.h"

#include "olm/OlmRecord.h"
#include "worker/MailboxFile.h"

bool WriteOlmMessage(MailboxFile &out, const OlmMessageRecord &record, int backupDescriptor)
{
    Q_UNUSED(record);
    Q_UNUSED(backupDescriptor);
    return !out.failed();
}
