#include "olm/OlmAttachmentIndex.h"

#include "worker/QMessageSavingThread.h"

#include <QHash>

namespace {

// Archive entries met since the last message, by full entry name. A name
// that occurs twice keeps its later entry, the one written last.
QHash<QByteArray, OlmAttachmentLocation> &attachmentIndex()
{
    static QHash<QByteArray, OlmAttachmentLocation> index;
    return index;
}

} // namespace

// Emptied after every message, so the usual few entries keep the storage
// they had instead of allocating it again; an unusually large index gives
// its storage back.
void ClearOlmAttachmentIndex()
{
    constexpr qsizetype KeptEntries = 1024;
    auto &index = attachmentIndex();
    if (index.size() > KeptEntries) {
        index.clear();
        return;
    }
    for (auto it = index.begin(); it != index.end();)
        it = index.erase(it);
}

const OlmAttachmentLocation *FindOlmAttachmentEntry(const QByteArray &name)
{
    const auto &index = attachmentIndex();
    const auto found = index.constFind(name);
    return found == index.cend() ? nullptr : &found.value();
}

void QMessageSavingThread::AddOlmAttachmentEntry(const QByteArray &name, qint64 offset, qint64 size)
{
    attachmentIndex().insert(name, OlmAttachmentLocation { offset, size, false });
}

void AddCompressedOlmAttachmentEntry(const QByteArray &name)
{
    attachmentIndex().insert(name, OlmAttachmentLocation { 0, 0, true });
}

void AddLostOlmAttachmentEntry(const QByteArray &name)
{
    auto &index = attachmentIndex();
    if (!index.contains(name))
        index.insert(name, OlmAttachmentLocation { 0, 0, false, true });
}

qint64 &OlmMessagesLeftOut()
{
    static qint64 messages = 0;
    return messages;
}

OlmCompressedEntries &CompressedOlmEntries()
{
    static OlmCompressedEntries entries;
    return entries;
}
