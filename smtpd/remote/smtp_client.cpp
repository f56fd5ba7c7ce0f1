/*
 * smtp_client.cpp - connection, greeting, EHLO, envelope and message text
 * of the outbound SMTP client (see smtp_client.h).
 *
 * Runs on a delivery thread of mq-deliverd.  Opens one TCP connection from
 * g_hname_ip, speaks through an NTFILE stream in the thread's arena, reads
 * the envelope file and the prepared message of the work folder, and keeps
 * the commands sent and the replies received in two text queues for the
 * outcome writer.  Dot-stuffing and the filter mark act only at real line
 * starts, whatever the size of the pieces the message is read in.
 */
#include "smtp_client.h"
#include "smtp_data.h"

#include "conf.h"
#include "dns.h"
#include "envelope.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int CONNECT_WAIT_MS = 30000;
constexpr int CONNECT_WAITS = 5;

bool starts(const char *s, const char *prefix) { return strncasecmp(s, prefix, strlen(prefix)) == 0; }

// Cuts the line end off a received or read line.
void chop_crlf(char *s)
{
    size_t n = strlen(s);
    while (n && (s[n - 1] == '\n' || s[n - 1] == '\r'))
        s[--n] = '\0';
}

// Waits until a non-blocking connect is done; 0, or -1 with errno set.
int connect_wait(int fd)
{
    for (int i = 0; i < CONNECT_WAITS; i++) {
        int r = nt_writable(fd, CONNECT_WAIT_MS);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return -1;
        if (err) {
            errno = err;
            return -1;
        }
        return 0;
    }
    errno = ETIMEDOUT;
    return -1;
}

/* Caps of one reply (all its lines): a server that never ends a line or a
 * reply must not hold a delivery thread. */
constexpr size_t REPLY_BYTES_MAX = 65536;
constexpr int REPLY_LINES_MAX = 256;

/* A reply line: a code of three digits from 200 to 599, then a blank, a
 * hyphen or the line end.  Anything else is a protocol error, never an
 * outcome ("25" is not a success). */
bool reply_line_valid(const char *s)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return s[0] >= '2' && s[0] <= '5' && digit(s[1]) && digit(s[2]) &&
           (s[3] == '\0' || s[3] == ' ' || s[3] == '-');
}

/* The lines of one reply, read within one deadline: the command time-out
 * (the stream's read time-out) counted from the reader's making, for the
 * whole reply however slowly its lines come.  next() fails with errno
 * ETIMEDOUT past the deadline, EMSGSIZE past the caps, EPROTO for a line
 * that is not a reply line, else as the stream failed. */
class reply_reader {
public:
    explicit reply_reader(smtp_ct *ct)
        : ct_(ct), limit_(ct->sio->read_timeout), start_(nt_gettimer()) {}

    /* The next line without its line end; more tells whether another
     * line of the reply follows. */
    bool next(char *buf, int size, bool &more)
    {
        if (lines_++ >= REPLY_LINES_MAX)
            return fail(EMSGSIZE);
        if (!get(buf, size))
            return false;
        bool whole = strchr(buf, '\n') != nullptr;
        chop_crlf(buf);
        // A line longer than the buffer: its rest is dropped.
        char rest[SMTP_LINE];
        while (!whole) {
            if (!get(rest, sizeof rest))
                return false;
            whole = strchr(rest, '\n') != nullptr;
        }
        if (!reply_line_valid(buf))
            return fail(EPROTO);
        more = buf[3] == '-';
        return true;
    }

private:
    static bool fail(int err)
    {
        errno = err;
        return false;
    }

    bool get(char *buf, int size)
    {
        long left = static_cast<long>(limit_) - (nt_gettimer() - start_);
        if (left <= 0)
            return fail(ETIMEDOUT);
        ct_->sio->read_timeout = static_cast<unsigned>(left);
        bool ok = nt_fgets(buf, size, ct_->sio) != nullptr;
        ct_->sio->read_timeout = limit_;
        if (!ok)
            return false;
        bytes_ += strlen(buf);
        return bytes_ <= REPLY_BYTES_MAX || fail(EMSGSIZE);
    }

