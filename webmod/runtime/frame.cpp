/*
 * frame.cpp - the request block and request memory, reading the request
 * data, server variables, the session cookie and the browser class.  A
 * module's ModuleMain runs tcbcreate, reads the form (webrt_readform),
 * answers once through page.cpp and ends with tcbfree.
 */
#include "rtlog.h"
#include "rtutil.h"
#include "webrt.h"

#include "mbx.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <strings.h>
#include <unistd.h>

// Settings shared by the whole process. The values are positional and must follow the member order
// of the struct. webrt_module_start fills in the version and the two domain names, and the request
// functions below read the size limit, the cookie name and the agent hook.
struct webrt_module webrt_module = {
    "pwMR", "/home/mail/#webmail", "/webmail/mailpane.so", "", "", 600, 300, 25, 443, 0, 8192,
    nullptr, nullptr, "", nullptr, nullptr, nullptr,
    {},
};

namespace {

// One key holds one request block per thread. It has no destructor, so a block is freed by tcbfree
// and not when its thread ends.
pthread_key_t tcb_key;
pthread_once_t tcb_once = PTHREAD_ONCE_INIT;

void tcb_key_create()
{
    pthread_key_create(&tcb_key, nullptr);
}

WEB_ECB *current_ecb()
{
    web_tcb *t = tcbget();
    return t ? t->exch.ecb : nullptr;
}

/* Reads and drops the rest of a refused body. */
void drain_body(WEB_ECB *ecb, DWORD got)
{
    char buf[4096];
    // got starts at the bytes the server has already delivered. want carries the buffer size in
    // and the number of bytes read out, so it is set anew each round.
    while (got < ecb->cbTotalBytes) {
        DWORD want = sizeof buf;
        if (!ecb->ReadClient(ecb->ConnID, buf, &want) || want == 0)
            break;
        got += want;
    }
}

/* Whether a stored request name is one of the page values only the module
 * sets (skelton, cookie, expire), in any spelling a lookup of them could
 * match: any case, any occurrence, and the image-button forms name.x and
 * name.y. */
bool module_value(const char *stored)
{
    for (const char *own : {"skelton", "cookie", "expire"}) {
        size_t n = strlen(own);
        if (strncasecmp(stored, own, n) != 0)
            continue;
        // Stored names end in ":n", so the own name must be followed by ":" at once or after .x or
        // .y. For "Skelton.Y:2:1" the rest is ".Y:2:1", then ":2:1", and it matches; "skeltons:1"
        // leaves "s:1" and does not.
        const char *rest = stored + n;
        if (rest[0] == '.' && (rest[1] == 'x' || rest[1] == 'X' || rest[1] == 'y' || rest[1] == 'Y'))
            rest += 2;
        if (rest[0] == ':')
            return true;
    }
    return false;
}

/* Answers a form of more than WRT_FORM_MAX fields or parts with 400. */
void refuse_form(web_ctx *w)
{
    webrt_log(5, 426, "WEBRECV too many form fields");
    w->rcode = WRT_TOOMANY;
    // The 21 is the length of the message written below, with its line end; change both together,
    // and the count passed to WriteClient too.
    static const char head[] = "Content-Type: text/plain\r\nContent-Length: 21\r\n\r\n";
    DWORD len = sizeof head - 1;
    // Set before sending, so even a failed send is not followed by a second answer.
    w->flags |= WRT_HEADER_SENT | WRT_FINISHED;
    if (w->ecb->ServerSupportFunction(w->ecb->ConnID, 3, const_cast<char *>("400 Bad Request"), &len,
                                      reinterpret_cast<LPDWORD>(const_cast<char *>(head)))) {
        DWORD n = 21;
        w->ecb->WriteClient(w->ecb->ConnID, const_cast<char *>("too many form fields\n"), &n, 0);
    }
}

}  // namespace

