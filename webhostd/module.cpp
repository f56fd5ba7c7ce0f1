/*
 * module.cpp - the web-module host of webhostd: the module list (loaded on
 * first use with dlopen, initialised once under g_csDll, never unloaded),
 * the control block WEB_ECB of a request and the callbacks a module calls
 * on its connection thread.
 */
#include "httpd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

extern "C" {

// Finds or loads the shared object a request names and calls into it, handing over a WEB_ECB whose
// function pointers lead back into this code. module_call drives the path: GetDll searches the
// list at g_TopDll or appends and initialises a new entry, MakeEcb fills the control block, then
// ModuleMain runs. The callbacks defined here ignore their HCONN argument and find the request
// through cur_tcb(), so they depend on the calling thread. They set thr_WriteHeader and
// thr_WriteBody, from which module_call afterwards judges what was sent and which log line or
// reply is still due.
typedef struct dll_table {
    struct dll_table *lpNext;
    char *url;
    // Set once ModuleInitialize has returned true; while it is FALSE, GetDll calls
    // ModuleInitialize again at the next request.
    BOOL valid;
    void *module;
    PFN_MODULEINITIALIZE ModuleInitialize;
    PFN_MODULEMAIN ModuleMain;
} DLL_T;

// Guards the list and the valid flags. GetDll holds it across dlopen and ModuleInitialize, so a
// module that starts slowly delays requests for other modules too.
pthread_mutex_t g_csDll = PTHREAD_MUTEX_INITIALIZER;
DLL_T *g_TopDll = nullptr;

int dbgmodule(void)
{
    return 0;
}

}