    smtp_ct *ct_;
    unsigned limit_;
    long start_;
    size_t bytes_ = 0;
    int lines_ = 0;
};

void set_timeouts(NTFILE *sio)
{
    if (g_timeout > 0)
        sio->read_timeout = unsigned(g_timeout) * 1000;
    if (g_stimeout > 0)
        sio->write_timeout = unsigned(g_stimeout) * 1000;
}

// A failure after the stream was open: logged, closed, NULL with errno.
smtp_ct *connect_failed(smtp_ct *ct)
{
    int err = ct->sio->sv_errno ? int(ct->sio->sv_errno) : errno;
    if (nt_feof(ct->sio))
        trace(&g_svclogh, 1, 264, "%s: smtp_connet FIN recv", smtp_qname());
    else {
        errno = err;
        trace(&g_svclogh, 1, 265, "%s: smtp_connet %m", smtp_qname());
    }
    smtp_close(ct);
    errno = err ? err : ECONNRESET;
    return nullptr;
}

void learn_extension(smtp_ct *ct, const char *text)
{
    static const struct {
        const char *name;
        u_long bit;
    } ext[] = {{"PIPELINING", SMTP_E_PIPELINING}, {"DSN", SMTP_E_DSN}, {"8BITMIME", SMTP_E_8BITMIME},
               {"SIZE", 0}, {"AUTH", SMTP_E_AUTH}, {"STARTTLS", SMTP_E_STARTTLS}};
    for (const auto &e : ext) {
        if (!starts(text, e.name))
            continue;
        if (e.bit == 0)
            ct->size = strlen(text) > 5 ? u_long(aton(text + 5)) : 0;
        ct->eflag |= e.bit;
        return;
    }
}

} // namespace

extern "C" {

int aton(const char *text)
{
    int v = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        v = v * 10 + (*text - '0');
    return v;
}

char *smtp_ntoa2(u_long addr)
{
    return dns_intoa(addr);
}

// Reads one whole reply (continuation lines skipped); its last line without
// the line end in buf, or NULL (errno set) when it did not come whole.
char *smtp_read_reply(smtp_ct *ct, char *buf, int size)
{
    reply_reader rd(ct);
    bool more = true;
    while (more)
        if (!rd.next(buf, size, more))
            return nullptr;
    return buf;
}

int smtp_ehlo(smtp_ct *ct)
{
    char line[SMTP_LINE];
    ct->eflag = 0;
    ct->size = 0;
    nt_fprintf(ct->sio, "EHLO %s\r\n", g_hname);
    if (nt_fflush(ct->sio) != 0)
        return -1;
    reply_reader rd(ct);
    bool first = true, more = true;
    while (more) {
        if (!rd.next(line, sizeof line, more))
            return -1;
        if (first && strncmp(line, "250", 3) != 0) {
            // Skip the rest of a refusal that came in several lines.
            while (more)
                if (!rd.next(line, sizeof line, more))
                    return -1;
            nt_fprintf(ct->sio, "HELO %s\r\n", g_hname);
            if (nt_fflush(ct->sio) != 0 || !smtp_read_reply(ct, line, sizeof line))
                return -1;
            sncpy(ct->rsp, line, sizeof ct->rsp);
            return strncmp(line, "250", 3) == 0 ? 1 : 0;
        }
        first = false;
        if (strlen(line) > 4)
            learn_extension(ct, line + 4);
    }
    sncpy(ct->rsp, line, sizeof ct->rsp);
    return 1;
}

smtp_ct *smtp_connect(u_long addr, u_short port)
{
    LPTCB tp = thr_tcb();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        trace(&g_svclogh, 1, 260, "%s: smtp_connet socket %m", smtp_qname());
        return nullptr;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = g_hname_ip;
    if (g_hname_ip != 0 && bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
        trace(&g_svclogh, 21, 261, "%s: smtp_connet connect %m", smtp_qname());
        close(fd);
        return nullptr;
    }
    if (tp)
        tp->smtp_connet_server_ip = uint32_t(addr);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = uint32_t(addr);
    sa.sin_port = port;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            trace(&g_svclogh, 21, 261, "%s: smtp_connet connect %m", smtp_qname());
            int e = errno;
            close(fd);
            errno = e;
            return nullptr;
        }
        if (connect_wait(fd) != 0) {
            int e = errno;
            if (e == ETIMEDOUT)
                trace(&g_svclogh, 21, 261, "%s: smtp_connet connect timeout", smtp_qname());
            else
                trace(&g_svclogh, 21, 261, "%s: smtp_connet connect %m", smtp_qname());
            close(fd);
            errno = e;
            return nullptr;
        }
    }
    auto *ct = static_cast<smtp_ct *>(ThrMemAlloc(sizeof(smtp_ct)));
    NTFILE *sio = ct ? nt_fdopenex(fd, NT_SOCKET | NT_RD | NT_WR) : nullptr;
    if (!sio) {
        trace(&g_svclogh, 1, 262, "%s: smtp_connet fdopenex %m", smtp_qname());
        close(fd);
        if (ct)
            ThrMemFree(ct);
        return nullptr;
    }
    memset(ct, 0, sizeof *ct);
    ct->sio = sio;
    ct->addr = addr;
    set_timeouts(sio);

    char line[SMTP_LINE];
    reply_reader greeting(ct);
    for (;;) {
        bool more;
        if (!greeting.next(line, sizeof line, more))
            return connect_failed(ct);
        if (strncmp(line, "220", 3) != 0) {
            sncpy(ct->rsp, line, sizeof ct->rsp);
            trace(&g_svclogh, 5, 1, "%s: greeting msg err", smtp_qname());
            return ct;
        }
        if (tp)
            tp->xdelays = time(nullptr);
        if (more)
            continue;
        // A server that greets with our own name is ourselves.
        std::string word(line + (strlen(line) > 4 ? 4 : strlen(line)));
        word = word.substr(0, word.find(' '));
        if (strcasecmp(word.c_str(), g_hname) == 0) {
            sncpy(ct->rsp, "550 mail loop check", sizeof ct->rsp);
            return ct;
        }
        break;
    }
    if (smtp_ehlo(ct) < 0)
        return connect_failed(ct);
    return ct;
}

