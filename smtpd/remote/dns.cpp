/*
 * dns.cpp - the stub resolver of mq-deliverd (see dns.h).
 *
 * Runs on the delivery threads: builds RFC 1035 queries, asks the name
 * servers of a resolver rule over UDP (TCP for truncated answers or when the
 * rule says so), checks that an answer belongs to its query, and parses MX
 * and A answers into next-hop texts and address lists.  Query and answer
 * buffers live on the caller's stack; results in the thread's control block.
 * Reads the resolver rule's hosts file; takes no lock.
 */
#include "dns.h"

#include "smtp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

extern "C" {
// Number of passes dns_send makes over the server list before it gives up; a server that refuses
// is left out of the later passes.
int g_retry = 4;
// UDP wait of the first pass in milliseconds, doubled on each later pass. Zero or less gives a
// flat 1000. TCP exchanges use TCP_WAIT_MS instead.
int g_retrans = 1000;
// Failure code of the thread's latest lookup, kept per thread so that parallel deliveries do not
// overwrite each other's. Read it after a call that reported failure: a name found in the hosts
// file leaves the earlier code standing.
__thread int dns_herrno = 0;
}

namespace {

enum { T_A = 1, T_CNAME = 5, T_MX = 15, C_IN = 1 };
enum { R_NOERROR = 0, R_FORMERR = 1, R_SERVFAIL = 2, R_NXDOMAIN = 3, R_NOTIMP = 4, R_REFUSED = 5 };
// Applies to each single wait, that is to the connect and to every receive, so a slow peer can
// hold one exchange longer than this in total.
constexpr int TCP_WAIT_MS = 30000;

// Reads two octets in network order at any alignment and on any host: 0x01 0x2c gives 300.
uint16_t get16(const u_char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(u_char *p, unsigned v) { p[0] = u_char(v >> 8); p[1] = u_char(v); }

// The hdr_ helpers read at fixed offsets up to octet 11 and check no length, so callers must know
// that the header's 12 octets are there.
int hdr_id(const u_char *m) { return get16(m); }
bool hdr_tc(const u_char *m) { return m[2] & 0x02; }
int hdr_rcode(const u_char *m) { return m[3] & 0x0f; }
int hdr_qd(const u_char *m) { return get16(m + 4); }
int hdr_an(const u_char *m) { return get16(m + 6); }
int hdr_ns(const u_char *m) { return get16(m + 8); }
int hdr_ar(const u_char *m) { return get16(m + 10); }

// The result areas: the control block's when the thread has one.
struct areas {
    // Exchanger names and bracketed addresses, packed one after the other; the next-hop pointers
    // handed to callers point in here.
    char *mx;
    struct hostent *host;
    // Names and 4-byte addresses that the hostent's pointers lead to.
    char *hostbuf;
    char **aliases;
    char **addrs;
    char *ntoa;
};

// Stand-alone copy of the areas for a thread without a control block. The arrays filled with text
// must keep the sizes of their TCB counterparts, because the code that fills them takes its bounds
// from sizeof(TCB::...).
struct own_areas {
    char mx[sizeof(TCB::MXHostBuf)];
    struct hostent host;
    char hostbuf[sizeof(TCB::hostbuf)];
    char *aliases[DNS_MAXALIASES + 1];
    char *addrs[DNS_MAXALIASES + 2];
    char ntoa[sizeof(TCB::dns_ntoa_work)];
};

// Gives the calling thread's result areas. They are reused by each lookup, so a result holds only
// until the next lookup on the same thread, and a caller that wants it longer must copy it.
areas work()
{
    if (LPTCB tp = thr_tcb())
        return {tp->MXHostBuf, &tp->host, tp->hostbuf, tp->host_aliases, tp->h_addr_ptrs,
                tp->dns_ntoa_work};
    // Made on the first call in such a thread and released when the thread ends.
    thread_local std::unique_ptr<own_areas> own;
    if (!own)
        own = std::make_unique<own_areas>();
    return {own->mx, &own->host, own->hostbuf, own->aliases, own->addrs, own->ntoa};
}

// The queue name the thread works on, for the log lines.
const char *tag()
{
    LPTCB tp = thr_tcb();
    return tp && tp->user ? tp->user : "dns";
}

void logx(int level, int msgno, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats the text here and hands it to trace through "%s", so a percent sign in a name from the
// network is not read as a format. A %m in fmt prints errno as it stands at this point, so nothing
// may change it between the failed call and the log call.
void logx(int level, int msgno, const char *fmt, ...)
{
    char text[TRACE_TEXT_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    trace(&g_svclogh, level, msgno, "%s", text);
}

// Closes the socket on every way out of the send functions; a descriptor of -1 is left alone.
struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Judges the answer code of an answer that belongs to the query: 0 when it
// is taken, else the attempt's failure code.
int judge(const u_char *ans)
{
    // NXDOMAIN passes as 0 because it is a real answer about the name, which dns_query sorts out
    // later. SERVFAIL lets dns_send ask the same server again, while the three refusals make it
    // drop that server for the rest of the call.
    switch (hdr_rcode(ans)) {
    case R_SERVFAIL:
        return DNS_TRYAGAIN;
    case R_FORMERR:
    case R_NOTIMP:
    case R_REFUSED:
        return DNS_NORECOVERY;
    default:
        return 0;
    }
}

// Sends all n bytes, going on after a partial send or a signal. MSG_NOSIGNAL turns a closed peer
// into an error return instead of a SIGPIPE that would end the process.
bool full_write(int fd, const u_char *p, int n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= int(w);
    }
    return true;
}

// Reads up to n bytes, waiting before each receive; the count read, or -1
// on a failed wait or receive.  Fewer than n means the peer closed.
int tcp_read(int fd, u_char *p, int n)
{
    int got = 0;
    while (got < n) {
        if (readable(fd, TCP_WAIT_MS) <= 0)
            return -1;
        ssize_t r = recv(fd, p + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // The peer closed: what arrived so far is returned, and the caller sees the shortage by
        // comparing it with n.
        if (r == 0)
            break;
        got += int(r);
    }
    return got;
}

// One exchange over a fresh TCP connection. Returns the octets stored in ans, or -1 with the
// reason in *code; that starts as DNS_TRYAGAIN, so each transport failure below counts as
// temporary.
int send_tcp(const sockaddr_in &ns, const u_char *q, int qlen, u_char *ans, int size, int *code)
{
    *code = DNS_TRYAGAIN;
    fd_guard s{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) {
        logx(1, 211, "%s: dns_send socket (%m)", tag());
        return -1;
    }
    int rc = connect(s.fd, reinterpret_cast<const sockaddr *>(&ns), sizeof ns);
    // The socket does not block, so the connect usually goes on in the background. POLLOUT tells
    // that it has ended and SO_ERROR how; the result is copied to errno for the %m in the log
    // line.
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{s.fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, TCP_WAIT_MS) == 1 && getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
            errno = err;
            rc = err ? -1 : 0;
        } else
            errno = ETIMEDOUT;
    }
    if (rc < 0) {
        logx(1, 1, "%s: dns_send_tcp : dns connect %m", tag());
        return -1;
    }
    // Over TCP each message is preceded by its length in two octets, in network order; the answer
    // below comes framed the same way.
    u_char len2[2];
    put16(len2, unsigned(qlen));
    if (!full_write(s.fd, len2, 2) || !full_write(s.fd, q, qlen))
        return -1;
    if (tcp_read(s.fd, len2, 2) != 2)
        return -1;
    int want = get16(len2);
    // An answer larger than the buffer is read only up to size, and the rest is dropped when the
    // socket closes. With size 512 and an announced 700, 512 octets are read and returned.
    bool cut = want > size;
    int got = tcp_read(s.fd, ans, cut ? size : want);
    if (got < 12)
        return -1;
    // Sets the TC bit in the stored header, so that a message cut by the buffer or by an early
    // close is marked as incomplete.
    if (cut || got < want)
        ans[2] |= 0x02;
    *code = judge(ans);
    return *code ? -1 : got;
}

// One UDP attempt at one server, waiting tmo milliseconds in all. Returns the answer's length, or
// -1 with *code telling dns_send whether the server is worth asking again.
int send_udp(const sockaddr_in &ns, const u_char *q, int qlen, u_char *ans, int size, int tmo,
             int *code)
{
    *code = DNS_TRYAGAIN;
    fd_guard s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
        logx(1, 211, "%s: dns_send socket (%m)", tag());
        return -1;
    }
    if (sendto(s.fd, q, qlen, 0, reinterpret_cast<const sockaddr *>(&ns), sizeof ns) != qlen) {
        logx(1, 212, "%s: dns_send send (%m)", tag());
        return -1;
    }
    // A datagram that is not the answer (another id, another sender,
    // another question) is passed over: the answer may still come on this
    // socket until the time-out, and asking again would only leave it
    // behind on a closed one.
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Milliseconds since the query went out, on a clock that setting the system time does not
        // move. Passed-over datagrams use up the same budget: with tmo 1000 and 400 spent, the
        // next wait is at most 600.
        long spent = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
        if (spent >= tmo || readable(s.fd, int(tmo - spent)) <= 0)
            return -1;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(s.fd, ans, size, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0)
            return -1;
        // A datagram under two octets has no id to compare and goes on to the sender check.
        if (n >= 2 && hdr_id(ans) != hdr_id(q)) {
            logx(1, 213, "%s: dns id no match", tag());
            continue;
        }
        if (from.sin_family != ns.sin_family || from.sin_port != ns.sin_port ||
            (ns.sin_addr.s_addr != INADDR_ANY && from.sin_addr.s_addr != ns.sin_addr.s_addr)) {
            logx(1, 214, "%s: socket family and port no match", tag());
            continue;
        }
        // A truncated answer, or one too short for a header, makes the same query go out again
        // over TCP; that answer overwrites this one in ans.
        if (n < 12 || hdr_tc(ans))
            return send_tcp(ns, q, qlen, ans, size, code);
        if (!dns_queriesmatch(q, q + qlen, ans, ans + n)) {
            logx(1, 215, "%s: dns_queriesmatch no match", tag());
            continue;
        }
        *code = judge(ans);
        return *code ? -1 : int(n);
    }
}

