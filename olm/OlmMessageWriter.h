#pragma once

#include <QtGlobal>

class MailboxFile;
struct OlmMessageRecord;

// Writes one record as one mbox message (lines ended by CR alone), reading
// its body and attachments from the backup descriptor. False when the
// mailbox file reported a write failure.
bool WriteOlmMessage(MailboxFile &out, const OlmMessageRecord &record, int backupDescriptor);
