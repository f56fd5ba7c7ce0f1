// webrtmod.so - a web module built on the runtime for the end-to-end
// tests: the request frame of a module entry and one operation per value
// of the parameter "type": echo, login, init, logout, tlogin, source, push,
// partial.  Its Shift_JIS templates are below
// /opt/valmora/mail/httpd-root/webrt/html/.  Built with hidden visibility:
// only ModuleInitialize and ModuleMain are exported; the directory
// library, svclog, OpenSSL and vm_path come from webhostd.
#include "httpext.h"
#include "login.h"
#include "page.h"
#include "rtlog.h"
#include "rtutil.h"
#include "session.h"
#include "vmpath.h"
#include "webrt.h"

#include "dirlink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

// Answers one web request per ModuleMain call. ModuleInitialize must have run first, since it
// fills webrt_module, the log handle and the template directory that the operations read.
// ModuleMain creates the request's control block, reads the form into its parameter block,
// restores a session from the cookie and passes control to one op_ function. Those functions add
// values to the same parameter block, from which the reply is then rendered, and take t->sid as
// the sign of a session. The control block is freed on each path once it has been created.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

svclog_hdl_t g_log;
// Joined to file names without a separator, so the stored path has to end in a slash.
char g_tmpldir[1024];

const char *const module_url = "/webrt/webrtmod.so";

int tmpl_setskelton(const char *name)
{
    std::string path = std::string(g_tmpldir) + name;
    PBLK *pb = &tcbget()->params;
    // An entry left by an earlier call in the same request is overwritten, so the block keeps one
    // skeleton path instead of gaining a second.
    PMB *e = pblkfind(pb, "skelton:1");
    if (e)
        return pblkupdate(e, path.c_str()) ? 0 : -1;
    return pblkadd(pb, "skelton", path.c_str()) ? 0 : -1;
}

/* Sends the named page; a session's cookie is renewed with it. */
int page(web_tcb *t, const char *name)
{
    // Without a session no cookie is set. An "expire" value that is already present is kept;
    // otherwise the module's timeout, 600, is added.
    if (t->sid[0]) {
        setcookie(&t->params, t->sid);
        if (!pblkfind(&t->params, "expire"))
            pblkadd(&t->params, "expire", std::to_string(webrt_module.timeout).c_str());
    }
    if (tmpl_setskelton(name) < 0)
        return -1;
    return websendhtml(t->ctx, &t->params);
}

void add_num(PBLK *pb, const char *name, long v)
{
    pblkadd(pb, name, std::to_string(v).c_str());
}

int op_echo(web_tcb *t)
{
    PBLK *pb = &t->params;
    // The pairs are copied before anything is added, because the output goes into the block being
    // walked; adding during the walk could feed the loop its own entries.
    std::vector<std::pair<std::string, std::string>> seen;
    for (PMB *e = pb->first; e; e = e->next)
        seen.emplace_back(e->name, e->value);
    for (auto &[n, v] : seen) {
        pblkadd(pb, "en", n.c_str());
        pblkadd(pb, "ev", v.c_str());
    }
    for (MPB *m = t->parts.first; m; m = m->next) {
        // Starts empty so that a part without Content-Disposition still adds an "fn" value,
        // keeping fn, fl and fd in step, one of each per part.
        char fname[1024] = "";
        const char *disp = pblkfindvalue(&m->hdrs, "Content-Disposition");
        if (disp)
            getelement(disp, "filename", fname, sizeof fname);
        pblkadd(pb, "fn", fname);
        add_num(pb, "fl", m->bodylen);
        std::string hex;
        char b[4];
        // Shows at most the first 60 bytes, 120 digits. The cast matters where char is signed:
        // byte 0x89 would otherwise print as ffffff89 and be cut to "fff" by the four-byte buffer.
        for (int i = 0; i < m->bodylen && i < 60; i++) {
            snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(m->body[i]));
            hex += b;
        }
        pblkadd(pb, "fd", hex.c_str());
    }
    add_num(pb, "dev", t->device);
    return page(t, "echo.html");
}

