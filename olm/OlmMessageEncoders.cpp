#include "olm/OlmMessageEncoders.h"

#include "olm/OlmRecord.h"

#include <QThread>

#include <system_error>

namespace {

// Messages are queued for the encoders half a ring at a time: waking
// them for every message would cost more than many messages take to make.
constexpr int MessagesAhead = 8;

// The most a message made ahead takes in the mailbox, near enough, so that
// the ring holds a few megabytes at most; a larger message is written as it
// is made. Messages of a few hundred kilobytes, common with attachments, are
// still made beside the writer: made by it, they take a third longer.
constexpr quint64 AheadBytes = 512 * 1024;

// Two encoders make messages faster than one thread writes them; more
// would only take memory.
int encoderCount()
{
    return qBound(1, QThread::idealThreadCount() - 1, 2);
}

// Whether the body and attachments of a record, by the sizes it gives, come
// to at most AheadBytes in its message: quoted-printable writes a body byte
// as less than four, Base64 three attachment bytes as four. The header texts
// are the record's own, already in memory.
bool isSmall(const OlmMessageRecord &record)
{
    // A size past AheadBytes decides alone, and keeps the sum from overflowing.
    const auto counted = [](quint64 size) { return qMin(size, AheadBytes + 1); };
    quint64 bytes = 4 * counted(quint64(qMax<qint64>(record.bodyLength, 0)));
    if (record.hasAttachments) {
        for (const QByteArray &size : record.attachmentSizes.split(';'))
            bytes += (counted(size.toULongLong()) + 2) / 3 * 4;
    }
    return bytes <= AheadBytes;
}

// Gathers a message made ahead whole.
class MessageBuffer : public OlmMessageSink
{
public:
    explicit MessageBuffer(QByteArray &message)
        : m_message(message)
    {
        m_message.resize(0);
    }

    bool write(const char *data, qint64 size) override
    {
        m_message.append(data, size);
        return true;
    }

private:
    QByteArray &m_message;
};

} // namespace

OlmMessageEncoders::OlmMessageEncoders(const OlmMessageRecord *first, int backupDescriptor)
    : m_backup(backupDescriptor)
    , m_slots(MessagesAhead)
    , m_nextRecord(first)
{
    // Fewer encoders only take longer; with none, the writer makes the
    // messages itself.
    const int count = encoderCount();
    for (int i = 0; i < count; ++i) {
        if (!startEncoder())
            break;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    queueAhead();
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
    for (std::thread &thread : m_threads)
        thread.join();
}

void OlmMessageEncoders::next(const OlmMessageRecord &record)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A message queued ahead is made, taken or not, before its slot is
    // given to a later one.
    if (m_current >= 0)
        waitUntilMade(lock, slotOf(m_current));
    ++m_current;
    if (m_queuedEnd - m_current <= MessagesAhead / 2)
        queueAhead();
    Q_ASSERT(slotOf(m_current).record == &record);
    Q_UNUSED(record);
}

const QByteArray *OlmMessageEncoders::madeAhead()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const Slot &slot = slotOf(m_current);
    waitUntilMade(lock, slot);
    return slot.state == Slot::Made ? &slot.message : nullptr;
}

bool OlmMessageEncoders::writeHere(OlmMessageSink &out)
{
    // No encoder touches a slot that is made here.
    const Slot &slot = slotOf(m_current);
    Q_ASSERT(slot.state == Slot::Here);
    return WriteOlmMessage(out, *slot.record, m_backup, slot.number, m_callersScratch);
}

void OlmMessageEncoders::waitUntilMade(std::unique_lock<std::mutex> &lock, const Slot &slot)
{
    m_made.wait(lock, [&] { return slot.state == Slot::Here || slot.state == Slot::Made; });
}

// Gives the records behind the one written the slots that are free, in
// list order, with their boundary numbers drawn in that order. Called with
// the mutex held.
void OlmMessageEncoders::queueAhead()
{
    bool queued = false;
    // The slot behind the last queued one is the current message's.
    while (m_nextRecord && m_queuedEnd < qMax<qint64>(m_current, 0) + MessagesAhead) {
        Slot &slot = slotOf(m_queuedEnd++);
        slot.record = m_nextRecord;
        slot.number = DrawOlmBoundaryNumber(*m_nextRecord);
        slot.state = !m_threads.empty() && isSmall(*m_nextRecord) ? Slot::Queued : Slot::Here;
        queued = queued || slot.state == Slot::Queued;
        m_nextRecord = m_nextRecord->next;
    }
    if (queued)
        m_queued.notify_all();
}

void OlmMessageEncoders::encode()
{
    // This encoder's own buffers, kept from one message to the next.
    OlmMessageScratch scratch;
    while (Slot *slot = claim()) {
        // The slot is this encoder's until it is made.
        MessageBuffer out(slot->message);
        WriteOlmMessage(out, *slot->record, m_backup, slot->number, scratch);
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            slot->state = Slot::Made;
        }
        m_made.notify_one();
    }
}

// The first queued message, in list order; null once the encoders stop.
OlmMessageEncoders::Slot *OlmMessageEncoders::claim()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Slot *queued = nullptr;
    m_queued.wait(lock, [&] {
        for (qint64 index = qMax<qint64>(m_current, 0); !queued && index < m_queuedEnd; ++index) {
            if (slotOf(index).state == Slot::Queued)
                queued = &slotOf(index);
        }
        return m_stopping || queued;
    });
    if (m_stopping)
        return nullptr;
    queued->state = Slot::Making;
    return queued;
}
