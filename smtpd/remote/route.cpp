/*
 * route.cpp - the static, DNS and clone route threads of mq-deliverd and
 * the routing-failure entries.
 *
 * The dispatcher (deliver, in the core) starts one thread per "@S", "@D"
 * and "@C" envelope file of a work folder.  A static or DNS thread builds
 * its next-hop list, hands one address after the other to the SMTP client
 * (smtp_snd) until one attempt settles the recipients, and tries the
 * resolver rule's fallback host last when a connection was refused or
 * timed out.  Resolver failures end the recipients (codes 1, 3, 4) or
 * defer them.  The clone thread re-queues each owner/recipient pair of its
 * file as a message of its own.  Every thread ends in deliver_cleanup.
 */
#include "route.h"
#include "route_int.h"
#include "routes.h"

#include "deliver.h"
#include "dns.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct route_ctx {
    LPTCB tp;
    std::string dir;      // work folder, ending in '/'
    std::string msg, env;
    std::string dest;     // host or domain from the envelope file's name
};

route_ctx route_begin(void *arg)
{
    auto tp = static_cast<LPTCB>(arg);
    thr_ini(tp);
    debug_init();
    tp->xdelays = time(nullptr);
    route_ctx c{tp, tp->path ? tp->path : "", "", "", ""};
    if (c.dir.empty() || c.dir.back() != '/')
        c.dir += '/';
    c.msg = c.dir + "#rfc822";
    c.env = c.dir + (tp->hname ? tp->hname : "");
    std::string name = tp->hname && strlen(tp->hname) > 2 ? tp->hname + 2 : "";
    size_t dot = name.rfind('.');
    c.dest = dot == std::string::npos ? name : name.substr(0, dot);
    return c;
}

bool permanent(int code)
{
    return code == DNS_NOTFOUND || code == DNS_NORECOVERY || code == DNS_NODATA || code == DNS_NULLMX;
}

// Every recipient of the envelope file fails for good with text.
void fail_all(route_ctx &c, const char *text, int msg_report, int msg_log)
{
    std::string t(text);
    if (rcpt_ana_notify(c.env.c_str()))
        make_response(msg_report, c.env.c_str(), c.dir.data(), t.data(), 1);
    else
        make_response(msg_log, c.env.c_str(), c.dir.data(), t.data(), 5);
    unlink(c.env.c_str());
}

// The resolver rule of the destination; without one the recipients fail
// and the thread ends.
dns_server *route_resolver(route_ctx &c, int flag, int msg_report, int msg_log)
{
    dns_server *dsp = getdsp(c.dest.c_str(), flag);
    if (!dsp) {
        fail_all(c, "Configuration error: resolver not found", msg_report, msg_log);
        deliver_cleanup(c.tp);
    }
    return dsp;
}

// The recipients wait for a later attempt; the status line says why.
void defer_all(route_ctx &c, int code, int msg_log)
{
    std::string text = std::string("Deferred:") + herr_str(code);
    std::string status = text;
    queue_deferd(status.data(), 0);
    make_response(msg_log, c.env.c_str(), c.dir.data(), text.data(), 5);
}

// Tries the addresses of the list until one attempt settles the
// recipients; then the fallback host when allowed.
void send_loop(route_ctx &c, u_long addr, deliver_list *list, dns_server *dsp, int mode, bool log_fallback)
{
    for (;;) {
        smtp_snd_peer(list && list->last ? list->last->certname : c.dest.c_str());
        if (smtp_snd(addr, c.msg.c_str(), c.env.c_str(), c.dest.c_str(), mode, nullptr) == 1)
            return;
        if (!list) {
            if (mode == SND_MX) {
                trace(&g_svclogh, 11, 74, "%s: deliver dns try again", c.tp->user);
                return;
            }
            addr = 0;
        } else
            addr = deliver_getnexthost(list, dsp);
        if (addr)
            continue;
        if (dsp && c.tp->fallback && dsp->fallip) {
            if (log_fallback)
                trace(&g_svclogh, 3, 69, "%s: smtp_snd to fallbackhost ", c.tp->user);
            smtp_snd_peer(dsp->fallbackhost ? dsp->fallbackhost : "");
            smtp_snd(dsp->fallip, c.msg.c_str(), c.env.c_str(), c.dest.c_str(), SND_FALLBACK, dsp->fallbackhost);
        }
        return;
    }
}

} // namespace

