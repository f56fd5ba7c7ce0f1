/*
 * session.cpp - one SMTP session of smtp-inboundd, from the implicit-TLS
 * handshake and the greeting to the end of the connection: the command
 * loop, the replies, the EHLO list and the session state (HELO name, EHLO
 * flag, trusted flag, the current and the accepted transaction).
 *
 * Runs on the session thread started by the accept loops (main.cpp) with
 * the connection's control block; MAIL and RCPT go to envelope.cpp and
 * tmpq.cpp, DATA to tmpq.cpp, the hand-off of an accepted message to
 * handoff_rcv.cpp.  Takes this host's name from /home/mail/#hostname at
 * each session start; the file is read again only when it changed.
 */
#include "inbound.h"
#include "dirlink.h"
#include "vmpath.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

enum { CMD_LINE = 1023 };   // a command line holds at most 1022 bytes

struct session {
    LPTCB tp = nullptr;
    char host[256] = "";
    char helo[CMD_LINE] = "";
    bool has_helo = false;
    bool ehlo = false;
    bool trusted = false;
    char auth_user[256] = "";
    char auth_domain[256] = "";
    tmpq_t *cur = nullptr;       // the transaction being received
    tmpq_t *accepted = nullptr;  // accepted by DATA, not yet handed off
};

const struct {
    const char *word;
    int len;
    int code;
} commands[] = {
    {"HELO", 4, 1}, {"EHLO", 4, 2}, {"QUIT", 4, 3}, {"RSET", 4, 4}, {"AUTH", 4, 8},
    {"MAIL", 4, 5}, {"RCPT", 4, 6}, {"DATA", 4, 7}, {"VRFY", 4, 9}, {"EXPN", 4, 10},
    {"ETRN", 4, 11}, {"NOOP", 4, 12}, {"HELP", 4, 13}, {"STARTTLS", 8, 14},
};

/* This host's name for the greeting and the HELO, EHLO and QUIT replies,
 * as zad_gethostname reads it; 0, or -1 when the file cannot be read.  The
 * name is kept by the process with the identity of the file it came from
 * (inode, size, change and modification times, taken before the read), and
 * the file is read again when any of them differ: a session costs a stat,
 * not an open, a lock and a read, and an edited or replaced file counts
 * from the next session on, as it did when every session read it. */
int host_name(char *buf, size_t len)
{
    static const std::string path = vm_path("/home/mail/#hostname");
    static pthread_mutex_t mut = PTHREAD_MUTEX_INITIALIZER;
    static struct {
        bool valid;
        struct stat st;
        char name[256];
    } kept;
    auto same = [](const struct stat &a, const struct stat &b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    };
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    pthread_mutex_lock(&mut);
    if (!kept.valid || !same(kept.st, st)) {
        kept.valid = false;
        if (zad_gethostname(kept.name, sizeof kept.name) != 0) {
            int err = errno;
            pthread_mutex_unlock(&mut);
            errno = err;
            return -1;
        }
        kept.st = st;
        kept.valid = true;
    }
    sncpy(buf, kept.name, static_cast<int>(len));
    pthread_mutex_unlock(&mut);
    return 0;
}

/* Text from position pos of the line (when it is that long), after blanks
 * and tabs. */
