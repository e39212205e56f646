#pragma once

#include <QByteArray>

struct OlmMessageRecord;

namespace TestSupport {

// One attachment of a message record, as the parser takes it from a backup.
struct OlmAttachment
{
    QByteArray name;
    QByteArray contentType;
    QByteArray contentId; // "no" for an attachment without one
    QByteArray url;       // its entry name in the backup
    // Decimal texts, as the record keeps them; a test of damaged records may
    // pass one that is no number.
    QByteArray offset;
    QByteArray size;
};

// Appends the attachment to the record's six parallel lists, each item ended
// by ";", and marks the record as having attachments.
void appendAttachment(OlmMessageRecord &record, const OlmAttachment &attachment);

} // namespace TestSupport
