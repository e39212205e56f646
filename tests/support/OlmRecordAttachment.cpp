/*
 * Adds an attachment to a message record's lists side by side, so the n-th item of every list
 * describes the same attachment. A text that itself holds ';' would shift the items that follow
 * it.
 */
#include "support/OlmRecordAttachment.h"

#include "olm/OlmRecord.h"

namespace TestSupport {

void appendAttachment(OlmMessageRecord &record, const OlmAttachment &attachment)
{
    record.hasAttachments = true;
    record.attachmentNames += attachment.name + ';';
    record.attachmentContentTypes += attachment.contentType + ';';
    record.attachmentContentIds += attachment.contentId + ';';
    record.attachmentUrls += attachment.url + ';';
    record.attachmentOffsets += attachment.offset + ';';
    record.attachmentSizes += attachment.size + ';';
}

} // namespace TestSupport
