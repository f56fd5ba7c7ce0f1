/*
 * listweb.cpp - the list archive module listweb.so: its start in webhostd
 * (host names, log level, download root) and the request frame: server
 * variables, browser class, request data, the list named by "name" looked
 * up in the directory on every request (browsing allowed, kept on this
 * server or redirected to the one that keeps it), and the dispatch on the
 * parameter "type" to the page handlers.
 *
 * No session and no cookie: every request names its list.  Archives are
 * /home/mail/#listbox/<domain>/<list>/INBOX, filled by the list engine;
 * templates below /opt/valmora/mail/httpd-root/listweb.{html,chtml,hdml}.
 */
#include "listweb.h"
#include "lwtexts.h"

#include "dirlink.h"
#include "jconv.h"
#include "ntio.h"
#include "page.h"
#include "rtlog.h"
#include "rtutil.h"
#include "webcodec.h"
#include "wmutil.h"
#include "zad_alias.h"
#include "zad_webconf.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
char g_fqdn[256];
char g_defdomain[256];
}

namespace {

svclog_hdl_t g_log;
constexpr int g_maxdata = 8192;
constexpr char PUSH_OPEN[] =
    "<HTML><BODY BGCOLOR=\"white\" TEXT=\"black\" LINK=\"#000088\" VLINK=\"#000088\" ALINK=\"#880000\">";

/* A list or domain name that may become a path: ASCII letters, digits and
 * ". _ - +", never "." or "..".  The directory would also match other
 * spellings (blanks around, full-width letters) that name no folder. */
bool valid_name(const char *s)
{
    if (!*s || strcmp(s, ".") == 0 || strcmp(s, "..") == 0)
        return false;
    for (const char *p = s; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) || (*p & 0x80))
            if (!strchr("._-+", *p))
                return false;
    return true;
}

/* The login page with "no such list", a second after the request. */
void unknown_list(web_tcb *t)
{
    pblkadd(&t->params, "msg", wm_sjis(T_NO_LIST).c_str());
    setskelton("login.html");
    sleep(1);
}

/* The directory connection of a request thread: a connect and bind cost
 * most of a list page, so each thread keeps its own across requests. */
struct ThreadLd {
    LDAP *ld = nullptr;
    ~ThreadLd() { zad_freeld(&ld); }
};
thread_local ThreadLd t_ld;

/* One lookup on the thread's connection; a failed one is made once more
 * on a new connection, so a directory that restarted is found again. */
unsigned long lookup(const char *domain, const char *list, char *owner, long *type, char *member,
                     char *mailhost, long *expire, long *logread)
{
    unsigned long r = ZAD_LDAPERR;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!t_ld.ld && zad_getld(&t_ld.ld) != 0) {
            t_ld.ld = nullptr;
            continue;
        }
        r = zad_alias_ml_search_mng2(&t_ld.ld, const_cast<char *>(domain), const_cast<char *>(list), owner, type,
                                     member, mailhost, expire, logread);
        if (r != ZAD_LDAPERR)
            break;
        zad_freeld(&t_ld.ld);
    }
    return r;
}

int ml_search(const char *domain, const char *list, char *mailhost, long *logread)
{
    char owner[256] = "", member[512] = "";
    long type = 0, expire = 0;
    *logread = 0;
    unsigned long r = lookup(domain, list, owner, &type, member, mailhost, &expire, logread);
    if (r != 0) {
        webrt_log(5, 13, "zad_alias_ml_search_mng %s@%s error(%lx)", list, domain, r);
        return static_cast<int>(r);
    }
    return 0;
}

int port_of(web_ctx *w, const char *name)
{
    char *v = webgetsvrvl(w, name);
    int n = v ? atoi(v) : 0;
    wrt_free(v);
    return n;
}

