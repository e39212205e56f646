#pragma once

#include "olm/OlmMessageWriter.h"

#include <QByteArray>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct OlmMessageRecord;

// Makes the messages of a record list on threads of their own, a few
// messages ahead of the one thread that writes them, and hands each over
// whole, in list order. Only a message whose record shows it small is made
// ahead, so memory stays small whatever the messages hold; a large one, and
// every one where no thread can be started, is made by the writing thread
// itself, straight into its mailbox.
class OlmMessageEncoders
{
public:
    // Starts on the list from first on. The backup descriptor must stay
    // open until the encoders are destroyed.
    OlmMessageEncoders(const OlmMessageRecord *first, int backupDescriptor);
    // Stops the threads once each has made the message it is making.
    ~OlmMessageEncoders();
    OlmMessageEncoders(const OlmMessageEncoders &) = delete;
    OlmMessageEncoders &operator=(const OlmMessageEncoders &) = delete;

    // Moves on to record, the next one of the list, to be written or passed
    // over.
    void next(const OlmMessageRecord &record);

    // The current message, made whole ahead, once it is made; valid until
    // next. Null when the caller is to make it with writeHere.
    const QByteArray *madeAhead();

    // Makes the current message into out on the caller's thread; false
    // when out gave up.
    bool writeHere(OlmMessageSink &out);

private:
    // One message in the ring of those queued ahead.
    struct Slot
    {
        enum State {
            Here,   // made by writeHere
            Queued, // for an encoder to make
            Making, // an encoder makes it into message
            Made,   // message holds it whole
        };

        const OlmMessageRecord *record = nullptr;
        int number = 0; // its drawn boundary number
        State state = Here;
        QByteArray message;
    };

    bool startEncoder();
    void encode();
    Slot *claim();
    void queueAhead();
    void waitUntilMade(std::unique_lock<std::mutex> &lock, const Slot &slot);
    Slot &slotOf(qint64 index) { return m_slots[size_t(index % qint64(m_slots.size()))]; }

    const int m_backup;
    OlmMessageScratch m_callersScratch; // writeHere's buffers, on the caller's thread
    std::mutex m_mutex;
    std::condition_variable m_queued; // messages were queued, or the encoders stop
    std::condition_variable m_made;   // an encoder made a message
    std::vector<Slot> m_slots;
    const OlmMessageRecord *m_nextRecord;
    qint64 m_queuedEnd = 0; // index behind the last record queued
    qint64 m_current = -1;  // of the record the writer has
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