extern "C" {

web_tcb *tcbget(void)
{
    pthread_once(&tcb_once, tcb_key_create);
    return static_cast<web_tcb *>(pthread_getspecific(tcb_key));
}

web_tcb *tcbcreate(WEB_ECB *ecb)
{
    pthread_once(&tcb_once, tcb_key_create);
    web_tcb *t = static_cast<web_tcb *>(ecb->MemAlloc(sizeof(web_tcb)));
    if (!t)
        return nullptr;
    // The zeroed block starts with empty params and parts, no flags and rcode 0, which the code
    // below relies on.
    memset(t, 0, sizeof *t);
    t->exch.ecb = ecb;
    t->ctx = &t->exch;
    // Taken once, so the dates built in display.cpp stay the same however long the request runs.
    t->reqtime = time(nullptr);
    pthread_setspecific(tcb_key, t);
    return t;
}

void tcbfree(void)
{
    web_tcb *t = tcbget();
    if (!t)
        return;
    // The lists are released while the block is still the thread's current one, because wrt_free
    // finds MemFree through it. The ecb is saved before the block goes, and the key is cleared so
    // that tcbget cannot return freed memory.
    mprtrelease(&t->parts);
    pblkrelease(&t->params);
    WEB_ECB *ecb = t->exch.ecb;
    pthread_setspecific(tcb_key, nullptr);
    ecb->MemFree(t);
}

void *wrt_alloc(size_t size)
{
    WEB_ECB *ecb = current_ecb();
    return ecb ? ecb->MemAlloc(static_cast<DWORD>(size)) : nullptr;
}

void *wrt_realloc(void *p, size_t size)
{
    WEB_ECB *ecb = current_ecb();
    return ecb ? ecb->MemReAlloc(p, static_cast<DWORD>(size)) : nullptr;
}

// Works only on a thread with a request block and quietly accepts null, so callers need not test
// for it.
void wrt_free(void *p)
{
    WEB_ECB *ecb = current_ecb();
    if (ecb && p)
        ecb->MemFree(p);
}

char *wrt_strdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *c = static_cast<char *>(wrt_alloc(n));
    if (c)
        memcpy(c, s, n);
    return c;
}

// Returns a buffer the caller frees with wrt_free. It is terminated by a NUL that *len does not
// count. On failure it returns null with the reason in rcode; an old rcode is not cleared on
// success.
char *webrecvdata(web_ctx *w, int *len, int limit_kb)
{
    WEB_ECB *ecb = w->ecb;
    *len = 0;
    if (strcasecmp(ecb->lpszMethod, "GET") == 0) {
        if (!ecb->lpszQueryString || !*ecb->lpszQueryString) {
            webrt_log(5, 424, "WEBRECV NoneQueryString");
            w->rcode = WRT_NOQUERY;
            return nullptr;
        }
        char *q = wrt_strdup(ecb->lpszQueryString);
        if (!q) {
            w->rcode = WRT_NOMEM;
            return nullptr;
        }
        *len = static_cast<int>(strlen(q));
        return q;
    }
    if (strcasecmp(ecb->lpszMethod, "POST") != 0) {
        webrt_log(5, 425, "WEBRECV UnknownMethod");
        w->rcode = WRT_BADMETHOD;
        return nullptr;
    }
    DWORD total = ecb->cbTotalBytes, avail = ecb->cbAvailable;
    // Both sides are widened to 64 bits so that the product cannot overflow. Reaching the limit is
    // already refused: with 2 KB, 2048 bytes fail and 2047 pass.
    if (static_cast<unsigned long long>(total) >= static_cast<unsigned long long>(limit_kb) * 1024) {
        webrt_log(5, 420, "WEBRECV maximum recv size limit exceeded [%d]", static_cast<int>(total));
        w->rcode = WRT_TOOBIG;
        drain_body(ecb, avail);
        return nullptr;
    }
    // Guards the memcpy below: the buffer is sized by total, so a larger avail would write past
    // its end.
    if (total < avail) {
        webrt_log(5, 421, "WEBRECV invalid size [%d<%d]", static_cast<int>(total), static_cast<int>(avail));
        w->rcode = WRT_BADSIZE;
        return nullptr;
    }
    char *data = static_cast<char *>(wrt_alloc(total + 1));
    if (!data) {
        w->rcode = WRT_NOMEM;
        drain_body(ecb, avail);
        return nullptr;
    }
    memcpy(data, ecb->lpbData, avail);
    DWORD got = avail;
    // ReadClient may deliver less than asked, so the loop goes on until total is reached. Only a
    // successful read continues; an error or an end of data falls through to the shared exit,
    // which frees the buffer and marks the request finished so that nobody answers on a dead
    // connection.
    while (got < total) {
        DWORD want = total - got;
        errno = 0;
        if (!ecb->ReadClient(ecb->ConnID, data + got, &want)) {
            w->rcode = errno;
            webrt_log(5, 422, "WEBRECV ReadClient() 0x%x", errno);
        } else if (want == 0) {
            webrt_log(5, 423, "WEBRECV FIN recv");
            w->rcode = WRT_FIN;
        } else {
            got += want;
            continue;
        }
        wrt_free(data);
        w->flags |= WRT_HEADER_SENT | WRT_FINISHED;
        return nullptr;
    }
    data[total] = '\0';
    *len = static_cast<int>(total);
    return data;
}

