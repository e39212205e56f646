#pragma once

#include "olm/OlmMessageWriter.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

struct OlmMessageRecord;

// Makes the messages of a record list on threads of their own, a few
// messages ahead of the one thread that writes them, and hands their bytes
// over in list order, piece by piece. Memory stays small whatever the
// messages hold: only a few messages are made ahead, and a thread making
// one waits while a little of it is made and not yet taken. Where no
// thread can be started, the thread that writes makes them itself.
class OlmMessageEncoders
{
public:
    // Starts on the list from first on. The backup descriptor must stay
    // open until the encoders are destroyed.
    OlmMessageEncoders(const OlmMessageRecord *first, int backupDescriptor);
    // Stops the threads, dropping what they made that was not taken.
    ~OlmMessageEncoders();
    OlmMessageEncoders(const OlmMessageEncoders &) = delete;
    OlmMessageEncoders &operator=(const OlmMessageEncoders &) = delete;

    // Whether no encoder thread could be started: each message is then made
    // by writeHere on the caller's thread, and take must not be called.
    bool makesOnCallersThread() const { return m_threads.empty(); }

    // Moves on to record, the next one of the list, to be written or passed
    // over; what the previous one held that was not taken is dropped.
    void next(const OlmMessageRecord &record);

    // The next piece of the current message, into piece (whose old buffer
    // is used again); false once the whole message has been taken.
    bool take(QByteArray &piece);

    // Makes the current message into out on the caller's thread; false
    // when out gave up.
    bool writeHere(OlmMessageSink &out);

private:
    // One message in the ring of those made ahead.
    struct Slot
    {
        const OlmMessageRecord *record = nullptr;
        int number = 0; // its drawn boundary number
        std::deque<QByteArray> pieces;
        qint64 bytes = 0;  // in pieces
        bool busy = false; // an encoder makes it
        bool made = false; // every piece is in pieces, or it was dropped
        bool dropped = false;
        bool waitsForRoom = false;
    };
    class SlotSink;

    bool startEncoder();
    void encode();
    Slot *claim();
    void queueAhead();
    bool push(Slot &slot, QByteArray &piece, bool last);
    void spare(QByteArray &buffer);
    Slot &slotOf(qint64 index) { return m_slots[size_t(index % qint64(m_slots.size()))]; }

    const int m_backup;
    OlmMessageScratch m_callersScratch; // writeHere's buffers, on the caller's thread
    std::mutex m_mutex;
    std::condition_variable m_queued; // messages were queued, or the encoders stop
    std::condition_variable m_room;   // a slot has room again or was dropped, or the encoders stop
    std::condition_variable m_made;   // a piece was made, or an encoder left its slot
    std::vector<Slot> m_slots;
    std::vector<QByteArray> m_spare;
    const OlmMessageRecord *m_nextRecord;
    qint64 m_queuedEnd = 0;  // index behind the last record queued
    qint64 m_claimIndex = 0; // of the next record an encoder takes
    qint64 m_current = -1;   // of the record the writer has
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
