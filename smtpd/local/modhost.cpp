/*
 * modhost.cpp - the mail-module host: the process-wide list of loaded
 * modules (g_TopDll under g_csDll), loading and one-time initialisation,
 * and api_prog, which the local delivery thread calls for a program-line
 * recipient.
 *
 * A program line comes from an alias that a domain administrator writes, so
 * the module path is outside input: only a file whose real path lies below
 * /opt/valmora/mail/ is loaded, and a bare name only from the one folder
 * MODHOST_BARE_DIR, never through the loader's search path.
 *
 * ModuleMain runs without any host lock; the control block, its domain copy
 * and the thread's ecbp belong to the one call.
 */
#include "modhost.h"

#include "conf.h"
#include "deliver.h"
#include "vmpath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <strings.h>

extern "C" {

// Turns the module path of a program line into a loaded, initialised shared object and calls its
// entry point for one recipient. api_prog asks GetDll for the entry; on a miss in the list AddDll
// has modhost_realpath resolve the path, opens the result and appends it. Search, load and
// initialisation run under g_csDll. The entry is used after the lock is dropped, which works
// because a linked entry is not freed or unlinked here.
dll_entry *g_TopDll = nullptr;

}

namespace {

// The slash put back at the end makes the later prefix test match whole directory names:
// /opt/valmora/mail/ does not match /opt/valmora/mailx/a. An empty result means realpath failed,
// with its errno.
std::string real_dir(const char *dir)
{
    std::string d = vm_path(dir);
    char *rp = realpath(d.c_str(), nullptr);
    if (rp == nullptr)
        return "";
    std::string r(rp);
    free(rp);
    return r + "/";
}

const char *default_domain() { return g_fqdn != nullptr ? g_fqdn : ""; }

} // namespace