char *webgetsvrvl(web_ctx *w, const char *name)
{
    char buf[4096];
    DWORD size = sizeof buf;
    if (!w->ecb->GetServerVariable(w->ecb->ConnID, const_cast<char *>(name), buf, &size))
        return nullptr;
    buf[sizeof buf - 1] = '\0';
    char *s = buf + strspn(buf, " \t");
    size_t n = strlen(s);
    while (n > 0 && strchr(" \t\r\n", s[n - 1]))
        s[--n] = '\0';
    // A blank value counts as missing. Callers cannot tell null for a missing variable from null
    // for failed memory.
    if (n == 0)
        return nullptr;
    return wrt_strdup(s);
}

char *webgetcookie(web_ctx *w, const char *name)
{
    web_tcb *t = tcbget();
    // For this class the id travels as a form parameter. An empty value is passed on as an empty
    // string, while a filled one that is not an id gives null.
    if (t && (t->device & DEV_IMODE)) {
        char *v = pblkfindvalue(&t->params, "esa");
        if (!v)
            return nullptr;
        if (*v && !wrt_isid(v))
            return nullptr;
        return wrt_strdup(v);
    }
    char *cookie = webgetsvrvl(w, "HTTP_COOKIE");
    if (!cookie)
        return nullptr;
    char v[4096];
    getelement(cookie, name, v, sizeof v);
    wrt_free(cookie);
    // getelement leaves v empty when the cookie is not there, and that is turned down here as
    // well.
    if (!wrt_isid(v))
        return nullptr;
    return wrt_strdup(v);
}

int setcookie(PBLK *pb, const char *sid)
{
    if (!sid)
        return 0;
    // Looking for the first entry keeps a single cookie in the block: a later id overwrites it
    // instead of adding cookie:2.
    PMB *e = pblkfind(pb, "cookie:1");
    if (e) {
        if (!pblkupdate(e, sid)) {
            webrt_log(5, 24, "<< pblkupdate()");
            return -1;
        }
        return 0;
    }
    if (!pblkadd(pb, "cookie", sid)) {
        webrt_log(5, 25, "<< pblkadd()");
        return -1;
    }
    return 0;
}

int checkagent(const char *ua)
{
    // A module's own function replaces the built-in rules entirely.
    if (webrt_module.checkagent)
        return webrt_module.checkagent(ua);
    if (ua) {
        // The order decides: an agent may name several of these, and "docomo/2.0 MSIE" must become
        // a phone. MSIE comes before Mozilla for the same reason, since such agents usually
        // contain both.
        for (const char *k : {"DoCoMo", "ASTEL", "Pixo-Browser/"})
            if (strcasestr(ua, k))
                return DEV_IMODE;
        if (strcasestr(ua, "MSIE"))
            return DEV_PC | DEV_FRAME | DEV_SCRIPT | DEV_FIXED;
        if (strcasestr(ua, "Mozilla"))
            return DEV_PC | DEV_FRAME | DEV_SCRIPT;
    }
    webrt_log(41, 26, "AGENT: %s", ua ? ua : "");
    return DEV_PC;
}

