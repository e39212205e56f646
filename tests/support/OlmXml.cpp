/*
 * Builds message XML by joining texts, with no escaping, in one of two layouts. message() makes
 * one element per field that is set, in a fixed order, using element() for each and addressList()
 * or attachmentList() for lists; these build their attributes with openTag(). block() wraps the
 * messages in an emails element after an XML declaration. In the Reordered layout, the parts and
 * the attributes are reversed and other quotes and blanks are used.
 */
#include "support/OlmXml.h"

#include <algorithm>

namespace OlmXml {

namespace {

struct Attr
{
    const char *name;
    QByteArray value;
};

// The attributes arrive by value, so reversing them leaves the caller's list alone. The tag is
// returned unclosed for the caller to end. In Reordered, each attribute goes on its own line and
// the quotes alternate, starting with double: given A, B and C, it writes C="…", B='…', A="…".
QByteArray openTag(const char *name, QList<Attr> attributes, Layout layout)
{
    QByteArray tag = QByteArray("<") + name;
    if (layout == Layout::Backup) {
        for (const Attr &attr : attributes)
            tag += QByteArray(" ") + attr.name + "=\"" + attr.value + '"';
        return tag;
    }
    std::reverse(attributes.begin(), attributes.end());
    bool single = false;
    for (const Attr &attr : attributes) {
        const char quote = single ? '\'' : '"';
        tag += QByteArray("\n    ") + attr.name + " = " + quote + attr.value + quote;
        single = !single;
    }
    return tag;
}

} // namespace

Address named(const QByteArray &address, const QByteArray &name)
{
    return { address, name, true };
}

Address unnamed(const QByteArray &address)
{
    return { address, QByteArray(), false };
}

Attachment attachment(const QByteArray &contentId, const QByteArray &contentType, const QByteArray &name,
                      const QByteArray &url)
{
    return { contentId, true, contentType, name, url };
}

Attachment attachmentWithoutId(const QByteArray &contentType, const QByteArray &name, const QByteArray &url)
{
    return { QByteArray(), false, contentType, name, url };
}

QByteArray element(const char *name, const QByteArray &value, Layout layout)
{
    // Only the Backup layout carries the xml:space attribute.
    const QByteArray open =
        layout == Layout::Backup ? QByteArray("<") + name + " xml:space=\"preserve\">" : QByteArray("<") + name + ">";
    return open + value + "</" + name + ">";
}

QByteArray addressList(const QList<Address> &addresses, Layout layout)
{
    QByteArray list;
    for (const Address &entry : addresses) {
        // The attribute order is address, then name when named, then type "0"; Reordered reverses
        // it, so the type comes first.
        QList<Attr> attributes { { "OPFContactEmailAddressAddress", entry.address } };
        if (entry.named)
            attributes.append(Attr { "OPFContactEmailAddressName", entry.name });
        attributes.append(Attr { "OPFContactEmailAddressType", "0" });
        if (layout == Layout::Backup)
            list += openTag("emailAddress", attributes, layout) + "></emailAddress>";
        else
            list += "\n  " + openTag("emailAddress", attributes, layout) + "/>";
    }
    return list;
}

QByteArray attachmentList(const QList<Attachment> &attachments, Layout layout)
{
    QByteArray list;
    for (const Attachment &entry : attachments) {
        QList<Attr> attributes;
        // Without a content ID the attribute is left out entirely, which is not the same as an
        // empty value.
        if (entry.hasContentId)
            attributes.append(Attr { "OPFAttachmentContentID", entry.contentId });
        attributes.append(Attr { "OPFAttachmentContentType", entry.contentType });
        attributes.append(Attr { "OPFAttachmentName", entry.name });
        attributes.append(Attr { "OPFAttachmentURL", entry.url });
        if (layout == Layout::Backup)
            list += openTag("messageAttachment", attributes, layout) + "></messageAttachment>";
        else
            list += "\n  " + openTag("messageAttachment", attributes, layout) + ">\n  </messageAttachment>";
    }
    return list;
}

QByteArray message(const Message &m, Layout layout)
{
    QList<QByteArray> parts;
    auto add = [&](const char *name, const QByteArray &value) {
        // Only null is skipped: an empty but non-null text still yields an empty element.
        if (!value.isNull())
            parts.append(element(name, value, layout));
    };
    auto addList = [&](const char *name, const QList<Address> &addresses) {
        if (!addresses.isEmpty())
            parts.append(element(name, addressList(addresses, layout), layout));
    };
    add("OPFMessageCopyBody", m.body);
    // Decided by the flag alone, so an empty attachments list still gives an empty list element.
    if (m.hasAttachmentList)
        parts.append(element("OPFMessageCopyAttachmentList", attachmentList(m.attachments, layout), layout));
    addList("OPFMessageCopyFromAddresses", m.from);
    addList("OPFMessageCopyToAddresses", m.to);
    add("OPFMessageCopySentTime", m.sentTime);
    add("OPFMessageCopySubject", m.subject);
    add("OPFMessageCopyThreadTopic", m.threadTopic);
    add("OPFMessageCopyMessageID", m.messageId);
    addList("OPFMessageCopyCCAddresses", m.cc);
    add("OPFMessageCopyReceivedTime", m.receivedTime);
    add("OPFMessageIsOutgoing", m.isOutgoing);
    // Reversed below, so the look-alike comes first.
    if (layout == Layout::Reordered)
        parts.append(element("OPFMessageIsOutgoingMeetingResponse", "7", layout));
    add("OPFMessageGetPriority", m.priority);
    // Placed last, so after the reversal the raw XML comes first.
    if (!m.extra.isNull())
        parts.append(m.extra);

    if (layout == Layout::Reordered)
        std::reverse(parts.begin(), parts.end());
    // With no parts at all, the result is "<email>\n\n</email>".
    const QByteArray separator = layout == Layout::Backup ? "\n" : "\n\t";
    return "<email>" + separator + parts.join(separator) + "\n</email>";
}

QByteArray block(const QList<Message> &messages, Layout layout)
{
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // The Reordered root adds a namespace declaration and a fixed count of 2, whatever the number
    // of messages.
    text += layout == Layout::Backup ? "<emails>" : "<emails xmlns:x=\"urn:example\" count=\"2\">";
    for (const Message &m : messages)
        text += "\n" + message(m, layout);
    text += "</emails>";
    // Blank lines follow the closing tag only in Reordered.
    if (layout == Layout::Reordered)
        text += "\n\n";
    return text;
}

} // namespace OlmXml
