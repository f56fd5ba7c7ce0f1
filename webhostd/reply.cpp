/*
 * reply.cpp - http_main, the body of every webhostd connection thread:
 * access list, request, Basic authentication on the administration server,
 * then the module call, the CGI relay or a static file (one-shot downloads
 * included), with one access log line per request.  Also the fixed replies.
 */
#include "httpd.h"

#include "dirlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Takes one connection from its first check to its last byte. http_main tests address, request,
// login, method and blocked folders in that order, and a refusal is logged, answered and left
// through thr_fin(). For a file, ReplyUrlHeader decides whether it can be served and sends the
// header, then ReplyUrl opens the file and sends its content; each maps the path with ConvertUrl
// for itself. The reply functions take no connection argument, and the access log finds the peer
// through cur_tcb(), so they belong on the connection's thread.
svclog_hdl_t *L = &g_http_svclogh;

// The two types with a charset are built in buf, which the caller must keep alive while it uses
// the result; the others are string literals.
const char *content_type(int kind, std::string &buf)
{
    switch (kind) {
    case KIND_HTML:
        buf = std::string("text/html; charset=") + g_charset;
        return buf.c_str();
    case KIND_HDML:
        buf = std::string("text/x-hdml; charset=") + g_charset;
        return buf.c_str();
    case KIND_GIF:
        return "image/gif";
    case KIND_JPEG:
        return "image/jpeg";
    case KIND_PAC:
        return "application/x-ns-proxy-autoconfig";
    case KIND_PNG:
        return "image/png";
    default:
        return "application/octet-stream";
    }
}

char *now_date()
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    return MakeDateStr(&tm);
}

int send_text(const char *text, int len)
{
    return DoSend(text, len);
}

/* The request text of the access log: the values of passwd and esa (a
 * login by GET, an i-mode session) are masked, and so is a download's
 * folder (download_logged). */
std::string masked_query(const char *q)
{
    std::string out;
    const char *p = q;
    while (*p != '\0') {
        // strchrnul gives the end of the string when no '&' follows, so the last parameter needs
        // no special case.
        const char *amp = strchrnul(p, '&');
        const char *eq = static_cast<const char *>(memchr(p, '=', amp - p));
        // Length and letters must both match, in either case: "user=a&PassWd=b" becomes
        // "user=a&PassWd=***", while "mypasswd=b" stays as it is. A parameter without '=' is
        // copied unchanged.
        if (eq != nullptr && ((eq - p == 6 && strncasecmp(p, "passwd", 6) == 0) ||
                              (eq - p == 3 && strncasecmp(p, "esa", 3) == 0))) {
            out.append(p, eq + 1 - p);
            out += "***";
        } else {
            out.append(p, amp - p);
        }
        if (*amp == '\0')
            break;
        out += '&';
        p = amp + 1;
    }
    return out;
}

// A URL that begins with "http" is taken as it stands. Otherwise the first g_doc_root_off
// characters are dropped if they match the document root, and the masked query is added. The
// result is at most 255 characters long.
std::string log_request(const REQ_T *req)
{
    std::string t;
    if (strncasecmp(req->url, "http", 4) == 0) {
        t = req->url;
    } else {
        std::string url = download_logged(req->url);
        t = url.substr(strncmp(url.c_str(), g_doc_root, g_doc_root_off) == 0 ? g_doc_root_off : 0);
        if (req->qstr != nullptr && req->qstr[0] != '\0')
            t += "?" + masked_query(req->qstr);
    }
    if (t.size() > 255)
        t.resize(255);
    return t;
}

const char *peer(char *buf)
{
    TCB *t = cur_tcb();
    inet_ntop(AF_INET, &t->remote_sock.sin_addr, buf, INET_ADDRSTRLEN);
    return buf;
}

/* Basic authentication of the administration areas; true when accepted,
 * else the reply has been sent. */