const char *arg_from(const char *line, size_t pos)
{
    size_t len = strlen(line);
    const char *p = line + (pos <= len ? pos : len);
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

void handoff_accepted(session &s)
{
    if (s.accepted == nullptr)
        return;
    qname_to_deliveryd(s.accepted, s.accepted->name);
    tmpq_free(s.accepted);
    s.accepted = nullptr;
}

void release_current(session &s)
{
    if (s.cur != nullptr) {
        tmpq_free(s.cur);
        s.cur = nullptr;
    }
}

/* The last step of every session; its caller returns to smtpd_main, which
 * returns to the session thread's loop. */
void session_end(session &s)
{
    release_current(s);
    handoff_accepted(s);
    trace(&g_svclogh, 21, 360, "%s: dis", client_addr());
    stack_delete(s.tp->debug_func);
    stack_delete(s.tp->debug_data);
    s.tp->debug_func = s.tp->debug_data = nullptr;
    s.tp->from = nullptr;
    s.tp->eto = nullptr;
    inbound_session_end();
}

/* The implicit-TLS handshake; false when the session must end. */
bool tls_accept(LPTCB tp)
{
    const char *ca = client_addr();
    SSL *ssl = g_ssl_ctx != nullptr ? SSL_new(g_ssl_ctx) : nullptr;
    if (ssl == nullptr) {
        svclog(&g_svclogh, 5, 1, "%s: connected/ssl", ca);
        svclog(&g_svclogh, 5, 2, "%s(): logout/ERR SSL_new", ca);
        return false;
    }
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    SSL_set_fd(ssl, tp->net->fd);
    SSL_set_accept_state(ssl);
    // Each wait lasts at most 10 s; a silent client gets three of them.
    for (int waits = 0;; waits++) {
        ERR_clear_error();
        int r = SSL_accept(ssl);
        if (r == 1)
            break;
        int e = SSL_get_error(ssl, r);
        bool want = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        int ready = 0;
        if (want && waits < 3)
            ready = e == SSL_ERROR_WANT_READ ? nt_readable(tp->net->fd, 10000)
                                             : nt_writable(tp->net->fd, 10000);
        if (ready > 0)
            continue;
        bool fin = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0);
        svclog(&g_svclogh, 5, fin ? 3 : 5, "%s: connected/ssl", ca);
        svclog(&g_svclogh, 5, fin ? 4 : 6, fin ? "%s(): logout/FIN" : "%s(): logout/ERR SSL_accept", ca);
        SSL_free(ssl);
        return false;
    }
    tp->net->ssl = ssl;
    return true;
}

/* Token reader of the STARTTLS argument. */
std::string first_token(const char *text)
{
    std::string t;
    if (*text == '\0' || *text == '{')
        return t;
    if (*text == '"') {
        for (const char *p = text + 1; *p != '\0'; p++) {
            if (*p == '"')
                return t;
            if (*p == '\\' && p[1] != '\0')
                p++;
            t += *p;
        }
        return std::string();
    }
    return std::string(text, strcspn(text, " \r\n"));
}

/* STARTTLS; false when the session must end. */
bool smtp_starttls(session &s, const char *line)
{
    LPTCB tp = s.tp;
    const char *after = line + 8;
    if (*after != '\0' && *after != '\r' && *after != '\n') {
        trace(&g_svclogh, 1, 390, "bad starttls");
        smtp_reply("550 %s BAD arguments invalid", first_token(arg_from(line, 10)).c_str());
        return false;
    }
    if (tp->ssl || tp->net->ssl != nullptr) {
        smtp_reply("550 %s BAD already ssl enable", "");
        trace(&g_svclogh, 3, 391, "duplicate starttls");
        return false;
    }
    smtp_reply("220 OK .");
    nt_fflush(tp->net);
    SSL *ssl = SSL_new(g_ssl_ctx);
    if (ssl == nullptr) {
        smtp_reply("550 NO ssl initialize failure");
        trace(&g_svclogh, 3, 392, "starttls: ssl initialize failure");
        return false;
    }
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    ERR_clear_error();
    if (SSL_set_fd(ssl, tp->net->fd) != 1) {
        smtp_reply("550 NO ssl nego failure");
        trace(&g_svclogh, 3, 393, "starttls: %s", ERR_error_string(ERR_get_error(), nullptr));
        SSL_free(ssl);
        return false;
    }
    // The handshake completes with the first read of the session.
    SSL_set_accept_state(ssl);
    tp->net->ssl = ssl;
    trace(&g_svclogh, 5, 394, "start secure session");
    // Whatever the client sent in clear after STARTTLS was never protected
    // and is dropped; the session starts again from the greeting, keeping
    // only the trust that the client's network address gives (RFC 3207).
    NTFILE *net = tp->net;
    net->ip = net->ibuf;
    net->icnt = 0;
    net->ibuf[0] = '\0';
    s.has_helo = false;
    s.helo[0] = '\0';
    s.ehlo = false;
    s.auth_user[0] = s.auth_domain[0] = '\0';
    tp->tls_ainfo.user = tp->tls_ainfo.domain = nullptr;
    release_current(s);
    s.trusted = netacl_check(tp->smtp_client_ip) != 0;
    return true;
}