int ml_sendlocation(const char *host)
{
    web_tcb *t = tcbget();
    // The parts are bounded (list 31 bytes, domain 79, the stored mail host
    // 511), so the URL always stays within its 1023 characters.
    std::string target = std::string(t->user) + "@" + t->domain;
    int port = port_of(t->ctx, "SERVER_PORT_SECURE");
    bool secure = port != 0;
    if (!secure)
        port = port_of(t->ctx, "SERVER_PORT");
    std::string url = std::string(secure ? "https://" : "http://") + host;
    if (port != (secure ? 443 : 80))
        url += ":" + std::to_string(port);
    url += "/listweb/" + target;
    websendlocation(t->ctx, url.c_str());
    return 0;
}

/* The archive's answers at the start of a request. */
const webrt_entry entry = {
    .answer = wm_error, .no_addr_number = 0, .no_server_number = 1, .no_addr = T_NO_ADDR,
    .no_server = T_NO_SERVER, .no_type = T_NO_TYPE, .too_big = T_TOO_BIG, .fin = nullptr, .bad_size = nullptr, .no_query = T_TOO_BIG,
    .empty = T_EMPTY, .bad_boundary = T_BAD_BOUNDARY, .bad_mime = T_BAD_MIME, .other_multipart = T_MIME_FAIL,
    .other = T_BAD_FORM, .multipart_unparsed = 0,
};

/* Steps up to the dispatch: the list of "name" checked; false when the
 * request has been answered (or its page chosen) already. */
bool check_list(web_tcb *t)
{
    const char *name = pblkfindvalue(&t->params, "name");
    if (!name || !*name) {
        wm_error(T_NO_NAME);
        return false;
    }
    std::string n = name;
    for (char &c : n)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    size_t at = n.find('@');
    std::string list = n.substr(0, at), domain = at == std::string::npos ? "" : n.substr(at + 1);
    if (domain.empty())
        domain = g_defdomain;
    snprintf(t->user, sizeof t->user, "%.31s", list.c_str());
    snprintf(t->domain, sizeof t->domain, "%.79s", domain.c_str());
    if (!valid_name(t->user) || !valid_name(t->domain)) {
        unknown_list(t);
        return false;
    }
    char host[512] = "";
    long logread = 0;
    if (ml_search(t->domain, t->user, host, &logread) != 0 || !host[0]) {
        unknown_list(t);
        return false;
    }
    if (logread != 1) {
        webrt_log(5, 2, "service unavailable %s@%s", t->user, t->domain);
        wm_error(T_NOT_ALLOWED);
        return false;
    }
    if (strcasecmp(host, g_fqdn) != 0) {
        ml_sendlocation(host);
        return false;
    }
    return true;
}

/* The page handlers by "type"; -1 when the request is answered. */
int dispatch(web_tcb *t, const char *type)
{
    PBLK *pb = &t->params;
    if (strcmp(type, "login") == 0) {
        if (!lw_add_hnames(223, 224))
            return -1;
        return setskelton("framemain.html");
    }
    if (strcmp(type, "frame1") == 0)
        return setskelton("frame1.html");
    if (strcmp(type, "frame4") == 0)
        return setskelton("frame4.html");
    if (strcmp(type, "summary") == 0) {
        if (pblkfind(pb, "read")) {
            if (readsummary() < 0) {
                webrt_log(5, 3, "<< readsummary() in extproc");
                return -1;
            }
            return 0;
        }
        if (pblkfind(pb, "search")) {
            if (search() < 0) {
                webrt_log(5, 4, "<< search() in extproc");
                return -1;
            }
            return 0;
        }
        if (pblkfind(pb, "searchexec")) {
            if (searchexec() < 0) {
                webrt_log(5, 5, "<< search() in extproc");
                return -1;
            }
            return 0;
        }
        return wm_error(T_BAD_REQUEST);
    }
    if (strcmp(type, "readmail") == 0)
        return readmail();
    if (strcmp(type, "readsource") == 0)
        return readsource();
    return wm_error(T_BAD_REQUEST);
}

