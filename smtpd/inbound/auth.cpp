/*
 * auth.cpp - SMTP AUTH of smtp-inboundd: CRAM-MD5, LOGIN and PLAIN.
 *
 * Called by the session (session.cpp) on its thread with the AUTH line from
 * its sixth character.  Accounts come from the local account cache
 * (zad_user_search_smtp); passwords are compared by check_shadow_passwd, or
 * for CRAM-MD5 through HMAC-MD5 with the readable stored password.  The
 * identity lands in the control block's tls_ainfo (thread arena).  Neither
 * passwords nor the client's answers are ever logged; an answer of "*"
 * cancels an exchange, and a user name holding a NUL names nobody.
 */
#include "inbound.h"
#include "dirlink.h"

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

namespace {

/* How an account lookup ended. */
enum lookup_result { FOUND, BAD_DOMAIN, NO_USER, NOT_ALLOWED };

/* The account behind a user text as the client gave it. */
struct account {
    std::string user, domain;
    bool has_domain = false;
    char passwd[ZAD_PASSWD_SIZE] = "";
};

/* Log numbers of one mechanism's lookup failures: the level-3 line's number
 * and the transaction log's number for each case. */
struct lookup_logs {
    const char *mech;                                 /* "md5", "login", "plain" */
    bool colon;                                       /* "%s: auth_..." rather than " %s auth_..." */
    int n_bad_domain, n_no_user_d, n_not_allowed_d, n_no_user, n_not_allowed;
    int tlog_base;                                    /* transaction log = base + number */
    const char *no_user_reply;
};

const lookup_logs md5_logs = {"md5", false, 4, 5, 6, 7, 8, 784, "535 ng"};
const lookup_logs login_logs = {"login", false, 19, 20, 21, 17, 18, 783, "535 no such user"};
const lookup_logs plain_logs = {"plain", true, 24, 25, 26, 27, 28, 782, "535 no such user"};

const char *default_domain()
{
    return g_default_domain != nullptr ? g_default_domain : g_fqdn;
}

lookup_result find_account(std::string_view text, account &a)
{
    // A NUL would end the name early in the lookup: "alice\0junk" is no
    // name of alice.
    if (text.find('\0') != std::string_view::npos)
        return NO_USER;
    size_t at = text.find('@');
    a.has_domain = at != std::string_view::npos;
    if (a.has_domain) {
        std::string dom(text.substr(at + 1));
        deliver_rule_t *r = parse_domain(dom.c_str());
        const char *local = nullptr;
        if (r != nullptr && r->type == DELIVER_LOCAL)
            local = r->r_domain != nullptr ? r->r_domain : conf_get_vdtbygroup(r->param);
        if (local == nullptr)
            return BAD_DOMAIN;
        a.domain = local;
        a.user = std::string(text.substr(0, at));
    } else {
        a.domain = default_domain();
        a.user = std::string(text);
    }
    if (a.user.empty() || a.user.size() > 255 || a.domain.size() > 255)
        return NO_USER;
    char mail[512], host[256];
    unsigned long quota, status, allowsvc;
    unsigned long rc = zad_user_search_smtp(a.domain.data(), a.user.data(), a.passwd, mail, host,
                                            &quota, &status, &allowsvc);
    if (rc != ZAD_OK)
        return NO_USER;
    if ((allowsvc & ZAD_SVC_SMTP) == 0)
        return NOT_ALLOWED;
    return FOUND;
}

/* Logs and answers a failed lookup; true when the account was found. */
bool lookup_logged(std::string_view text, account &a, const lookup_logs &l)
{
    lookup_result r = find_account(text, a);
    const char *ca = client_addr();
    int n;
    const char *what, *reply;
    switch (r) {
    case FOUND:
        return true;
    case BAD_DOMAIN:
        n = l.n_bad_domain, what = "invalid domain", reply = "535 invalid domain";
        break;
    case NO_USER:
        n = a.has_domain ? l.n_no_user_d : l.n_no_user, what = "not user", reply = l.no_user_reply;
        break;
    default:
        n = a.has_domain ? l.n_not_allowed_d : l.n_not_allowed, what = "not allow",
        reply = "535 ng";
        break;
    }
    if (l.colon)
        trace(&g_svclogh, 3, n, "%s: auth_%s failed %s", ca, l.mech, what);
    else
        trace(&g_svclogh, 3, n, " %s auth_%s failed %s", ca, l.mech, what);
    smtp_reply("%s", reply);
    maillog_pro(l.tlog_base + n, nullptr, nullptr, nullptr, reply);
    return false;
}

/* How one answer line of an exchange failed. */
struct read_logs {
    int eof_tlog, timeout_n, timeout_tlog, error_n, error_tlog;
    const char *error_reply;
};

/* The last AUTH was refused before its exchange read any answer. */
thread_local bool refused_unanswered;

/* Reads one answer line; false (after the replies and logs of a lost
 * connection, disconlog set) when it cannot be read. */
bool read_answer(char *buf, int size, const read_logs &l)
{
    LPTCB tp = thr_tcb();
    NTFILE *net = tp->net;
    if (nt_fgets(buf, size, net) != nullptr) {
        TrcRecvMsg("(auth answer)");
        return true;
    }
    const char *ca = client_addr();
    if (net->flag & NT_EOF) {
        maillog_pro(l.eof_tlog, nullptr, nullptr, nullptr, "550 disconnected by peer");
    } else if (net->sv_errno == ETIMEDOUT) {
        nt_clearerr(net);
        smtp_reply("550 disconnected by timeout");
        nt_fflush(net);
        trace(&g_svclogh, 3, l.timeout_n, "%s: disconnected by timeout", ca);
        maillog_pro(l.timeout_tlog, nullptr, nullptr, nullptr, "550 disconnected by timeout");
    } else {
        nt_clearerr(net);
        smtp_reply("%s", l.error_reply);
        nt_fflush(net);
        trace(&g_svclogh, 3, l.error_n, "%s: disconnected by error", ca);
        maillog_pro(l.error_tlog, nullptr, nullptr, nullptr, l.error_reply);
    }
    tp->disconlog = 1;
    return false;
}

const read_logs md5_read = {784, 1, 785, 2, 786, "550 disconnected by timeout"};
const read_logs login_user_read = {794, 12, 795, 13, 796, "550 disconnected by peer"};
const read_logs login_pw_read = {797, 15, 798, 16, 799, "550 disconnected by peer"};

/* An answer of "*" cancels the exchange (RFC 4954): true after the reply. */
bool canceled(const char *answer, const char *mech, int msgno)
{
    if (answer[0] != '*')
        return false;
    trace(&g_svclogh, 3, msgno, "%s auth_%s canceled", client_addr(), mech);
    smtp_reply("501 auth canceled");
    maillog_pro(787, nullptr, nullptr, nullptr, "501 auth canceled");
    return true;
}

/* The text up to CR or LF. */
std::string cut_line(const char *s)
{
    return std::string(s, strcspn(s, "\r\n"));
}

/* Base64 text to bytes (NULs kept); false when the text is not base64. */
bool decode64(const std::string &in, std::string &out, size_t max)
{
    out.clear();
    if (in.size() > max * 4 / 3 + 4)
        return false;
    std::string buf(in.size() + 4, '\0');
    if (base64_decode(in.c_str(), buf.data()) != 0)
        return false;
    size_t chars = in.find_last_not_of('=');
    chars = chars == std::string::npos ? 0 : chars + 1;
    out.assign(buf.data(), std::min(chars * 6 / 8, buf.size()));
    return true;
}

std::string encode64(std::string_view in)
{
    std::string out(in.size() * 4 / 3 + 8, '\0');
    base64_encode2(in.data(), static_cast<unsigned>(in.size()), out.data(),
                   static_cast<unsigned>(out.size()));
    out.resize(strlen(out.c_str()));
    return out;
}

/* A challenge no other session of any process gets: the process id, a
 * process-wide sequence number and random bits ahead of the time and the
 * mail domain, in the angle-bracket form RFC 2195 asks for. */
std::string make_challenge()
{
    static std::atomic<unsigned> seq{0};
    uint32_t rnd = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&rnd), sizeof rnd) != 1)
        rnd = static_cast<uint32_t>(random());
    char text[512];
    snprintf(text, sizeof text, "<%u.%u.%08x.%ld@%s>", static_cast<unsigned>(getpid()),
             seq.fetch_add(1) + 1, rnd, static_cast<long>(time(nullptr)), default_domain());
    return text;
}

