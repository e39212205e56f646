#!/usr/bin/env python3
"""Reads converted mail back the way another mail program would, with
Python's own mbox and MIME parsers, and prints what it found as JSON.

    mail_readback.py PATH

PATH is one mbox file or a folder; every file below a folder is read as an
mbox file, in sorted order. A file whose first line ends with CR alone (as
the Outlook backup writer writes) has its CRs read as line ends.

The output is a list with one object per file:
    {"mailbox": path relative to PATH (the file name when PATH is a file),
     "messages": [message, ...]}
and each message, in file order:
    separator   the "From " line before it
    headers     [[name, value], ...] as written, continuation lines joined
                by LF, bytes as Latin-1
    subject, date, messageId
                the parsed header texts, or null
    timestamp   the Date header as seconds since the epoch, or null
    from, to, cc
                [[display name, address], ...], or null
    html, text  the content of the message's HTML and plain text bodies,
                or null
    bodySha256  SHA-256 of the bytes after the header block's blank line
    attachments [{"name", "type", "data" (base64)}, ...]
    boundaries  the boundary of every multipart part, outermost first
    defects     the class names of the defects Python's parser reported
"""

import base64
import email
import email.policy
import email.utils
import hashlib
import json
import mailbox
import os
import sys
import tempfile


def raw_headers(head):
    headers = []
    for line in head.split(b"\n"):
        if line[:1] in (b" ", b"\t") and headers:
            headers[-1][1] += "\n" + line.decode("latin-1")
        elif line:
            name, _, value = line.partition(b":")
            headers.append([name.decode("latin-1"), value.lstrip(b" ").decode("latin-1")])
    return headers


def content(part, defects):
    if part is None:
        return None
    try:
        return part.get_content()
    except (LookupError, ValueError) as error:
        defects.append(type(error).__name__)
        return None


def addresses(msg, name, defects):
    try:
        value = msg[name]
    except Exception as error:  # a header Python cannot parse at all
        defects.append(type(error).__name__)
        return None
    if value is None:
        return None
    return [[a.display_name, a.addr_spec] for a in value.addresses]


def text_of(msg, name):
    try:
        value = msg[name]
    except Exception:
        return None
    return None if value is None else str(value)


def message_summary(separator, raw):
    head, _, body = raw.partition(b"\n\n")
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects = [type(d).__name__ for part in msg.walk() for d in part.defects]
    date = msg.get("date")
    try:
        timestamp = email.utils.parsedate_to_datetime(str(date)).timestamp() if date else None
    except (TypeError, ValueError):
        timestamp = None
    attachments = []
    for part in msg.walk():
        if part.is_multipart() or part.get_content_disposition() != "attachment":
            continue
        data = part.get_payload(decode=True) or b""
        attachments.append({"name": part.get_filename(), "type": part.get_content_type(),
                            "data": base64.b64encode(data).decode("ascii")})
    return {
        "separator": separator.decode("latin-1"),
        "headers": raw_headers(head),
        "subject": text_of(msg, "subject"),
        "date": text_of(msg, "date"),
        "timestamp": timestamp,
        "messageId": text_of(msg, "message-id"),
        "from": addresses(msg, "from", defects),
        "to": addresses(msg, "to", defects),
        "cc": addresses(msg, "cc", defects),
        "html": content(msg.get_body(preferencelist=("html",)), defects),
        "text": content(msg.get_body(preferencelist=("plain",)), defects),
        "bodySha256": hashlib.sha256(body).hexdigest(),
        "attachments": attachments,
        "boundaries": [p.get_boundary() for p in msg.walk() if p.is_multipart()],
        "defects": defects,
    }


def read_mailbox(path, scratch):
    with open(path, "rb") as f:
        data = f.read()
    first_line_end = min((i for i in (data.find(b"\r"), data.find(b"\n")) if i >= 0), default=-1)
    if first_line_end >= 0 and data[first_line_end:first_line_end + 1] == b"\r" \
            and data[first_line_end + 1:first_line_end + 2] != b"\n":
        data = data.replace(b"\r", b"\n")
        with open(scratch, "wb") as f:
            f.write(data)
        path = scratch
    box = mailbox.mbox(path, create=False)
    messages = []
    try:
        for key in box.iterkeys():
            separator = box.get_file(key, from_=True).readline().rstrip(b"\n")
            messages.append(message_summary(separator, box.get_bytes(key)))
    finally:
        box.close()
    return messages


def main():
    top = sys.argv[1]
    if os.path.isdir(top):
        paths = [os.path.join(folder, name)
                 for folder, _, names in sorted(os.walk(top)) for name in sorted(names)]
    else:
        paths = [top]
    result = []
    with tempfile.TemporaryDirectory() as scratch_dir:
        scratch = os.path.join(scratch_dir, "lf.mbox")
        for path in paths:
            name = os.path.relpath(path, top) if os.path.isdir(top) else os.path.basename(path)
            result.append({"mailbox": name, "messages": read_mailbox(path, scratch)})
    json.dump(result, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