// DNS names compare without regard to ASCII case.
bool same_name(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// Reads one question entry at p (advanced past it).
bool next_question(const u_char *msg, const u_char *eom, const u_char *&p, char *name, int *type,
                   int *cls)
{
    int n = dns_expand(msg, eom, p, name, DNS_MAXDNAME);
    // The four octets are the type and class after the name. On failure p stays where it was, so
    // the caller cannot go on from it.
    if (n < 0 || p + n + 4 > eom)
        return false;
    p += n;
    *type = get16(p);
    *cls = get16(p + 2);
    p += 4;
    return true;
}

bool valid_quad(const char *s, in_addr *out)
{
    // Dotted decimal only: inet_pton refuses the short and octal forms.
    return inet_pton(AF_INET, s, out) == 1;
}

// One resource record at p (advanced past it): its owner, type, class and data.
struct rr {
    // The owner is expanded into the record's own buffer, whereas rdata points into the message
    // and is good only as long as that is.
    char owner[DNS_MAXDNAME];
    int type, cls, rdlen;
    const u_char *rdata;
};

bool next_rr(const u_char *msg, const u_char *eom, const u_char *&p, rr &r)
{
    int n = dns_expand(msg, eom, p, r.owner, sizeof r.owner);
    // Ten fixed octets follow the owner: type, class, a four-octet TTL, which is stepped over, and
    // the data length at offset 8. The data itself is checked separately once its length is known.
    if (n < 0 || p + n + 10 > eom)
        return false;
    const u_char *h = p + n;
    r.type = get16(h);
    r.cls = get16(h + 2);
    r.rdlen = get16(h + 8);
    r.rdata = h + 10;
    if (r.rdata + r.rdlen > eom)
        return false;
    p = r.rdata + r.rdlen;
    return true;
}

} // namespace

