"""The webmail's list as Chromium shows it: the read state of each row is a
mark (a dot before an unread message, nothing before a read one), never
the raw state value.  The same setting as test_mailpane.py, whose start-up
and helpers this file uses.

    test_mailpane_marks.py INBOUNDD DELIVERD LAUNCHER MCMD PWFORM TESTMOD WEBHOSTD MAILPANE.SO NODE-PREFIX
"""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_mailpane as base  # noqa: E402
from test_mailpane import encoded_word, login, page, SUBJECT_JP  # noqa: E402

setUpModule = base.setUpModule
tearDownModule = base.tearDownModule


class Marks(unittest.TestCase):
    def test_list_shows_a_mark_for_unread_rows_only(self):
        read_uid = base.uid_of(encoded_word(SUBJECT_JP))
        sid, _ = login()
        page("type=readmail&fid=INBOX&uid=%d&sid=1" % read_uid, sid)
        self.assertTrue({r[0]: r[1] for r in base.E.mix("alice")[1:]}[read_uid] & 0x1)
        env = dict(os.environ, NODE_PATH=os.path.join(base.NODE_PREFIX, "node_modules"),
                   PORT=str(base.E.http), HOST=base.HOST, USER="alice@example.test",
                   PASS=base.PASSWORD)
        p = subprocess.run(["node", os.path.join(base.HERE, "browser_marks.js")], env=env,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        rows = json.loads(p.stdout.strip().splitlines()[-1])
        self.assertEqual(len(rows), len(base.E.messages("alice")))
        for uid, seen, text, mark in rows:
            # The cell holds the checkbox and the mark, no text of its own.
            self.assertEqual(text, "", uid)
            self.assertEqual(mark, "none" if int(uid) == read_uid else '"\u25cf"', uid)


if __name__ == "__main__":
    unittest.main()
