// A web module for the server's tests: each query word exercises one part
// of the module interface.  Built twice: testmod.so, and initfail.so
// (INITFAIL) whose ModuleInitialize refuses its first call.  It links none
// of the suite's libraries: ThrStrdup and zad_gethostname come from the
// server process.
#include "httpext.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <unistd.h>

// Answers requests according to the whole query string, so that a test can choose a failure, an
// odd order of header and body, a body echo or a report of the server's state. ModuleInitialize
// fills in the version data and counts its calls; ModuleMain then compares the query with its
// known words and replies through the callbacks in the control block, mostly by way of header()
// and body(). A query that matches none of them gets the full report at the end.
extern "C" LPSTR ThrStrdup(LPSTR s);
extern "C" int zad_gethostname(char *buf, int len);

namespace {

int g_inits = 0;

/* "tsd=NAME": thread-specific data kept across requests, as a module may. */
pthread_key_t g_user_key;
pthread_once_t g_user_once = PTHREAD_ONCE_INIT;
// Updated atomically, since several threads may end at the same time.
int g_user_dtors = 0;

void user_key_create()
{
    // The destructor only counts and does not touch the value. It runs when a thread ends with a
    // non-null value under this key.
    pthread_key_create(&g_user_key, [](void *) { __atomic_add_fetch(&g_user_dtors, 1, __ATOMIC_SEQ_CST); });
}

// The header text travels in the last argument, which is typed as a DWORD pointer, hence the cast.
// n holds the length of the status without its NUL.
BOOL header(WEB_ECB *ecb, const char *status, const char *headers)
{
    DWORD n = static_cast<DWORD>(strlen(status));
    return ecb->ServerSupportFunction(ecb->ConnID, 0, const_cast<char *>(status), &n,
                                      reinterpret_cast<LPDWORD>(const_cast<char *>(headers)));
}

// The length is passed explicitly, so text may contain NUL bytes, as echoed data can.
BOOL body(WEB_ECB *ecb, const std::string &text)
{
    DWORD n = static_cast<DWORD>(text.size());
    return ecb->WriteClient(ecb->ConnID, const_cast<char *>(text.data()), &n, 0);
}

// size is the room announced to the server, not the real size of buf, and must not exceed 600. On
// success the number in brackets is n as the call left it.
std::string var(WEB_ECB *ecb, const char *name, DWORD size = 512)
{
    char buf[600];
    DWORD n = size;
    // Cleared so that an error left from earlier is not reported as the cause of this failure.
    errno = 0;
    if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char *>(name), buf, &n))
        return std::string("FALSE errno=") + (errno == ENOENT ? "ENOENT" : errno == ESRCH ? "ESRCH" : "other");
    return std::string(buf) + " (" + std::to_string(n) + ")";
}

} // namespace

extern "C" BOOL ModuleInitialize(WEB_VERSION_INFO *vi)
{
    g_inits++;
#ifdef INITFAIL
    // Only the first call is refused; a second one would find g_inits at 2 and succeed.
    if (g_inits == 1)
        return FALSE;
#endif
    // Version 1 in the high 16 bits and 2 in the low ones: 65538.
    vi->dwExtensionVersion = (1u << 16) | 2;
    snprintf(vi->lpszExtensionDesc, sizeof vi->lpszExtensionDesc, "valmora test module (%.100s, %.100s)",
             vi->lpszFqdn, vi->lpszDefaultDomain);
    return TRUE;
}