/* A message list of rows rows (the parameter "rows", at most 5000). */
int op_list(web_tcb *t)
{
    // A missing parameter gives 1000 rows; text without a leading number makes atoi return 0, so
    // the list is empty.
    const char *r = pblkfindvalue(&t->params, "rows");
    int rows = r ? atoi(r) : 1000;
    PBLK *pb = &t->params;
    for (int i = 0; i < rows && i < 10000; i++) {
        pblkadd(pb, "subj", "\x89\xef\x8b\x63\x82\xcc\x93\xfa\x92\xf6 <Re: plan>");   // 会議の日程
        pblkaddex(pb, "from", "taro@example.test", 3);
        pblkadd(pb, "date", "12/17 09:00");
        pblkadd(pb, "size", "12K");
    }
    return page(t, "list.html");
}

int op_login(web_tcb *t, const char *ip)
{
    char stsvr[256];
    int usererr;
    if (login(ip, "", stsvr, &usererr) < 0) {
        websenderrmsg(t->ctx, "login failed");
        return -1;
    }
    // A user error is not a failed login: the page goes out directly from the parameters, with no
    // skeleton chosen here and no cookie renewed, unlike in page().
    if (usererr)
        return websendhtml(t->ctx, &t->params);
    char url[1024];
    if (!t->sid[0]) {
        /* the mailbox lives on another storage server */
        if (tlogin_push(stsvr) < 0) {
            websenderrmsg(t->ctx, "hand-over failed");
            return -1;
        }
        // The query takes its name value from t->sid, so it has to be built before the field is
        // cleared.
        std::string q = std::string("type=tlogin&name=") + t->sid;
        t->sid[0] = '\0';
        return websendlocation(t->ctx, webrt_selfurl(url, sizeof url, stsvr, q.c_str()));
    }
    pblkadd(&t->params, "expire", std::to_string(webrt_module.timeout).c_str());
    webrt_log(5, 1, "%s: login %s@%s [%s]", ip, t->user, t->domain, wrt_tag(t->sid).c_str());
    return websendlocation(t->ctx, webrt_selfurl(url, sizeof url, webrt_module.fqdn, "type=init"));
}

int op_init(web_tcb *t)
{
    if (!t->sid[0])
        return page(t, "login.html");
    pblkadd(&t->params, "user", t->user);
    pblkadd(&t->params, "domain", t->domain);
    pblkadd(&t->params, "sid", t->sid);
    return page(t, "main.html");
}

int op_tlogin(web_tcb *t)
{
    // The result selects the reply: 1 returns the ticket as text, -1 and -2 report failure, and
    // other values continue to the redirect to type=init.
    int r = tlogin();
    if (r == 1) {
        // Copied out first, as the next statement empties t->sid.
        std::string reply = std::string("<ticket>") + t->sid + "</ticket>";
        t->sid[0] = '\0';
        websenderrmsg(t->ctx, reply.c_str());
        return 0;
    }
    if (r == -1) {
        websenderrmsg(t->ctx, "<noticket></noticket>");
        return -1;
    }
    if (r == -2) {
        websenderrmsg(t->ctx, "tlogin failed");
        return -1;
    }
    char url[1024];
    pblkadd(&t->params, "expire", std::to_string(webrt_module.timeout).c_str());
    return websendlocation(t->ctx, webrt_selfurl(url, sizeof url, webrt_module.fqdn, "type=init"));
}

int op_push(web_tcb *t)
{
    if (begin_serverpush() < 0)
        return -1;
    pblkadd(&t->params, "step", "1");
    if (do_serverpush((std::string(g_tmpldir) + "push.html").c_str(), 0) < 0)
        return -1;
    // The entry is changed in place, so the second sending of the same template finds step 2 where
    // the first found 1.
    PMB *e = pblkfind(&t->params, "step");
    pblkupdate(e, "2");
    return do_serverpush((std::string(g_tmpldir) + "push.html").c_str(), 1);
}

}  // namespace

