#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (scripts/fuzz.sh): the MIME
messages of the unit-test fixtures and the texts of the unit-test tables,
each prefixed with the selector byte its target reads first."""
import os
import sys

data, out = sys.argv[1], sys.argv[2]


def put(target, name, blob):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(blob)


for fn in sorted(os.listdir(data)):
    if not fn.endswith(".eml"):
        continue
    with open(os.path.join(data, fn), "rb") as f:
        text = f.read()
    put("mime", fn, b"\x00" + text)
    head, _, body = text.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-type:"):
            put("mime", fn + ".body", b"\x01" + line[13:].strip() + b"\n" + body)
            break

decode = {
    0: [b"=?ISO-2022-JP?B?GyRCMCEbKEI=?=", b"=?iso-2022-jp?q?=1B$B0!=1B(B?= tail",
        b"a =?ISO-2022-JP?B?GyRCMCEbKEI=?=  \t=?ISO-2022-JP?B?GyRCMCEbKEI=?= b",
        b"=?Shift_JIS?B?ib2LYw==?= x"],
    1: [b"attachment; filename=\"a \\\"b\\\".txt\"", b"attachment; filename*=us-ascii'en'a%20b.txt",
        b"attachment; filename*0=\"part\"; filename*1=\"two.txt\"",
        b"attachment; filename*=ISO-2022-JP''%1B%24B0%21%1B%28B"],
    2: [b"inline; name=x.txt"],
    3: [b"\x1b$B\x30\x21\x1b(Bx", b"a\x1b$B\x30\x21\n\x30", b"\x1b(I\x31\x32"],
}
for mode, rows in decode.items():
    for i, r in enumerate(rows):
        put("decode", f"{mode}_{i}", bytes([mode, 255]) + r)
        put("decode", f"{mode}_{i}s", bytes([mode, 7]) + r)

for i, r in enumerate([b"joe@old.example", b"Joe Bloggs <joe@old.example>",
                       b"\"Bloggs, Joe\" <joe@old.example>, ann@old.example (Ann)",
                       b"(only a comment)", b"JOE@x.Case.Example", b"<joe@whole.example>"]):
    for sel in (0, 1, 2, 13):
        put("rewrite", f"{i}_{sel}", bytes([sel]) + r)

for i, r in enumerate([b"mail.example.com\n*example.com", b"a.example.com\n*.example.com",
                       b"example.com\nEXAMPLE.COM", b"x.org\n!*example.com", b"anything\n*"]):
    put("netacl", str(i), r)

for i, r in enumerate([b"\x00Zm9vYmFy", b"\x00Zm9vYg==", b"\xfdSWYgeW91IGNhbiByZWFkIHRoaXMgeW8=",
                       b"\xfdGyRCJCIbKEI=", b"\xfe=1B$B0!=1B(B", b"\xfea_b=3D"]):
    put("codec", str(i), r)

for i, r in enumerate([b"\x01<joe@old.example> RET=FULL ENVID=abc AUTH=<>", b"\x01<>",
                       b"\x01joe@example.com SIZE=10", b"\x00<joe@local.example> NOTIFY=NEVER ORCPT=rfc822;a@b",
                       b"\x00<\"a b\"@relay.example>", b"\x00<a\\>b@x.org>", b"\x00joe@old.example"]):
    put("envelope", str(i), r)

# The text after DATA (selector 2): last lines whose CR ends one read piece
# of 4,094 bytes and whose LF starts the next, NULs in long and short lines,
# and dots that do not end the data.
for n in (4092, 4093, 4094, 8187, 8188):
    put("envelope", "data_last_%d" % n, b"\x02Subject: s\r\n\r\n" + b"x" * n + b"\r\n.\r\nQUIT\r\n")
for name, r in (("nul_long", b"a" * 100 + b"\0" + b"b" * 5899 + b"\r\n"), ("nul_piece", b"\0" * 4094 + b"\r\n"),
                ("nul_short", b"short\0line\r\n"), ("dots", b"one\n.\ntwo\n.\r\n..\r\n"),
                ("cr_dot", b"x" * 4093 + b"\r\n.\n.\r\n")):
    put("envelope", "data_" + name, b"\x02" + r + b".\r\n")

for i, r in enumerate([b"\x01\"pw\",\"st\",\"Full, \\\"Name\\\"\",10,0,1,15", b"\x01\"\",\"a\\\\b\",x\"y,",
                       b"\x01\"unterminated,rest", b"\x00axyzb\na*b", b"\x00abab\n*ab"]):
    put("cache", str(i), r)

# module values: every selector byte (transport, answer, name) with a path
# and a header line as the value
for sel in range(256):
    for i, r in enumerate([b"/etc/passwd\ngo.x=1&go.x=2", b"A\r\nSet-Cookie: admin=1\n", b"FFFFFFFFFFFFFF"]):
        put("values", f"{sel}_{i}", bytes([sel]) + r)
