# Checks a list after a crash, as the next reader will see it (an interrupted
# replacement with both F.new and F.old present counts as F.new): the archive
# index is whole, its uids ascend below the next uid, every listed message
# file is the posting of that number, the member files are well formed.
# With --derived also: active and digest list exactly the ON and DGT members.
#
#     check_list.py CTL BOX [CTL BOX ...] [--derived]
#
# One line per list: its next number, or what is wrong with it; the exit
# status is 1 when any list is wrong.  One run checks many lists, as the
# crash test leaves them, without a Python start for each.
import os
import re
import struct
import sys


class Broken(Exception):
    pass


def fail(msg):
    raise Broken(msg)


def effective(path):
    if os.path.exists(path + '.new') and os.path.exists(path + '.old'):
        return path + '.new'
    return path


def check(ctl, box, derived):
    data = open(effective(os.path.join(box, '#mix')), 'rb').read()
    if len(data) < 16:
        fail('index shorter than one record')
    recs = [struct.unpack_from('=4I', data, i * 16) for i in range(len(data) // 16)]
    last = 0
    for uid, flags, hsize, size in recs[1:]:
        if uid <= last:
            fail('uids not ascending: %d after %d' % (uid, last))
        last = uid
        body = open(os.path.join(box, '#msg', str(uid)), 'rb').read()
        if not body.startswith(b'Subject: post %d\r\n' % uid) or len(body) != size:
            fail('message file %d is not posting %d' % (uid, uid))
    if recs[0][0] <= last:
        fail('next uid %d not above %d' % (recs[0][0], last))
    members = {}
    text = open(effective(os.path.join(ctl, 'member')), 'rb').read()
    if text and not text.endswith(b'\n'):
        fail('member ends inside a line: %r' % text)
    for line in text.splitlines():
        m = re.fullmatch(rb'(u[0-9]@x\.test) (ON |OFF|DGT)\r?', line)
        if not m or m.group(1) in members:
            fail('member line %r' % line)
        members[m.group(1)] = m.group(2)
    if not re.fullmatch(rb'[0-9,\-]*', open(effective(os.path.join(ctl, 'dgtstat')), 'rb').read()):
        fail('dgtstat')
    if derived:
        for name, word in (('active', b'ON '), ('digest', b'DGT')):
            want = b''.join(a + b'\r\n' for a, w in members.items() if w == word)
            got = open(os.path.join(ctl, name), 'rb').read()
            if got != want:
                fail('%s %r, member says %r' % (name, got, want))
    return recs[0][0]


derived = '--derived' in sys.argv
args = [a for a in sys.argv[1:] if a != '--derived']
wrong = False
for ctl, box in zip(args[0::2], args[1::2]):
    try:
        print(check(ctl, box, derived))
    except (Broken, OSError) as e:
        print(e)
        wrong = True
sys.exit(1 if wrong else 0)
