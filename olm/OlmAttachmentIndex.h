#pragma once

#include <QByteArray>
#include <QtGlobal>

// Where an archive entry's data lies in the backup file. A compressed
// entry's data is not read, and a lost one's could not be read whole, so
// they have no place.
struct OlmAttachmentLocation
{
    qint64 offset = 0;
    qint64 size = 0;
    bool compressed = false;
    bool lost = false;
};

// Notes an archive entry whose data is compressed: a message that lists it
// is written without it.
void AddCompressedOlmAttachmentEntry(const QByteArray &name);

// Notes an archive entry that the backup's directory lists but that could
// not be read whole, as the backup is damaged there: a message that lists
// it is left out, since without it the message would be written in part.
// An entry of that name that was read keeps its place.
void AddLostOlmAttachmentEntry(const QByteArray &name);

// How many messages the conversion under way left out so; the scanner
// empties it as it starts.
qint64 &OlmMessagesLeftOut();

// What a conversion left out because the backup holds it compressed: the
// message entries, the attachments listed by messages, and the name of the
// first entry counted.
struct OlmCompressedEntries
{
    qint64 messages = 0;
    qint64 attachments = 0;
    QByteArray first;

    void countMessage(const QByteArray &name) { count(messages, name); }
    void countAttachment(const QByteArray &name) { count(attachments, name); }

private:
    void count(qint64 &counter, const QByteArray &name)
    {
        ++counter;
        if (first.isEmpty())
            first = name;
    }
};

// Those of the conversion under way; the scanner empties them as it starts.
OlmCompressedEntries &CompressedOlmEntries();

// Empties the attachment index (names, offsets and sizes of the archive
// entries that are neither messages nor skipped).
void ClearOlmAttachmentIndex();

// The entry of that full archive name in the attachment index, or null. The
// pointer is valid until the index changes.
const OlmAttachmentLocation *FindOlmAttachmentEntry(const QByteArray &name);