void request(web_tcb *t)
{
    web_ctx *w = t->ctx;
    char *ip, *server;
    const char *type;
    if (webrt_request_start(t, &entry, &ip, &server, &type) < 0)
        return;
    wrt_free(ip);
    wrt_free(server);
    if (strcmp(type, "init") == 0) {
        pblkadd(&t->params, "fqdn", g_defdomain);
        setskelton("login.html");
    } else if (check_list(t)) {
        if (dispatch(t, type) < 0)
            return;
    } else if (w->flags & WRT_FINISHED) {
        return;
    }
    if (pblkfind(&t->params, "bin-mode") || pblkfind(&t->params, "src-mode") || (w->flags & WRT_FINISHED))
        return;
    if (websendhtml(w, &t->params) < 0)
        webrt_log(5, 6, "websendhtml: error");
}

} // namespace

bool lw_add(const char *name, const char *value, unsigned type, int number)
{
    if (pblkaddex(&tcbget()->params, name, value ? value : "", type))
        return true;
    webrt_log(5, number, type == 2 ? "<< pblkaddex()" : "<< pblkadd()");
    return false;
}

std::string lw_archive(void)
{
    web_tcb *t = tcbget();
    return wrt_real(std::string("/home/mail/#listbox/") + t->domain + "/" + t->user + "/INBOX");
}

folder *lw_open_archive(void)
{
    std::string path = lw_archive();
    return path.empty() ? nullptr : mbx_open(path.c_str(), FOLDER_ARCHIVE);
}

bool lw_add_hnames(int name_number, int domain_number)
{
    web_tcb *t = tcbget();
    char hn[512], hd[512];
    convhex(t->user, hn, sizeof hn);
    convhex(t->domain, hd, sizeof hd);
    return lw_add("hname", hn, 0, name_number) && lw_add("hdomain", hd, 0, domain_number);
}

extern "C" {

int setskelton(const char *name)
{
    static const webrt_skeleton templates = {
        .root = "/opt/valmora/mail/httpd-root/", .dirs = {"listweb.html", "listweb.chtml", "listweb.hdml"},
        .max_path = 2047, .no_class_number = 0, .add_level = 5, .add_number = 7, .replace = 0,
    };
    return webrt_setskelton(&templates, name);
}

int checkagent_listweb(const char *ua)
{
    if (!ua)
        return DEV_PC;
    for (const char *k : {"DoCoMo", "ASTEL", "Pixo-Browser/"})
        if (findnocase(ua, k))
            return DEV_IMODE;
    if (findnocase(ua, "Mozilla"))
        return DEV_PC | DEV_FRAME | DEV_SCRIPT;
    return DEV_PC;
}

}

EXPORT BOOL ModuleInitialize(WEB_VERSION_INFO *vi)
{
    webrt_module_start(vi, &g_log, 11, "listweb 1.0a5", "listweb", g_fqdn, g_defdomain);
    wm_download = {"/home/mail/#tmp.listweb", "/listweb.tmp/", 1};
    wm_conf_root = "/home/mail/#listbox/";
    mkdir(wrt_real(wm_download.root).c_str(), 0700);
    wm_tmp_sweep();
    long level = 10;
    if (zad_mllogconf_search(&level) == 0)
        svclog_set_loglevel(&g_log, static_cast<int>(level));

    webrt_module.cookie_name = "pwLR";
    webrt_module.module_url = "/listweb/listweb.so";
    webrt_module.maxdata_kb = g_maxdata;
    webrt_module.setskelton = setskelton;
    webrt_module.push_open = PUSH_OPEN;
    webrt_module.checkagent = checkagent_listweb;
    jconv_ucs_sjis = "SJIS";
    if (vi->ModuleLoadCB)
        vi->ModuleLoadCB();
    return TRUE;
}

EXPORT DWORD ModuleMain(WEB_ECB *ecb)
{
    webrt_main(ecb, request);
    return 1;
}