AUTHINFO *identity(const account &a)
{
    LPTCB tp = thr_tcb();
    tp->tls_ainfo.user = ThrStrdup(a.user.c_str());
    tp->tls_ainfo.domain = ThrStrdup(a.domain.c_str());
    if (tp->tls_ainfo.user == nullptr || tp->tls_ainfo.domain == nullptr)
        return nullptr;
    return &tp->tls_ainfo;
}

std::string hex_digest(const unsigned char d[16])
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; i++) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

} // namespace

extern "C" {

AUTHINFO *auth_md5(void)
{
    LPTCB tp = thr_tcb();
    const char *ca = client_addr();
    if (g_auth_type == 2 || g_auth_type == 3) {
        refused_unanswered = true;
        smtp_reply("504 NO unsupported mechanism");
        maillog_pro(783, nullptr, nullptr, nullptr, "504 NO unsupported mechanism");
        return nullptr;
    }
    std::string challenge = make_challenge();
    smtp_reply("334 %s", encode64(challenge).c_str());
    nt_fflush(tp->net);
    char answer[511];
    if (!read_answer(answer, sizeof answer, md5_read))
        return nullptr;
    if (canceled(answer, "md5", 3))
        return nullptr;
    std::string text;
    if (!decode64(cut_line(answer), text, 510))
        text.clear();
    size_t blank = text.find(' ');
    std::string user = text.substr(0, blank);
    std::string digest = blank == std::string::npos ? "" : text.substr(blank + 1);
    account a;
    if (!lookup_logged(user, a, md5_logs))
        return nullptr;
    unsigned char d[16];
    size_t keylen = strlen(a.passwd);
    hmac_md5(reinterpret_cast<const unsigned char *>(challenge.data()),
             static_cast<int>(challenge.size()), reinterpret_cast<const unsigned char *>(a.passwd),
             static_cast<int>(keylen), d);
    std::string want = hex_digest(d);
    memset(a.passwd, 0, sizeof a.passwd);
    // An account without a password would take a digest anyone can compute.
    if (keylen == 0 || want != digest) {
        smtp_reply("535 ng");
        maillog_pro(793, nullptr, nullptr, nullptr, "535 ng");
        trace(&g_svclogh, 3, 9, " %s auth_md5 failed invalid passwd", ca);
        return nullptr;
    }
    smtp_reply("235 ok");
    trace(&g_svclogh, 11, 10, "%s: auth successful: cram-md5: %s@%s", ca, a.user.c_str(),
          a.domain.c_str());
    return identity(a);
}

AUTHINFO *auth_login(void)
{
    LPTCB tp = thr_tcb();
    const char *ca = client_addr();
    char answer[510];
    smtp_reply("334 %s", encode64("Username:").c_str());
    nt_fflush(tp->net);
    if (!read_answer(answer, sizeof answer, login_user_read))
        return nullptr;
    if (canceled(answer, "login", 11))
        return nullptr;
    std::string user;
    if (!decode64(cut_line(answer), user, 509))
        user.clear();
    smtp_reply("334 %s", encode64("Password:").c_str());
    nt_fflush(tp->net);
    if (!read_answer(answer, sizeof answer, login_pw_read))
        return nullptr;
    if (canceled(answer, "login", 14))
        return nullptr;
    std::string pw;
    if (!decode64(cut_line(answer), pw, 509))
        pw.clear();
    memset(answer, 0, sizeof answer);
    account a;
    if (!lookup_logged(user, a, login_logs))
        return nullptr;
    bool ok = a.passwd[0] != '\0' && pw.find('\0') == std::string::npos &&
              check_shadow_passwd(pw.c_str(), a.passwd) == 0;
    memset(a.passwd, 0, sizeof a.passwd);
    std::fill(pw.begin(), pw.end(), '\0');
    if (!ok) {
        trace(&g_svclogh, 3, 22, " %s auth_login failed invalid passwd", ca);
        smtp_reply("535 login failed");
        maillog_pro(805, nullptr, nullptr, nullptr, "535 login failed");
        return nullptr;
    }
    smtp_reply("235 ok");
    trace(&g_svclogh, 11, 23, "%s: auth successful: login: %s@%s", ca, a.user.c_str(),
          a.domain.c_str());
    return identity(a);
}

AUTHINFO *auth_plain(const char *text)
{
    const char *ca = client_addr();
    std::string resp;
    if (!decode64(cut_line(text), resp, 1023))
        resp.clear();
    // authorization identity NUL user NUL password: exactly these three
    // fields, the first empty or naming the user itself.
    size_t n1 = resp.find('\0');
    size_t n2 = n1 == std::string::npos ? n1 : resp.find('\0', n1 + 1);
    bool shaped = n2 != std::string::npos && resp.find('\0', n2 + 1) == std::string::npos;
    std::string authz = shaped ? resp.substr(0, n1) : "";
    std::string user = shaped ? resp.substr(n1 + 1, n2 - n1 - 1) : "";
    std::string pw = shaped ? resp.substr(n2 + 1) : "";
    std::fill(resp.begin(), resp.end(), '\0');
    if (!shaped || (!authz.empty() && authz != user)) {
        trace(&g_svclogh, 3, 31, "%s: auth_plain failed bad response", ca);
        smtp_reply("535 ng");
        maillog_pro(811, nullptr, nullptr, nullptr, "535 ng");
        return nullptr;
    }
    account a;
    if (!lookup_logged(user, a, plain_logs))
        return nullptr;
    bool ok = a.passwd[0] != '\0' && check_shadow_passwd(pw.c_str(), a.passwd) == 0;
    memset(a.passwd, 0, sizeof a.passwd);
    std::fill(pw.begin(), pw.end(), '\0');
    if (!ok) {
        trace(&g_svclogh, 3, 29, "%s: auth_plain failed invalid passwd", ca);
        smtp_reply("535 ng");
        maillog_pro(811, nullptr, nullptr, nullptr, "535 ng");
        return nullptr;
    }
    smtp_reply("235 ok");
    trace(&g_svclogh, 11, 30, "%s: auth successful: plain: %s@%s", ca, a.user.c_str(),
          a.domain.c_str());
    return identity(a);
}

int auth_refused_unanswered(void)
{
    return refused_unanswered ? 1 : 0;
}

AUTHINFO *auth(const char *arg)
{
    LPTCB tp = thr_tcb();
    refused_unanswered = false;
    tp->tls_ainfo.user = tp->tls_ainfo.domain = nullptr;
    bool clear_ok = acl_ct_check(tp->smtp_client_ip) != 0;
    if (strcasecmp(arg, "CRAM-MD5\r\n") == 0)
        return auth_md5();
    if (strcasecmp(arg, "LOGIN\r\n") == 0) {
        if (clear_ok)
            return auth_login();
        refused_unanswered = true;
        smtp_reply("534 need CRAM-MD5");
        maillog_pro(780, nullptr, nullptr, nullptr, "534 need CRAM-MD5");
        return nullptr;
    }
    if (strncasecmp(arg, "PLAIN ", 6) == 0) {
        if (clear_ok)
            return auth_plain(arg + 6);
        smtp_reply("534 need CRAM-MD5");
        maillog_pro(781, nullptr, nullptr, nullptr, "534 need CRAM-MD5");
        return nullptr;
    }
    // PLAIN without its response, LOGIN with one, another mechanism: the
    // answers the client sent with it are never read as such.
    refused_unanswered = true;
    smtp_reply("504 not supported");
    maillog_pro(782, nullptr, nullptr, nullptr, "504 not supported");
    return nullptr;
}

}
