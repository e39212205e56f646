#include "olm/OlmMessageEncoders.h"

#include "olm/OlmMessageWriter.h"
#include "olm/OlmRecord.h"

#include <QThread>

#include <system_error>

namespace {

// Pieces go to the writer once they hold PieceBytes; small ones keep the
// memory of the messages made ahead small. An encoder waits while its
// message holds SlotBytes not yet taken.
constexpr qsizetype PieceBytes = 16 * 1024;
constexpr qint64 SlotBytes = 256 * 1024;
// Messages are queued for the encoders half a ring at a time: waking
// them for every message would cost more than many messages take to make.
constexpr int MessagesAhead = 8;

// Two encoders make messages faster than one thread writes them; more
// would only take memory.
int encoderCount()
{
    return qBound(1, QThread::idealThreadCount() - 1, 2);
}

} // namespace

// Gathers what an encoder makes into pieces for its slot.
class OlmMessageEncoders::SlotSink : public OlmMessageSink
{
public:
    SlotSink(OlmMessageEncoders &encoders, Slot &slot, QByteArray &pending)
        : m_encoders(encoders)
        , m_slot(slot)
        , m_pending(pending)
    {
    }

    bool write(const char *data, qint64 size) override
    {
        if (m_left)
            return false;
        // A piece never grows past PieceBytes, so its buffer is used again
        // as it is, for the next piece of any message.
        while (m_pending.size() + size > PieceBytes) {
            const qint64 part = PieceBytes - m_pending.size();
            m_pending.append(data, part);
            if (!push(false))
                return false;
            data += part;
            size -= part;
        }
        m_pending.append(data, size);
        return true;
    }

    bool finish() { return !m_left && push(true); }

private:
    bool push(bool last)
    {
        // Once refused, the slot is no longer this encoder's.
        m_left = !m_encoders.push(m_slot, m_pending, last);
        return !m_left;
    }

    OlmMessageEncoders &m_encoders;
    Slot &m_slot;
    QByteArray &m_pending;
    bool m_left = false;
};

OlmMessageEncoders::OlmMessageEncoders(const OlmMessageRecord *first, int backupDescriptor)
    : m_backup(backupDescriptor)
    , m_slots(MessagesAhead)
    , m_nextRecord(first)
{
    queueAhead();
    // Fewer encoders only take longer; with none, the writer makes the
    // messages itself.
    const int count = encoderCount();
    for (int i = 0; i < count; ++i) {
        if (!startEncoder())
            break;
    }
}

// std::thread tells of a system that starts no more threads by throwing;
// that goes no further than here.
bool OlmMessageEncoders::startEncoder()
{
    try {
        m_threads.emplace_back([this] { encode(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

OlmMessageEncoders::~OlmMessageEncoders()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_queued.notify_all();
    m_room.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void OlmMessageEncoders::next(const OlmMessageRecord &record)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_current >= 0) {
        // Its slot is given to a later message once no encoder works on it.
        Slot &done = slotOf(m_current);
        if (done.busy) {
            done.dropped = true;
            m_room.notify_all();
            m_made.wait(lock, [&] { return !done.busy; });
        }
        for (QByteArray &piece : done.pieces)
            spare(piece);
        done = Slot();
    }
    ++m_current;
    if (m_queuedEnd - m_current <= MessagesAhead / 2)
        queueAhead();
    Q_ASSERT(slotOf(m_current).record == &record);
    Q_UNUSED(record);
}

bool OlmMessageEncoders::take(QByteArray &piece)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Slot &slot = slotOf(m_current);
    spare(piece);
    m_made.wait(lock, [&] { return !slot.pieces.empty() || slot.made; });
    if (slot.pieces.empty())
        return false;
    piece = std::move(slot.pieces.front());
    slot.pieces.pop_front();
    slot.bytes -= piece.size();
    // The encoder that waits is woken once there is room for a good deal,
    // not for every piece taken.
    if (slot.waitsForRoom && slot.bytes < SlotBytes / 2)
        m_room.notify_all();
    return true;
}

bool OlmMessageEncoders::writeHere(OlmMessageSink &out)
{
    // No other thread touches the slots.
    const Slot &slot = slotOf(m_current);
    return WriteOlmMessage(out, *slot.record, m_backup, slot.number, m_callersScratch);
}

// Gives the records behind the one written the slots that are free, in
// list order, with their boundary numbers drawn in that order. Called with
// the mutex held, or before the threads start.
void OlmMessageEncoders::queueAhead()
{
    bool queued = false;
    // The slot behind the last queued one is the current message's.
    while (m_nextRecord && m_queuedEnd < qMax<qint64>(m_current, 0) + MessagesAhead) {
        Slot &slot = slotOf(m_queuedEnd++);
        slot.record = m_nextRecord;
        slot.number = DrawOlmBoundaryNumber(*m_nextRecord);
        m_nextRecord = m_nextRecord->next;
        queued = true;
    }
    if (queued)
        m_queued.notify_all();
}

void OlmMessageEncoders::encode()
{
    // This encoder's own buffers, kept from one message to the next.
    OlmMessageScratch scratch;
    QByteArray pending;
    pending.reserve(PieceBytes);
    while (Slot *slot = claim()) {
        SlotSink sink(*this, *slot, pending);
        // Only a dropped message fails; its slot may by now hold another.
        if (WriteOlmMessage(sink, *slot->record, m_backup, slot->number, scratch))
            sink.finish();
    }
}

// The next queued message, in list order; null once the encoders stop.
OlmMessageEncoders::Slot *OlmMessageEncoders::claim()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [this] { return m_stopping || m_claimIndex < m_queuedEnd; });
        if (m_stopping)
            return nullptr;
        const qint64 index = m_claimIndex++;
        // The writer passed it over before anyone made it.
        if (index < m_current)
            continue;
        Slot &slot = slotOf(index);
        slot.busy = true;
        return &slot;
    }
}

// Hands piece to the writer, last when the message ends with it, and
// leaves piece empty, with room for the next. False when the message is no
// longer wanted; the encoder has then left its slot.
bool OlmMessageEncoders::push(Slot &slot, QByteArray &piece, bool last)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (slot.bytes >= SlotBytes) {
        slot.waitsForRoom = true;
        m_room.wait(lock, [&] { return m_stopping || slot.dropped || slot.bytes < SlotBytes; });
        slot.waitsForRoom = false;
    }
    const bool wanted = !m_stopping && !slot.dropped;
    if (wanted && !piece.isEmpty()) {
        slot.bytes += piece.size();
        slot.pieces.push_back(std::move(piece));
        if (!m_spare.empty()) {
            piece = std::move(m_spare.back());
            m_spare.pop_back();
        } else {
            piece = QByteArray();
            piece.reserve(PieceBytes);
        }
    }
    piece.resize(0);
    if (last || !wanted) {
        slot.made = true;
        slot.busy = false;
    }
    m_made.notify_all();
    return wanted;
}

// Keeps a taken piece's buffer for the encoders to fill again, sparing
// them an allocation per piece.
void OlmMessageEncoders::spare(QByteArray &buffer)
{
    if (buffer.capacity() >= PieceBytes && buffer.capacity() < 2 * PieceBytes && m_spare.size() < m_slots.size()) {
        buffer.resize(0);
        m_spare.push_back(std::move(buffer));
    }
    buffer = QByteArray();
}
