#pragma once

#include <QByteArray>
#include <QtGlobal>

// One parsed message of an Outlook backup. Texts are the bytes found in the
// backup, each in storage of its own size; an empty text means "absent".
// The body stays in the backup: the record holds where it lies.
struct OlmMessageRecord
{
    QByteArray fromName;     // list: items each followed by ";"
    QByteArray fromAddress;  // list
    QByteArray toAddresses;  // list
    QByteArray ccAddresses;  // list
    QByteArray ccNames;      // list, "Unknown Name" for a recipient without one
    QByteArray receivedTime; // 31-character date text, or empty
    QByteArray messageId;
    QByteArray toNames; // list, "Unknown Name" for a recipient without one
    QByteArray threadTopic;
    QByteArray subject;
    QByteArray sentTime; // 31-character date text, or empty

    // The six attachment lists are all present or all absent, with equal
    // item counts; item i of each describes the same attachment.
    bool hasAttachments = false;
    QByteArray attachmentContentIds; // "no" for an attachment without one
    QByteArray attachmentContentTypes;
    QByteArray attachmentNames;
    QByteArray attachmentUrls;    // archive entry names
    QByteArray attachmentOffsets; // decimal file offsets in the backup
    QByteArray attachmentSizes;   // decimal sizes in bytes

    qint64 bodyLength = 0;
    qint64 bodyOffset = 0;
    QByteArray folderPath; // "/"-separated, empty for mail found by the fallback scan
    qint32 isOutgoing = 0;
    char priority[4] = { 0, 0, 0, 0 }; // first four bytes, zero-padded
    OlmMessageRecord *next = nullptr;
};

// The record list, in backup order.
extern OlmMessageRecord *OlmMessageListHead;
extern OlmMessageRecord *OlmMessageListTail;
extern qint64 OlmMessageCount;

// Appends a new empty record at the tail and returns it.
OlmMessageRecord *AppendOlmMessageRecord();
// Takes the record at the tail off the list again and frees it.
void DropLastOlmMessageRecord();
