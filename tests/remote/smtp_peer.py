"""aiosmtpd peer for the outbound client tests.

    smtp_peer.py CONFIG.json

CONFIG: port, log (events, one JSON object a line), tls (cert and key
files: STARTTLS offered), auth (user and password: AUTH offered, with
PLAIN, LOGIN and a CRAM-MD5 of our own), refuse (mechanisms that always
fail), drop (EHLO keywords not to announce), size (SIZE value), rcpt
(address -> reply), data_reply.  Writes "ready" to the log when it listens.
"""
import base64
import hashlib
import hmac
import json
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

CONF = json.load(open(sys.argv[1]))
LOG = open(CONF["log"], "a", buffering=1)
CHALLENGE = b"<1896.697170952@postoffice.reston.mci.net>"


def event(**kw):
    LOG.write(json.dumps(kw) + "\n")


class Peer(SMTP):
    async def auth_CRAM__MD5(self, _, args):
        if "CRAM-MD5" in CONF.get("refuse", []):
            return AuthResult(success=False, handled=False)
        line = await self.challenge_auth(CHALLENGE)
        if line is None:
            return AuthResult(success=False, handled=False)
        user, digest = line.decode().split(" ", 1)
        a = CONF["auth"]
        want = hmac.new(a["password"].encode(), CHALLENGE, hashlib.md5).hexdigest()
        event(ev="auth", mech="CRAM-MD5", user=user, ok=digest == want)
        return AuthResult(success=user == a["user"] and digest == want)


def authenticator(server, session, envelope, mechanism, data):
    ok = False
    if isinstance(data, LoginPassword) and mechanism not in CONF.get("refuse", []):
        a = CONF["auth"]
        ok = data.login.decode() == a["user"] and data.password.decode() == a["password"]
    event(ev="auth", mech=mechanism, ok=ok)
    return AuthResult(success=ok)


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        event(ev="ehlo", host=hostname, tls=session.ssl is not None)
        session.host_name = hostname
        drop = CONF.get("drop", [])
        return [r for r in responses if r[4:].split(" ")[0] not in drop]

    async def handle_MAIL(self, server, session, envelope, address, options):
        event(ev="mail", address=address, options=options, auth=bool(session.authenticated))
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        event(ev="rcpt", address=address, options=options)
        reply = CONF.get("rcpt", {}).get(address, "250 OK")
        if reply.startswith("2"):
            envelope.rcpt_tos.append(address)
        return reply

    async def handle_DATA(self, server, session, envelope):
        event(ev="data", content=envelope.original_content.decode("latin-1"),
              rcpts=envelope.rcpt_tos)
        return CONF.get("data_reply", "250 queued")


class Ctl(Controller):
    def factory(self):
        return Peer(self.handler, **self.SMTP_kwargs)


kw = dict(hostname=CONF.get("host", "127.0.0.1"), port=CONF["port"], auth_require_tls=False,
          authenticator=authenticator, data_size_limit=CONF.get("size", 33554432))
if "tls" in CONF:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(CONF["tls"]["cert"], CONF["tls"]["key"])
    kw["tls_context"] = ctx
if "auth" not in CONF:
    kw["auth_exclude_mechanism"] = ["PLAIN", "LOGIN", "CRAM-MD5"]
ctl = Ctl(Handler(), server_hostname="peer.test", **kw)
ctl.start()
event(ev="ready")
threading.Event().wait()