void smtp_mail_line(const smtp_ct *ct, int authed, const char *line, char *out, int size)
{
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    LPTCB tp = thr_tcb();
    const envelope_from_t *f = tp ? tp->from : nullptr;
    auto xtext = [](const char *v) {
        std::string buf(strlen(v) * 3 + 1, '\0');
        plus_add(v, buf.data());
        return std::string(buf.c_str());
    };
    if (f && (ct->eflag & SMTP_E_AUTH) && !authed && f->auth && *f->auth)
        s += " AUTH=" + xtext(f->auth);
    if (f && (ct->eflag & SMTP_E_DSN)) {
        if (f->id && *f->id)
            s += " ENVID=" + xtext(f->id);
        if (f->ret && *f->ret)
            s += std::string(" RET=") + f->ret;
    }
    sncpy(out, s.c_str(), size);
}

void smtp_rcpt_line(const smtp_ct *ct, const char *line, char *out, int size)
{
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    if (!(ct->eflag & SMTP_E_DSN)) {
        size_t gt = s.find('>');
        if (gt != std::string::npos)
            s.erase(gt + 1);
    }
    sncpy(out, s.c_str(), size);
}

// The command a line of the envelope file becomes; false for lines not sent.
static bool envelope_command(smtp_ct *ct, int authed, const char *line, char *out, int size)
{
    if (line[0] == 'N' || line[0] == 'E' || line[0] == '\r' || line[0] == '\n' || line[0] == '\0')
        return false;
    if (starts(line, "MAIL From:"))
        smtp_mail_line(ct, authed, line, out, size);
    else if (starts(line, "RCPT To:"))
        smtp_rcpt_line(ct, line, out, size);
    else {
        sncpy(out, line, size);
        chop_crlf(out);
    }
    return true;
}

// The reply entries of an exchange that broke, as each step of the
// transaction words them.
struct break_texts {
    const char *flush;      // the commands could not be sent: the error text follows
    const char *fin;        // the server closed
    const char *recv;       // the reply did not come whole: the error text follows
};
const break_texts ONE_ENVELOPE = {"451 disconnect server connection in MAIL/RCPT (fflush)",
                                  "452 disconnect server connection in MAIL/RCPT (recv) FIN",
                                  "452 disconnect server connection in MAIL/RCPT (recv)"};