namespace {

svclog_hdl_t *L = &g_http_svclogh;

// The caller must hold g_csDll. The comparison ignores case, so paths that differ only in case
// share the entry loaded first.
DLL_T *SearchDll(const char *path)
{
    for (DLL_T *d = g_TopDll; d != nullptr; d = d->lpNext) {
        if (strcasecmp(d->url, path) == 0)
            return d;
    }
    return nullptr;
}

// The caller must hold g_csDll. An entry joins the list only after dlopen and both dlsym calls
// have succeeded; a failed load is freed and not remembered, so the next request for the path
// tries again.
DLL_T *AddDll(const char *path)
{
    // The zeroed memory matters: GetDll relies on valid being FALSE, and the walk to the tail on
    // lpNext being null.
    auto *d = static_cast<DLL_T *>(calloc(1, sizeof(DLL_T)));
    if (d == nullptr) {
        svclog_sys(L, 5, 54, "AddDll malloc err");
        return nullptr;
    }
    d->url = strdup(path);
    if (d->url == nullptr) {
        svclog_sys(L, 5, 55, "AddDll malloc err 2");
        free(d);
        return nullptr;
    }
    d->module = dlopen(path, RTLD_LAZY);
    if (d->module == nullptr) {
        svclog_sys(L, 5, 56, "dlopen: %s", dlerror());
    } else if ((d->ModuleInitialize = reinterpret_cast<PFN_MODULEINITIALIZE>(
                    dlsym(d->module, "ModuleInitialize"))) == nullptr) {
        svclog_sys(L, 5, 57, "dlsym(GetExtensionVersion): %s", dlerror());
        dlclose(d->module);
        d->module = nullptr;
    } else if ((d->ModuleMain = reinterpret_cast<PFN_MODULEMAIN>(dlsym(d->module, "ModuleMain"))) ==
               nullptr) {
        svclog_sys(L, 5, 58, "dlsym(HttpExtensionProc): %s", dlerror());
        dlclose(d->module);
        d->module = nullptr;
    }
    if (d->module == nullptr) {
        free(d->url);
        free(d);
        return nullptr;
    }
    DLL_T **tail = &g_TopDll;
    while (*tail != nullptr)
        tail = &(*tail)->lpNext;
    *tail = d;
    return d;
}

DLL_T *GetDll(const char *path)
{
    pthread_mutex_lock(&g_csDll);
    DLL_T *d = SearchDll(path);
    if (d == nullptr)
        d = AddDll(path);
    // Still under the lock, so two threads cannot initialise the same module at once. If
    // ModuleInitialize refuses, the entry stays listed with valid FALSE and this request gets
    // null.
    if (d != nullptr && !d->valid) {
        WEB_VERSION_INFO vi;
        memset(&vi, 0, sizeof vi);
        snprintf(vi.lpszFqdn, sizeof vi.lpszFqdn, "%s", g_Fqdn);
        vi.ModuleLoadCB = dbgmodule;
        snprintf(vi.lpszDefaultDomain, sizeof vi.lpszDefaultDomain, "%s", g_DefDomain);
        if (!d->ModuleInitialize(&vi)) {
            svclog_sys(L, 5, 52, "%s: API GetExtensionVersion err", path);
            d = nullptr;
        } else {
            d->valid = TRUE;
            // The module may have filled the description to its last byte, so it is terminated
            // before %s reads it. The version packs two numbers: 0x00020005 is logged as Ver2.5.
            vi.lpszExtensionDesc[sizeof vi.lpszExtensionDesc - 1] = '\0';
            svclog(L, 5, 53, "LOAD %s [%s Ver%d.%d]", path, vi.lpszExtensionDesc,
                   static_cast<int>(vi.dwExtensionVersion >> 16),
                   static_cast<int>(vi.dwExtensionVersion & 0xFFFF));
        }
    }
    pthread_mutex_unlock(&g_csDll);
    return d;
}

/* copies value with its NUL into the caller's buffer when it fits */
BOOL put_value(const char *value, LPVOID buf, LPDWORD size)
{
    size_t n = strlen(value);
    // The NUL must fit, but the size handed back leaves it out: "443" needs a *size of at least 4
    // and sets it to 3. When the value does not fit, buffer and *size stay as they were.
    if (n + 1 > *size) {
        errno = ENOENT;
        return FALSE;
    }
    memcpy(buf, value, n + 1);
    *size = static_cast<DWORD>(n);
    return TRUE;
}

// Names are compared without regard to case. One that begins with HTTP_ is looked up among the
// request headers by the rest of the name, so HTTP_HOST asks for HOST. An absent header gives
// FALSE with ESRCH.
BOOL GetServerVariable(HCONN, LPSTR name, LPVOID buf, LPDWORD size)
{
    TCB *t = cur_tcb();
    if (t == nullptr || name == nullptr || buf == nullptr || size == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    auto header = [&](const char *h) -> BOOL {
        const char *v = GetHederValiable(h);
        if (v == nullptr) {
            errno = ESRCH;
            return FALSE;
        }
        return put_value(v, buf, size);
    };
    char tmp[64];
    if (strncasecmp(name, "HTTP_", 5) == 0)
        return header(name + 5);
    if (strcasecmp(name, "CONTENT_LENGTH") == 0)
        return header("Content-Length");
    if (strcasecmp(name, "CONTENT_TYPE") == 0)
        return header("Content-Type");
    // These names are accepted but carry no value: the call succeeds with an empty string and
    // *size 0. Method, query and path reach the module through the control block instead.
    static const char *const empty[] = {"AUTH_TYPE",   "PATH_INFO",      "PATH_TRANSLATED",
                                        "QUERY_STRING", "REMOTE_USER",   "UNMAPPED_REMOTE_USER",
                                        "REQUEST_METHOD", "SCRIPT_NAME", "URL"};
    for (const char *e : empty) {
        if (strcasecmp(name, e) == 0)
            return put_value("", buf, size);
    }
    if (strcasecmp(name, "REMOTE_ADDR") == 0 || strcasecmp(name, "REMOTE_HOST") == 0)
        return put_value(inet_ntop(AF_INET, &t->remote_sock.sin_addr, tmp, sizeof tmp), buf, size);
    if (strcasecmp(name, "SERVER_NAME") == 0)
        return put_value(inet_ntop(AF_INET, &t->local_sock.sin_addr, tmp, sizeof tmp), buf, size);
    // Each port variable is nonzero only on its own port: with g_Port 80 and g_SslPort 443, a
    // connection to 443 gives SERVER_PORT 0 and SERVER_PORT_SECURE 443.
    int port = ntohs(t->local_sock.sin_port);
    if (strcasecmp(name, "SERVER_PORT") == 0) {
        snprintf(tmp, sizeof tmp, "%d", port == g_Port ? port : 0);
        return put_value(tmp, buf, size);
    }
    if (strcasecmp(name, "SERVER_PORT_SECURE") == 0) {
        snprintf(tmp, sizeof tmp, "%d", port == g_SslPort ? port : 0);
        return put_value(tmp, buf, size);
    }
    if (strcasecmp(name, "SERVER_PROTOCOL") == 0)
        return put_value("HTTP/1.0", buf, size);
    if (strcasecmp(name, "SERVER_SOFTWARE") == 0)
        return put_value("Postwick HTTPD 1.1", buf, size);
    if (strcasecmp(name, "ALL_HTTP") == 0) {
        std::string all;
        for (int i = 0; i < HTTP_HEAD_MAX && t->thr_Head[i] != nullptr; i++) {
            all += t->thr_Head[i];
            all += '\n';
        }
        return put_value(all.c_str(), buf, size);
    }
    svclog_sys(L, 5, 65, "GetServerVariable: %s not support", name);
    return FALSE;
}

// On success *size becomes the count DoSend returned. thr_WriteBody is set only after a successful
// send, and a size of 0 fails beforehand, so module_call does not take an empty write for a body.
BOOL WriteClient(HCONN, LPVOID buf, LPDWORD size, DWORD)
{
    TCB *t = cur_tcb();
    if (buf == nullptr || size == nullptr || t == nullptr) {
        svclog_sys(L, 5, 64, "WriteClient: invalid argument");
        return FALSE;
    }
    if (*size == 0)
        return FALSE;
    int r = DoSend(static_cast<const char *>(buf), static_cast<int>(*size));
    if (r <= 0)
        return FALSE;
    t->thr_WriteBody = TRUE;
    *size = static_cast<DWORD>(r);
    return TRUE;
}

// Reads the part of the body that did not arrive with the request. thr_Available starts at
// cbAvailable and grows with each read: with 1000 bytes announced, 300 on hand and a 512-byte
// buffer, full reads give 512, then 188, then FALSE with EPERM.
BOOL ReadClient(HCONN, LPVOID buf, LPDWORD size)
{
    TCB *t = cur_tcb();
    if (buf == nullptr || size == nullptr || t == nullptr || t->ecbp == nullptr) {
        svclog_sys(L, 5, 63, "ReadClient: invalid argument");
        return FALSE;
    }
    DWORD total = t->ecbp->cbTotalBytes;
    if (t->thr_Available >= total) {
        errno = EPERM;
        return FALSE;
    }
    DWORD want = total - t->thr_Available;
    if (want > *size)
        want = *size;
    int r = DoRecv(static_cast<char *>(buf), static_cast<int>(want));
    if (r < 0)
        return FALSE;
    t->thr_Available += static_cast<DWORD>(r);
    *size = static_cast<DWORD>(r);
    return TRUE;
}

// Sends the status line and the headers. Despite its pointer type, headers is read as
// NUL-terminated text; the DWORD argument is ignored, and size is only checked for null.
BOOL ServerSupportFunction(HCONN, DWORD, LPVOID status, LPDWORD size, LPDWORD headers)
{
    TCB *t = cur_tcb();
    if (status == nullptr || size == nullptr || headers == nullptr || t == nullptr) {
        svclog_sys(L, 5, 62, "ServerSupportFunction: invalid argument");
        return FALSE;
    }
    const char *st = static_cast<const char *>(status);
    const char *hd = reinterpret_cast<const char *>(headers);
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[8192 + 4];
    int n;
    if (strstr(hd, "no-cache") != nullptr)
        n = snprintf(buf, 8192, "HTTP/1.0 %s\r\nDate: %s\r\n%s", st, MakeDateStr(&tm), hd);
    else
        n = snprintf(buf, 8192, "HTTP/1.0 %s\r\nDate: %s\r\nPragma: no-cache\r\n%s", st,
                     MakeDateStr(&tm), hd);
    // snprintf returns the length it wanted, so n is cut to the 8191 characters really in buf.
    // Trailing line breaks are then dropped and one blank line is put back, however the module
    // ended its headers; the 4 extra bytes of buf make room for it at full length.
    if (n > 8191)
        n = 8191;
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n'))
        n--;
    memcpy(buf + n, "\r\n\r\n", 4);
    n += 4;
    if (DoSend(buf, n) <= 0)
        return FALSE;
    t->thr_WriteHeader = TRUE;
    // Keeps the status digits for the access log: "200 OK" is stored as "200".
    snprintf(t->rsp_code, sizeof t->rsp_code, "%.3s", st);
    return TRUE;
}

// Must run before ModuleMain, because it also sets thr_Available, where ReadClient starts
// counting. Method, query, path and data point into req, so req has to outlive the module call.
WEB_ECB *MakeEcb(REQ_T *req)
{
    TCB *t = cur_tcb();
    auto *ecb = static_cast<WEB_ECB *>(ThrMemAlloc(sizeof(WEB_ECB)));
    if (ecb == nullptr) {
        svclog_sys(L, 5, 59, "MakeEcb: ThrMemAlloc");
        return nullptr;
    }
    memset(ecb, 0, sizeof *ecb);
    const char *cl = GetHederValiable("Content-Length");
    DWORD total = cl != nullptr ? static_cast<DWORD>(strtoul(cl, nullptr, 10)) : 0;
    uint32_t avail = req->dl;
    // Bytes beyond Content-Length are cut off: with 120 received and 100 announced, data[100]
    // becomes the NUL and dl becomes 100. Data without a Content-Length is kept and logged, but
    // total stays 0 and ReadClient refuses at once.
    if (total != 0 && total < avail) {
        svclog_sys(L, 5, 60, "Browser Err: Available(%d) greater than Content-Length(%d)",
                   static_cast<int>(avail), static_cast<int>(total));
        avail = total;
        req->data[avail] = '\0';
        req->dl = avail;
    } else if (total == 0 && avail > 0) {
        svclog_sys(L, 5, 61, "Browser Err: Content-length zero ?");
    }
    ecb->ConnID = t->con;
    ecb->lpszMethod = req->method;
    ecb->lpszQueryString = req->qstr;
    ecb->lpszPathInfo = req->url;
    ecb->cbTotalBytes = total;
    ecb->cbAvailable = avail;
    ecb->lpbData = reinterpret_cast<LPBYTE>(req->data != nullptr ? req->data : ThrStrdup(nullptr));
    ecb->GetServerVariable = GetServerVariable;
    ecb->WriteClient = WriteClient;
    ecb->ReadClient = ReadClient;
    ecb->ServerSupportFunction = ServerSupportFunction;
    ecb->MemAlloc = ThrMemAlloc;
    ecb->MemReAlloc = ThrMemReAlloc;
    ecb->MemFree = ThrMemFree;
    ecb->Strdup = ThrStrdup;
    ecb->WriteFlush = DoSendx;
    t->thr_Available = avail;
    return ecb;
}

/* Marks the thread as running module code while it lives. */
struct module_scope {
    module_scope() { modtsd_in_module(1); }
    // Runs on each return path of module_call, so the flag cannot stay set for server code that
    // runs later on this thread.
    ~module_scope() { modtsd_in_module(0); }
};

} // namespace

extern "C" void module_call(REQ_T *req, const char *logreq)
{
    // Comes before GetDll so that keys created while the module is loaded and initialised are
    // recorded, not just those made in ModuleMain.
    module_scope in_module;
    TCB *t = cur_tcb();
    DLL_T *d = GetDll(req->url);
    if (d == nullptr) {
        access_log(13, logreq, req->dl, 404);
        ReplyError("404 Not Found", "404 Cannot load dll ");
        return;
    }
    t->ecbp = MakeEcb(req);
    if (t->ecbp == nullptr) {
        access_log(14, logreq, req->dl, 500);
        ReplyError("500 Internal Server Error", "500 Cannot make ECB");
        return;
    }
    DWORD r = d->ModuleMain(t->ecbp);
    // 1 is the only success value. Once the module has sent a header, a second reply would land
    // inside its output, so the failure is then only logged.
    if (r != 1) {
        access_log(15, logreq, req->dl, 500);
        if (!t->thr_WriteHeader)
            ReplyError("500 Internal Server Error", "500 API function Error");
        return;
    }
    // A module that returned 1 is judged by what it sent. Its own status is logged only when
    // header and body both went out; with neither, the connection is still unused and a 500 can be
    // sent.
    if (t->thr_WriteHeader && t->thr_WriteBody) {
        access_log_code(20, logreq, req->dl, t->rsp_code);
    } else if (t->thr_WriteHeader) {
        svclog_sys(L, 5, 19, "%s: API HttpExtensionProc don't send HTTP Body", req->url);
    } else if (t->thr_WriteBody) {
        svclog_sys(L, 5, 18, "%s: API HttpExtensionProc don't send HTTP Header", req->url);
    } else {
        svclog_sys(L, 5, 16, "%s: API HttpExtensionProc not send HTTP Header/BODY", req->url);
        access_log(17, logreq, req->dl, 500);
        ReplyError("500 Internal Server Error", "500 API Application no output");
    }
}