extern "C" {

// Returns above 0 when a receive will not block, 0 on time-out and -1 on failure. An error or
// hang-up also counts as ready, and the receive then reports it. A wait broken by a signal starts
// again with the full ms.
int readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            logx(1, 210, "%s: dns poll %m", tag());
        return r;
    }
}

// Writes a dotted name in wire form, each label behind its length and a zero octet at the end, and
// returns the octets used or -1. "mx.example" becomes 2 m x 7 e x a m p l e 0, which is 12 octets.
int dns_comp(const char *name, u_char *dst, int size)
{
    int n = 0;
    const char *p = name;
    // A lone dot is the root; skipping it leaves just the closing zero octet.
    if (*p == '.' && p[1] == '\0')
        p++;
    while (*p) {
        const char *dot = strchr(p, '.');
        size_t len = dot ? size_t(dot - p) : strlen(p);
        // An empty label, as in "a..b", is refused because its zero length would end the name
        // early. Above 63 the length would run into the two top bits that mark a compression
        // pointer. One dot at the end of the name is accepted.
        if (len == 0 || len > 63 || n + int(len) + 1 > size)
            return -1;
        dst[n++] = u_char(len);
        memcpy(dst + n, p, len);
        n += int(len);
        p += len;
        if (*p == '.')
            p++;
    }
    // A name may take 255 octets on the wire, length octets and closing zero included.
    if (n + 1 > size || n + 1 > 255)
        return -1;
    dst[n++] = 0;
    return n;
}

int dns_mkquery(const char *name, int cls, int type, u_char *buf, int size)
{
    // The smallest query is the 12-octet header, the root name's single octet, and the type and
    // class.
    if (size < 12 + 1 + 4)
        return -1;
    memset(buf, 0, 12);
    // The id is the only secret an off-path forger must guess besides the port.
    if (getrandom(buf, 2, 0) != 2)
        return -1;
    buf[2] = 0x01;                      // RD
    put16(buf + 4, 1);
    // Four octets are held back so that type and class still fit after the longest name taken. A
    // query for "mx.example" comes to 12 + 12 + 4 = 28 octets.
    int n = dns_comp(name, buf + 12, size - 12 - 4);
    if (n < 0)
        return -1;
    put16(buf + 12 + n, unsigned(type));
    put16(buf + 12 + n + 2, unsigned(cls));
    return 12 + n + 4;
}

