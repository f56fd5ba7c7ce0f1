"""The remote peer of the mail-path tests: an aiosmtpd server on ADDRESS:25
offering STARTTLS, which keeps every transaction it accepts as one file in
DIR (written whole, then renamed):

    peer.py DIR ADDRESS CERT KEY [--port N] [--auth USER:PASSWORD]

With --auth it takes mail only after AUTH (LOGIN, PLAIN or CRAM-MD5, with
or without TLS) with that user and password.  Each file is a JSON object
{"from", "rcpts", "tls", "auth" ([mechanism, user] or null), "port",
"data" (latin-1 text)}.
A line "<address> <n>" in DIR/tempfail makes the next n RCPT commands for
that address get "452 4.2.2 Mailbox busy"; the count is kept in the file.
"""
import argparse
import asyncio
import hmac
import itertools
import json
import os
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, SMTP, AuthResult, auth_mechanism

ARGS = argparse.ArgumentParser()
for a in ("dir", "address", "cert", "key"):
    ARGS.add_argument(a)
ARGS.add_argument("--port", type=int, default=25)
ARGS.add_argument("--auth")
ARGS = ARGS.parse_args()
DIR = ARGS.dir
USER, _, PASSWORD = (ARGS.auth or "").partition(":")
SEQ = itertools.count(1)
LOCK = threading.Lock()


def take_tempfail(address):
    """True when address has a 452 left to give (and uses one up)."""
    path = os.path.join(DIR, "tempfail")
    with LOCK:
        try:
            with open(path) as f:
                rows = [l.split() for l in f if l.strip()]
        except FileNotFoundError:
            return False
        hit = False
        for row in rows:
            if row[0].lower() == address.lower() and int(row[1]) > 0:
                row[1] = str(int(row[1]) - 1)
                hit = True
                break
        with open(path + ".tmp", "w") as f:
            f.writelines("%s %s\n" % (a, n) for a, n in rows)
        os.rename(path + ".tmp", path)
        return hit


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login.decode() == USER and hmac.compare_digest(auth_data.password, PASSWORD.encode())
    return AuthResult(success=ok, handled=False, auth_data=(mechanism, auth_data.login.decode()))


class Handler:
    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM_MD5(self, server, args):
        challenge = "<%d.%d@peer.test>" % (os.getpid(), next(SEQ))
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        user, _, digest = answer.decode("latin-1").rpartition(" ")
        want = hmac.new(PASSWORD.encode(), challenge.encode(), "md5").hexdigest()
        ok = user == USER and hmac.compare_digest(digest, want)
        return AuthResult(success=ok, handled=False, auth_data=("CRAM-MD5", user))

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if take_tempfail(address):
            return "452 4.2.2 Mailbox busy"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        n = next(SEQ)
        rec = {"from": envelope.mail_from, "rcpts": envelope.rcpt_tos,
               "tls": session.ssl is not None, "auth": session.auth_data, "port": ARGS.port,
               "data": envelope.original_content.decode("latin-1")}
        tmp = os.path.join(DIR, ".%06d-%d" % (n, os.getpid()))
        with open(tmp, "w") as f:
            json.dump(rec, f)
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, os.path.join(DIR, "%06d-%d.json" % (n, os.getpid())))
        return "250 2.0.0 Ok: queued as %d" % n


class Peer(Controller):
    def factory(self):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
        auth = dict(authenticator=authenticator, auth_required=True, auth_require_tls=False) if ARGS.auth else \
            dict(auth_exclude_mechanism=["CRAM-MD5"])
        return SMTP(self.handler, hostname="mx.remote.test", tls_context=ctx,
                    require_starttls=False, decode_data=False, enable_SMTPUTF8=False, **auth)


def main():
    peer = Peer(Handler(), hostname=ARGS.address, port=ARGS.port, ready_timeout=60)
    peer.start()
    print("ready", flush=True)
    try:
        sys.stdin.read()   # runs until the test closes our standard input
    finally:
        peer.stop()


if __name__ == "__main__":
    main()
