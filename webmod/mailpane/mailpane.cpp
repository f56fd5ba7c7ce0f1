/*
 * mailpane.cpp - the webmail module mailpane.so: its start in webhostd
 * (settings from the directory, the session store, the download root) and
 * the request frame: server variables, browser class, request data,
 * session, and the dispatch on the parameter "type" to the page handlers.
 *
 * Loaded by webhostd, which calls ModuleMain on its connection threads;
 * templates below /opt/valmora/mail/httpd-root/webmail/{html,chtml,hdml}.
 * Log lines never carry a session id: a login is logged with a short
 * one-way tag of it.
 */
#include "mailpane.h"
#include "mptexts.h"
#include "mpops.h"
#include "mpwrite.h"

#include "dirlink.h"
#include "jconv.h"
#include "login.h"
#include "ntio.h"
#include "page.h"
#include "rtlog.h"
#include "rtutil.h"
#include "session.h"
#include "wmtoken.h"
#include "wmutil.h"
#include "zad_webconf.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs one webmail request from start to answer inside webhostd. ModuleInitialize fills the shared
// settings and the runtime's webrt_module table once; after that ModuleMain hands each request to
// webrt_main with request() as callback. request() takes type and cookie from the runtime, serves
// init, login, tlogin and logout itself, and lets the other types through to dispatch_session only
// after webrt_resume succeeds. Handlers put values into the parameter block of the web_tcb and
// choose a template with setskelton, and page_common then sends both. The web_tcb is the state the
// handlers share, and a non-empty sid in it stands for a session.
#define EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
char g_fqdn[256];
char g_defdomain[256];
// Used when neither configuration search in ModuleInitialize yields a positive timeout.
unsigned g_timeout = 600;
int g_http_port, g_https_port;
char g_smtphost[256];
time_t g_webmail_start_time;
}