// Expands the possibly compressed name at src into dotted text and returns how many octets it
// takes at src, not counting what lies behind pointers, so the caller can step over it. The root
// gives an empty string. Returns -1 if the name leaves the message, loops or does not fit dst.
int dns_expand(const u_char *msg, const u_char *eom, const u_char *src, char *dst, int dstsize)
{
    const u_char *p = src;
    int used = -1;                       // bytes of src the name takes
    int followed = 0;
    int out = 0;
    long msglen = eom - msg;
    if (dstsize <= 0)
        return -1;
    for (;;) {
        if (p >= eom) {
            logx(1, 202, "%s: dns_expand outof range", tag());
            return -1;
        }
        int c = *p;
        if ((c & 0xc0) == 0xc0) {
            if (p + 1 >= eom) {
                logx(1, 202, "%s: dns_expand outof range", tag());
                return -1;
            }
            // Only the first pointer fixes the length, because the name ends there at its original
            // place; everything read afterwards lies elsewhere in the message.
            if (used < 0)
                used = int(p + 2 - src);
            // The low 14 bits are an offset from the start of the message: 0xc0 0x0c points to 12,
            // the first octet after the header.
            long off = ((c & 0x3f) << 8) | p[1];
            if (off >= msglen) {
                logx(1, 203, "%s: dns_expand outof r2", tag());
                return -1;
            }
            // Counts the octets walked. Going round a pointer loop keeps adding to the sum, which
            // reaches the message length and ends the walk, so no separate loop detection is
            // needed.
            followed += 2;
            if (followed >= msglen) {
                logx(1, 204, "%s: dns_expand outof r3", tag());
                return -1;
            }
            p = msg + off;
            continue;
        }
        // Top bits 01 and 10 are neither a plain label nor a pointer. Past this test c is at most
        // 63.
        if (c & 0xc0) {
            logx(1, 205, "%s: dns_expand outof r4", tag());
            return -1;
        }
        if (c == 0) {
            if (used < 0)
                used = int(p + 1 - src);
            break;
        }
        if (p + 1 + c > eom) {
            logx(1, 202, "%s: dns_expand outof range", tag());
            return -1;
        }
        followed += c + 1;
        if (followed >= msglen) {
            logx(1, 204, "%s: dns_expand outof r3", tag());
            return -1;
        }
        // The dot goes in front of each label but the first, so the text has no trailing dot. The
        // size tests keep one byte for the closing NUL.
        if (out > 0) {
            if (out + 1 >= dstsize) {
                logx(1, 200, "%s: dns_expand eom", tag());
                return -1;
            }
            dst[out++] = '.';
        }
        for (int i = 1; i <= c; i++) {
            char ch = char(p[i]);
            // A dot or slash inside a label gets a slash before it, so that it cannot be taken for
            // a label border: the single label "a.b" becomes "a/.b".
            if (ch == '.' || ch == '/') {
                if (out + 1 >= dstsize) {
                    logx(1, 201, "%s: dns_expand eom2", tag());
                    return -1;
                }
                dst[out++] = '/';
            }
            if (out + 1 >= dstsize) {
                logx(1, 201, "%s: dns_expand eom2", tag());
                return -1;
            }
            dst[out++] = ch;
        }
        p += c + 1;
    }
    dst[out] = '\0';
    return used;
}

// Measures a name without expanding it. A pointer ends the name, and its target is not looked at.
// Returns -1 when the name runs past eom.
int dns_skipname(const u_char *p, const u_char *eom)
{
    const u_char *s = p;
    while (p < eom) {
        int c = *p;
        if ((c & 0xc0) == 0xc0)
            return p + 2 <= eom ? int(p + 2 - s) : -1;
        if (c & 0xc0)
            return -1;
        if (c == 0)
            return int(p + 1 - s);
        p += c + 1;
    }
    return -1;
}

int dns_skip_rr(const u_char *p, const u_char *eom)
{
    int n = dns_skipname(p, eom);
    if (n < 0 || p + n + 10 > eom)
        return -1;
    int rdlen = get16(p + n + 8);
    if (p + n + 10 + rdlen > eom)
        return -1;
    return n + 10 + rdlen;
}

// Returns the octets taken by count records, or -1 if one of them does not fit. A count of zero
// gives 0, so an empty section needs no special case.
int dns_skip(const u_char *p, const u_char *eom, int count)
{
    const u_char *s = p;
    while (count-- > 0) {
        int n = dns_skip_rr(p, eom);
        if (n < 0)
            return -1;
        p += n;
    }
    return int(p - s);
}

// Returns 1 if msg asks this very question, 0 if not, and -1 if a question cannot be read. The
// caller must have checked that the header is there.
int dns_nameinquery(const char *name, int type, int cls, const u_char *msg, const u_char *eom)
{
    const u_char *p = msg + 12;
    for (int q = hdr_qd(msg); q > 0; q--) {
        char tname[DNS_MAXDNAME];
        int ttype, tcls;
        if (!next_question(msg, eom, p, tname, &ttype, &tcls))
            return -1;
        if (ttype == type && tcls == cls && same_name(tname, name))
            return 1;
    }
    return 0;
}

// Wants equal question counts and each question of q1 somewhere in q2, in whatever order. A
// question in q2 that cannot be read gives 0, as a mismatch does.
int dns_queriesmatch(const u_char *q1, const u_char *eom1, const u_char *q2, const u_char *eom2)
{
    if (eom1 - q1 < 12 || eom2 - q2 < 12 || hdr_qd(q1) != hdr_qd(q2))
        return 0;
    const u_char *p = q1 + 12;
    for (int q = hdr_qd(q1); q > 0; q--) {
        char tname[DNS_MAXDNAME];
        int ttype, tcls;
        if (!next_question(q1, eom1, p, tname, &ttype, &tcls))
            return -1;
        if (dns_nameinquery(tname, ttype, tcls, q2, eom2) != 1)
            return 0;
    }
    return 1;
}

// Accepts letters, digits and hyphens, with no hyphen at either end of a label and no empty label.
// "mx1.example" and "mx1.example." pass; "-mx.example", "mx-.example", "a..b" and the empty string
// fail. Lengths are not checked.
int dns_hnok(const char *name)
{
    const char *label = name;
    for (const char *p = name;; p++) {
        if (*p == '.' || *p == '\0') {
            if (p == label) {
                if (*p == '\0' && p != name)
                    return 1;           // a trailing dot
                logx(1, 209, "%s: dns_hnok: periodchar4", tag());
                return 0;
            }
            if (label[0] == '-') {
                logx(1, 207, "%s: dns_hnok: periodchar2", tag());
                return 0;
            }
            // The empty-label test above has returned by now if p stood at the label's start, so
            // p[-1] is inside the label.
            if (p[-1] == '-') {
                logx(1, 208, "%s: dns_hnok: periodchar3", tag());
                return 0;
            }
            if (*p == '\0')
                return 1;
            label = p + 1;
            continue;
        }
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-') {
            logx(1, 206, "%s: dns_hnok: periodchar1", tag());
            return 0;
        }
    }
}