void ehlo_reply(const session &s)
{
    NTFILE *net = s.tp->net;
    nt_fprintf(net, "250-%s\r\n", s.host);
    nt_fputs("250-PIPELINING\r\n", net);
    if (g_maxmessagesize != 0)
        nt_fprintf(net, "250-SIZE %d\r\n", static_cast<int>(g_maxmessagesize));
    if (!g_starttls && !s.tp->ssl && net->ssl == nullptr)
        nt_fputs("250-STARTTLS\r\n", net);
    nt_fputs("250-DSN\r\n", net);
    if (g_etrn == 1)
        nt_fputs("250-ETRN\r\n", net);
    if (g_auth != 0) {
        nt_fputs("250-AUTH", net);
        if ((g_auth & 4) && (g_auth_type == 0 || g_auth_type == 1))
            nt_fputs(" CRAM-MD5", net);
        if (g_auth & 1)
            nt_fputs(" LOGIN", net);
        if (g_auth & 2)
            nt_fputs(" PLAIN", net);
        nt_fputs("\r\n", net);
    }
    nt_fputs("250 8BITMIME\r\n", net);
}

void cmd_helo(session &s, const char *line, bool is_ehlo)
{
    if (is_ehlo)
        s.ehlo = true;
    if (s.has_helo) {
        trace(&g_svclogh, 1, 359, "%s: duplicate HELO/EHLO", client_addr());
        smtp_reply("503 duplicate HELO/EHLO");
        maillog_pro(824, s.cur, nullptr, nullptr, "503 duplicate HELO/EHLO");
        return;
    }
    const char *p = line + 4;
    while (*p == ' ')
        p++;
    auto c = static_cast<unsigned char>(*p);
    if (c < 32 || c > 127) {
        smtp_reply("501 bad arg");
        return;
    }
    sncpy(s.helo, p, sizeof s.helo);
    size_t n = strlen(s.helo);
    while (n > 0 && (s.helo[n - 1] == '\r' || s.helo[n - 1] == '\n'))
        s.helo[--n] = '\0';
    s.has_helo = true;
    if (s.ehlo)
        ehlo_reply(s);
    else
        smtp_reply("250 %s", s.host);
}

void cmd_mail(session &s, const char *line)
{
    handoff_accepted(s);
    if (s.cur != nullptr) {
        smtp_reply("503 duplicate MAIL");
        maillog_pro(825, s.cur, nullptr, nullptr, "503 duplicate MAIL");
        return;
    }
    sess_info_t si{};
    si.helo = s.has_helo ? s.helo : nullptr;
    si.auth_user = s.auth_user[0] ? s.auth_user : nullptr;
    si.auth_domain = s.auth_user[0] ? s.auth_domain : nullptr;
    si.ehlo = s.ehlo;
    si.trusted = s.trusted;
    s.cur = tmpq_new(&si, arg_from(line, 10));
}

void cmd_data(session &s)
{
    if (s.cur == nullptr) {
        smtp_reply("503 need MAIL/RCPT");
        maillog_pro(827, nullptr, nullptr, nullptr, "503 need MAIL/RCPT");
        return;
    }
    if (s.cur->nrcpt == 0) {
        smtp_reply("554 no valid recipients given");
        maillog_pro(828, s.cur, nullptr, nullptr, "554 no valid recipients given");
        return;
    }
    if (s.cur->data_done) {
        // The file of a failed DATA may hold part of a message; it takes no second text.
        smtp_reply("503 need RSET");
        maillog_pro(825, s.cur, nullptr, nullptr, "503 need RSET");
        return;
    }
    smtp_reply("354 Enter mail, end with \".\" on a line by itself");
    if (tmpq_data(s.cur, s.trusted) == 250) {
        s.accepted = s.cur;
        s.cur = nullptr;
    }
}

