"""Scripted name server for the resolver tests.

    dns_peer.py LOGFILE ADDRESS...

Listens on UDP and TCP port 53 of every address and answers what real
servers do not give on demand.  The first label of a query name is a list of
tokens joined by '-', each a mode letter and the last octet of the address
it applies to ("r3-s4": REFUSED from 127.0.0.3, silence from 127.0.0.4):

    r REFUSED   s silence   f SERVFAIL   e FORMERR   n NOTIMP   x NXDOMAIN
    t truncated over UDP (the whole answer over TCP)
    w the first UDP answer with a wrong id and a wrong address
    v every UDP answer comes after a stray datagram with a wrong id
    u MX answer naming one exchanger twice
    g MX answer with the exchanger's address (127.0.0.11) as glue

Without a token for the address: an A query gets 10.1.2.3, an MX query
"10 mx1.<name>".  Every query is logged as "udp|tcp ADDRESS NAME TYPE".
"""
import socket
import struct
import sys
import threading

from dnslib import A, DNSRecord, MX, QTYPE, RCODE, RR

LOG = open(sys.argv[1], "a", buffering=1)
LOCK = threading.Lock()
SEEN = set()


def mode_for(addr, qname):
    octet = addr.rsplit(".", 1)[1]
    first = qname.split(".", 1)[0]
    for tok in first.split("-"):
        if len(tok) >= 2 and tok[1:] == octet:
            return tok[0]
    return ""


def answer(addr, data, proto):
    q = DNSRecord.parse(data)
    qname = str(q.q.qname).rstrip(".")
    qtype = QTYPE[q.q.qtype]
    with LOCK:
        LOG.write("%s %s %s %s\n" % (proto, addr, qname, qtype))
    mode = mode_for(addr, qname.lower())
    r = q.reply()
    if mode == "s":
        return None
    codes = {"r": RCODE.REFUSED, "f": RCODE.SERVFAIL, "e": RCODE.FORMERR,
             "n": RCODE.NOTIMP, "x": RCODE.NXDOMAIN}
    if mode in codes:
        r.header.rcode = codes[mode]
        return r.pack()
    if mode == "t" and proto == "udp":
        r.header.tc = 1
        return r.pack()
    if q.q.qtype == QTYPE.A:
        r.add_answer(RR(qname, QTYPE.A, rdata=A("10.1.2.3"), ttl=0))
    elif q.q.qtype == QTYPE.MX:
        r.add_answer(RR(qname, QTYPE.MX, rdata=MX("mx1." + qname, 10), ttl=0))
        if mode == "g":
            r.add_ar(RR("mx1." + qname, QTYPE.A, rdata=A("127.0.0.11"), ttl=0))
        if mode == "u":
            r.add_answer(RR(qname, QTYPE.MX, rdata=MX("mx2." + qname, 20), ttl=0))
            r.add_answer(RR(qname, QTYPE.MX, rdata=MX("MX1." + qname.upper(), 10), ttl=0))
    if mode == "w" and proto == "udp":
        key = (addr, qname)
        with LOCK:
            first = key not in SEEN
            SEEN.add(key)
        if first:
            r.header.id = (r.header.id + 1) & 0xffff
            r.rr = [RR(qname, QTYPE.A, rdata=A("6.6.6.6"), ttl=0)]
    if mode == "v" and proto == "udp":
        stray = DNSRecord.parse(r.pack())
        stray.header.id = (r.header.id + 1) & 0xffff
        stray.rr = [RR(qname, QTYPE.A, rdata=A("6.6.6.6"), ttl=0)]
        return [stray.pack(), r.pack()]
    return r.pack()


def serve_udp(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    while True:
        data, peer = s.recvfrom(65535)
        out = answer(addr, data, "udp")
        for d in out if isinstance(out, list) else [out] if out is not None else []:
            s.sendto(d, peer)


def serve_tcp_conn(addr, c):
    with c:
        try:
            head = c.recv(2, socket.MSG_WAITALL)
            (n,) = struct.unpack("!H", head)
            data = c.recv(n, socket.MSG_WAITALL)
            out = answer(addr, data, "tcp")
            if out is not None:
                c.sendall(struct.pack("!H", len(out)) + out)
        except (OSError, struct.error):
            pass


def serve_tcp(addr):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 53))
    s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve_tcp_conn, args=(addr, c), daemon=True).start()


for a in sys.argv[2:]:
    for fn in (serve_udp, serve_tcp):
        threading.Thread(target=fn, args=(a,), daemon=True).start()
LOG.write("ready\n")
threading.Event().wait()
