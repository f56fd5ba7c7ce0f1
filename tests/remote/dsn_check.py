"""Reads a notification queue file as mail software would see the message
(its H lines the header, the lines after B the body) and prints what
Python's email package and flufl.bounce make of it, as JSON.

    dsn_check.py QUEUEFILE
"""
import email
import email.policy
import json
import sys

from flufl.bounce import scan_message

head, body, in_body = [], [], False
with open(sys.argv[1], "rb") as f:
    for line in f:
        if in_body:
            body.append(line)
        elif line.startswith(b"H"):
            head.append(line[1:])
        elif line.startswith(b"B"):
            in_body = True
raw = b"".join(head) + b"\r\n" + b"".join(body)
msg = email.message_from_bytes(raw, policy=email.policy.compat32)
parts = [p.get_content_type() for p in msg.walk()]
status = []
for p in msg.walk():
    if p.get_content_type() == "message/delivery-status":
        for block in p.get_payload():
            status.append({k: v for k, v in block.items()})
returned = None
for p in msg.walk():
    if p.get_content_type() == "message/rfc822":
        inner = p.get_payload()[0]
        returned = {"subject": inner["Subject"], "body": inner.get_payload()}
print(json.dumps({
    "subject": msg["Subject"],
    "to": msg["To"],
    "type": msg.get_content_type(),
    "report_type": msg.get_param("report-type"),
    "defects": [str(d) for d in msg.defects],
    "parts": parts,
    "status": status,
    "returned": returned,
    "failed": sorted(a.decode() if isinstance(a, bytes) else a for a in scan_message(msg)),
}, sort_keys=True))