/* AUTH: the result replaces the identity; a success also makes the
 * session trusted, and nothing takes that back. */
void cmd_auth(session &s, const char *line)
{
    AUTHINFO *ai = auth(line + std::min<size_t>(5, strlen(line)));
    if (ai == nullptr) {
        s.auth_user[0] = s.auth_domain[0] = '\0';
        return;
    }
    sncpy(s.auth_user, ai->user, sizeof s.auth_user);
    sncpy(s.auth_domain, ai->domain, sizeof s.auth_domain);
    s.trusted = true;
}

void cmd_etrn(session &s, const char *line)
{
    if (g_etrn != 1) {
        smtp_reply("500 bad command");
        maillog_pro(831, s.cur, nullptr, nullptr, "500 bad command");
        return;
    }
    const char *arg = arg_from(line, 4);
    if (*arg == '\0' || *arg == '\r' || *arg == '\n') {
        smtp_reply("550 Syntax Error");
        maillog_pro(832, s.cur, nullptr, nullptr, "550 Syntax Error");
        return;
    }
    if (etrn(arg))
        smtp_reply("250 OK, Queuing for node started");
    else
        smtp_reply("251 OK, no messages waiting for node ..");
}

/* The line read failed: hand off, log and reply as the cause asks. */
void connection_lost(session &s)
{
    NTFILE *net = s.tp->net;
    int err = net->sv_errno;
    bool eof = (net->flag & NT_EOF) != 0;
    handoff_accepted(s);
    if (eof) {
        trace(&g_svclogh, 11, 357, "%s: FIN", client_addr());
        maillog_pro(821, s.cur, nullptr, nullptr, "550 disconnect by peer");
    } else {
        const char *text = err == ETIMEDOUT ? "550 disconnect by timedout" : "550 discoonect by err";
        nt_clearerr(net);
        smtp_reply("%s", text);
        nt_fflush(net);
        maillog_pro(err == ETIMEDOUT ? 822 : 823, s.cur, nullptr, nullptr, text);
        errno = err;
        trace_sys(&g_svclogh, 11, 358, "%s: DIS %m", client_addr());
    }
    session_end(s);
}

void command_loop(session &s)
{
    char line[CMD_LINE];
    NTFILE *net = s.tp->net;
    // Set when an AUTH was refused before its exchange began (PLAIN
    // without its response, LOGIN with one, ...): the next line can be an
    // answer the client sent along, a password in base64.
    bool answer_may_follow = false;
    for (;;) {
        if (nt_fgets(line, sizeof line, net) == nullptr) {
            connection_lost(s);
            return;
        }
        // An AUTH line may carry a password: only its command word is traced.
        if (answer_may_follow)
            TrcRecvMsg("(auth answer)");
        else
            TrcRecvMsg(smtp_get_command(line) == 8 ? "AUTH ..." : line);
        answer_may_follow = false;
        switch (smtp_get_command(line)) {
        case 1:
        case 2:
            cmd_helo(s, line, smtp_get_command(line) == 2);
            break;
        case 3:
            smtp_reply("221 %s closing connection", s.host);
            nt_fflush(net);
            nt_close();
            session_end(s);
            return;
        case 4:
            release_current(s);
            handoff_accepted(s);
            smtp_reply("250 ok");
            break;
        case 5:
            cmd_mail(s, line);
            break;
        case 6:
            if (s.cur == nullptr) {
                smtp_reply("503 need MAIL");
                maillog_pro(826, nullptr, nullptr, nullptr, "503 need MAIL");
            } else {
                tmpq_rcpt(s.cur, arg_from(line, 8), s.trusted);
            }
            break;
        case 7:
            cmd_data(s);
            break;
        case 8:
            cmd_auth(s, line);
            answer_may_follow = auth_refused_unanswered() != 0;
            break;
        case 9:
            smtp_reply("252 try RCPT");
            break;
        case 10:
            smtp_reply("502 Sorry, we do not allow this operation");
            break;
        case 11:
            cmd_etrn(s, line);
            break;
        case 12:
            smtp_reply("250 ok");
            break;
        case 13:
            smtp_reply("214 ok");
            break;
        case 14:
            if (g_starttls) {
                s.has_helo = false;
                s.helo[0] = '\0';
                smtp_reply("500 bad command");
                maillog_pro(830, s.cur, nullptr, nullptr, "500 bad command");
            } else if (!smtp_starttls(s, line)) {
                nt_fflush(net);
                session_end(s);
                return;
            }
            break;
        default:
            smtp_reply("500 bad command");
            maillog_pro(833, s.cur, nullptr, nullptr, "500 bad command");
            break;
        }
    }
}