bool basic_auth(REQ_T *req, const std::string &logreq)
{
    const char *auth = GetHederValiable("Authorization");
    if (auth == nullptr) {
        access_log(4, logreq.c_str(), req->dl, 401);
        ReplyNeedAuth("Administrator Username/Password");
        return false;
    }
    char dec[256];
    // The scheme word and its blank are skipped unread; a shorter value
    // holds no credentials at all.
    if (strlen(auth) < 6 || b64decode(auth + 6, dec, sizeof dec) < 0) {
        access_log(5, logreq.c_str(), req->dl, 403);
        ReplyError("403 forbidden", "403 invalid username/password");
        return false;
    }
    // The colon is cut first, so a '@' in the password is not taken for the start of a domain:
    // "joe@example:p@ss" gives the name joe, the domain example and the password p@ss.
    char *colon = strchr(dec, ':');
    if (colon == nullptr) {
        access_log(6, logreq.c_str(), req->dl, 403);
        ReplyError("403 forbidden", "403 invalid username/password");
        return false;
    }
    *colon = '\0';
    char *pass = colon + 1;
    char *at = strchr(dec, '@');
    char *domain = nullptr;
    if (at != nullptr) {
        *at = '\0';
        domain = at + 1;
    }
    int r;
    // With need_auth 1 only a name without a domain is admitted; for other values the domain, null
    // if none was given, goes to zad_mng_login as well.
    if (req->need_auth == 1) {
        if (domain != nullptr) {
            access_log(8, logreq.c_str(), req->dl, 401);
            ReplyNeedAuth("System Administorator Username/Password");
            return false;
        }
        r = zad_mng_login(dec, nullptr, pass);
    } else {
        r = zad_mng_login(dec, domain, pass);
    }
    if (r != 0) {
        access_log(9, logreq.c_str(), req->dl, 401);
        ReplyNeedAuth("Collect Username/Password");
        return false;
    }
    // dec ends with this function, so req gets the results of ThrStrdup and not pointers into dec.
    req->auth_user = ThrStrdup(dec);
    req->auth_domain = ThrStrdup(domain);
    return true;
}

// Removes a one-shot download after a pause: the file, its type file, then the folder. If the file
// cannot be unlinked, that is logged and the rest is still tried; rmdir removes only an empty
// folder, so one with other content stays.
void oneshot_cleanup(const char *mapped)
{
    sleep(10);
    if (unlink(mapped) != 0)
        svclog_sys(L, 5, 50, "ReplyUrl: unlink(%s): %m", download_logged(mapped).c_str());
    // The + 1 in the length test below stands for the slash that erase cuts off. With a root of
    // "/srv/dl/" (8 characters), the folder "/srv/dl" gives 7 + 1 and stops, while "/srv/dl/ab"
    // gives 11 and goes on.
    const char *root = download_root(mapped);
    std::string dir(mapped);
    dir.erase(dir.rfind('/'));
    // The download root itself is never removed, nor anything outside it.
    if (root == nullptr || dir.size() + 1 <= strlen(root))
        return;
    std::string type = dir + "/type";
    // The type file is optional, so its absence does not keep the folder from being removed.
    if (unlink(type.c_str()) != 0 && errno != ENOENT) {
        svclog_sys(L, 5, 51, "ReplyUrl: unlink(%s): %m", download_logged(type.c_str()).c_str());
        return;
    }
    rmdir(dir.c_str());
}

} // namespace

