/*
 * smtp_snd.cpp - one delivery attempt of an envelope file to one next-hop
 * address, and the outcome of every recipient.
 *
 * Runs on a static or DNS route thread.  Picks the delivery rule of the
 * connection (port, STARTTLS, AUTH, 8-bit handling), runs the client of
 * smtp_client.cpp, and records each recipient as done (failure entries in
 * response.fc/envelope.fc, relayed receipts in response.s/envelope.s, both
 * under .log_<q>), deferred (the queue file's status line through
 * queue_deferd) or left for the next address; the envelope file is then
 * rewritten without the done recipients.  Writes the transaction log.
 */
#include "route.h"
#include "route_int.h"
#include "smtp_data.h"

#include "deliver.h"
#include "netacl.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Per route thread: smtp_snd_peer stores the name first, then smtp_snd copies it into ct->peer
// once the connection exists. The value stays until the next smtp_snd_peer call on the same
// thread, and a null name clears it.
thread_local std::string t_peer;   // smtp_snd_peer

constexpr int LOG_FIRST = 9;       // recipients logged per transaction line kind

const char *qname_of(LPTCB tp) { return tp && tp->user ? tp->user : "-"; }

// The trailing slash is kept, so "/q/a/env" gives "/q/a/" and a bare "env" gives "./".
std::string folder_of(const char *envpath)
{
    std::string s(envpath);
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? "./" : s.substr(0, slash + 1);
}

std::string server_ip_hex()
{
    LPTCB tp = thr_tcb();
    char buf[16];
    // At most eight hex digits, without leading zeros: 0x0100007f becomes "100007f". A thread
    // without a control block yields "0".
    snprintf(buf, sizeof buf, "%x", tp ? unsigned(tp->smtp_connet_server_ip) : 0u);
    return buf;
}

// The recipient line of a result entry: the envelope file's RCPT line, the
// command that failed when it was not the RCPT itself, and the server.
std::string result_line(const std::string &rcpt_line, const std::string &smtpcmd)
{
    // smtpcmd brings its own leading blank or is empty. "RCPT To:<a@b>" with " smtpcmd=DATA"
    // becomes "RCPT To:<a@b> smtpcmd=DATA SERVERIP=100007f".
    return rcpt_line + smtpcmd + " SERVERIP=" + server_ip_hex() + "\n";
}

std::string upper(const char *s)
{
    std::string u(s);
    // The cast matters: toupper is undefined for a negative char, which bytes above 127 can be.
    for (char &c : u)
        c = char(toupper(static_cast<unsigned char>(c)));
    return u;
}

// Starts from the top whatever the file position, and leaves the stream at its end. The order of
// the result matters, because post_envelope pairs these lines with the RCPT commands by position.
std::vector<std::string> rcpt_lines(FILE *env)
{
    std::vector<std::string> v;
    char line[SMTP_LINE];
    rewind(env);
    while (fgets(line, sizeof line, env))
        if (strncasecmp(line, "RCPT To:", 8) == 0)
            v.push_back(route_chomp(line));
    return v;
}

void set_status(const std::string &text)
{
    // queue_deferd is handed a writable buffer, so it gets a copy and the caller's text stays
    // untouched.
    std::string t = text;
    queue_deferd(t.data(), 0);
}