EXPORT BOOL ModuleInitialize(WEB_VERSION_INFO *vi)
{
    svclog_init(5, &g_log, 0);
    // The library keeps a pointer to the handle, which therefore has static storage.
    webrt_loghdl = &g_log;
    webrt_module.cookie_name = "pwMR";
    webrt_module.sess_root = "/home/mail/#webrt";
    webrt_module.module_url = module_url;
    snprintf(webrt_module.fqdn, sizeof webrt_module.fqdn, "%s", vi->lpszFqdn);
    snprintf(webrt_module.default_domain, sizeof webrt_module.default_domain, "%s", vi->lpszDefaultDomain);
    webrt_module.timeout = 600;
    webrt_module.smtp_port = 587;
    webrt_module.start_time = time(nullptr);
    webrt_module.setskelton = tmpl_setskelton;
    webrt_module.version = "webrt test module 1.0";
    // Has to be read before the field is overwritten below with this module's own version word, 1u
    // << 16 = 65536.
    if (vi->dwExtensionVersion != 0)   // the host's debug word
        log_buildtime();
    // Of the values looked up, only sport is used afterwards; it starts at 443.
    long port = 80, sport = 443, backlog, timeout, aport, asport, nproc, maxthr, level;
    zad_http_httpconf_search(&port, &sport, &backlog, &timeout, &aport, &asport, &nproc, &maxthr, &level);
    webrt_module.https_port = static_cast<int>(sport);
    vm_pathbuf("/opt/valmora/mail/httpd-root/webrt/html/", g_tmpldir, sizeof g_tmpldir);
    // Called after the session root and the other module settings have been filled in.
    sessinit();
    get_server_list();
    vi->dwExtensionVersion = 1u << 16;
    snprintf(vi->lpszExtensionDesc, sizeof vi->lpszExtensionDesc, "webrt test module");
    return TRUE;
}

EXPORT DWORD ModuleMain(WEB_ECB *ecb)
{
    web_tcb *t = tcbcreate(ecb);
    if (!t)
        return 0;
    t->pid = static_cast<int>(getpid());
    web_ctx *w = t->ctx;
    char *ip = webgetsvrvl(w, "REMOTE_ADDR");
    char *server = webgetsvrvl(w, "SERVER_NAME");
    if (!ip || !server) {
        websenderrmsg(w, nullptr);
        tcbfree();
        return 1;
    }
    char *ctype = webgetsvrvl(w, "HTTP_CONTENT_TYPE");
    char *agent = webgetsvrvl(w, "HTTP_USER_AGENT");
    t->device = checkagent(agent);
    if (webrt_readform(w, ctype) < 0) {
        // An error text is sent only if the reply has not been finished already.
        if (!(w->flags & WRT_FINISHED))
            websenderrmsg(w, w->rcode == WRT_TOOBIG ? "too big" : nullptr);
        tcbfree();
        return 1;
    }
    // Done before the dispatch because the operations test t->sid. The result of relogin is not
    // examined; op_init, for one, shows the login page when t->sid is empty.
    char *id = webgetcookie(w, webrt_module.cookie_name);
    if (id && *id)
        relogin(id);
    const char *type = pblkfindvalue(&t->params, "type");
    // A missing type becomes an empty string, which matches no operation and ends in the error
    // reply.
    std::string op = type ? type : "";
    if (op == "echo")
        op_echo(t);
    else if (op == "list")
        op_list(t);
    else if (op == "login")
        op_login(t, ip);
    else if (op == "init")
        op_init(t);
    else if (op == "logout") {
        if (id && logout(id) == 0)
            page(t, "logout.html");
        else
            page(t, "login.html");
    } else if (op == "tlogin")
        op_tlogin(t);
    else if (op == "source")
        websendsource(w, (std::string(g_tmpldir) + "echo.html").c_str());
    else if (op == "push")
        op_push(t);
    else if (op == "partial") {
        // Output is begun before the error is raised, so the error message arrives when part of a
        // page has already been written.
        begin_serverpush();
        sendline(w, "<P>part of a page</P>\r\n");
        websenderrmsg(w, "\xa5\xa8\xa5\xe9\xa1\xbc");   // エラー
    } else
        websenderrmsg(w, nullptr);
    // The operations' results are dropped: the host gets 1 whether or not they succeeded, and 0
    // only when no control block could be created.
    tcbfree();
    return 1;
}