namespace {

svclog_hdl_t g_log;
// Handed to the runtime as maxdata_kb, so 8192 allows 8 MB of request data.
constexpr int g_maxdata = 8192;
constexpr int g_smtpport = 25;

// A missing variable counts as plain http, as does a value that atoi reads as 0.
bool tls_request(web_ctx *w)
{
    char *secure = webgetsvrvl(w, "SERVER_PORT_SECURE");
    bool tls = secure && atoi(secure) != 0;
    wrt_free(secure);
    return tls;
}

/* Empties the Trash of a user who logs out, when the user's setting
 * etrash asks for it (a number above 0); without it the Trash is kept. */
void empty_trash(const char *user, const char *domain)
{
    if (confget_num("etrash") <= 0)
        return;
    std::string trash = wrt_user_dir(domain, user) + "/Trash";
    struct stat st;
    // Without the #mix file there is nothing to empty, so the folder is not opened at all.
    if (stat((trash + "/#mix").c_str(), &st) != 0)
        return;
    folder *f = mbx_open(trash.c_str(), 0);
    if (!f)
        return;
    // Record 0 is no message: its hsize holds the number of records, itself included. With three
    // messages it is 4, and the loop marks records 1 to 3.
    for (uint32_t i = 1; i < f->idx[0].hsize; i++)
        f->idx[i].flags |= MBX_DELPEND;
    // The loop only set marks; the expunge acts on them and has to come before the folder is
    // closed.
    mbx_expunge2(f);
    mbx_close(f);
}

// Last step of the handlers that answer with a template: adds the common values and sends what
// setskelton chose. Handlers that redirect, send an error page or write their own output must not
// come through here as well.
int page_common(web_tcb *t)
{
    if (!pblkfind(&t->params, "expire:1")) {
        char v[16];
        snprintf(v, sizeof v, "%u", g_timeout);
        pblkadd(&t->params, "expire", v);
    }
    // Pages sent without a session, such as the login form for a visitor without a cookie, go out
    // without a token.
    if (t->sid[0])
        wm_token_add(&t->params);
    if (websendhtml(t->ctx, &t->params) < 0) {
        webrt_log(5, 19, "websendhtml: error");
        return -1;
    }
    return 0;
}

/* The redirect after a login on this server; message numbers of the log
 * line for https and http. */
int redirect_init(web_tcb *t, const char *ip, int tls_num, int plain_num, bool log_url)
{
    char url[1024];
    std::string q = "type=init";
    // An i-mode browser gets the session id in the address as esa, the other device classes do
    // not. It is the last parameter of the query, which the cut for the log line below relies on.
    if (t->device & DEV_IMODE)
        q += std::string("&esa=") + t->sid;
    webrt_selfurl(url, sizeof url, g_fqdn, q.c_str());
    bool tls = tls_request(t->ctx);
    std::string tag = wrt_tag(t->sid);
    if (ip) {
        if (tls)
            webrt_log(5, tls_num, "%s/ssl: login %s@%s [%s]", ip, t->user, t->domain, tag.c_str());
        else
            webrt_log(5, plain_num, "%s: login %s@%s [%s]", ip, t->user, t->domain, tag.c_str());
    }
    if (log_url) {
        // Only the logged copy is changed: everything from "&esa=" on is replaced by the tag,
        // while the browser still gets the full url.
        std::string shown = url;
        size_t esa = shown.find("&esa=");
        if (esa != std::string::npos)
            shown = shown.substr(0, esa) + "&esa=" + tag;
        webrt_log(5, 9, "tlogin ok: %s", shown.c_str());
    }
    // The session cookie goes without an expiry: the browser drops it when
    // it closes, and the session's own time-out ends it on the server.
    return websendlocation(t->ctx, url);
}

int op_init(web_tcb *t, const char *cookie)
{
    // The cookie resumes a session only if relogin accepts it and t->sid is filled. Frame browsers
    // then get the frame page, the others the INBOX list at once, for which fid is set here.
    if (cookie && *cookie && relogin(cookie) == 0 && t->sid[0]) {
        if (t->device & DEV_FRAME) {
            setskelton("framemain.html");
            return page_common(t);
        }
        pblkadd(&t->params, "fid", "INBOX");
        if (readsummary(0) < 0) {
            webrt_log(5, 10, "<< readsummary() in extproc");
            return -1;
        }
        return page_common(t);
    }
    // A cookie came but resumed no session: it is set again together with a negative expire value
    // before the login form is shown.
    if (cookie && *cookie) {
        setcookie(&t->params, cookie);
        pblkadd(&t->params, "expire", "-1500");
    }
    pblkadd(&t->params, "fqdn", g_defdomain);
    setskelton("login.html");
    return page_common(t);
}

int op_login(web_tcb *t, const char *ip, const char *server)
{
    char stsvr[256];
    int usererr = 0;
    // Two kinds of failure: a negative result ends in the error page, while usererr shows a page
    // again so that the user can retry.
    if (login(ip, server, stsvr, &usererr) < 0)
        return mp_error(T_LOGIN_FATAL);
    if (usererr) {
        pblkadd(&t->params, "fqdn", g_defdomain);
        return page_common(t);
    }
    // stsvr names the server that holds the user's mail. If it is not this one, the login is
    // passed on with tlogin_push and the browser is redirected there with type=tlogin. The query
    // must be built before t->sid is emptied, since the name parameter is taken from it.
    if (strcasecmp(stsvr, g_fqdn) != 0) {
        if (tlogin_push(stsvr) < 0)
            return mp_error(T_STSVR_FAIL);
        char url[1024];
        std::string q = std::string("type=tlogin&name=") + t->sid;
        t->sid[0] = '\0';
        return websendlocation(t->ctx, webrt_selfurl(url, sizeof url, stsvr, q.c_str()));
    }
    return redirect_init(t, ip, 3, 4, false);
}

int op_tlogin(web_tcb *t, const char *ip)
{
    // Results of tlogin: -1 is answered with a noticket element instead of a page, any other
    // negative value with the error page, 1 with a ticket in the reply, and the rest goes on to
    // the redirect that completes the login.
    int r = tlogin();
    if (r == -1) {
        webrt_log(5, 5, "tlogin: ticket create err");
        websenderrmsg(t->ctx, "<noticket></noticket>");
        return -1;
    }
    if (r < 0) {
        webrt_log(5, 6, "tlogin: make cookie err");
        return mp_error(T_LOGIN_INTERNAL);
    }
    if (r == 1) {
        char reply[160];
        // The id is cut to 127 characters; with 17 for the two tags and the closing NUL that makes
        // 145 bytes, within the 160 of reply.
        snprintf(reply, sizeof reply, "<ticket>%.127s</ticket>", t->sid);
        t->sid[0] = '\0';
        websenderrmsg(t->ctx, reply);
        return 0;
    }
    return redirect_init(t, ip, 7, 8, true);
}

int op_summary(web_tcb *t)
{
    PBLK *pb = &t->params;
    // Reached only for the summary requests that mp_ops_dispatch did not take; without the
    // parameter read they are refused.
    if (pblkfind(pb, "read")) {
        if (readsummary(0) < 0) {
            webrt_log(5, 10, "<< readsummary() in extproc");
            return -1;
        }
        return page_common(t);
    }
    return mp_error(T_BAD_REQUEST);
}

/* The rows that need a session; the session was resumed. */
int dispatch_session(web_tcb *t, const std::string &type)
{
    PBLK *pb = &t->params;
    // A result of -2 means the type belongs to another family and the search goes on; any other
    // value, -1 included, is final. This call must stay ahead of the summary row below, as it
    // handles some sub-operations of summary itself.
    if (int r = mp_ops_dispatch(t, type); r != -2)
        return r;
    if (type == "summary")
        return op_summary(t);
    if (type == "readmail") {
        int r = readmail();
        // With bin-mode in the block no template page may follow the handler's output.
        if (r < 0 || pblkfind(pb, "bin-mode"))
            return r;
        return page_common(t);
    }
    if (type == "readimail")
        return readmail_imode() < 0 ? -1 : page_common(t);
    if (type == "readsource")
        return readsource();
    if (type == "edit")
        return -1;
    if (type == "help") {
        setskelton("help.html");
        return page_common(t);
    }
    if (type == "opimail") {
        // A missing fid or uid becomes an empty page value instead of a null pointer.
        const char *fid = pblkfindvalue(pb, "fid"), *uid = pblkfindvalue(pb, "uid");
        pblkaddex(pb, "rm-fid16", fid ? fid : "", 2);
        pblkaddex(pb, "rm-uid", uid ? uid : "", 0);
        setskelton("opimail.html");
        return page_common(t);
    }
    if (type == "menu") {
        menu();
        return page_common(t);
    }
    // A result of 0 or more means the handler only prepared the page, and it is sent here.
    if (int r = mp_write_row(t, type); r != -2)
        return r < 0 ? r : page_common(t);
    return mp_error(T_BAD_REQUEST);
}

/* The webmail's answers at the start of a request; the steps are the
 * runtime's (webrt_request_start), only these texts and numbers are ours. */
const webrt_entry entry = {
    .answer = mp_error, .no_addr_number = 1, .no_server_number = 2, .no_addr = T_NO_ADDR,
    .no_server = T_NO_SERVER, .no_type = T_NO_TYPE, .too_big = T_TOO_BIG, .fin = nullptr, .bad_size = nullptr, .no_query = T_EMPTY,
    .empty = T_EMPTY, .bad_boundary = T_BAD_BOUNDARY, .bad_mime = T_BAD_FORMAT, .other_multipart = T_BAD_MIME,
    .other = T_BAD_FORM, .multipart_unparsed = 0,
};

void request(web_tcb *t)
{
    char *ip, *server;
    const char *tv;
    // On failure the request is over, and no handler may run.
    if (webrt_request_start(t, &entry, &ip, &server, &tv) < 0)
        return;
    char *cookie = webrt_request_cookie(t);
    // Emptied before the dispatch, so that an id found later was set while serving this request.
    t->sid[0] = '\0';
    std::string type = tv;
    if (type == "init") {
        op_init(t, cookie);
    } else if (type == "login") {
        op_login(t, ip, server);
    } else if (type == "tlogin") {
        op_tlogin(t, ip);
    } else if (type == "logout") {
        // The login form follows with or without a cookie.
        if (cookie && *cookie)
            logout(cookie);
        pblkadd(&t->params, "fqdn", g_defdomain);
        setskelton("login.html");
        page_common(t);
    } else if (webrt_resume(cookie, mp_error, T_NO_COOKIE, T_COOKIE_FAIL, T_NO_SESSION) == 0) {
        dispatch_session(t, type);
    }
}

} // namespace