// Judges the replies of one transaction; returns the number of RCPT lines.
int post_envelope(const std::vector<std::string> &env_rcpts, stacks_t *cmds, stacks_t *rsps,
                  const char *envpath, u_long eflag, stacks_t *done)
{
    LPTCB tp = thr_tcb();
    result_files out(folder_of(envpath), qname_of(tp), 269, 270);
    std::vector<std::string> cmd, rsp;
    char buf[SMTP_LINE * 2 + 256];
    // Both stacks are drained here, and the code below relies on the oldest entry coming out
    // first: cmd[0] is tested for MAIL, and reply n answers command n.
    while (stack_pull(buf, sizeof buf, cmds))
        cmd.emplace_back(buf);
    while (stack_pull(buf, sizeof buf, rsps))
        rsp.emplace_back(buf);
    // A command whose reply never came counts as a 4xx, so a broken exchange defers the recipient
    // instead of failing it.
    auto reply = [&](size_t i) { return i < rsp.size() ? rsp[i] : std::string("451 no reply"); };
    // Puts the bare address, not the RCPT line, on done. smtp_post counts these entries to decide
    // whether the envelope is deleted, rewritten or left alone, so each settled recipient must be
    // pushed exactly once.
    auto mark_done = [&](const std::string &line) {
        if (done)
            stack_push(route_address(line.c_str()).c_str(), done);
    };
    // A recipient that wants no failure notice gets no entry, yet its caller still marks it done.
    // Each response line is paired with one envelope line, so the two appends belong together.
    auto fail_entry = [&](const std::string &line, const std::string &r, const std::string &smtpcmd) {
        if (!rcpt_notify_fail(line.c_str()))
            return;
        out.append("response.fc", r + "\r\n");
        out.append("envelope.fc", result_line(line, smtpcmd));
    };

    std::vector<size_t> accepted;   // indexes into env_rcpts
    size_t i = 0, k = 0;
    // Counts refused and deferred recipients together. Reaching the limit stops only the log
    // lines; later recipients are still recorded.
    int logged = 0;
    std::string mail_cmd, mail_reply = "250";
    if (!cmd.empty() && strncasecmp(cmd[0].c_str(), "MAIL From:", 10) == 0) {
        mail_cmd = cmd[0];
        mail_reply = reply(0);
        i = 1;
    }
    std::string last;
    if (mail_reply[0] == '5') {
        // No sender, no transaction: every recipient fails once, whatever
        // the replies to its RCPT said.
        tp->xdelaye = time(nullptr);
        for (const auto &line : env_rcpts) {
            mark_done(line);
            if (logged++ < LOG_FIRST)
                maillog_charp(941, line.c_str(), mail_reply.c_str(), "smtp", 0);
            fail_entry(line, mail_reply, "smtpcmd=" + mail_cmd);
        }
        out.close();
        return int(env_rcpts.size());
    }
    // Reached for any MAIL reply that is neither 2xx nor 5xx, the "451 no reply" substitute
    // included. Nobody is marked done, so smtp_post leaves the envelope as it is.
    if (mail_reply[0] != '2') {
        // The whole transaction waits for the next attempt, once.
        tp->xdelaye = time(nullptr);
        set_status("Deferred:" + mail_reply);
        for (const auto &line : env_rcpts)
            if (logged++ < LOG_FIRST)
                maillog_charp(943, line.c_str(), mail_reply.c_str(), "smtp", 0);
        out.close();
        return int(env_rcpts.size());
    }
    // i walks the commands and replies, k the envelope's RCPT lines. With MAIL, two RCPTs and the
    // replies 250, 250, 550, 354, 250, recipient 0 is accepted and recipient 1 fails; the loop
    // ends with i at 3, so 354 and the last 250 are left as the replies to DATA.
    for (; i < cmd.size() && strncasecmp(cmd[i].c_str(), "RCPT To:", 8) == 0; i++, k++) {
        std::string r = reply(i);
        const std::string &line = k < env_rcpts.size() ? env_rcpts[k] : cmd[i];
        if (r[0] == '2') {
            accepted.push_back(k);
        } else if (r[0] == '4') {
            tp->xdelaye = time(nullptr);
            set_status("Deferred: " + r);
            if (logged++ < LOG_FIRST)
                maillog_charp(940, line.c_str(), r.c_str(), "smtp", 0);
        } else {
            // Anything other than 2xx or 4xx is final for this recipient alone; the others carry
            // on.
            tp->xdelaye = time(nullptr);
            mark_done(line);
            if (logged++ < LOG_FIRST)
                maillog_charp(941, line.c_str(), r.c_str(), "smtp", 0);
            fail_entry(line, r, "");
        }
    }
    std::string success, failure;
    bool deferred = false;
    // With no recipient accepted, a reply to DATA says nothing about any of them, as each was
    // already judged by its own RCPT reply.
    if (!accepted.empty()) {
        for (; i < rsp.size(); i++) {
            last = rsp[i];
            trace(&g_svclogh, 11, 1, "smtp_post_envelpe log=%s", last.c_str());
            if (last[0] == '2')
                success = last;
            else if (last[0] == '4')
                deferred = true;
            else if (last[0] == '5')
                failure = last;
        }
    }
    if (accepted.empty()) {
        out.close();
        return int(env_rcpts.size());
    }
    // Holds just the accepted recipients, each as "<address>", for the single log line that covers
    // them all.
    stacks_t *acc = stack_new(0);
    for (size_t a : accepted)
        stack_push(("<" + route_address(env_rcpts[a].c_str()) + ">").c_str(), acc);
    // A 2xx among the remaining replies settles the matter. Without one, a 4xx is tested before a
    // 5xx, so the doubtful case is retried rather than failed.
    if (success.empty()) {
        tp->xdelaye = time(nullptr);
        int msgno = 949;
        std::string text = failure;
        if (deferred) {
            set_status("Deferred:" + last);
            msgno = 943;
            text = last;
        } else if (!last.empty() && last[0] == '3') {
            // The server asked for the data but never confirmed it, so whether it kept the message
            // is unknown. Deferring risks a duplicate but not a loss.
            set_status("Deferred:disconnect after DATA command response");
            msgno = 944;
            text = "disconnect after DATA command response";
        } else if (!failure.empty()) {
            // Refused after the data: only the recipients it was meant for.
            for (size_t a : accepted) {
                // Recipients refused at RCPT already have their entries; touching only the
                // accepted ones avoids a second failure notice.
                mark_done(env_rcpts[a]);
                fail_entry(env_rcpts[a], failure, " smtpcmd=DATA");
            }
        } else {
            // Nothing after the RCPT replies: the exchange broke on one of
            // them and DATA was never sent; its failure text is the reason.
            if (last.empty() && i == cmd.size() && !rsp.empty())
                last = rsp.back();
            set_status("Deferred:" + (last.empty() ? std::string("no reply to DATA") : last));
            msgno = 943;
            text = last;
        }
        maillog_filepsp(msgno, acc, text.c_str(), "smtp", 0);
    } else {
        std::string text = success;
        for (size_t a : accepted) {
            const std::string &line = env_rcpts[a];
            mark_done(line);
            // A server with DSN takes over the reporting. Without it the recipient's request ends
            // here, so a relayed receipt is written. One such recipient is enough to change the
            // log text for all accepted ones.
            if (!(eflag & SMTP_E_DSN) && rcpt_notify_relay(line.c_str())) {
                out.append("response.s", success + "\r\n");
                out.append("envelope.s", result_line(line, ""));
                text = "Relayd:expect to no further notifications";
            }
        }
        maillog_filepsp(942, acc, text.c_str(), "smtp", 0);
    }
    stack_delete(acc);
    out.close();
    return int(env_rcpts.size());
}

