#pragma once

#include <QByteArray>
#include <QtGlobal>

class MailboxFile;
struct OlmMessageRecord;

// Where the bytes of a message go, piece by piece and in order.
class OlmMessageSink
{
public:
    virtual ~OlmMessageSink() = default;
    // False when the bytes could not be taken; the message is then given up.
    virtual bool write(const char *data, qint64 size) = 0;
    bool write(const QByteArray &bytes) { return write(bytes.constData(), bytes.size()); }
};

// The random number a record's inner boundary holds, drawn from the C
// library's sequence for a record that has both a body and a Message-ID,
// and 0 for any other. Drawn for each record in list order, messages get
// the same numbers however many are made at once.
int DrawOlmBoundaryNumber(const OlmMessageRecord &record);

// Buffers for the body and attachments of a message while it is read,
// decoded and encoded. A thread that makes messages keeps one from message
// to message, so that a conversion allocates them once rather than for
// every body and attachment.
struct OlmMessageScratch
{
    QByteArray read;    // raw chunks from the backup
    QByteArray decoded; // the body's decoded text
    QByteArray encoded; // what goes to the mailbox
};

// Writes one record as one mbox message (lines ended by CR alone), reading
// its body and attachments from the backup descriptor; number is the
// record's drawn boundary number. False when out gave up.
bool WriteOlmMessage(OlmMessageSink &out, const OlmMessageRecord &record, int backupDescriptor, int number,
                     OlmMessageScratch &scratch);

// The same into a mailbox file, drawing the number itself and with buffers
// of its own. False when the mailbox file reported a write failure.
bool WriteOlmMessage(MailboxFile &out, const OlmMessageRecord &record, int backupDescriptor);
