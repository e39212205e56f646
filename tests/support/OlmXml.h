#pragma once

#include <QByteArray>
#include <QList>

// Builds the message XML of an Outlook backup for tests. Every text is put
// in as given, so a test writes its own entities.
namespace OlmXml {

enum class Layout {
    // As Outlook writes it: every open tag carries xml:space="preserve",
    // attributes stand in one order, list entries have close tags.
    Backup,
    // The same content as any XML writer may lay it out: elements and
    // attributes in other orders, other quotes and blanks, self-closed list
    // entries, a look-alike element, bytes after the block's last tag.
    Reordered,
};

struct Address
{
    QByteArray address;
    QByteArray name;
    bool named = true;
};

struct Attachment
{
    QByteArray contentId;
    bool hasContentId = true;
    QByteArray contentType;
    QByteArray name;
    QByteArray url;
};

// A null text leaves its element out; an empty list leaves its list out,
// except the attachment list, which hasAttachmentList decides.
struct Message
{
    QByteArray body;
    bool hasAttachmentList = false;
    QList<Attachment> attachments;
    QList<Address> from;
    QList<Address> to;
    QList<Address> cc;
    QByteArray sentTime;
    QByteArray subject;
    QByteArray threadTopic;
    QByteArray messageId;
    QByteArray receivedTime;
    QByteArray isOutgoing;
    QByteArray priority;
    QByteArray extra; // raw XML placed inside the message as it is
};

Address named(const QByteArray &address, const QByteArray &name);
Address unnamed(const QByteArray &address);
Attachment attachment(const QByteArray &contentId, const QByteArray &contentType, const QByteArray &name,
                      const QByteArray &url);
Attachment attachmentWithoutId(const QByteArray &contentType, const QByteArray &name, const QByteArray &url);

QByteArray element(const char *name, const QByteArray &value, Layout layout = Layout::Backup);
QByteArray addressList(const QList<Address> &addresses, Layout layout = Layout::Backup);
QByteArray attachmentList(const QList<Attachment> &attachments, Layout layout = Layout::Backup);
QByteArray message(const Message &message, Layout layout = Layout::Backup);
// "<emails ...>", the messages, "</emails>".
QByteArray block(const QList<Message> &messages, Layout layout = Layout::Backup);

} // namespace OlmXml
