#!/usr/bin/env python3
# Writes the MIME test messages of this folder.  Japanese bytes come from
# iconv(1), so the files hold what real mailers send.  Run it again after
# changing a message; the outputs are committed.
import base64
import subprocess

def iconv(text, to):
    return subprocess.run(["iconv", "-f", "UTF-8", "-t", to], input=text.encode(),
                          check=True, capture_output=True).stdout

def bword(text, charset, to):
    return "=?%s?B?%s?=" % (charset, base64.b64encode(iconv(text, to)).decode())

def pct(b):
    return "".join("%%%02X" % c for c in b)

def write(name, text):
    with open(name, "wb") as f:
        f.write(text.replace("\n", "\r\n").encode("latin-1"))

REPORT = "報告書"          # "report"
MEETING = "会議のお知らせ"  # "meeting notice"

write("multipart_attach.eml", """From: ann@example.test
To: bob@example.test
Subject: quarterly figures
MIME-Version: 1.0
Content-Type: multipart/mixed;
 boundary="==outer=="

preamble
--==outer==
Content-Type: text/plain; charset=us-ascii

see attached
--==outer==
Content-Type: application/pdf; name="report.pdf"
Content-Transfer-Encoding: base64
Content-Disposition: attachment

JVBERi0xLjQK
--==outer==
Content-Type: application/octet-stream
Content-Disposition: attachment;
\tfilename=data.csv

YSxiLGMK
--==outer==--
epilogue
""")

write("iso2022jp.eml", """From: ann@example.test
To: bob@example.test
Subject: %s %s
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary=b1

--b1
Content-Type: text/plain; charset=ISO-2022-JP

hello
--b1
Content-Type: application/pdf; name="%s"
Content-Disposition: attachment

JVBERi0xLjQK
--b1--
""" % (bword("会議の", "ISO-2022-JP", "ISO-2022-JP"), bword("お知らせ", "ISO-2022-JP", "ISO-2022-JP"),
       bword(REPORT + ".pdf", "ISO-2022-JP", "ISO-2022-JP")))

write("shiftjis.eml", """From: ann@example.test
To: bob@example.test
Subject: %s
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary=b1

--b1
Content-Type: application/pdf; name="%s"

JVBERi0xLjQK
--b1--
""" % (bword(MEETING, "Shift_JIS", "SHIFT_JIS"), bword(REPORT + ".pdf", "Shift_JIS", "SHIFT_JIS")))

jis = iconv(REPORT + ".pdf", "ISO-2022-JP")
write("rfc2231.eml", """From: ann@example.test
To: bob@example.test
Subject: continued name
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="b1"

--b1
Content-Type: application/pdf
Content-Disposition: attachment;
 filename*0*=ISO-2022-JP'ja'%s;
 filename*1*=%s

JVBERi0xLjQK
--b1
Content-Type: text/plain
Content-Disposition: attachment; filename*=US-ASCII''plain%%20notes.txt

notes
--b1--
""" % (pct(jis[:5]), pct(jis[5:])))

write("noboundary.eml", """From: ann@example.test
To: bob@example.test
Subject: broken
MIME-Version: 1.0
Content-Type: multipart/mixed

--x
Content-Type: application/pdf; name="hidden.pdf"

JVBERi0xLjQK
--x--
""")

# 100 levels of multipart; a named part at level 3 and one far below the
# depth the scanner follows.
depth = 100
lines = ["From: ann@example.test", "To: bob@example.test", "Subject: deep", "MIME-Version: 1.0",
         "Content-Type: multipart/mixed; boundary=L0", ""]
for i in range(depth):
    lines += ["--L%d" % i]
    if i == 3:
        lines += ["Content-Type: application/pdf; name=\"shallow.pdf\"", "", "x", "--L%d" % i]
    if i == depth - 1:
        lines += ["Content-Type: application/pdf; name=\"bottom.pdf\"", "", "x"]
    else:
        lines += ["Content-Type: multipart/mixed; boundary=L%d" % (i + 1), ""]
for i in reversed(range(depth)):
    lines += ["--L%d--" % i]
write("deep.eml", "\n".join(lines) + "\n")

with open("patterns.eucjp", "wb") as f:
    f.write(iconv("*%s*\n*%s*\n" % (REPORT, MEETING), "EUC-JP"))