void log_buildtime(void)
{
    webrt_log(5, 935, "%s", webrt_module.version ? webrt_module.version : "");
}

void webrt_module_start(WEB_VERSION_INFO *vi, svclog_hdl_t *log, int service, const char *version,
                        const char *desc, char *fqdn, char *defdomain)
{
    svclog_init(service, log, 0);
    svclog_set_loglevel(log, 10);
    webrt_loghdl = log;
    mbx_setlog(log);
    webrt_module.version = version;
    // The caller's version is tested before the next line overwrites it; the build line is logged
    // only if it was not 0. fqdn and defdomain must have room for 256 bytes.
    if (vi->dwExtensionVersion != 0)
        log_buildtime();
    vi->dwExtensionVersion = 0x10000;
    snprintf(vi->lpszExtensionDesc, sizeof vi->lpszExtensionDesc, "%s", desc);
    snprintf(fqdn, 256, "%s", vi->lpszFqdn);
    snprintf(defdomain, 256, "%s", vi->lpszDefaultDomain);
    snprintf(webrt_module.fqdn, sizeof webrt_module.fqdn, "%s", fqdn);
    snprintf(webrt_module.default_domain, sizeof webrt_module.default_domain, "%s", defdomain);
}

int webrt_setskelton(const webrt_skeleton *s, const char *name)
{
    web_tcb *t = tcbget();
    // If several class bits are set, PC wins over i-mode and i-mode over HDML.
    const char *dir = t->device & DEV_PC      ? s->dirs[0]
                      : t->device & DEV_IMODE ? s->dirs[1]
                      : t->device & DEV_HDML  ? s->dirs[2]
                                              : nullptr;
    if (!dir) {
        if (s->no_class_number)
            webrt_log(5, s->no_class_number, "invalid capability");
        return -1;
    }
    PMB *chosen = pblkfind(&t->params, "skelton:1");
    // A template chosen earlier in the request stays, and that counts as success unless the
    // skeleton asks for replacement.
    if (chosen && !s->replace)
        return 0;
    std::string path = wrt_real(std::string(s->root) + dir + "/" + name);
    if (chosen)
        return pblkupdate(chosen, path.c_str()) ? 0 : -1;
    if (path.empty() || (s->max_path && path.size() > s->max_path) || !pblkadd(&t->params, "skelton", path.c_str())) {
        webrt_log(s->add_level, s->add_number, "<< pblkadd()");
        return -1;
    }
    return 0;
}

int webrt_readform(web_ctx *w, const char *content_type)
{
    web_tcb *t = tcbget();
    int len;
    char *data = webrecvdata(w, &len, webrt_module.maxdata_kb);
    if (!data)
        return -1;
    // rcode is left alone here, so it is still 0 and form_answer picks the text for an empty form.
    if (len == 0) {
        wrt_free(data);
        return -1;
    }
    int r;
    // A missing or different content type is read as urlencoded, and so is a GET query.
    if (!content_type || strncasecmp(content_type, "multipart/form-data", 19) != 0) {
        r = pblkmake(&t->params, data);
    } else {
        char boundary[4096];
        getelement(content_type, "boundary", boundary, sizeof boundary);
        r = -1;
        if (!*boundary)
            w->rcode = WRT_BADBOUNDARY;
        else if (mprtmake(&t->parts, data, len, boundary) != 0)
            w->rcode = WRT_BADMIME;
        else
            r = makepblkbymprt(&t->params, &t->parts);
    }
    // Saved at once, because wrt_free may change errno before it is tested.
    int err = errno;
    wrt_free(data);
    // Tested before rcode is looked at: too many parts also make mprtmake fail, and WRT_BADMIME is
    // then already set. refuse_form replaces it with WRT_TOOMANY.
    if (r < 0 && err == E2BIG) {
        refuse_form(w);
        return -1;
    }
    if (r < 0) {
        if (!w->rcode)
            w->rcode = WRT_NOMEM;
        return -1;
    }
    /* the template, the cookie and its expiry are the module's alone */
    for (PMB *e = t->params.first; e;) {
        // The successor is fetched first, since pblkremove takes e out of the chain.
        PMB *next = e->next;
        if (module_value(e->name))
            pblkremove(&t->params, e);
        e = next;
    }
    return 0;
}