extern "C" {

void access_log(int number, const char *req, uint32_t dl, int status)
{
    char ip[INET_ADDRSTRLEN];
    svclog(L, 5, number, "%s: %s %d %d", peer(ip), req, static_cast<int>(dl), status);
}

// Takes the status as text because a module's status is kept as characters in rsp_code.
void access_log_code(int number, const char *req, uint32_t dl, const char *code)
{
    char ip[INET_ADDRSTRLEN];
    svclog(L, 5, number, "%s: %s %d %s", peer(ip), req, static_cast<int>(dl), code);
}

int ReplyLocation(const char *location)
{
    char buf[8192];
    int n = snprintf(buf, sizeof buf,
                     "HTTP/1.0 302 move\r\nDate: %s\r\nLocation: %s\r\nContent-Type: text/html\r\n\r\n"
                     "<HTML><BODY><A HREF=\"%s\">here you are...<A></BODY></HTML>\r\n",
                     now_date(), location, location);
    // snprintf returns the untruncated length, and location goes in twice, so the count is limited
    // to the 8191 characters buf can hold.
    send_text(buf, n < static_cast<int>(sizeof buf) ? n : static_cast<int>(sizeof buf) - 1);
    return 1;
}

int ReplyNeedAuth(const char *realm)
{
    char buf[8192];
    int n = snprintf(buf, sizeof buf,
                     "HTTP/1.0 401 Authorization Required\r\nDate: %s\r\nWWW-Authenticate: Basic "
                     "realm=\"%s\"\r\nContent-Type: text/html\r\n\r\n<HTML><BODY>Authorization "
                     "Required</HTML>\r\n",
                     now_date(), realm);
    send_text(buf, n);
    return 1;
}

// Content-Length counts the text alone: "500 Cannot make ECB" gives 19. A null or empty text sends
// just the status and the date, as the 304 reply needs.
int ReplyError(const char *status, const char *text)
{
    char buf[8192];
    int n;
    if (text == nullptr || text[0] == '\0')
        n = snprintf(buf, sizeof buf, "HTTP/1.0 %s\r\nDate: %s\r\n\r\n\r\n", status, now_date());
    else
        n = snprintf(buf, sizeof buf,
                     "HTTP/1.0 %s\r\nDate: %s\r\nContent-Length: %d\r\nContent-Type: text/html; "
                     "charset=%s\r\n\r\n%s\r\n",
                     status, now_date(), static_cast<int>(strlen(text)), g_charset, text);
    send_text(buf, n < static_cast<int>(sizeof buf) ? n : static_cast<int>(sizeof buf) - 1);
    return 1;
}

// Returns 0 when the header was sent, -1 when there is no file to serve and -2 when the client's
// copy is still current. In the last two cases nothing has been sent yet, so http_main can still
// choose the reply.
int ReplyUrlHeader(int kind, const char *path, struct tm *ims)
{
    char mapped[HTTP_PATH_MAX + 2];
    char type[80] = "";
    const char *file = path;
    // A positive result means mapped holds the file of a download, 0 means path is used as it is,
    // and a negative one is answered as a missing file.
    int m = ConvertUrl(path, mapped, sizeof mapped);
    if (m < 0) {
        svclog_sys(L, 5, 47, "ReplyUrlHeader: stat %s fail: %s", download_logged(path).c_str(), "not a download");
        return -1;
    }
    if (m > 0) {
        file = mapped;
        std::string tf(mapped);
        tf.erase(tf.rfind('/'));
        tf += "/type";
        // A file named type beside the download can set its content type. At most 79 bytes are
        // read, which leaves one for the NUL; without the file, type stays empty and the kind
        // decides.
        int fd = open(tf.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = read(fd, type, 79);
            type[n > 0 ? n : 0] = '\0';
            close(fd);
        }
    }
    // Only regular files are served: a folder is answered as a missing file.
    struct stat st;
    int sr = stat(file, &st);
    if (sr == 0 && !S_ISREG(st.st_mode)) {
        // stat succeeded here, so errno is set by hand to give the %m below a reason to print.
        errno = EISDIR;
        sr = -1;
    }
    if (sr != 0) {
        if (m > 0)
            svclog_sys(L, 5, 46, "ReplyUrlHeader: stat %s (%s) fail: %m", download_logged(mapped).c_str(),
                       download_logged(path).c_str());
        else
            svclog_sys(L, 5, 47, "ReplyUrlHeader: stat %s fail: %m", download_logged(path).c_str());
        return -1;
    }
    struct tm mt;
    gmtime_r(&st.st_mtime, &mt);
    if (ims != nullptr) {
        // Compared from the year down to the second, and the first difference decides: a file of 1
        // March against a request date of 29 February of the same year is later by its month, and
        // the day no longer counts. Equal times count as not modified.
        const int a[] = {mt.tm_year, mt.tm_mon, mt.tm_mday, mt.tm_hour, mt.tm_min, mt.tm_sec};
        const int b[] = {ims->tm_year, ims->tm_mon, ims->tm_mday, ims->tm_hour, ims->tm_min, ims->tm_sec};
        bool later = false;
        for (int i = 0; i < 6; i++) {
            if (a[i] != b[i]) {
                later = a[i] > b[i];
                break;
            }
        }
        if (!later)
            return -2;
    }
    std::string ctbuf;
    // keep the type file's text to its first line
    type[strcspn(type, "\r\n")] = '\0';
    const char *ct = type[0] != '\0' ? type : content_type(kind, ctbuf);
    char now[32], last[32];
    // Both dates come from MakeDateStr, so each is copied before the next call and the header does
    // not depend on two results being valid at once.
    snprintf(now, sizeof now, "%s", now_date());
    snprintf(last, sizeof last, "%s", MakeDateStr(&mt));
    char buf[8192];
    int n = snprintf(buf, sizeof buf,
                     "HTTP/1.0 200 OK\r\nDate: %s\r\nLast-Modified: %s\r\nContent-Length: %lld\r\n"
                     "Content-Type: %s\r\n\r\n",
                     now, last, static_cast<long long>(st.st_size), ct);
    send_text(buf, n);
    return 0;
}

// Opens and checks the file again, since it may have gone after ReplyUrlHeader looked at it, and a
// request without a method never had that first check. Returns 0 when only the not-found text was
// sent.
int ReplyUrl(int, const char *path)
{
    char mapped[HTTP_PATH_MAX + 2];
    int m = ConvertUrl(path, mapped, sizeof mapped);
    const char *file = m > 0 ? mapped : path;
    int fd = m < 0 ? -1 : open(file, O_RDONLY | O_CLOEXEC);
    struct stat st;     // a folder opens, but is no file to send
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        char buf[HTTP_PATH_MAX + 64];
        int n = snprintf(buf, sizeof buf, "<HTML>404 File(%s) Not Found</HTML>", path);
        send_text(buf, n);
        return 0;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        if (DoSend(buf, static_cast<int>(n)) <= 0) {
            svclog_sys(L, 5, 49, "ReplyUrl: send err");
            break;
        }
    }
    close(fd);
    // Closing comes before the cleanup, which sleeps for ten seconds, so the client does not wait
    // for it.
    DoClose();
    if (m > 0)
        oneshot_cleanup(mapped);
    return 1;
}

