#pragma once

#include <QByteArray>
#include <QtGlobal>

// Where an archive entry's data lies in the backup file.
struct OlmAttachmentLocation
{
    qint64 offset = 0;
    qint64 size = 0;
};

// The entry of that full archive name in the attachment index, or null. The
// pointer is valid until the index changes.
const OlmAttachmentLocation *FindOlmAttachmentEntry(const QByteArray &name);
