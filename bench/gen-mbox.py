#!/usr/bin/env python3
"""Writes a synthetic mbox file of about the given size, for benchmarks.

The mail looks like what real clients store: multipart messages with a
plain-text and an HTML part, base64 attachments, "From " lines inside
bodies, 8-bit Latin-1 and UTF-8 text, and some messages with CR LF line
ends. The output is the same for the same seed.

    gen-mbox.py SIZE-MIB OUTPUT [--seed N]
"""

import argparse
import base64
import random
import sys

WORDS = (
    "the quarterly report attached meeting tomorrow please review draft "
    "invoice schedule project update thanks regards budget approval "
    "café naïve façade Grüße señor smörgåsbord déjà vu Ærøskøbing"
).split()


def paragraph(rng, encoding):
    lines = []
    for _ in range(rng.randint(2, 8)):
        words = [rng.choice(WORDS) for _ in range(rng.randint(6, 14))]
        lines.append(" ".join(words).encode(encoding, "replace"))
    return lines


def body_lines(rng, encoding):
    lines = []
    for _ in range(rng.randint(1, 6)):
        lines.extend(paragraph(rng, encoding))
        # Bodies often hold lines that look like mbox separators.
        if rng.random() < 0.3:
            lines.append(b"From what I remember, the numbers were fine.")
        lines.append(b"")
    return lines


def attachment(rng, size):
    data = bytes(rng.getrandbits(8) for _ in range(size))
    encoded = base64.b64encode(data)
    return [encoded[i:i + 76] for i in range(0, len(encoded), 76)]


def message(rng, attachments, number):
    encoding = rng.choice(("latin-1", "utf-8"))
    charset = "iso-8859-1" if encoding == "latin-1" else "utf-8"
    boundary = b"----=_Part_%d_%d" % (number, rng.randint(0, 1 << 30))
    sender = "user%d@example.org" % rng.randint(1, 500)
    lines = [
        b"From %s Mon Jan  5 10:%02d:%02d 2015" % (sender.encode(), rng.randint(0, 59), rng.randint(0, 59)),
        b"Return-Path: <%s>" % sender.encode(),
        b"Received: from mail.example.org (mail.example.org [192.0.2.%d])" % rng.randint(1, 254),
        b"\tby mx.example.com with ESMTP id %08x; Mon, 5 Jan 2015 10:00:00 +0100" % rng.getrandbits(32),
        b"Message-ID: <%d.%d@example.org>" % (number, rng.getrandbits(40)),
        b"Date: Mon, 5 Jan 2015 10:00:00 +0100",
        b"From: %s" % sender.encode(),
        b"To: team@example.com",
        b"Subject: " + b" ".join(w.encode(encoding, "replace") for w in rng.sample(WORDS, 5)),
        b"MIME-Version: 1.0",
        b'Content-Type: multipart/mixed; boundary="' + boundary + b'"',
        b"",
        b"This is a multi-part message in MIME format.",
        b"--" + boundary,
        b"Content-Type: text/plain; charset=" + charset.encode(),
        b"Content-Transfer-Encoding: 8bit",
        b"",
    ]
    text = body_lines(rng, encoding)
    lines.extend(text)
    lines += [b"--" + boundary, b"Content-Type: text/html; charset=" + charset.encode(),
              b"Content-Transfer-Encoding: 8bit", b"", b"<html><body>"]
    lines.extend(b"<p>" + line + b"</p>" for line in text if line)
    lines.append(b"</body></html>")
    if rng.random() < 0.4:
        name, blob = rng.choice(attachments)
        lines += [b"--" + boundary,
                  b'Content-Type: application/octet-stream; name="' + name + b'"',
                  b"Content-Transfer-Encoding: base64",
                  b'Content-Disposition: attachment; filename="' + name + b'"', b""]
        lines.extend(blob)
    lines += [b"--" + boundary + b"--", b""]
    end = b"\r\n" if rng.random() < 0.2 else b"\n"
    return end.join(lines) + end


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("size_mib", type=int)
    parser.add_argument("output")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)

    sizes = (3000, 20000, 60000, 150000, 400000, 1500000)
    attachments = [(b"file%d.bin" % i, attachment(rng, size)) for i, size in enumerate(sizes)]
    # A pool of distinct messages, written over and over: generating each of
    # millions of messages afresh would take far longer than converting them.
    pool = [message(rng, attachments, n) for n in range(400)]

    target = args.size_mib * 1024 * 1024
    written = 0
    with open(args.output, "wb", buffering=8 << 20) as out:
        while written < target:
            chunk = pool[rng.randrange(len(pool))]
            out.write(chunk)
            written += len(chunk)
    print("wrote %d bytes to %s" % (written, args.output), file=sys.stderr)


if __name__ == "__main__":
    main()