const break_texts ONE_DATA = {"453 disconnect server connection in DATA (fflush)",
                              "454 disconnect server connection in DATA (recv) FIN",
                              "454 disconnect server connection in DATA (recv)"};
const break_texts PIPELINED = {"456 disconnect server connection in DATA (ffush)",
                               "457 disconnect server connection in DATA (recv) FIN received",
                               "457 disconnect server connection in DATA (recv)"};
const break_texts DATA_END = {"458 disconnect server connection in DATA (ffush)",
                              "459 disconnect server connection in DATA (recv) FIN received",
                              "459 disconnect server connection in DATA (recv)"};

// Flushes the commands written; false with the reply entry in reply.
static bool flush_commands(smtp_ct *ct, const break_texts &t, char *reply, size_t size)
{
    if (nt_fflush(ct->sio) == 0)
        return true;
    snprintf(reply, size, "%s %s", t.flush, strerror(errno));
    return false;
}

// Reads the next reply; false with the reply entry in reply when it did
// not come whole (the server closed, timed out or broke the protocol).
static bool read_reply(smtp_ct *ct, const break_texts &t, char *reply, size_t size)
{
    if (smtp_read_reply(ct, reply, SMTP_LINE))
        return true;
    if (nt_feof(ct->sio))
        snprintf(reply, size, "%s", t.fin);
    else
        snprintf(reply, size, "%s %s", t.recv, strerror(errno));
    return false;
}

/* Sends one command and reads its reply, recording both; false when the
 * exchange broke, the entry then being the failure text.  Pipelined
 * sessions log the command and the reply. */
static bool one_command(smtp_ct *ct, const char *cmd, stacks_t *cmds, stacks_t *rsps, const break_texts &t,
                        std::string &out, bool logged = false)
{
    char reply[SMTP_LINE + 128];
    stack_push(cmd, cmds);
    if (logged)
        trace(&g_svclogh, 21, 1, "smtp_snd_envelope: >> %s", cmd);
    nt_fprintf(ct->sio, "%s\r\n", cmd);
    bool ok = flush_commands(ct, t, reply, sizeof reply) && read_reply(ct, t, reply, sizeof reply);
    stack_push(reply, rsps);
    if (logged)
        trace(&g_svclogh, 21, 1, "smtp_snd_envelope: << %s", reply);
    out = reply;
    return ok;
}

/* After a reply that did not come whole nothing more is sent: the server
 * and we no longer agree on where the dialogue is, and a message sent now
 * could be taken while we count it as failed.  DATA goes out only after
 * the sender and at least one recipient were accepted. */
int smtp_snd_envelope(smtp_ct *ct, stacks_t *cmds, int authed, FILE *env, stacks_t *rsps)
{
    char line[SMTP_LINE], cmd[SMTP_LINE * 2];
    bool accepted = false;
    std::string reply;
    while (fgets(line, sizeof line, env)) {
        if (!envelope_command(ct, authed, line, cmd, sizeof cmd))
            continue;
        if (!one_command(ct, cmd, cmds, rsps, ONE_ENVELOPE, reply))
            return 0;
        // Without a sender there is no transaction: no RCPT, no DATA.
        if (starts(cmd, "MAIL From:") && reply[0] != '2')
            return 0;
        if (starts(cmd, "RCPT To:") && reply[0] == '2')
            accepted = true;
    }
    return accepted && one_command(ct, "DATA", cmds, rsps, ONE_DATA, reply) && reply[0] == '3';
}

/* The sender and the recipients go out in one group; DATA waits for their
 * replies, so that it is never sent when no recipient was accepted.  When
 * a reply breaks, the replies after it can no longer be matched to their
 * commands: every command left gets the failure text and nothing more is
 * read or sent. */
