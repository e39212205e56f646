// Heap taken by the message records of an Outlook backup: parses many small
// messages the way the scanner hands them over and prints the bytes the
// record list holds per message. Run by hand on a build without sanitizers:
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILVANE_BUILD_TESTS=OFF -DMAILVANE_BUILD_BENCH=ON
//   cmake --build build-bench --target olm-records
//   build-bench/bench/olm-records [MESSAGES]

#include "olm/OlmRecord.h"
#include "worker/QMessageSavingThread.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>

namespace {

size_t heapInUse()
{
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// One message as Outlook writes it: a short text body, one sender, one
// recipient, the two times, subject, topic, Message-ID, flags.
QByteArray smallMessage(int i)
{
    const QByteArray n = QByteArray::number(i);
    return "\n<email>\n"
           "<OPFMessageCopyBody xml:space=\"preserve\">Hello, this is message "
        + n
        + ".</OPFMessageCopyBody>\n"
          "<OPFMessageCopyFromAddresses xml:space=\"preserve\"><emailAddress OPFContactEmailAddressAddress=\"sender"
        + n + "@example.com\" OPFContactEmailAddressName=\"Sender " + n
        + "\" OPFContactEmailAddressType=\"0\"></emailAddress></OPFMessageCopyFromAddresses>\n"
          "<OPFMessageCopyToAddresses xml:space=\"preserve\"><emailAddress "
          "OPFContactEmailAddressAddress=\"me@example.com\" "
          "OPFContactEmailAddressName=\"Me\" "
          "OPFContactEmailAddressType=\"0\"></emailAddress></OPFMessageCopyToAddresses>\n"
          "<OPFMessageCopySentTime xml:space=\"preserve\">2010-01-05T10:11:12</OPFMessageCopySentTime>\n"
          "<OPFMessageCopySubject xml:space=\"preserve\">Weekly report "
        + n
        + "</OPFMessageCopySubject>\n"
          "<OPFMessageCopyThreadTopic xml:space=\"preserve\">Weekly report</OPFMessageCopyThreadTopic>\n"
          "<OPFMessageCopyMessageID xml:space=\"preserve\">&lt;"
        + n
        + ".1262686272@mail.example.com&gt;</OPFMessageCopyMessageID>\n"
          "<OPFMessageCopyReceivedTime xml:space=\"preserve\">2010-01-05T10:12:00</OPFMessageCopyReceivedTime>\n"
          "<OPFMessageIsOutgoing xml:space=\"preserve\">0E0</OPFMessageIsOutgoing>\n"
          "<OPFMessageGetPriority xml:space=\"preserve\">3</OPFMessageGetPriority>\n"
          "</email>";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int messages = argc > 1 ? std::atoi(argv[1]) : 200000;
    QMessageSavingThread worker;
    const size_t before = heapInUse();

    // One message per call, as the scanner hands over the entries of a backup.
    qint64 offset = 0;
    for (int i = 0; i < messages; ++i) {
        const QByteArray block = "<emails>" + smallMessage(i) + "</emails>";
        worker.ParseOlmEmails("Inbox/Reports", block, offset);
        offset += block.size();
    }
    const size_t after = heapInUse();
    std::printf("%lld records, %zu bytes of heap, %.0f bytes per record (the record itself %zu bytes)\n",
                static_cast<long long>(OlmMessageCount), after - before, double(after - before) / messages,
                sizeof(OlmMessageRecord));
    std::printf("example: subject \"%s\", sent \"%s\"\n", OlmMessageListTail->subject.constData(),
                OlmMessageListTail->sentTime.constData());
    worker.FreeOlmMessageList();
    return 0;
}
