#!/usr/bin/env python3
"""Writes a synthetic Apple Mail store of .emlx files for benchmarks.

    gen-emlx-store.py ROOT [MESSAGES]

The store has local, nested and IMAP mailboxes. Messages are MIME mail with
8-bit text, "From " lines in bodies and, for about one in six, a base64
attachment of 30 to 360 KB; about one in fifty is a partial message whose
attachment body lies beside it in an .emlxpart file. 20,000 messages come to
about 1 GB. The same arguments always give the same store.
"""

import base64
import os
import random
import sys

MAILBOXES = [
    "Mailboxes/Inbox.mbox",
    "Mailboxes/Archive.mbox",
    "Mailboxes/Archive.mbox/2019.mbox",
    "Mailboxes/Archive.mbox/2020.mbox",
    "Mailboxes/Lists.mbox",
    "IMAP-work@example.com/INBOX.imapmbox",
    "IMAP-work@example.com/Sent Messages.imapmbox",
    "IMAP-work@example.com/INBOX.imapmbox/Projects.mbox",
]

TRAILER = (
    b'<?xml version="1.0" encoding="UTF-8"?>\n'
    b'<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
    b'"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
    b'<plist version="1.0">\n<dict>\n\t<key>date-received</key>\n\t<integer>1581000000</integer>\n'
    b"\t<key>flags</key>\n\t<integer>8590195713</integer>\n</dict>\n</plist>\n"
)

WORDS = (
    "the meeting budget report caf\xe9 na\xefve r\xe9sum\xe9 from to please find attached "
    "regards quarterly numbers draft review tomorrow \xfcber Stra\xdfe thanks"
).split()


def text_body(rng, lines):
    out = []
    for _ in range(lines):
        if rng.random() < 0.03:
            out.append("From the notes of the last meeting, " + " ".join(rng.choices(WORDS, k=6)))
        elif rng.random() < 0.05:
            out.append("> " + " ".join(rng.choices(WORDS, k=rng.randint(4, 12))))
        else:
            out.append(" ".join(rng.choices(WORDS, k=rng.randint(6, 14))))
    return ("\n".join(out) + "\n").encode("latin-1")


def message(rng, number, partial):
    headers = (
        f"Return-Path: <sender{number % 97}@example.org>\n"
        f"Received-Spf: pass (example.com: domain of example.org designates 192.0.2.{number % 250} as permitted sender)\n"
        f"  receiver=mx.example.com; client-ip=192.0.2.{number % 250};\n"
        f"From: Sender {number % 97} <sender{number % 97}@example.org>\n"
        f"To: Reader <reader@example.com>\n"
        f"Subject: Message {number}\n"
        f"Date: Thu, 6 Feb 2020 15:39:55 +0200\n"
        f"Message-Id: <{number}@generated.example>\n"
        f"Mime-Version: 1.0\n"
    ).encode()
    text = text_body(rng, rng.randint(20, 160))
    attach = partial or rng.random() < 1 / 6
    if not attach:
        return headers + b"Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n" + text, None
    blob = base64.encodebytes(rng.randbytes(rng.randint(30_000, 360_000)))
    head = (
        headers
        + b'Content-Type: multipart/mixed; boundary="b' + str(number).encode() + b'"\n\n'
        + b"--b" + str(number).encode() + b"\nContent-Type: text/plain; charset=iso-8859-1\n"
        + b"Content-Transfer-Encoding: 8bit\n\n" + text
        + b"--b" + str(number).encode() + b"\nContent-Type: application/octet-stream; name=data.bin\n"
        + b"Content-Transfer-Encoding: base64\n"
    )
    tail = b"--b" + str(number).encode() + b"--\n"
    if partial:
        return head + b"X-Apple-Content-Length: " + str(len(blob)).encode() + b"\n\n" + tail, blob
    return head + b"\n" + blob + tail, None


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    root = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 20_000
    rng = random.Random(20200206)
    total = 0
    for number in range(1, count + 1):
        folder = os.path.join(root, MAILBOXES[number % len(MAILBOXES)], "Messages")
        os.makedirs(folder, exist_ok=True)
        partial = number % 50 == 0
        body, part = message(rng, number, partial)
        name = f"{number}.partial.emlx" if partial else f"{number}.emlx"
        data = str(len(body)).encode().ljust(10) + b"\n" + body + TRAILER
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        total += len(data)
        if part is not None:
            with open(os.path.join(folder, f"{number}.2.emlxpart"), "wb") as f:
                f.write(part)
            total += len(part)
    print(f"{count} messages, {total / 1e6:.0f} MB in {root}")


if __name__ == "__main__":
    main()