int smtp_snd_envelope_p(smtp_ct *ct, stacks_t *cmds, int authed, FILE *env, stacks_t *rsps)
{
    char line[SMTP_LINE], cmd[SMTP_LINE * 2];
    enum kind { OTHER, MAIL, RCPT };
    std::vector<kind> sent;
    bool mail_ok = true, accepted = false;
    while (fgets(line, sizeof line, env)) {
        if (!envelope_command(ct, authed, line, cmd, sizeof cmd))
            continue;
        stack_push(cmd, cmds);
        trace(&g_svclogh, 21, 1, "smtp_snd_envelope: >> %s", cmd);
        nt_fprintf(ct->sio, "%s\r\n", cmd);
        sent.push_back(starts(cmd, "MAIL From:") ? MAIL : starts(cmd, "RCPT To:") ? RCPT : OTHER);
    }
    char reply[SMTP_LINE + 128] = "";
    size_t got = 0;
    bool whole = flush_commands(ct, PIPELINED, reply, sizeof reply);
    for (; whole && got < sent.size(); got++) {
        whole = read_reply(ct, PIPELINED, reply, sizeof reply);
        if (!whole)
            break;
        stack_push(reply, rsps);
        trace(&g_svclogh, 21, 1, "smtp_snd_envelope: << %s", reply);
        if (sent[got] == RCPT)
            accepted = accepted || reply[0] == '2';
        else if (sent[got] == MAIL)
            mail_ok = mail_ok && reply[0] == '2';
    }
    if (!whole) {
        for (; got < sent.size(); got++) {
            stack_push(reply, rsps);
            trace(&g_svclogh, 21, 1, "smtp_snd_envelope: << %s", reply);
        }
        return 0;
    }
    std::string data;
    return mail_ok && accepted && one_command(ct, "DATA", cmds, rsps, PIPELINED, data, true) && data[0] == '3';
}

int smtp_snd_data(smtp_ct *ct, FILE *msg, stacks_t *rsps)
{
    LPTCB tp = thr_tcb();
    smtp_data_writer w(ct->sio, tp && tp->filterend);
    if (fseek(msg, 0, SEEK_SET) != 0)
        return 0;
    // The Return-Path line the queue processing put ahead is never sent.
    int c;
    long rsize = 0;
    while ((c = getc(msg)) != EOF) {
        rsize++;
        if (c == '\n')
            break;
    }
    bool eight = false;
    if (!(ct->eflag & SMTP_E_8BITMIME)) {
        char buf[8192];
        size_t n;
        while (!eight && (n = fread(buf, 1, sizeof buf, msg)) > 0)
            for (size_t i = 0; i < n && !eight; i++)
                eight = static_cast<unsigned char>(buf[i]) >= 0x80;
        if (fseek(msg, rsize, SEEK_SET) != 0)
            return 0;
    }
    if (eight) {
        if (tp)
            tp->to7bit = 1;
        if (!smtp_data_convert(w, ct, msg, rsize))
            return 0;
    } else {
        char piece[SMTP_DATA_PIECE];
        size_t n;
        while ((n = fread(piece, 1, sizeof piece - 1, msg)) > 0)
            w.put(piece, n);
        if (ferror(msg))
            return 0;
    }
    w.end();
    char reply[SMTP_LINE + 128];
    if (!flush_commands(ct, DATA_END, reply, sizeof reply) || !read_reply(ct, DATA_END, reply, sizeof reply)) {
        stack_push(reply, rsps);
        return 0;
    }
    if (reply[0] == '2' && tp)
        tp->xdelaye = time(nullptr);
    stack_push(reply, rsps);
    return 1;
}

void smtp_snd_quit(smtp_ct *ct)
{
    char reply[SMTP_LINE];
    nt_fputs("QUIT\r\n", ct->sio);
    if (nt_fflush(ct->sio) == 0) {
        // The reply is not judged; a server that keeps silent costs at most
        // ten seconds here.
        unsigned saved = ct->sio->read_timeout;
        if (saved > 10000)
            ct->sio->read_timeout = 10000;
        smtp_read_reply(ct, reply, sizeof reply);
        ct->sio->read_timeout = saved;
    }
}

void smtp_close(smtp_ct *ct)
{
    if (!ct)
        return;
    if (ct->sio) {
        nt_shutdown(ct->sio);
        nt_fclose(ct->sio);
    }
    ThrMemFree(ct);
}

}
