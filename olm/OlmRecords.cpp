#include "olm/OlmRecord.h"

#include "worker/QMessageSavingThread.h"

#include <memory>
#include <new>
#include <vector>

OlmMessageRecord *OlmMessageListHead = nullptr;
OlmMessageRecord *OlmMessageListTail = nullptr;
qint64 OlmMessageCount = 0;

namespace {

// Records are made in blocks and given back all at once: an allocation of
// its own for each of many thousands would cost a megabyte of bookkeeping.
constexpr size_t BlockRecords = 256;

struct RecordBlock
{
    alignas(OlmMessageRecord) unsigned char storage[BlockRecords * sizeof(OlmMessageRecord)];
};

std::vector<std::unique_ptr<RecordBlock>> recordBlocks;
size_t usedInLastBlock = BlockRecords;

} // namespace

OlmMessageRecord *AppendOlmMessageRecord()
{
    if (usedInLastBlock == BlockRecords) {
        // Left uninitialised: a block's pages are touched as its records are made.
        recordBlocks.push_back(std::unique_ptr<RecordBlock>(new RecordBlock));
        usedInLastBlock = 0;
    }
    auto *record = new (recordBlocks.back()->storage + usedInLastBlock++ * sizeof(OlmMessageRecord)) OlmMessageRecord;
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

void DropLastOlmMessageRecord()
{
    OlmMessageRecord *const last = OlmMessageListTail;
    if (!last)
        return;
    // The records of a list stand in their blocks in list order, so the one
    // before the last is the one made before it.
    const auto recordAt = [](size_t block, size_t index) {
        return std::launder(
            reinterpret_cast<OlmMessageRecord *>(recordBlocks[block]->storage + index * sizeof(OlmMessageRecord)));
    };
    OlmMessageRecord *previous = nullptr;
    if (usedInLastBlock > 1)
        previous = recordAt(recordBlocks.size() - 1, usedInLastBlock - 2);
    else if (recordBlocks.size() > 1)
        previous = recordAt(recordBlocks.size() - 2, BlockRecords - 1);
    last->~OlmMessageRecord();
    if (--usedInLastBlock == 0) {
        recordBlocks.pop_back();
        usedInLastBlock = BlockRecords;
    }
    if (previous)
        previous->next = nullptr;
    else
        OlmMessageListHead = nullptr;
    OlmMessageListTail = previous;
    --OlmMessageCount;
}

void QMessageSavingThread::FreeOlmMessageList()
{
    while (OlmMessageListHead) {
        OlmMessageRecord *next = OlmMessageListHead->next;
        OlmMessageListHead->~OlmMessageRecord();
        OlmMessageListHead = next;
    }
    recordBlocks.clear();
    usedInLastBlock = BlockRecords;
    OlmMessageListHead = nullptr;
    OlmMessageListTail = nullptr;
    OlmMessageCount = 0;
}
