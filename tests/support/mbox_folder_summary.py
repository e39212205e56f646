#!/usr/bin/env python3
"""Reads an Apple Mail import folder of mbox files with CR line ends, using
Python's own mail parser, and prints what each message holds as JSON: one
object per mailbox file (its path below the folder) with its messages in
file order.

    mbox_folder_summary.py FOLDER
"""

import base64
import email
import email.policy
import email.utils
import json
import os
import re
import sys


def messages_of(data):
    # Each message begins with a separator line at the start of the file or
    # of a line; lines end with CR alone.
    starts = [0] + [m.start() + 1 for m in re.finditer(rb"\r(?=From \?\?\?@\?\?\? )", data)]
    if not data.startswith(b"From "):
        raise ValueError("mailbox does not begin with a separator line")
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def summary(raw):
    separator, _, rest = raw.partition(b"\r")
    msg = email.message_from_bytes(rest.replace(b"\r", b"\r\n"), policy=email.policy.default)
    out = {
        "separator": separator.decode("ascii"),
        "subject": str(msg["subject"] or ""),
        "from": str(msg["from"] or ""),
        "to": str(msg["to"] or ""),
        "date": email.utils.parsedate_to_datetime(msg["date"]).timestamp() if msg["date"] else None,
        "html": "",
        "attachments": [],
    }
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_content_disposition() == "attachment":
            out["attachments"].append({
                "filename": part.get_filename(),
                "type": part.get_content_type(),
                "data": base64.b64encode(part.get_payload(decode=True)).decode("ascii"),
            })
        elif part.get_content_type() == "text/html":
            out["html"] += part.get_content()
    return out


def main():
    root = sys.argv[1]
    result = []
    for folder, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            result.append({
                "mailbox": os.path.relpath(path, root),
                "messages": [summary(m) for m in messages_of(data)] if data else [],
            })
    json.dump(result, sys.stdout, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