extern "C" DWORD ModuleMain(WEB_ECB *ecb)
{
    std::string q = ecb->lpszQueryString;
    if (q == "fail")
        return 0;
    if (q == "failhdr") {
        // The header text stops after its last field, without the empty line that the "nocache"
        // case includes.
        header(ecb, "200 OK", "Content-Type: text/plain\r\n");
        return 0;
    }
    if (q == "none")
        return 1;
    if (q == "hdronly") {
        header(ecb, "204 No Content", "");
        return 1;
    }
    if (q == "bodyonly") {
        body(ecb, "body without header\n");
        return 1;
    }
    if (q == "nocache") {
        header(ecb, "200 OK", "Cache-Control: no-cache\r\nContent-Type: text/plain\r\n\r\n");
        body(ecb, "x");
        return 1;
    }
    if (q == "page") {
        // The size must stay equal to the Content-Length sent below.
        static const std::string page(4096, 'p');
        header(ecb, "200 OK", "Content-Type: text/html\r\nContent-Length: 4096\r\n");
        body(ecb, page);
        return 1;
    }
    // With "tsd=alice" the reply shows the value this thread stored earlier, or "(none)", and then
    // "alice" is what the next such request on the same thread finds.
    if (q.compare(0, 4, "tsd=") == 0) {
        // what this thread still holds of an earlier request: its
        // thread-specific value and the bytes of a freshly allocated block
        pthread_once(&g_user_once, user_key_create);
        auto *prev = static_cast<const char *>(pthread_getspecific(g_user_key));
        auto *block = static_cast<unsigned char *>(ecb->MemAlloc(100));
        bool clean = true;
        for (int i = 0; i < 100; i++)
            clean = clean && block[i] == 0;
        std::string user = q.substr(4);
        // Marks the block before freeing it, so a later request that gets the same memory
        // uncleared reports "dirty".
        memset(block, 'S', 100);
        ecb->MemFree(block);
        // user is destroyed on return, so a copy is stored. prev was fetched before this and still
        // points to the older value.
        pthread_setspecific(g_user_key, ThrStrdup(const_cast<char *>(user.c_str())));
        header(ecb, "200 OK", "Content-Type: text/plain\r\n");
        body(ecb, "tid=" + std::to_string(gettid()) + " prev=" + (prev ? prev : "(none)") +
                      " fresh=" + (clean ? "clean" : "dirty") +
                      " dtors=" + std::to_string(__atomic_load_n(&g_user_dtors, __ATOMIC_SEQ_CST)) + "\n");
        return 1;
    }
    if (q == "echo") {
        // Starts with the part of the request body already in the control block; the loop then
        // fetches the rest.
        std::string in(reinterpret_cast<char *>(ecb->lpbData), ecb->cbAvailable);
        char buf[1000];
        for (;;) {
            // n is the room on the way in and the byte count on the way out, so it is reset each
            // round.
            DWORD n = sizeof buf;
            if (!ecb->ReadClient(ecb->ConnID, buf, &n))
                break;
            if (n == 0)
                break;
            in.append(buf, n);
        }
        // Saved at once, because the header and body calls below may change errno.
        int e = errno;
        header(ecb, "200 OK", "Content-Type: application/octet-stream\r\n");
        body(ecb, "total=" + std::to_string(ecb->cbTotalBytes) + " avail=" +
                      std::to_string(ecb->cbAvailable) + " end=" + (e == EPERM ? "EPERM" : "other") +
                      "\n");
        body(ecb, in);
        return 1;
    }
    // "vars": the control block and the server variables
    char host[256] = "";
    zad_gethostname(host, sizeof host);
    std::string out = "method=" + std::string(ecb->lpszMethod) + "\n";
    out += "path=" + std::string(ecb->lpszPathInfo) + "\n";
    out += "total=" + std::to_string(ecb->cbTotalBytes) + " avail=" + std::to_string(ecb->cbAvailable) +
           " data=" + std::string(reinterpret_cast<char *>(ecb->lpbData)) + "\n";
    time_t now = time(nullptr);
    // tm_gmtoff shows which time zone is in effect here, in seconds east of UTC: 3600 for UTC+1.
    struct tm lt;
    localtime_r(&now, &lt);
    const char *path = getenv("PATH");
    out += "gmtoff=" + std::to_string(lt.tm_gmtoff) + " PATH=" + (path ? path : "(none)") + "\n";
    out += "inits=" + std::to_string(g_inits) + " host=" + host + " dup=" +
           ThrStrdup(const_cast<char *>("arena")) + "\n";
    // A failed lookup becomes a "FALSE errno=" text in its own line, so the list continues.
    for (const char *n : {"SERVER_PORT", "SERVER_PORT_SECURE", "SERVER_NAME", "REMOTE_ADDR",
                          "SERVER_PROTOCOL", "SERVER_SOFTWARE", "HTTP_USER_AGENT", "HTTP_COOKIE",
                          "CONTENT_TYPE", "QUERY_STRING", "ALL_HTTP", "NO_SUCH_VAR"})
        out += std::string(n) + "=" + var(ecb, n) + "\n";
    // "HTTP/1.1" has 8 characters and needs 9 with its NUL, so sizes 8 and 9 lie on either side of
    // the limit.
    out += "exact=" + var(ecb, "SERVER_PROTOCOL", 8) + "\n";
    out += "room=" + var(ecb, "SERVER_PROTOCOL", 9) + "\n";
    // Takes a block through allocation, growth and release; none of it appears in the reply.
    void *p = ecb->MemAlloc(100);
    p = ecb->MemReAlloc(p, 5000);
    ecb->MemFree(p);
    header(ecb, "200 OK", "Content-Type: text/plain\r\nSet-Cookie: a=b\r\n");
    body(ecb, out);
    ecb->WriteFlush();
    return 1;
}