// Looser than dns_hnok: printable ASCII without the blank passes, so an underscore is fine here.
// An empty name passes too.
int dns_dnok(const char *name)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        if (*p < 33 || *p > 126)
            return 0;
    return 1;
}

// The seed changes with the clock, so exchangers of equal preference come in varying order from
// one lookup to the next.
unsigned dns_mxseed(void)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    unsigned seed = unsigned(tv.tv_usec) & 0xffff;
    return seed ? seed : 1;
}

// Hashes the lower-cased name with the seed into a weight from 1 to 256; within one answer the
// same name gets the same weight. For seed 1 and "a" it is (2 ^ 97) % 2003 = 99, then 99 % 256 + 1
// = 100.
int dns_mxrand(const char *name, unsigned seed)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        seed = ((seed * 2) ^ unsigned(tolower(*p))) % 2003;
    return int(seed % 256) + 1;
}

// The text lies in the thread's one conversion buffer and the next call overwrites it, so callers
// here copy it at once. The octets are printed in memory order, which for a network-order address
// is the usual reading order.
char *dns_intoa(u_long addr)
{
    char *w = work().ntoa;
    uint32_t a = uint32_t(addr);        // network order
    const u_char *b = reinterpret_cast<const u_char *>(&a);
    snprintf(w, sizeof(TCB::dns_ntoa_work), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return w;
}

char *dns_ntoa(struct in_addr in)
{
    return dns_intoa(in.s_addr);
}

// Asks the servers in turn, pass after pass, until one gives an answer, and returns its length. An
// answer saying that the name does not exist counts as success here; dns_query turns it into a
// failure.
int dns_send(const u_char *query, int qlen, u_char *answer, int size, dns_server *dsp)
{
    int count = dsp ? dsp->ns_count : 0;
    if (count > DNS_SERVER_MAX)
        count = DNS_SERVER_MAX;
    if (count <= 0) {
        // Nothing to ask says nothing about the name: the caller may still
        // find it in the hosts file, and a later attempt may succeed.
        dns_herrno = DNS_TRYAGAIN;
        return -1;
    }
    // Servers that answered with a refusal in this call; the mark is gone at the next call.
    bool unusable[DNS_SERVER_MAX] = {};
    bool temporary = false;
    for (int r = 0; r < g_retry; r++) {
        bool asked = false;
        for (int i = 0; i < count; i++) {
            if (unusable[i])
                continue;
            asked = true;
            // With the initial settings the passes wait 1000, 2000, 4000 and 8000 ms, so a silent
            // server costs 15 seconds over UDP.
            int tmo = g_retrans > 0 ? g_retrans << r : 1000;
            int code = 0;
            int n = dsp->tcp ? send_tcp(dsp->ns_list[i], query, qlen, answer, size, &code)
                             : send_udp(dsp->ns_list[i], query, qlen, answer, size, tmo, &code);
            if (n >= 0) {
                dns_herrno = DNS_OK;
                return n;
            }
            if (code == DNS_TRYAGAIN)
                temporary = true;
            else
                unusable[i] = true;
        }
        // Each server has refused, so further passes would ask nobody.
        if (!asked)
            break;
    }
    // One temporary failure from any server outweighs all refusals, since that server may still
    // answer at a later attempt.
    dns_herrno = temporary ? DNS_TRYAGAIN : DNS_NORECOVERY;
    return -1;
}

// Returns the answer's length only when the server reported no error and sent at least one answer
// record; otherwise -1, with the reason in dns_herrno.
int dns_query(const char *name, int cls, int type, u_char *answer, int size, dns_server *dsp)
{
    u_char query[DNS_QUERYBUF];
    logx(11, 1, "%s: dns_query call mkquery(%s)", tag(), name);
    int qlen = dns_mkquery(name, cls, type, query, sizeof query);
    if (qlen < 0) {
        logx(1, 216, "%s: dns_query dns_mkquery err", tag());
        dns_herrno = DNS_NORECOVERY;
        return -1;
    }
    logx(11, 1, "%s: dns_query call dns_send", tag());
    int n = dns_send(query, qlen, answer, size, dsp);
    if (n < 0) {
        logx(1, 217, "%s: dns_query dns_send herrno=%d", tag(), dns_herrno);
        return -1;
    }
    int rcode = hdr_rcode(answer);
    if (rcode == R_NOERROR && hdr_an(answer) > 0) {
        logx(11, 1, "%s: dns_query dns_send r=0x%x", tag(), n);
        return n;
    }
    switch (rcode) {
    // The name exists but has no record of this type. dns_getmxrr2 depends on this code to go on
    // to the domain's own addresses.
    case R_NOERROR: dns_herrno = DNS_NODATA; break;
    case R_FORMERR: dns_herrno = DNS_FORMERR; break;
    case R_SERVFAIL: dns_herrno = DNS_TRYAGAIN; break;
    case R_NXDOMAIN: dns_herrno = DNS_NOTFOUND; break;
    case R_NOTIMP: dns_herrno = DNS_NOTIMP; break;
    case R_REFUSED: dns_herrno = DNS_REFUSED; break;
    default: dns_herrno = DNS_NORECOVERY; break;
    }
    return -1;
}

// Turns an address answer into a hostent whose strings and addresses lie in the thread's areas.
// Returns null, with dns_herrno set, when the answer is malformed or no address belongs to the
// name.
struct hostent *dns_getanswer(const u_char *answer, int len, int qtype)
{
    areas w = work();
    const u_char *eom = answer + len;
    if (len < 12 || hdr_qd(answer) != 1) {
        dns_herrno = DNS_NORECOVERY;
        return nullptr;
    }
    char *bp = w.hostbuf;
    char *bend = w.hostbuf + sizeof(TCB::hostbuf);
    const u_char *p = answer + 12;
    int n = dns_expand(answer, eom, p, bp, int(bend - bp));
    if (n < 0 || !dns_dnok(bp) || p + n + 4 > eom) {
        dns_herrno = DNS_NORECOVERY;
        return nullptr;
    }
    p += n + 4;
    struct hostent *h = w.host;
    // Starts as the name from the question; each CNAME below moves it on to its target.
    h->h_name = bp;
    bp += strlen(bp) + 1;
    int naliases = 0, naddrs = 0;
    for (int an = hdr_an(answer); an > 0; an--) {
        rr r;
        // A record that cannot be read ends the walk, but addresses gathered before it are still
        // returned.
        if (!next_rr(answer, eom, p, r) || !dns_dnok(r.owner))
            break;
        const char *owner = r.owner;
        const u_char *rdata = r.rdata;
        int type = r.type, rdlen = r.rdlen;
        if (r.cls != C_IN)
            continue;
        // The owner becomes an alias and the target the current name. Address records are compared
        // with the current name, so a CNAME has to come before the addresses it leads to.
        if (type == T_CNAME) {
            char target[DNS_MAXDNAME];
            if (dns_expand(answer, eom, rdata, target, sizeof target) < 0 || !dns_dnok(target))
                break;
            size_t ol = strlen(owner) + 1, tl = strlen(target) + 1;
            if (naliases >= DNS_MAXALIASES || bp + ol + tl > bend)
                continue;
            w.aliases[naliases++] = static_cast<char *>(memcpy(bp, owner, ol));
            bp += ol;
            h->h_name = static_cast<char *>(memcpy(bp, target, tl));
            bp += tl;
            continue;
        }
        if (type != qtype || type != T_A || rdlen != 4 || !same_name(owner, h->h_name))
            continue;
        // Keeps an entry free for the null pointer that closes the list.
        if (naddrs >= DNS_MAXALIASES)
            continue;
        // Addresses are kept 4-byte aligned in the name area.
        uintptr_t a = (reinterpret_cast<uintptr_t>(bp) + 3) & ~uintptr_t(3);
        // Rounds up to a multiple of four after names of arbitrary length: an address ending in 5
        // moves to 8, one ending in 8 stays.
        bp = reinterpret_cast<char *>(a);
        if (bp + 4 > bend)
            break;
        memcpy(bp, rdata, 4);
        w.addrs[naddrs++] = bp;
        bp += 4;
    }
    w.aliases[naliases] = nullptr;
    w.addrs[naddrs] = nullptr;
    h->h_aliases = w.aliases;
    h->h_addrtype = AF_INET;
    h->h_length = 4;
    h->h_addr_list = w.addrs;
    // Callers may replace this code: dns_getipbyname reports DNS_NODATA in the same case.
    if (naddrs == 0) {
        dns_herrno = DNS_TRYAGAIN;
        return nullptr;
    }
    dns_herrno = DNS_OK;
    return h;
}

// Looks name up in the rule's hosts file and stores the first match in network order. Returns 1
// when found, else -1, also when no file is set or it cannot be opened. Only the first name after
// the address is compared, and the address must start the line.
int get_fromhosts(const char *name, dns_server *dsp, u_long *out)
{
    if (!dsp || !dsp->hosts || !*dsp->hosts)
        return -1;
    FILE *fp = fopen(dsp->hosts, "re");
    if (!fp)
        return -1;
    char line[512];
    int found = -1;
    while (fgets(line, sizeof line, fp)) {
        size_t len = strlen(line);
        // A last line without a newline is still used; feof tells it apart from a line that
        // overflowed the buffer.
        bool whole = len && line[len - 1] == '\n';
        if (!whole && !feof(fp)) {
            // Longer than a hosts line may be: skip the rest of it.
            int c;
            while ((c = fgetc(fp)) != EOF && c != '\n')
                ;
            continue;
        }
        if (line[0] == '#' || line[0] == '\n')
            continue;
        char *p = line;
        char *addr = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n')
            p++;
        if (*p == '\n' || !*p)
            continue;
        *p++ = '\0';
        while (*p == ' ' || *p == '\t')
            p++;
        char *host = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            p++;
        *p = '\0';
        in_addr ia;
        // A line whose name matches but whose address is no dotted IPv4 one, such as an IPv6
        // entry, is passed over and the search goes on.
        if (*host && same_name(host, name) && valid_quad(addr, &ia)) {
            *out = ia.s_addr;
            found = 1;
            break;
        }
    }
    fclose(fp);
    return found;
}

// Fills out with up to max addresses in network order and returns their number, or -1 with
// dns_herrno set. A bracketed address is converted directly, other names go to the servers, and
// the hosts file comes last.
int dns_getipbyname(char *name, u_long *out, int max, dns_server *dsp)
{
    if (max <= 0)
        return 0;
    if (name[0] == '[') {
        size_t len = strlen(name);
        char text[INET_ADDRSTRLEN];
        in_addr ia;
        if (len < 3 || name[len - 1] != ']' || len - 2 >= sizeof text) {
            dns_herrno = DNS_NOTFOUND;
            return -1;
        }
        memcpy(text, name + 1, len - 2);
        text[len - 2] = '\0';
        if (!valid_quad(text, &ia)) {
            dns_herrno = DNS_NOTFOUND;
            return -1;
        }
        out[0] = ia.s_addr;
        return 1;
    }
    if (dsp && dsp->ns_count > 0) {
        u_char answer[DNS_QUERYBUF];
        int n = dns_query(name, C_IN, T_A, answer, sizeof answer, dsp);
        struct hostent *h = n < 0 ? nullptr : dns_getanswer(answer, n, T_A);
        if (h) {
            int cnt = 0;
            for (char **a = h->h_addr_list; *a && cnt < max; a++) {
                uint32_t addr;
                memcpy(&addr, *a, 4);
                out[cnt++] = addr;
            }
            return cnt;
        }
        if (n >= 0)
            dns_herrno = DNS_NODATA;    // answers, but no address among them (a CNAME chain)
        logx(1, 220, "%s: dns Arecode h_errno=%d", tag(), dns_herrno);
        // Only a definite "no such name" leads on to the hosts file; after a temporary failure or
        // an answer without addresses the file is not consulted.
        if (dns_herrno != DNS_NOTFOUND)
            return -1;
    } else
        dns_herrno = DNS_NOTFOUND;
    int saved = dns_herrno;
    if (get_fromhosts(name, dsp, out) == 1)
        return 1;
    dns_herrno = saved;
    return -1;
}

int dns_getmxrr(char *domain, char **out, int *code, dns_server *dsp)
{
    return dns_getmxrr2(domain, out, nullptr, code, dsp);
}

// Builds the ordered next-hop list from an MX answer. Returns the number of hops, 0 if there is no
// exchanger, -1 if the exchangers could not be read and -2 if only null MX records came. out, and
// names when given, need room for DNS_MAXMX entries.
int dns_mxanswer(const u_char *answer, int len, const char *domain, char **out, char **names)
{
    areas w = work();
    char *bp = w.mx;
    char *bend = w.mx + sizeof(TCB::MXHostBuf);
    int nmx = 0;
    struct mx {
        int pref;
        int weight;
        char name[DNS_MAXDNAME];
        int naddr;
        uint32_t addr[DNS_MXADDRS];
    };
    auto mxs = std::make_unique<mx[]>(DNS_MAXMX);
    if (len < 12)
        return 0;
    const u_char *eom = answer + len;
    const u_char *p = answer + 12;
    // Steps over the questions. From here on a null p means that the position in the message is
    // lost and no later section can be read.
    for (int q = hdr_qd(answer); q > 0 && p; q--) {
        int n = dns_skipname(p, eom);
        p = n < 0 || p + n + 4 > eom ? nullptr : p + n + 4;
    }
    unsigned seed = dns_mxseed();
    int an = hdr_an(answer);
    int nullmx = 0;
    bool broken = false;
    // an keeps the number of answer records not yet read; if the table fills up early, the glue
    // step needs it to skip the rest.
    for (; p && an > 0 && nmx < DNS_MAXMX; an--) {
        rr r;
        if (!next_rr(answer, eom, p, r)) {
            p = nullptr;
            break;
        }
        const u_char *rdata = r.rdata;
        // Two octets of preference and at least one of name make three.
        if (r.type != T_MX || r.rdlen < 3)
            continue;
        mx &m = mxs[nmx];
        // An unreadable exchanger ends the reading, and the glue is skipped as well, but
        // exchangers read before it are still used.
        if (dns_expand(answer, eom, rdata + 2, m.name, sizeof m.name) < 0) {
            p = nullptr;
            broken = true;
            break;
        }
        if (m.name[0] == '\0') {
            nullmx++;       // "MX 0 .": the domain takes no mail (RFC 7505)
            continue;
        }
        // Called for its log line alone: a name that breaks the host name rules stays in the list.
        dns_hnok(m.name);
        m.pref = get16(rdata);
        m.weight = dns_mxrand(m.name, seed);
        m.naddr = 0;
        logx(11, 1, "getmxrr(%s) mx%d %s", domain, m.pref, m.name);
        nmx++;
    }
    if (nmx == 0) {
        logx(3, 221, "%s: mx recode no nmx", domain);
        // A null MX counts only when no real exchanger stands beside it.
        if (nullmx > 0)
            return -2;
        if (broken)
            return -1;
    } else {
        // Lowest preference first, ties by weight. With a at 10 and weight 200, b at 10 and weight
        // 40, and c at 5, the order is c, b, a.
        std::stable_sort(mxs.get(), mxs.get() + nmx, [](const mx &a, const mx &b) {
            return a.pref != b.pref ? a.pref < b.pref : a.weight < b.weight;
        });
        // An exchanger named twice is tried once, at its best place.
        int kept = 0;
        for (int i = 0; i < nmx; i++) {
            bool dup = false;
            for (int j = 0; j < kept && !dup; j++)
                dup = same_name(mxs[j].name, mxs[i].name);
            if (!dup) {
                if (kept != i)
                    mxs[kept] = mxs[i];
                kept++;
            }
        }
        nmx = kept;
        // Glue: the addresses the additional section gives.
        if (p && an == 0) {
            int n = dns_skip(p, eom, hdr_ns(answer));
            p = n < 0 ? nullptr : p + n;
        } else if (p) {
            int n = dns_skip(p, eom, an + hdr_ns(answer));
            p = n < 0 ? nullptr : p + n;
        }
        for (int ar = p ? hdr_ar(answer) : 0; ar > 0; ar--) {
            rr r;
            if (!next_rr(answer, eom, p, r))
                break;
            if (r.type != T_A || r.cls != C_IN)
                continue;
            if (r.rdlen != 4) {
                logx(1, 219, "%s: getmxrr: unknown additional records [%s]", domain, r.owner);
                continue;
            }
            // Duplicates are gone by now, so at most one exchanger matches; addresses beyond
            // DNS_MXADDRS are dropped.
            for (int i = 0; i < nmx; i++)
                if (same_name(mxs[i].name, r.owner) && mxs[i].naddr < DNS_MXADDRS) {
                    memcpy(&mxs[i].addr[mxs[i].naddr++], r.rdata, 4);
                    break;
                }
        }
        int nout = 0;
        for (int i = 0; i < nmx && nout < DNS_MAXMX; i++) {
            size_t l = strlen(mxs[i].name) + 1;
            if (bp + l > bend)
                break;
            // Copied into the thread's area because out and names point to it after the local
            // table is freed.
            char *name = static_cast<char *>(memcpy(bp, mxs[i].name, l));
            bp += l;
            // Without glue the bare name becomes the hop, and its address has to be looked up
            // later.
            if (mxs[i].naddr == 0) {
                if (names)
                    names[nout] = name;
                out[nout++] = name;
                continue;
            }
            for (int k = 0; k < mxs[i].naddr && nout < DNS_MAXMX; k++) {
                if (bp + 18 > bend)
                    break;
                snprintf(bp, 18, "[%s]", dns_intoa(mxs[i].addr[k]));
                // Keeps the exchanger's name beside each of its addresses, since the hop text
                // itself shows only the address.
                if (names)
                    names[nout] = name;
                out[nout++] = bp;
                bp += strlen(bp) + 1;
            }
        }
        return nout;
    }
    return 0;
}

// Finds the next hops of a domain: its exchangers or, when it has none, its own addresses. Returns
// their number or -1. names, which may be null, receives the host name behind each hop.
int dns_getmxrr2(char *domain, char **out, char **names, int *code, dns_server *dsp)
{
    logx(11, 1, "getmxrr(%s)", domain);
    // An address in brackets is its own next hop and no query is made. out then points to the
    // caller's string, which must outlive the list.
    if (domain[0] == '[') {
        out[0] = domain;
        if (names)
            names[0] = domain;
        return 1;
    }
    areas w = work();
    char *bp = w.mx;
    char *bend = w.mx + sizeof(TCB::MXHostBuf);
    u_char answer[DNS_QUERYBUF];
    logx(11, 1, "getmxrr(%s) send query", domain);
    int len = dns_query(domain, C_IN, T_MX, answer, sizeof answer, dsp);
    if (len < 0) {
        logx(11, 218, "%s: dns MXrecode h_errno=%d", domain, dns_herrno);
        if (code)
            *code = dns_herrno;
        // Only "name exists, no MX" goes on to the address query; an unknown name or a failed
        // lookup ends here, so a server's trouble is not mistaken for a missing MX.
        if (dns_herrno != DNS_NODATA)
            return -1;
    } else {
        logx(11, 1, "getmxrr(%s) query ok", domain);
        int n = dns_mxanswer(answer, len, domain, out, names);
        if (n > 0)
            return n;
        // Only a null MX, or exchangers that cannot be read: the domain's
        // own address is no next hop then.
        if (n < 0) {
            dns_herrno = n == -2 ? DNS_NULLMX : DNS_TRYAGAIN;
            if (code)
                *code = dns_herrno;
            return -1;
        }
    }
    // No exchanger: the domain's own addresses.
    len = dns_query(domain, C_IN, T_A, answer, sizeof answer, dsp);
    // The hostent lives in areas other than the MX buffer, so writing hop texts below does not
    // disturb the addresses being read.
    struct hostent *h = len < 0 ? nullptr : dns_getanswer(answer, len, T_A);
    if (!h)
        return -1;
    int nout = 0;
    // Stops at the end of the address list, at DNS_MAXMX hops, or when the buffer cannot take
    // another full-length address text.
    for (char **a = h->h_addr_list; *a && nout < DNS_MAXMX && bp + 18 <= bend; a++) {
        uint32_t addr;
        memcpy(&addr, *a, 4);
        snprintf(bp, 18, "[%s]", dns_intoa(addr));
        if (names)
            names[nout] = domain;
        out[nout++] = bp;
        bp += strlen(bp) + 1;
    }
    return nout;
}

}