int mp_page(void)
{
    return page_common(tcbget());
}

std::string mp_sjis(const char *euc)
{
    return wm_sjis(euc);
}

int mp_error(const char *euc)
{
    return wm_error(euc);
}

std::string mp_folder_path(const char *fid)
{
    // Expects a folder name that has passed mp_checked_fid; it is appended as it stands.
    web_tcb *t = tcbget();
    return wrt_user_dir(t->domain, t->user) + "/" + fid;
}

bool mp_add(const char *name, const char *value, unsigned type, int number)
{
    // A null value is stored as an empty string. Type 0 only changes the function name in the log
    // line.
    if (pblkaddex(&tcbget()->params, name, value ? value : "", type))
        return true;
    webrt_log(5, number, type == 0 ? "<< pblkadd()" : "<< pblkaddex()");
    return false;
}

extern "C" {

int setskelton(const char *name)
{
    static const webrt_skeleton templates = {
        .root = "/opt/valmora/mail/httpd-root/webmail/", .dirs = {"html", "chtml", "hdml"}, .max_path = 2046,
        .no_class_number = 20, .add_level = 5, .add_number = 21, .replace = 0,
    };
    return webrt_setskelton(&templates, name);
}

int menu(void)
{
    setskelton("menu.html");
    return 0;
}

}