/* One session on the calling thread, from the greeting to session_end. */
void run(LPTCB tp)
{
    thr_ini(tp);
    debug_init();
    session s;
    s.tp = tp;

    struct sockaddr_in peer {}, local {};
    socklen_t len = sizeof peer;
    if (getpeername(tp->net->fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) {
        trace_sys(&g_svclogh, 1, 351, "smtp-inboundd getpeername (%m)");
        session_end(s);
        return;
    }
    len = sizeof local;
    if (getsockname(tp->net->fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        trace_sys(&g_svclogh, 1, 352, "smtp-inboundd getsockname (%m)");
        session_end(s);
        return;
    }
    tp->smtp_client_ip = peer.sin_addr.s_addr;
    tp->smtp_server_ip = local.sin_addr.s_addr;
    tp->smtp_server_port = local.sin_port;

    if (tp->ssl == 1 && !tls_accept(tp)) {
        session_end(s);
        return;
    }
    if (host_name(s.host, sizeof s.host) != 0) {
        trace_sys(&g_svclogh, 1, 353, "smtp-inboundd zad_gethostname (%m)");
        session_end(s);
        return;
    }
    s.trusted = netacl_check(tp->smtp_client_ip) != 0;
    if (!s.trusted && acl_bl_checkx(tp->smtp_client_ip) == 0) {
        if (const char *zone = blacklist_check(tp->smtp_client_ip)) {
            trace(&g_svclogh, 1, 354, "%s: access denied by blacklistrule: %s", client_addr(), zone);
            smtp_reply("557 access denied by blacklist rule");
            nt_fflush(tp->net);
            maillog_pro(820, nullptr, nullptr, nullptr, "557 access denied by blacklist rule");
            session_end(s);
            return;
        }
    }
    trace(&g_svclogh, 11, 355, "SMTP connect from  [%s]", client_addr());

    if (g_stimeout != 0)
        tp->net->write_timeout = static_cast<unsigned>(g_stimeout) * 1000;
    if (g_timeout != 0)
        tp->net->read_timeout = static_cast<unsigned>(g_timeout) * 1000;
    if (g_greethost == 1)
        smtp_reply("220 %s ESMTP %s %s ready", s.host, INBOUND_TAG, INBOUND_VERSION);
    else
        smtp_reply("220 ESMTP %s %s ready", INBOUND_TAG, INBOUND_VERSION);
    command_loop(s);
}

} // namespace

extern "C" {

int smtp_get_command(const char *line)
{
    for (const auto &c : commands)
        if (strncasecmp(line, c.word, c.len) == 0)
            return c.code;
    return 0;
}

char *smtp_ntoa(uint32_t addr)
{
    static thread_local char own[20];
    LPTCB tp = thr_tcb();
    char *buf = tp != nullptr ? tp->dns_ntoa_work : own;
    unsigned char b[4];
    memcpy(b, &addr, 4);
    snprintf(buf, 20, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

char *smtp_intoa(uint32_t addr)
{
    return smtp_ntoa(addr);
}

const char *client_addr(void)
{
    LPTCB tp = thr_tcb();
    return tp != nullptr ? smtp_ntoa(tp->smtp_client_ip) : "";
}

void smtp_reply(const char *fmt, ...)
{
    LPTCB tp = thr_tcb();
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text - 2, fmt, ap);
    va_end(ap);
    TrcSendMsg(text);
    strcat(text, "\r\n");
    nt_fputs(text, tp->net);
}

void *smtpd_main(void *arg)
{
    run(static_cast<LPTCB>(arg));
    return nullptr;
}

}