extern "C" {

// Base and candidate are both resolved before they are compared, so a link or a ".." that leads
// outside is refused, while a base that is itself a link still matches. On failure errno is set
// and out, if it has room, is an empty string.
int modhost_realpath(const char *path, char *out, size_t size)
{
    if (size > 0)
        out[0] = '\0';
    std::string base = real_dir(MODHOST_BASE), cand;
    if (base.empty())
        return -1;
    // The empty name, "." and ".." would resolve to a directory rather than a module file.
    if (strchr(path, '/') == nullptr) {
        if (path[0] == '\0' || strcmp(path, ".") == 0 || strcmp(path, "..") == 0) {
            errno = ENOENT;
            return -1;
        }
        cand = vm_path(MODHOST_BARE_DIR) + path;
    } else if (path[0] == '/') {
        cand = vm_path(path);
    } else {
        // A relative path with a slash would depend on the working directory of the process.
        errno = EACCES;
        return -1;
    }
    char *rp = realpath(cand.c_str(), nullptr);
    if (rp == nullptr)
        return -1;
    std::string r(rp);
    free(rp);
    // The extra byte is for the terminating NUL. A path too long for out is reported as EACCES
    // too.
    if (r.compare(0, base.size(), base) != 0 || r.size() + 1 > size) {
        errno = EACCES;
        return -1;
    }
    memcpy(out, r.c_str(), r.size() + 1);
    return 0;
}

// Call with g_csDll held. Names are compared as given, not resolved, so two different paths to the
// same file get an entry each.
dll_entry *SearchDll(const char *path)
{
    for (dll_entry *e = g_TopDll; e != nullptr; e = e->next)
        if (strcasecmp(e->name, path) == 0)
            return e;
    return nullptr;
}

// Call with g_csDll held. The entry is linked in last, once both symbols are found; an earlier
// failure frees what was made so far, so the next request for the path tries the load again.
dll_entry *AddDll(const char *path)
{
    auto *e = static_cast<dll_entry *>(calloc(1, sizeof(dll_entry)));
    if (e == nullptr) {
        trace_sys(&g_svclogh, 1, 251, "AddDll malloc %m");
        return nullptr;
    }
    e->name = strdup(path);
    if (e->name == nullptr) {
        trace_sys(&g_svclogh, 1, 252, "AddDll malloc2 %m");
        free(e);
        return nullptr;
    }
    char real[PATH_MAX];
    if (modhost_realpath(path, real, sizeof real) != 0) {
        trace_sys(&g_svclogh, 1, 253, "dlopen dllname=%s %s", path,
                  errno == EACCES ? "not below " MODHOST_BASE : strerror(errno));
        free(e->name);
        free(e);
        return nullptr;
    }
    // The resolved path contains a slash, so dlopen does no library search. With RTLD_LAZY a
    // function the module lacks shows up when it is first called, not here.
    e->module = dlopen(real, RTLD_LAZY);
    if (e->module == nullptr) {
        const char *why = dlerror();
        trace(&g_svclogh, 1, 253, "dlopen dllname=%s %s", path, why ? why : "");
        free(e->name);
        free(e);
        return nullptr;
    }
    e->ModuleInitialize = reinterpret_cast<MODULE_INITIALIZE>(dlsym(e->module, "ModuleInitialize"));
    if (e->ModuleInitialize == nullptr) {
        const char *why = dlerror();
        trace(&g_svclogh, 1, 254, "dlsym dllname=%s %s", why ? why : "", path);
    } else {
        e->ModuleMain = reinterpret_cast<MODULE_MAIN>(dlsym(e->module, "ModuleMain"));
        if (e->ModuleMain == nullptr) {
            const char *why = dlerror();
            trace(&g_svclogh, 1, 255, "dlsym dllname=%s %s", why ? why : "", path);
        }
    }
    if (e->ModuleInitialize == nullptr || e->ModuleMain == nullptr) {
        dlclose(e->module);
        free(e->name);
        free(e);
        return nullptr;
    }
    // Walking the address of the link lets an empty list and a filled one be handled alike.
    dll_entry **tail = &g_TopDll;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = e;
    return e;
}

// The lock is held through ModuleInitialize, so two threads cannot initialise one module together.
// A module that refuses stays listed with valid 0: the next call skips the load and asks it again.
dll_entry *GetDll(const char *path)
{
    pthread_mutex_lock(&g_csDll);
    dll_entry *e = SearchDll(path);
    if (e == nullptr)
        e = AddDll(path);
    if (e == nullptr) {
        pthread_mutex_unlock(&g_csDll);
        return nullptr;
    }
    if (e->valid) {
        pthread_mutex_unlock(&g_csDll);
        return e;
    }
    MAILMOD_VERSION_INFO vi;
    memset(&vi, 0, sizeof vi);
    // This field goes in as the debug level and is read back below as the module's version, high
    // half and low half: 0x00020005 is logged as Ver2.5.
    vi.dwExtensionVersion = static_cast<uint32_t>(g_debug);
    sncpy(vi.lpszFqdn, default_domain(), sizeof vi.lpszFqdn);
    if (e->ModuleInitialize(&vi) == 0) {
        pthread_mutex_unlock(&g_csDll);
        trace(&g_svclogh, 11, 250, "%s: ModuleInitialize error", path);
        return nullptr;
    }
    e->valid = 1;
    pthread_mutex_unlock(&g_csDll);
    // The module may have filled the whole description, so it is terminated before it is logged.
    vi.lpszExtensionDesc[sizeof vi.lpszExtensionDesc - 1] = '\0';
    trace(&g_svclogh, 5, 250, "LOAD %s [%s Ver%d.%d]", path, vi.lpszExtensionDesc,
          static_cast<int>(vi.dwExtensionVersion >> 16), static_cast<int>(vi.dwExtensionVersion & 0xffff));
    return e;
}

MAILMOD_ECB *MakeEcb(void)
{
    auto *ecb = static_cast<MAILMOD_ECB *>(calloc(1, sizeof(MAILMOD_ECB)));
    if (ecb == nullptr) {
        trace(&g_svclogh, 1, 256, "MakeEcb: malloc");
        return nullptr;
    }
    ecb->MemAlloc = ThrMemAlloc;
    ecb->MemReAlloc = ThrMemReAlloc;
    ecb->MemFree = ThrMemFree;
    ecb->Strdup = ThrStrdup;
    return ecb;
}

int api_prog(const char *path, int argc, char **argv, const char *acct, const char *group,
             const char *rfc822, uint32_t hsize, uint32_t size, char *errbuf, char *newqid)
{
    (void)hsize;
    (void)size;
    dll_entry *e = GetDll(path);
    if (e == nullptr) {
        std::string why = std::string("534 Not Found, Cannot load dllname=") + path;
        sncpy(errbuf, why.c_str(), SMAPI_ERRBUF_SIZE);
        return SMAPI_FAIL;
    }
    MAILMOD_ECB *ecb = MakeEcb();
    const char *dom = conf_get_vdtbygroup(group);
    // One null test covers both allocations: without a control block domain stays null, and free
    // accepts a null ecb.
    char *domain = ecb != nullptr ? strdup(dom != nullptr ? dom : "") : nullptr;
    if (domain == nullptr) {
        free(ecb);
        std::string why = std::string("500 Internal Server Error, Cannot make ECB\ndllname=") + path;
        sncpy(errbuf, why.c_str(), SMAPI_ERRBUF_SIZE);
        return SMAPI_FAIL;
    }
    ecb->rfc822 = const_cast<char *>(rfc822);
    ecb->acct = const_cast<char *>(acct);
    ecb->argc = static_cast<uint32_t>(argc);
    ecb->argv = argv;
    ecb->mailfile = mailfile;
    ecb->domain = domain;
    ecb->errbuf = errbuf;
    ecb->newqid = newqid;
    // The pointer is set before ModuleMain so that code running on this thread can find the
    // control block, and cleared afterwards because the block is freed here.
    LPTCB tp = thr_tcb();
    if (tp != nullptr)
        tp->ecbp = ecb;
    int r = e->ModuleMain(ecb);
    // The module writes straight into the caller's buffers, which must have these full sizes; the
    // last byte of each is forced to NUL so they can be read as strings.
    errbuf[SMAPI_ERRBUF_SIZE - 1] = '\0';
    newqid[SMAPI_QNAME_SIZE - 1] = '\0';
    free(domain);
    free(ecb);
    if (tp != nullptr)
        tp->ecbp = nullptr;
    return r;
}

}