EXPORT BOOL ModuleInitialize(WEB_VERSION_INFO *vi)
{
    // Comes first, as the later steps log through g_log and use the names filled in here.
    webrt_module_start(vi, &g_log, 5, "webmail 1.1", "webmail", g_fqdn, g_defdomain);
    mkdir(wrt_real("/home/mail/#tmp.wm").c_str(), 0700);
    wm_tmp_sweep();

    long port = 80, sport = 443, backlog, timeout = -1, aport, asport, nproc, maxthr, level;
    if (zad_http_httpconf_search(&port, &sport, &backlog, &timeout, &aport, &asport, &nproc, &maxthr, &level) == 0) {
        if (timeout > 0)
            g_timeout = static_cast<unsigned>(timeout);
        g_http_port = static_cast<int>(port);
        g_https_port = static_cast<int>(sport);
    }
    long wtimeout = -1, wlevel = 10;
    char host[256] = "";
    // The webmail's own timeout wins over that of the http server. With 900 there and 300 here
    // g_timeout becomes 300; with no value here it stays 900.
    if (zad_webmailconf_search(&wtimeout, &wlevel, host) == 0) {
        if (wtimeout > 0)
            g_timeout = static_cast<unsigned>(wtimeout);
        snprintf(g_smtphost, sizeof g_smtphost, "%s", host);
    }
    svclog_set_loglevel(&g_log, static_cast<int>(wlevel));
    webrt_log(11, 0, "initialize: smtp=<%s>", g_smtphost);
    ab_ldap_init();

    // The table must be complete before sessinit is called. A setting added later belongs above
    // that call too.
    webrt_module.cookie_name = "pwMR";
    webrt_module.sess_root = "/home/mail/#webmail";
    webrt_module.module_url = "/webmail/mailpane.so";
    webrt_module.timeout = g_timeout;
    webrt_module.ticket_timeout = 300;
    webrt_module.smtp_port = g_smtpport;
    webrt_module.https_port = g_https_port;
    webrt_module.maxdata_kb = g_maxdata;
    webrt_module.setskelton = setskelton;
    webrt_module.logout_hook = empty_trash;
    if (sessinit() < 0)
        return FALSE;
    get_server_list();
    g_webmail_start_time = time(nullptr);
    webrt_module.start_time = g_webmail_start_time;
    // The callback is optional and runs only once the start has succeeded.
    if (vi->ModuleLoadCB)
        vi->ModuleLoadCB();
    return TRUE;
}

EXPORT DWORD ModuleMain(WEB_ECB *ecb)
{
    // The results of the handlers end in request(), so the return value is 1 even after an error
    // page.
    webrt_main(ecb, request);
    return 1;
}
