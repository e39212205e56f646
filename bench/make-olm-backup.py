#!/usr/bin/env python3
"""Writes a synthetic Outlook 2011 backup (.olm) for the benchmark.

The layout is the one Outlook writes: stored ZIP entries whose local headers
carry their sizes in a 20-byte ZIP64 field, each message's attachments
before its message entry, and a central directory at the end.

    make-olm-backup.py OUTPUT [--messages N] [--attachment-bytes B] [--seed S]
                       [--folder-entries F]

F empty folder entries (CRC 0, sizes 0), spread evenly among the messages,
make the scan look at entries without sizes; none by default.
"""

import argparse
import random
import struct
import zlib

FOLDERS = ["Inbox", "Inbox/Projects", "Sent Items", "Archive/2010", "Drafts"]
WORDS = ("mail folder archive report meeting budget quarter review draft "
         "schedule project update notes invoice travel &amp; &lt;b&gt;").split()


class Writer:
    def __init__(self, out):
        self.out = out
        self.offset = 0
        self.central = []

    def entry(self, name, data):
        name = name.encode("utf-8")
        crc = zlib.crc32(data)
        size = len(data)
        zip64 = struct.pack("<HHQQ", 0x0001, 16, size, size)
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0x0800, 0, 0, 0x3C25,
                             crc, 0xFFFFFFFF, 0xFFFFFFFF, len(name), len(zip64))
        self.central.append((name, crc, size, self.offset))
        self.out.write(header + name + zip64)
        self.out.write(data)
        self.offset += len(header) + len(name) + len(zip64) + size

    def finish(self):
        start = self.offset
        for name, crc, size, offset in self.central:
            zip64 = struct.pack("<HHQQQ", 0x0001, 24, size, size, offset)
            header = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0x0800, 0, 0,
                                 0x3C25, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(name),
                                 len(zip64), 0, 0, 0, 0, 0xFFFFFFFF)
            self.out.write(header + name + zip64)
            self.offset += len(header) + len(name) + len(zip64)
        count = min(len(self.central), 0xFFFF)
        self.out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count,
                                   min(self.offset - start, 0xFFFFFFFF),
                                   min(start, 0xFFFFFFFF), 0))


def address(kind, addr, name):
    return ('<emailAddress OPFContactEmailAddressAddress="%s" OPFContactEmailAddressName="%s" '
            'OPFContactEmailAddressType="%d"></emailAddress>' % (addr, name, kind))


def message_xml(rng, number, attachments):
    pre = ' xml:space="preserve">'
    words = [rng.choice(WORDS) for _ in range(rng.randint(300, 700))]
    lines = [" ".join(words[i:i + 12]) for i in range(0, len(words), 12)]
    body = "&lt;p&gt;" + "\n".join(lines) + "&lt;/p&gt;"
    day = 1 + number % 28
    parts = ["<emails><email>"]
    if attachments:
        parts.append("<OPFMessageCopyAttachmentList" + pre)
        for url, filename in attachments:
            parts.append('<messageAttachment OPFAttachmentContentID="%s@example.com" '
                         'OPFAttachmentContentType="application/octet-stream" '
                         'OPFAttachmentName="%s" OPFAttachmentURL="%s"></messageAttachment>'
                         % (filename, filename, url))
        parts.append("</OPFMessageCopyAttachmentList>")
    parts += [
        "<OPFMessageCopyFromAddresses" + pre, address(0, "sender%d@example.com" % (number % 97),
                                                      "Sender %d" % (number % 97)),
        "</OPFMessageCopyFromAddresses>",
        "<OPFMessageCopyToAddresses" + pre, address(0, "me@example.com", "Me"),
        address(0, "team@example.com", "Team"), "</OPFMessageCopyToAddresses>",
        "<OPFMessageCopySentTime" + pre + "2010-03-%02dT10:11:12</OPFMessageCopySentTime>" % day,
        "<OPFMessageCopyReceivedTime" + pre + "2010-03-%02dT10:12:13</OPFMessageCopyReceivedTime>" % day,
        "<OPFMessageCopySubject" + pre + "Report %d: %s</OPFMessageCopySubject>"
        % (number, " ".join(words[:6])),
        "<OPFMessageCopyMessageID" + pre + "&lt;%08d.bench@example.com&gt;</OPFMessageCopyMessageID>"
        % number,
        "<OPFMessageCopyBody" + pre + body + "</OPFMessageCopyBody>",
        "<OPFMessageIsOutgoing" + pre + "0</OPFMessageIsOutgoing>",
        "<OPFMessageGetPriority" + pre + "3</OPFMessageGetPriority>",
        "</email></emails>",
    ]
    return "".join(parts).encode("utf-8")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("--messages", type=int, default=50000)
    parser.add_argument("--attachment-bytes", type=int, default=22000,
                        help="mean size of an attachment; every other message has one or two")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--folder-entries", type=int, default=0)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    pool = rng.randbytes(4 << 20)
    with open(args.output, "wb", buffering=8 << 20) as out:
        writer = Writer(out)
        for number in range(args.messages):
            first = args.folder_entries * number // args.messages
            for folder in range(first, args.folder_entries * (number + 1) // args.messages):
                writer.entry("Accounts/me/example.com/Folder %d/" % folder, b"")
            attachments = []
            if number % 2 == 0:
                for k in range(1 + number % 3 // 2):
                    size = rng.randint(args.attachment_bytes // 2, args.attachment_bytes * 3 // 2)
                    start = rng.randrange(len(pool) - size)
                    url = "Accounts/me/example.com/com.microsoft.__Attachments/%d-%d" % (number, k)
                    writer.entry(url, pool[start:start + size])
                    attachments.append((url, "file%d-%d.bin" % (number, k)))
            folder = FOLDERS[number % len(FOLDERS)]
            name = "Accounts/me/example.com/%s/message_%d__message_attachment__%d.xml" % (
                folder, number, number)
            writer.entry(name, message_xml(rng, number, attachments))
        writer.finish()


if __name__ == "__main__":
    main()