// Closes the connection and records one outcome for every recipient.
int give_up(smtp_ct *ct, const char *envpath, const char *reason, int err, int temporary, int ret)
{
    // QUIT needs the open connection, so it comes before the close. The caller's ret is handed
    // back unchanged, which lets smtp_snd return directly from here; ct must not be used
    // afterwards.
    smtp_snd_quit(ct);
    smtp_close(ct);
    maillogout_delfile(envpath, reason, err, temporary);
    return ret;
}

} // namespace

extern "C" {

void smtp_snd_peer(const char *name)
{
    t_peer = name ? name : "";
}

int rcpt_notify_fail(const char *line)
{
    std::string u = upper(line);
    size_t p = u.find("NOTIFY=");
    // Without a NOTIFY parameter failures are reported, the default of the DSN extension.
    if (p == std::string::npos)
        return 1;
    std::string v = u.substr(p + 7);
    // Cuts the value at the first blank so later parameters cannot match: "NOTIFY=NEVER ORCPT=x"
    // leaves "NEVER", and the result is 0.
    v = v.substr(0, v.find_first_of(" \t\r\n"));
    return v.find("FAILURE") != std::string::npos || v.find("NEVER") == std::string::npos;
}

int rcpt_notify_relay(const char *line)
{
    std::string u = upper(line);
    return !u.empty() && u[0] == 'R' &&
           (u.find("SUCCESS") != std::string::npos || u.find("RELAY") != std::string::npos);
}

// SND_SPOOL ignores key and looks up the host's own g_fqdn, SND_RELAY searches by host, and other
// modes search by domain. The outputs are written only when a rule is found. user and passwd must
// each hold 256 bytes.
deliver_rule_t *get_rule_info(const char *key, int *port, u_int *auth, int *ssl, char *user, char *passwd,
                              u_int *flag, int mode)
{
    deliver_rule_t *r = nullptr;
    if (mode == SND_SPOOL)
        r = g_fqdn ? parse_domain(g_fqdn) : nullptr;
    else if (mode == SND_RELAY)
        r = key ? host_search(key) : nullptr;
    else
        r = key ? parse_domain(key) : nullptr;
    if (!r)
        return nullptr;
    *port = r->port;
    *auth = r->auth;
    *ssl = r->ssl;
    sncpy(user, r->user ? r->user : "", 256);
    sncpy(passwd, r->passwd ? r->passwd : "", 256);
    *flag = r->flag;
    return r;
}

// Gives all recipients of the envelope the same outcome without a transaction. A temporary one
// keeps the file for a later attempt; a permanent one writes the failure entries and deletes it.
// Needs a thread control block.
void maillogout_delfile(const char *envpath, const char *reason, int err, int temporary)
{
    LPTCB tp = thr_tcb();
    tp->xdelaye = time(nullptr);
    FILE *env = fopen(envpath, "re");
    if (!env) {
        trace_sys(&g_svclogh, 1, 321, "%s: maillogut enveloep file fopen(%m)", qname_of(tp));
        return;
    }
    std::vector<std::string> rcpts = rcpt_lines(env);
    fclose(env);
    int logged = 0;
    if (temporary) {
        // Without a reason the queue file's status line stays as it was, and the log lines carry
        // err instead.
        if (reason && *reason)
            set_status(std::string("Deferred: ") + reason);
        for (const auto &line : rcpts) {
            if (logged++ >= LOG_FIRST)
                break;
            if (reason && *reason)
                maillog_charp(947, line.c_str(), reason, "smtp", 0);
            else
                maillog_charp(946, line.c_str(), "Deferred", "smtp", err);
        }
        return;
    }
    {
        // The enclosing block ends the life of out before the unlink, so the failure entries are
        // finished while the recipients are still in the envelope.
        result_files out(folder_of(envpath), qname_of(tp), 269, 270);
        for (const auto &line : rcpts) {
            if (!rcpt_notify_fail(line.c_str()))
                continue;
            out.append("response.fc", std::string(reason ? reason : "") + "\r\n");
            out.append("envelope.fc", result_line(line, std::string(" smtpcmd=EHLO ") + g_hname));
            if (logged++ < LOG_FIRST)
                maillog_charp(945, line.c_str(), reason ? reason : "", "smtp", 0);
        }
    }
    unlink(envpath);
}

// Returns 0 when the server could not be used, for example after a failed connect, STARTTLS or
// AUTH, and 1 after a transaction or a permanent refusal. So 1 does not mean delivered; the
// outcome of each recipient is in the files and the log.
int smtp_snd(u_long addr, const char *msgpath, const char *envpath, const char *host, int mode,
             const char *fallback)
{
    LPTCB tp = thr_tcb();
    const char *q = qname_of(tp);
    int port = 0, ssl = 0;
    u_int auth = 0, flag = 0;
    char user[256], passwd[256];
    const char *key = mode == SND_FALLBACK ? fallback : host;
    deliver_rule_t *rule = get_rule_info(key, &port, &auth, &ssl, user, passwd, &flag, mode);
    if (!rule) {
        trace(&g_svclogh, 1, 325, "%s: smtp_snd deliver no rule", q);
        return 0;
    }
    trace(&g_svclogh, 21, 324, "%s: smtp_snd deliver domain=%s rule=%s", q, host, rule->pattern);
    if (port == 0 || port == -1)
        port = 25;
    smtp_ct *ct = smtp_connect(addr, htons(uint16_t(port)));
    if (!ct) {
        // Saved at once, since formatting the address may change errno, and put back because %m in
        // the trace reads it.
        int err = errno;
        std::string where = smtp_ntoa2(addr);
        errno = err;
        trace(&g_svclogh, 21, 326, "%s: connect(%s): %m", q, where.c_str());
        if (err == ETIMEDOUT || err == ECONNREFUSED)
            tp->fallback = 1;
        maillogout_delfile(envpath, strerror(err), err, 1);
        return 0;
    }
    sncpy(ct->peer, t_peer.c_str(), sizeof ct->peer);
    // The rule overrides what the server announced: 7 clears the 8BITMIME bit, 8 sets it, and
    // other values leave it alone.
    if (flag == 7)
        ct->eflag &= ~u_long(SMTP_E_8BITMIME);
    else if (flag == 8)
        ct->eflag |= SMTP_E_8BITMIME;
    trace(&g_svclogh, 11, 660, "%s: SMTP connected to[%s]", q, smtp_ntoa2(addr));
    if (ct->rsp[0] == '5') {
        // The reply lives inside ct, so it is copied before smtp_close.
        std::string r = ct->rsp;
        smtp_close(ct);
        maillogout_delfile(envpath, r.c_str(), 0, 0);
        return 1;
    }
    if (ct->rsp[0] != '2') {
        std::string r = ct->rsp;
        smtp_close(ct);
        maillogout_delfile(envpath, r.c_str(), 0, 1);
        return 0;
    }
    struct stat st;
    // A size of 0 means no limit is known. A file of exactly the limit still goes; one byte more
    // fails permanently. If stat fails, the check is skipped.
    if (ct->size && stat(msgpath, &st) == 0 && u_long(st.st_size) > ct->size) {
        trace(&g_svclogh, 21, 327, "%s: smtp_snd mailsize=%d server_mailsize=%d", q, int(st.st_size), int(ct->size));
        return give_up(ct, envpath, "550 Max mailsize over", 0, 0, 1);
    }
    if (ssl) {
        // A rule that asks for TLS never falls back to plain text: the message is deferred.
        if (!(ct->eflag & SMTP_E_STARTTLS)) {
            trace(&g_svclogh, 3, 331, "%s: smtp_snd destination server no ssl", q);
            return give_up(ct, envpath, "smtp_snd: destination no ssl", 0, 1, 0);
        }
        if (!smtp_starttls_client(ct)) {
            trace(&g_svclogh, 3, 330, "%s: smtp_snd ssl failed", q);
            // No QUIT here, unlike the other refusals: after a failed handshake the two sides may
            // no longer agree on how the stream is encoded.
            smtp_close(ct);
            maillogout_delfile(envpath, "smtp_snd:  ssl fail", 0, 1);
            return 0;
        }
    }
    int authed = 0;
    if (auth) {
        if (!(ct->eflag & SMTP_E_AUTH)) {
            trace(&g_svclogh, 3, 329, "%s: smtp_snd destination mailserver no auth", q);
            return give_up(ct, envpath, "destination mailserver no auth", 0, 1, 0);
        }
        if (user[0] && passwd[0]) {
            int ok = smtp_auth(int(auth), user, passwd, ct);
            // Wiped before the result is looked at, so both outcomes are covered. explicit_bzero
            // is not optimised away as a plain memset could be.
            explicit_bzero(passwd, sizeof passwd);
            if (!ok) {
                trace(&g_svclogh, 3, 328, "%s: smtp_snd auth fail user=%s ip=%s", q, user, smtp_ntoa2(addr));
                return give_up(ct, envpath, "smtp_snd: auth fail", 0, 1, 0);
            }
            authed = 1;
        }
    }
    // Covers the runs that get here without AUTH, where the rule's password was copied but not
    // used.
    explicit_bzero(passwd, sizeof passwd);
    FILE *msg = fopen(msgpath, "re");
    if (!msg) {
        trace_sys(&g_svclogh, 1, 332, "%s: smtp_snd rfc822 fopen file=%s %m", q, msgpath);
        smtp_snd_quit(ct);
        smtp_close(ct);
        return 1;
    }
    FILE *env = fopen(envpath, "re");
    if (!env) {
        trace(&g_svclogh, 1, 333, "%s: smtp_snd  envelopefile l=%s", q, envpath);
        fclose(msg);
        smtp_snd_quit(ct);
        smtp_close(ct);
        return 0;
    }
    char probe[SMTP_LINE];
    // An empty or unreadable envelope is caught before any command is sent. The rewind afterwards
    // gives the first line back to the envelope reader.
    if (!fgets(probe, sizeof probe, env)) {
        trace_sys(&g_svclogh, 1, 334, "%s: smtp_snd1  %m", q);
        fclose(msg);
        fclose(env);
        smtp_snd_quit(ct);
        smtp_close(ct);
        return 1;
    }
    rewind(env);
    stacks_t *cmds = stack_new(0), *rsps = stack_new(0);
    // A zero result means DATA is not to be sent. The replies gathered so far are still in rsps,
    // and smtp_post judges them either way.
    int data = (ct->eflag & SMTP_E_PIPELINING) ? smtp_snd_envelope_p(ct, cmds, authed, env, rsps)
                                               : smtp_snd_envelope(ct, cmds, authed, env, rsps);
    if (data)
        smtp_snd_data(ct, msg, rsps);
    else
        trace(&g_svclogh, 21, 335, "%s: smtp_snd  rsp 4xx 5xx", q);
    // Copied because ct is gone after smtp_close, while smtp_post still needs the DSN bit.
    u_long eflag = ct->eflag;
    smtp_snd_quit(ct);
    smtp_close(ct);
    fclose(msg);
    smtp_post(envpath, env, cmds, rsps, msgpath, eflag);
    fclose(env);
    stack_delete(cmds);
    stack_delete(rsps);
    return 1;
}

// env must still be open, as it is read again here and passed on for the rewrite; the caller
// closes it. Result entries are written by post_envelope before the envelope changes, so a
// recipient leaves the queue only after its outcome is recorded.
int smtp_post(const char *envpath, FILE *env, stacks_t *cmds, stacks_t *rsps, const char *msgpath, u_long eflag)
{
    (void)msgpath;
    std::vector<std::string> rcpts = rcpt_lines(env);
    stacks_t *done = stack_new(0);
    post_envelope(rcpts, cmds, rsps, envpath, eflag, done);
    int ndone = stack_count(done);
    // With three recipients and two done the envelope is rewritten; with three done it is deleted;
    // with none done it is not touched. The test for ndone > 0 also keeps an envelope without RCPT
    // lines from being deleted.
    if (ndone > 0 && size_t(ndone) >= rcpts.size()) {
        if (unlink(envpath) != 0)
            trace_sys(&g_svclogh, 1, 1, "%s: smtp_post unlink %m", qname_of(thr_tcb()));
    } else if (ndone > 0) {
        qfile_procx(envpath, env, done);
    }
    trace(&g_svclogh, 11, 1, "smtp_post ed=%d r=%d", ndone, int(rcpts.size()));
    stack_delete(done);
    return 1;
}

}