void *http_main(void *arg)
{
    auto *tcb = static_cast<TCB *>(arg);
    if (!thr_ini(tcb))
        return thr_fin();
    // The address is checked before anything is read from the client, so there is no request text
    // to log yet.
    if (!acl_check(tcb->remote_sock.sin_addr.s_addr)) {
        access_log(2, "", 0, 400);
        ReplyError("400 access denied", "400 access denied");
        return thr_fin();
    }
    REQ_T *req = GetRequest();
    if (req == nullptr) {
        access_log(3, "", 0, 400);
        ReplyError("400 Bad Request", "400 Bad Request");
        return thr_fin();
    }
    std::string logreq = log_request(req);
    if (req->need_auth != 0 && !basic_auth(req, logreq))
        return thr_fin();
    struct tm *ims = nullptr;
    bool head = false, v09 = false;
    if (strcasecmp(req->method, "GET") == 0) {
        // Only GET looks at If-Modified-Since. For POST and HEAD ims stays null, so ReplyUrlHeader
        // does not return -2 for them.
        ims = Str2Date(GetHederValiable("If-Modified-Since"));
    } else if (strcasecmp(req->method, "POST") == 0) {
    } else if (strcasecmp(req->method, "HEAD") == 0) {
        head = true;
    } else if (strcmp(req->method, "X-MOVE-LOCATION") == 0) {
        std::string t = req->data;
        if (t.size() > 255)
            t.resize(255);
        access_log(10, t.c_str(), req->dl, 302);
        ReplyLocation(req->url);
        return thr_fin();
    } else if (req->method[0] == '\0') {
        // A request with an empty method gets the bare content, without status line or headers.
        v09 = true;
    } else {
        access_log(12, logreq.c_str(), req->dl, 501);
        ReplyError("501 Not Implemented", "501 Not Implemented method");
        return thr_fin();
    }
    // Console scripts and run locks live in the administration root but are
    // never served.
    if (g_admin) {
        // Skips the document root, so the folder names are compared right behind it. The test
        // stands before the dispatch and thus covers modules and CGI scripts as well as plain
        // files.
        const char *behind = req->url + g_doc_root_off;
        if (strncasecmp(behind, "/bin/", 5) == 0 || strncasecmp(behind, "/lock/", 6) == 0) {
            access_log(36, logreq.c_str(), req->dl, 404);
            ReplyError("404 Not Found", "404 Cannot stat file");
            return thr_fin();
        }
    }
    char mapped[HTTP_PATH_MAX + 2];
    // A negative result counts as a download too, so a path ConvertUrl refuses never reaches a
    // module or the CGI relay but ends in the not-found answer of the file functions.
    bool download = ConvertUrl(req->url, mapped, sizeof mapped) != 0;
    if (!download && req->kind == KIND_MODULE) {
        module_call(req, logreq.c_str());
        return thr_fin();
    }
    if (!download && req->kind == KIND_CGI && g_admin) {
        cgi_relay(req, logreq.c_str());
        return thr_fin();
    }
    if (!v09) {
        int r = ReplyUrlHeader(req->kind, req->url, ims);
        if (r == -2) {
            access_log(35, logreq.c_str(), req->dl, 304);
            ReplyError("304 Not Modified", "");
            return thr_fin();
        }
        if (r == -1) {
            access_log(36, logreq.c_str(), req->dl, 404);
            ReplyError("404 Not Found", "404 Cannot stat file");
            return thr_fin();
        }
    }
    // Logged before the content goes out, so the line does not wait for the pause after a one-shot
    // download, and its 200 does not tell whether the body arrived.
    access_log(37, logreq.c_str(), req->dl, 200);
    // HEAD ends with the header. As ReplyUrl is skipped, a one-shot download is still there for a
    // later GET.
    if (!head)
        ReplyUrl(req->kind, req->url);
    return thr_fin();
}

} // extern "C"