static const char *form_answer(const webrt_entry *e, int rcode, bool multipart)
{
    const char *t = rcode == WRT_TOOBIG        ? e->too_big
                     : rcode == WRT_FIN         ? e->fin
                     : rcode == WRT_BADSIZE     ? e->bad_size
                     : rcode == WRT_NOQUERY     ? e->no_query
                     : rcode == 0               ? e->empty
                     : rcode == WRT_BADBOUNDARY ? e->bad_boundary
                     : rcode == WRT_BADMIME     ? e->bad_mime
                                                : nullptr;
    // A text the entry leaves null, or a code not listed above, falls back to the general answer
    // for the kind of form.
    return t ? t : multipart ? e->other_multipart : e->other;
}

/* A multipart body read and sized like any request, never parsed; false
 * after the answer. */
static bool read_unparsed(web_ctx *w, const webrt_entry *e)
{
    int len = 0;
    char *data = webrecvdata(w, &len, webrt_module.maxdata_kb);
    if (!data) {
        // After a lost connection the flags say finished and nothing is sent.
        if (!(w->flags & WRT_FINISHED))
            e->answer(w->rcode == WRT_NOQUERY ? e->no_query : e->too_big);
        return false;
    }
    wrt_free(data);
    if (len == 0) {
        e->answer(e->empty);
        return false;
    }
    return true;
}

// *ip and *server are allocated copies that are not freed here, even when a later step fails.
// *type points into the stored parameters and lasts only as long as they do.
int webrt_request_start(web_tcb *t, const webrt_entry *e, char **ip, char **server, const char **type)
{
    web_ctx *w = t->ctx;
    *ip = webgetsvrvl(w, "REMOTE_ADDR");
    if (!*ip) {
        webrt_log(5, e->no_addr_number, "<< webgetsvrvl() [REMOTE_ADDR] in extproc");
        e->answer(e->no_addr);
        return -1;
    }
    *server = webgetsvrvl(w, "SERVER_NAME");
    if (!*server) {
        webrt_log(5, e->no_server_number, "<< webgetsvrvl() [SERVER_NAME] in extproc");
        e->answer(e->no_server);
        return -1;
    }
    char *ctype = webgetsvrvl(w, "HTTP_CONTENT_TYPE");
    char *agent = webgetsvrvl(w, "HTTP_USER_AGENT");
    // The class is set before the form is read and before any cookie lookup, which depends on it.
    t->device = checkagent(agent);
    wrt_free(agent);
    bool multipart = ctype && strncasecmp(ctype, "multipart/form-data", 19) == 0;
    bool ok = multipart && e->multipart_unparsed ? read_unparsed(w, e) : webrt_readform(w, ctype) == 0;
    wrt_free(ctype);
    if (!ok) {
        // Keeps it to one answer: a finished request has had its own, and read_unparsed has
        // already sent its text.
        if (!(w->flags & WRT_FINISHED) && !(multipart && e->multipart_unparsed))
            e->answer(form_answer(e, w->rcode, multipart));
        return -1;
    }
    *type = pblkfindvalue(&t->params, "type");
    // A multipart body that was read but not parsed leaves no parameters, so such a request also
    // ends here.
    if (!*type) {
        e->answer(e->no_type);
        return -1;
    }
    return 0;
}

void webrt_main(WEB_ECB *ecb, void (*request)(web_tcb *t))
{
    // Without memory for the block the request function is not called and no answer is sent.
    web_tcb *t = tcbcreate(ecb);
    if (!t)
        return;
    t->pid = static_cast<int>(getpid());
    request(t);
    tcbfree();
}

char *webrt_request_cookie(web_tcb *t)
{
    char *cookie = webgetcookie(t->ctx, webrt_module.cookie_name);
    if ((!cookie || !*cookie) && (t->device & DEV_IMODE)) {
        const char *esa = pblkfindvalue(&t->params, "esa");
        wrt_free(cookie);
        cookie = esa ? wrt_strdup(esa) : nullptr;
    }
    return cookie;
}

}  // extern "C"