extern "C" {

int rcpt_ana_notify(const char *envpath)
{
    FILE *fp = fopen(envpath, "re");
    if (!fp)
        return 0;
    char line[1024];
    int want = 0;
    while (!want && fgets(line, sizeof line, fp)) {
        std::string up(line);
        for (char &ch : up)
            ch = char(toupper(static_cast<unsigned char>(ch)));
        if (up[0] == 'R' && (up.find("NOTIFY") == std::string::npos ||
                             (up.find("FAILURE") != std::string::npos && up.find("NEVER") == std::string::npos)))
            want = 1;
    }
    fclose(fp);
    return want;
}

int make_response(int msgno, const char *envpath, char *dir, char *text, int type)
{
    LPTCB tp = thr_tcb();
    const char *q = tp && tp->user ? tp->user : "-";
    std::string d(dir);
    if (d.empty() || d.back() != '/')
        d += '/';
    {
        result_files out(d, q, 88, 89);
        FILE *fp = fopen(envpath, "re");
        char line[1024];
        while (fp && fgets(line, sizeof line, fp)) {
            if (line[0] != 'R')
                continue;
            std::string rl = route_chomp(line) + "\n";
            out.append("envelope.log", rl);
            if (type == 5)
                continue;
            std::string addr = route_address(line);
            if (type == 1) {
                out.append("response.f", "550 <" + addr + ">... " + text + "\r\n");
                out.append("envelope.f", rl);
            } else {
                out.append("response.s", "<" + addr + ">... " + text + "\r\n");
                out.append("envelope.s", rl);
            }
        }
        if (fp)
            fclose(fp);
        // Logged and removed under the lock: another route thread of the
        // message appends its own lines only after these are out.
        out.sync();
        if (tp)
            tp->xdelaye = time(nullptr);
        std::string log = d + "envelope.log";
        maillog_filepath(msgno, log.c_str(), text, "smtp", 0);
        unlink(log.c_str());
        out.close();
    }
    return 0;
}

void *deliver_static(void *arg)
{
    route_ctx c = route_begin(arg);
    if (u_long spool = get_spool_server(c.dest.c_str())) {
        // A storage server of our own: one attempt, no other host.
        smtp_snd_peer(c.dest.c_str());
        smtp_snd(spool, c.msg.c_str(), c.env.c_str(), c.dest.c_str(), SND_SPOOL, nullptr);
        deliver_cleanup(c.tp);
    }
    dns_server *dsp = route_resolver(c, 1, 921, 922);
    deliver_list *list = nullptr;
    u_long addr = dsp->ns_count == 0 ? hosts_getipbyname(c.dest.c_str(), dsp) : 0;
    if (!addr) {
        dns_herrno = 0;
        list = deliver_getlist_static(c.dest.c_str());
        if (!list) {
            trace(&g_svclogh, 3, 65, "%s: deliver static unexpected malloc ", c.tp->user);
            deliver_cleanup(c.tp);
        }
        addr = deliver_getnexthost(list, dsp);
        if (!addr) {
            int code = dns_herrno;
            trace(&g_svclogh, 3, 66, "%s: deliver static hostname=%s ipa=0  h_errno=%d", c.tp->user,
                  c.dest.c_str(), code);
            deliver_freelist(list);
            if (permanent(code))
                fail_all(c, herr_str(code), 923, 924);
            else {
                trace(&g_svclogh, 1, 68, "%s: deliver static dns error = %d", c.tp->user, code);
                defer_all(c, code, 925);
            }
            deliver_cleanup(c.tp);
        }
    }
    send_loop(c, addr, list, dsp, SND_RELAY, true);
    deliver_freelist(list);
    deliver_cleanup(c.tp);
}

void *deliver_dns(void *arg)
{
    route_ctx c = route_begin(arg);
    trace(&g_svclogh, 11, 1, "deliver_dns: start %s", c.tp->user);
    dns_server *dsp = route_resolver(c, 0, 926, 927);
    trace(&g_svclogh, 11, 1, "deliver_dns: getdsp ok %s", c.tp->user);
    dns_herrno = 0;
    deliver_list *list = deliver_getlist_dns(c.dest.c_str(), dsp);
    u_long addr = 0;
    if (!list) {
        int code = dns_herrno;
        trace(&g_svclogh, 3, 71, "%s: deliver dns received mxrecode domain=%s h_error=%d", c.tp->user,
              c.dest.c_str(), code);
        if (permanent(code)) {
            fail_all(c, herr_str(code), 928, 929);
            deliver_cleanup(c.tp);
        }
        if (code == DNS_TRYAGAIN)
            addr = hosts_getipbyname(c.dest.c_str(), dsp);
        if (!addr) {
            trace(&g_svclogh, 1, 73, "%s: deliver dns error = %s", c.tp->user, herr_str(code));
            defer_all(c, code, 930);
            deliver_cleanup(c.tp);
        }
    } else {
        trace(&g_svclogh, 11, 1, "deliver_dns: dns pass %s", c.tp->user);
        if (dsp->ns_count == 0)
            addr = hosts_getipbyname(c.dest.c_str(), dsp);
        if (!addr)
            addr = deliver_getnexthost(list, dsp);
        if (!addr) {
            // No exchanger has a usable address: when none of them exists
            // the domain has no valid MX and the recipients fail; any other
            // cause may pass, and they wait with it in the status line.
            bool none = list->failed > 0 && list->notfound == list->failed;
            int code = list->code != 0 ? list->code : DNS_TRYAGAIN;
            deliver_freelist(list);
            trace(&g_svclogh, 1, 73, "%s: deliver dns error = %s", c.tp->user,
                  none ? herr_str(DNS_NULLMX) : herr_str(code));
            if (none)
                fail_all(c, herr_str(DNS_NULLMX), 928, 929);
            else
                defer_all(c, code, 930);
            deliver_cleanup(c.tp);
        }
    }
    send_loop(c, addr, list, dsp, SND_MX, false);
    deliver_freelist(list);
    deliver_cleanup(c.tp);
}

void *deliver_clone(void *arg)
{
    route_ctx c = route_begin(arg);
    FILE *fp = fopen(c.env.c_str(), "re");
    if (!fp) {
        trace_sys(&g_svclogh, 1, 127, "%s: open rfc821 file: %m", c.tp->user);
        deliver_cleanup(c.tp);
    }
    struct stat st;
    if (stat(c.msg.c_str(), &st) != 0) {
        trace_sys(&g_svclogh, 1, 127, "%s: open rfc822 file: %m", c.tp->user);
        fclose(fp);
        deliver_cleanup(c.tp);
    }
    stacks_t *done = stack_new(0);
    if (!done) {
        trace(&g_svclogh, 1, 128, "%s: stack error", c.tp->user);
        fclose(fp);
        deliver_cleanup(c.tp);
    }
    int pairs = 0, ndone = 0;
    char line[1024], next[1024];
    bool have = fgets(line, sizeof line, fp) != nullptr;
    while (have) {
        if (strncasecmp(line, "MAIL From:<", 11) != 0) {
            have = fgets(line, sizeof line, fp) != nullptr;
            continue;
        }
        std::string owner = route_address(line);
        if (!fgets(next, sizeof next, fp))
            break;
        if (strncasecmp(next, "RCPT To:<", 9) != 0) {
            // A MAIL line left alone (its recipient done in an earlier run)
            // must not swallow the next pair: read on from this line.
            memcpy(line, next, sizeof line);
            continue;
        }
        std::string rcpt = route_address(next);
        pairs++;
        if (clonefile(c.tp->hname, owner.c_str(), rcpt.c_str(), long(st.st_size)) == 1) {
            stack_push(rcpt.c_str(), done);
            ndone++;
        }
        have = fgets(line, sizeof line, fp) != nullptr;
    }
    if (ndone == pairs) {
        fclose(fp);
        if (unlink(c.env.c_str()) != 0)
            trace_sys(&g_svclogh, 1, 129, "%s: unlink rfc821 file: %m", c.tp->user);
    } else {
        if (ndone > 0)
            qfile_procx(c.env.c_str(), fp, done);
        fclose(fp);
    }
    stack_delete(done);
    deliver_cleanup(c.tp);
}

}
