/*
 * request.cpp - reading and parsing one request on a webhostd connection
 * thread: the header read (at most 8190 bytes), the request line, the fixed
 * entry URLs that become redirects, the query string, URL decoding, the
 * confinement of the path to the document root, the administration areas,
 * the file kind and the header lines (kept in the thread's thr_Head).
 * Also the header lookup, the HTTP dates and the one-shot download mapping.
 */
#include "httpd.h"

#include "jconv.h"
#include "rtlog.h"
#include "vmpath.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns the bytes of one connection into a REQ_T and answers later questions about it. GetRequest
// fills an arena buffer from the socket, parse_request_text takes one from memory, and both hand
// it to parse, which cuts it up in place; the buffer must therefore live as long as the REQ_T that
// points into it. The header lines go to thr_Head in the thread's TCB, where GetHederValiable
// finds them. The date helpers write into the same TCB, so a second call overwrites the first
// result. The download functions share one alias table, built once per process and compared with
// resolved paths.
svclog_hdl_t *L = &g_http_svclogh;

struct url_map_t {
    const char *virtual_url, *real_url;
};
// The whole raw target is compared, query included, so each entry URL is listed with and without
// its closing slash, and "/webmail?x=1" matches no row.
constexpr url_map_t url_map[] = {
    {"/webmail", "/webmail/mailpane.so?type=init"},   {"/webmail/", "/webmail/mailpane.so?type=init"},
    {"/prefweb/", "/prefweb/prefweb.so?type=init"},   {"/prefweb", "/prefweb/prefweb.so?type=init"},
    {"/stashweb/", "/stashweb/stashweb.so?type=init"}, {"/stashweb", "/stashweb/stashweb.so?type=init"},
    {"/adm/", "/adm/index.html"},                     {"/adm", "/adm/index.html"},
    {"/listweb/", "/listweb/listweb.so?type=init"},   {"/listweb", "/listweb/listweb.so?type=init"},
    {"/", "/index.html"},
};

struct kind_map_t {
    const char *ext;
    int kind;
};
constexpr kind_map_t file_kind_map[] = {
    {"html", KIND_HTML}, {"htm", KIND_HTML}, {"gif", KIND_GIF},   {"jpg", KIND_JPEG},
    {"jpeg", KIND_JPEG}, {"so", KIND_MODULE}, {"hdml", KIND_HDML}, {"cgi", KIND_CGI},
    {"pac", KIND_PAC},   {"png", KIND_PNG},
};

// Both tables are indexed by struct tm values: tm_wday counts from 0 for Sunday and tm_mon from 0
// for January. month_of returns the same index, so the order must not change.
const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Logs a refusal and yields 0. The callers in parse return a pointer, hence their "fail(...),
// nullptr": the comma runs the logging and gives nullptr as the result.
int fail(int number, const char *text)
{
    svclog_sys(L, 5, number, "%s", text);
    return 0;
}

/* Where the request header held in buf ends: behind the request line of
 * HTTP/0.9, at the empty line that ends the header lines of HTTP/1.x; -1
 * while it is incomplete.  The buffer is searched by its length, so a NUL
 * byte in it cannot hide the end. */
int header_end(const char *buf, int len)
{
    int i = 0;
    while (i < len && buf[i] != '\r' && buf[i] != '\n')
        i++;
    if (i == len)
        return -1;
    bool v09 = true;
    // The version mark is a blank followed by "http/" in any case. The bound k + 6 <= i keeps the
    // comparison inside the request line.
    for (int k = 0; k + 6 <= i; k++) {
        if (buf[k] == ' ' && strncasecmp(buf + k + 1, "http/", 5) == 0) {
            v09 = false;
            break;
        }
    }
    if (v09)
        return i;
    // If the buffer ends right behind a '\r', rest equals len and the answer is "incomplete", so a
    // '\n' that arrives with the next read is still taken as part of this line end.
    int rest = buf[i] == '\r' && i + 1 < len && buf[i + 1] == '\n' ? i + 2 : i + 1;
    if (rest >= len)
        return -1;
    // A line end directly behind the request line means there are no header lines. The search
    // below would miss this case, because it starts behind the first line end.
    if (buf[rest] == '\r' || buf[rest] == '\n')
        return rest;
    int end = -1;
    // The earliest of the three forms wins; a body may contain another one further on, and taking
    // that would count body bytes as header.
    for (const char *t : {"\n\n", "\r\n\r\n", "\r\r"}) {
        auto *f = static_cast<const char *>(memmem(buf + rest, len - rest, t, strlen(t)));
        if (f != nullptr && (end < 0 || f - buf < end))
            end = static_cast<int>(f - buf);
    }
    return end;
}

/* Reads the request header (DoHeaderRecv); its length, or -1. */
int header_recv(char *buf)
{
    int len = 0;
    buf[0] = '\0';
    // One deadline is fixed before the loop and passed to each read, so a client that sends a byte
    // at a time cannot extend its time.
    time_t deadline = time(nullptr) + g_recv_timeout;   // for the whole header
    while (len < HTTP_HEADER_MAX) {
        int r = DoRecvBy(buf + len, HTTP_HEADER_MAX - len, deadline);
        if (r <= 0)
            return -1;
        // A read may bring body bytes along with the end of the header. They are counted in the
        // returned length, and split_header later separates them.
        len += r;
        buf[len] = '\0';
        if (header_end(buf, len) >= 0)
            return len;
    }
    return -1;
}

/* Not b64codec::hex_value: url_decode takes any two characters behind a
 * '%', and one that is no hexadecimal digit counts c - '0' there. */
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Worked case: "%G1" gives 'G' - '0' = 23, then 23 * 16 + 1 = 369, which is stored in a char
    // as 113, the letter 'q'.
    return c - '0';
}

/* URL decoding in place: %XX, '+' as a blank. */
void url_decode(char *s)
{
    // The output never gets ahead of the input, since three characters become one and the others
    // at most one; that is why decoding in place works.
    char *o = s;
    while (*s != '\0') {
        if (*s == '%') {
            if (s[1] == '\0' || s[2] == '\0') {
                // Just the '%' is skipped and what follows is copied as text: "a%4" becomes "a4".
                s++;    // a '%' without two characters behind it is dropped
                continue;
            }
            *o++ = static_cast<char>(hexval(s[1]) * 16 + hexval(s[2]));
            s += 3;
        } else if (*s == '+') {
            *o++ = ' ';
            s++;
        } else {
            *o++ = *s++;
        }
    }
    *o = '\0';
}

/* The scheme, host and port part of a redirect to this server. */
std::string self_url(const TCB *tcb)
{
    int port = ntohs(tcb->local_sock.sin_port);
    bool tls = port == g_SslPort;
    std::string u = tls ? "https://" : "http://";
    u += g_Fqdn;
    if (port != (tls ? 443 : 80))
        u += ":" + std::to_string(port);
    return u;
}

/* A request text placed into a redirect URL: bytes that would end the
 * Location value or break out of the HTML link are percent-encoded. */
std::string url_safe(const char *s)
{
    std::string o;
    for (; *s != '\0'; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        // A '%' passes unchanged, so a sequence the client already encoded is not encoded twice. A
        // double quote becomes %22.
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\'') {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            o += hex;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o;
}

/* The internal redirects of the entry URLs; empty when none applies. */
std::string entry_redirect(const TCB *tcb, const char *target)
{
    // "/listweb/sales" becomes "/listweb/listweb.so?type=login&name=sales". Targets that start
    // with "listweb.so?" are exempt, or the redirect would lead back to itself; the bare
    // "/listweb/" is left to the table.
    if (strncasecmp(target, "/listweb/", 9) == 0 && target[9] != '\0' &&
        strncmp(target + 9, "listweb.so?", 11) != 0)
        return self_url(tcb) + "/listweb/listweb.so?type=login&name=" + url_safe(target + 9);
    for (const auto &m : url_map) {
        if (strcasecmp(target, m.virtual_url) == 0)
            return self_url(tcb) + m.real_url;
    }
    return {};
}

// Looks for the first dot within the last six characters of the path. The longest extensions in
// the table have four letters, five with the dot, so they fit: "/a/b.jpeg" leaves "b.jpeg" and
// gives KIND_JPEG.
int file_kind(const char *path)
{
    size_t n = strlen(path);
    const char *tail = n > 6 ? path + n - 6 : path;
    const char *dot = strchr(tail, '.');
    if (dot == nullptr)
        return KIND_NONE;
    for (const auto &k : file_kind_map) {
        if (strcasecmp(dot + 1, k.ext) == 0)
            return k.kind;
    }
    return KIND_NONE;
}

// Copies n bytes that need no terminator of their own and adds one. The copy belongs to the
// connection's arena and is given back with it.
char *arena_copy(const char *s, size_t n)
{
    auto *d = static_cast<char *>(ThrMemAlloc(static_cast<DWORD>(n + 1)));
    memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

/* Splits the bytes behind the request line into header lines and body. */
void split_header(TCB *tcb, REQ_T *req, const char *rest, int restlen)
{
    auto *copy = static_cast<char *>(ThrMemAlloc(static_cast<DWORD>(restlen + 2)));
    memcpy(copy, rest, restlen);
    // The closing NULs let the comparisons below look past the last byte received, and end a last
    // header line that has no line end.
    copy[restlen] = copy[restlen + 1] = '\0';
    int hend, body;     // end of the header lines, start of the body
    if (restlen > 0 && copy[0] == '\r' && copy[1] == '\n') {
        hend = 0;
        body = 2;
    } else if (restlen > 0 && (copy[0] == '\r' || copy[0] == '\n')) {
        hend = 0;
        body = 1;
    } else {
        hend = restlen;
        body = restlen;
        for (int i = 0; i < restlen; i++) {
            int t = 0;
            if (strncmp(copy + i, "\r\n\r\n", 4) == 0)
                t = 4;
            else if (strncmp(copy + i, "\n\n", 2) == 0 || strncmp(copy + i, "\r\r", 2) == 0)
                t = 2;
            if (t) {
                // The first half of the mark stays with the header lines so that the loop below
                // still terminates the last one. For "A: 1\\r\\n\\r\\nxy" the mark is at 4, hend
                // is 6, body is 8 and dl becomes 2.
                hend = i + t / 2;
                body = i + t;
                break;
            }
        }
    }
    int n = 0;
    char *line = copy;
    for (int i = 0; i < hend;) {
        if (copy[i] == '\r' || copy[i] == '\n') {
            int skip = copy[i] == '\r' && i + 1 < hend && copy[i + 1] == '\n' ? 2 : 1;
            copy[i] = '\0';
            // Lines beyond HTTP_HEAD_MAX are still cut but not kept, so a later lookup does not
            // find them.
            if (n < HTTP_HEAD_MAX)
                tcb->thr_Head[n++] = line;
            i += skip;
            line = copy + i;
        } else {
            i++;
        }
    }
    if (line < copy + hend && n < HTTP_HEAD_MAX)
        tcb->thr_Head[n++] = line;
    // The null entry ends the list for GetHederValiable, which is called a few lines below; with a
    // full table the lookup stops at HTTP_HEAD_MAX instead.
    if (n < HTTP_HEAD_MAX)
        tcb->thr_Head[n] = nullptr;
    if (hend < body)
        copy[hend] = '\0';
    req->dl = static_cast<uint32_t>(restlen - body);
    req->data = copy + body;
    // A browser's extra line end behind a form body is not body.
    char *cl = GetHederValiable("Content-Length");
    unsigned long want = cl != nullptr ? strtoul(cl, nullptr, 10) : 0;
    // With Content-Length 5 and "a=1&b\\r\\n" received, dl goes from 7 to 5. Trimming stops at the
    // first byte that is not a line end, and without the header want is 0. dl may also be below
    // Content-Length, as it counts just what came with the header.
    while (req->dl > want && (req->data[req->dl - 1] == '\r' || req->data[req->dl - 1] == '\n'))
        req->data[--req->dl] = '\0';
}

// Returns nullptr for a refused request, after logging the reason. It writes NULs into buf; method
// and qstr point into that buffer, while url and the header lines are arena copies.
REQ_T *parse(TCB *tcb, char *buf, int len)
{
    auto *req = static_cast<REQ_T *>(ThrMemAlloc(sizeof(REQ_T)));
    if (req == nullptr) {
        svclog_sys(L, 5, 39, "GetRequest ThrMemAlloc err");
        return nullptr;
    }
    memset(req, 0, sizeof *req);
    req->kind = KIND_NONE;
    // A NUL would cut a header line short of what the client sent.
    int hlen = header_end(buf, len);
    // When the end of the header is known, just the bytes before it are checked, so a body may
    // contain NULs. Without an end the whole buffer is checked.
    if (memchr(buf, '\0', static_cast<size_t>(hlen >= 0 ? hlen : len)) != nullptr)
        return fail(44, "getrequest: bad http header"), nullptr;
    int i = 0;
    while (i < len && buf[i] != '\r' && buf[i] != '\n')
        i++;
    if (i == len)
        return fail(40, "getrequest: no header"), nullptr;
    int rest = buf[i] == '\r' && i + 1 < len && buf[i + 1] == '\n' ? i + 2 : i + 1;
    buf[i] = '\0';
    char *line = buf;
    bool v09 = true;
    for (char *p = line; (p = strchr(p, ' ')) != nullptr; p++) {
        if (strncasecmp(p + 1, "http/", 5) == 0) {
            v09 = false;
            break;
        }
    }
    char *sp = strchr(line, ' ');
    if (sp == nullptr)
        return fail(41, "getrequest: no method"), nullptr;
    *sp = '\0';
    req->method = line;
    char *target = sp + 1;
    if (v09) {
        if (strcasecmp(req->method, "GET") != 0)
            return fail(42, "getrequest: http/0.9, but method does not get!"), nullptr;
    } else {
        char *sp2 = strchr(target, ' ');
        if (sp2 == nullptr)
            return fail(43, "getrequest: no http request"), nullptr;
        *sp2 = '\0';
        // The version must follow the second blank directly: "GET /a b HTTP/1.0" was recognised as
        // 1.x above, but is refused here because "b" stands in its place.
        if (strncasecmp(sp2 + 1, "http/", 5) != 0)
            return fail(44, "getrequest: bad http header"), nullptr;
    }
    // Must run before the query string is cut off, since the exemption in entry_redirect looks at
    // the '?' of the target.
    std::string redirect = entry_redirect(tcb, target);
    if (!redirect.empty()) {
        // For a redirect the fields change meaning: this method name marks it, url holds the full
        // destination instead of a file path, and data the target as requested.
        req->method = ThrStrdup(const_cast<char *>("X-MOVE-LOCATION"));
        req->url = arena_copy(redirect.data(), redirect.size());
        req->data = target;
        req->qstr = ThrStrdup(nullptr);
        return req;
    }
    // The split comes before decoding, so an encoded "%3F" stays part of the path and qstr stays
    // encoded. The last '?' counts: "/a?b?c" gives the path "/a?b" and the query "c".
    char *q = strrchr(target, '?');
    if (q != nullptr) {
        *q = '\0';
        req->qstr = q + 1;
    } else {
        req->qstr = ThrStrdup(nullptr);
    }
    size_t tlen = strlen(target);
    char *decoded = arena_copy(target, tlen);
    url_decode(decoded);
    size_t dlen = strlen(decoded);
    if (g_doc_root_off + 1 + dlen > HTTP_PATH_MAX)
        return fail(46, "getrequest: path too long"), nullptr;
    std::string fs = g_doc_root;
    if (decoded[0] != '/')
        fs += '/';
    fs += decoded;
    auto *resolved = static_cast<char *>(ThrMemAlloc(HTTP_PATH_MAX + 2));
    // resolve_path can fail without writing its output, and the log call below prints this buffer
    // either way.
    resolved[0] = '\0';
    // The check is made on the path after links and ".." are resolved. The '/' behind the root
    // keeps out a sibling folder whose name merely starts like the root, and also refuses the root
    // folder itself. That byte is read only once the prefix has matched.
    if (resolve_path(fs.c_str(), resolved, HTTP_PATH_MAX + 2) != 0 ||
        strncasecmp(resolved, g_doc_root, g_doc_root_off) != 0 ||
        resolved[g_doc_root_off] != '/') {
        svclog_sys(L, 5, 45, "SECURITY: client request %s", resolved);
        return nullptr;
    }
    if (g_admin) {
        const char *behind = resolved + g_doc_root_off;
        // The domain areas come first because "/adm/domain/" also starts with "/adm/" and would
        // get level 1. The resolved path is tested, so "/x/../adm/" falls under the same rule as
        // "/adm/".
        if (strncasecmp(behind, "/adm/domain/", 12) == 0 || strncasecmp(behind, "/domain/", 8) == 0)
            req->need_auth = 2;
        else if (strncasecmp(behind, "/adm/", 5) == 0)
            req->need_auth = 1;
    }
    // The kind follows the resolved name: for a symbolic link, the extension of its target counts.
    req->kind = file_kind(resolved);
    if (v09) {
        req->method = ThrStrdup(nullptr);
        req->dl = 0;
        req->data = nullptr;
    } else {
        split_header(tcb, req, buf + rest, len - rest);
    }
    req->url = resolved;
    return req;
}

/* Field splitting of Str2Date: words separated by runs of sep. */
int split_words(char *s, const char *sep, char **w, int max)
{
    int n = 0;
    char *save = nullptr;
    // A run of separators counts as one, so the two blanks in "Nov  6" give no empty word. The
    // words point into s, which is cut up; words beyond max are dropped.
    for (char *tok = strtok_r(s, sep, &save); tok != nullptr && n < max;
         tok = strtok_r(nullptr, sep, &save))
        w[n++] = tok;
    return n;
}

int month_of(const char *m)
{
    for (int i = 0; i < 12; i++) {
        // Exactly three letters are accepted, so "June" gives -1.
        if (strncasecmp(m, kMonths[i], 3) == 0 && m[3] == '\0')
            return i;
    }
    return -1;
}

bool parse_time(const char *s, struct tm *tm)
{
    int h, m, sec;
    char extra;
    // The extra %c detects trailing text: "08:49:37" gives 3 conversions, "08:49:37Z" gives 4 and
    // is refused.
    if (sscanf(s, "%d:%d:%d%c", &h, &m, &sec, &extra) != 3)
        return false;
    tm->tm_hour = h;
    tm->tm_min = m;
    tm->tm_sec = sec;
    return true;
}

bool parse_number(const char *s, int *v)
{
    char *end;
    long n = strtol(s, &end, 10);
    // An empty word, trailing characters and negative values are refused; the upper limit keeps
    // the cast to int in range. *v is written only on success.
    if (end == s || *end != '\0' || n < 0 || n > 100000)
        return false;
    *v = static_cast<int>(n);
    return true;
}

} // namespace

extern "C" {

/* Removes "." and ".." segments and follows the symbolic links of the
 * components that exist; missing components stay as written. */
int resolve_path(const char *in, char *out, int size)
{
    std::deque<std::string> todo;
    auto push_front_path = [&](const std::string &p) {
        std::deque<std::string> parts;
        size_t s = 0;
        while (s <= p.size()) {
            size_t e = p.find('/', s);
            if (e == std::string::npos)
                e = p.size();
            if (e > s)
                parts.emplace_back(p.substr(s, e - s));
            s = e + 1;
        }
        // The parts go before what is still waiting, so a link's target is walked first and the
        // rest of the path continues from there.
        todo.insert(todo.begin(), parts.begin(), parts.end());
    };
    push_front_path(in);
    std::string res;
    int links = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        if (c == ".")
            continue;
        if (c == "..") {
            // Works on the part already resolved, so ".." behind a link leaves the link's target,
            // not the folder that holds the link. "/a/b" becomes "/a", "/a" becomes empty, and at
            // the root it stays empty.
            size_t k = res.rfind('/');
            res.erase(k == std::string::npos ? 0 : k);
            continue;
        }
        std::string cand = res + "/" + c;
        struct stat st;
        if (lstat(cand.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // The count covers the whole path and ends the walk when links point at each other.
            if (++links > 40)
                return -1;
            char target[PATH_MAX];
            ssize_t n = readlink(cand.c_str(), target, sizeof target - 1);
            if (n < 0)
                return -1;
            // readlink adds no terminator; the size passed above leaves a byte for it.
            target[n] = '\0';
            // With "/a/lnk/x" and lnk pointing to "/etc", res is cleared and the result is
            // "/etc/x". A relative target "d" keeps res at "/a" and gives "/a/d/x".
            if (target[0] == '/')
                res.clear();
            push_front_path(target);
            continue;
        }
        res = std::move(cand);
    }
    if (res.empty())
        res = "/";
    if (res.size() + 1 > static_cast<size_t>(size)) {
        // A result that is too long leaves an empty string; the link failures above leave out
        // untouched. Callers must go by the return value.
        snprintf(out, size, "%s", "");
        return -1;
    }
    memcpy(out, res.c_str(), res.size() + 1);
    return 0;
}

// Needs a TCB set for the calling thread and gives nullptr without one. buf is modified and must
// outlive the returned request.
REQ_T *parse_request_text(char *buf, int len)
{
    TCB *tcb = cur_tcb();
    if (tcb == nullptr)
        return nullptr;
    return parse(tcb, buf, len);
}

REQ_T *GetRequest(void)
{
    TCB *tcb = cur_tcb();
    // Room for HTTP_HEADER_MAX bytes and the NUL that header_recv puts behind them. The buffer
    // comes from the arena because the request keeps pointing into it.
    auto *buf = static_cast<char *>(ThrMemAlloc(8192));
    int len = header_recv(buf);
    if (len < 0) {
        svclog_sys(L, 5, 40, "getrequest: no header");
        return nullptr;
    }
    return parse(tcb, buf, len);
}

// Returns a pointer into the stored line, not a copy; of duplicate headers the first wins. Names
// are matched in any case, and those over 125 characters are treated as absent so that the key
// with its ": " fits the buffer.
char *GetHederValiable(const char *name)
{
    size_t n = strlen(name);
    if (n > 125)
        return nullptr;
    TCB *tcb = cur_tcb();
    if (tcb == nullptr)
        return nullptr;
    char key[130];
    snprintf(key, sizeof key, "%s: ", name);
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < HTTP_HEAD_MAX && tcb->thr_Head[i] != nullptr; i++) {
            if (strncasecmp(tcb->thr_Head[i], key, n + 2) == 0)
                return tcb->thr_Head[i] + n + 2;
        }
        bool changed = false;
        // The second pass lets callers use the underscore form: "Content_Length" is tried as
        // written, then as "Content-Length". A name without '_' gets a single pass.
        for (size_t k = 0; k < n; k++) {
            if (key[k] == '_') {
                key[k] = '-';
                changed = true;
            }
        }
        if (!changed)
            break;
    }
    return nullptr;
}

// The result lies in the connection's TCB, or in a thread-local buffer without one, and holds
// until the next call on the thread. The fields are printed as given with "GMT" behind them, so
// the caller must pass UTC.
char *MakeDateStr(struct tm *tm)
{
    TCB *tcb = cur_tcb();
    static thread_local char fallback[32];
    char *out = tcb != nullptr ? tcb->thr_dstr : fallback;
    if (tm == nullptr) {
        snprintf(out, 32, "Sun, 01 Jan 1970 01:01:01 GMT");
        return out;
    }
    // The double remainder keeps the index within the table for negative values too: -1 gives 6,
    // "Sat".
    snprintf(out, 32, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[(tm->tm_wday % 7 + 7) % 7],
             tm->tm_mday % 100, kMonths[(tm->tm_mon % 12 + 12) % 12], (tm->tm_year + 1900) % 10000,
             tm->tm_hour % 100, tm->tm_min % 100, tm->tm_sec % 100);
    return out;
}

/* The three date forms of HTTP; NULL for anything else, and for a value
 * too long for the 76-byte work buffer (taken as absent). */
struct tm *Str2Date(const char *text)
{
    TCB *tcb = cur_tcb();
    static thread_local struct tm fallback;
    struct tm *tm = tcb != nullptr ? &tcb->thr_tmp_tm : &fallback;
    // At least four characters are needed because the form is chosen by work[3].
    if (text == nullptr || strlen(text) >= 76 || strlen(text) < 4)
        return nullptr;
    char work[76];
    snprintf(work, sizeof work, "%s", text);
    memset(tm, 0, sizeof *tm);
    char *w[8];
    int year = 0, day = 0, mon = -1;
    const char *time_word = nullptr;
    if (work[3] == ',') {   // Sun, 06 Nov 1994 08:49:37 GMT
        // Five words are enough, so the zone may be missing; it is not looked at when present.
        if (split_words(work, " ", w, 8) < 5)
            return nullptr;
        if (!parse_number(w[1], &day) || (mon = month_of(w[2])) < 0 || !parse_number(w[3], &year))
            return nullptr;
        time_word = w[4];
    } else if (work[3] == ' ') {    // Sun Nov  6 08:49:37 1994
        if (split_words(work, " ", w, 8) < 5)
            return nullptr;
        if ((mon = month_of(w[1])) < 0 || !parse_number(w[2], &day) || !parse_number(w[4], &year))
            return nullptr;
        time_word = w[3];
    } else if (strchr(work, '-') != nullptr) {  // Sunday, 06-Nov-94 08:49:37 GMT
        if (split_words(work, " ", w, 8) < 3)
            return nullptr;
        char *d[4];
        if (split_words(w[1], "-", d, 4) != 3)
            return nullptr;
        if (!parse_number(d[0], &day) || (mon = month_of(d[1])) < 0 || !parse_number(d[2], &year))
            return nullptr;
        time_word = w[2];
    } else {
        return nullptr;
    }
    if (!parse_time(time_word, tm))
        return nullptr;
    tm->tm_mday = day;
    tm->tm_mon = mon;
    // Full and two-digit years meet here: 1994 and 94 both give 94. The weekday word is not
    // stored, so tm_wday stays 0 from the memset.
    tm->tm_year = year > 1900 ? year - 1900 : year;
    return tm;
}

} // extern "C"

namespace {

// url is the filesystem path a download URL maps to below a document root, path the folder that
// really holds the files. Both end in '/'.
struct path_alias_t {
    std::string url, path;
};

std::vector<path_alias_t> *g_alias = nullptr;
pthread_once_t g_alias_once = PTHREAD_ONCE_INIT;

// Resolves links so that the result can be compared with resolved paths such as req->url. The
// closing '/' stops a prefix test from matching a folder with a longer name.
std::string resolved_dir(const char *abs)
{
    std::string p = vm_path(abs);
    char buf[4096];
    if (resolve_path(p.c_str(), buf, sizeof buf) == 0)
        p = buf;
    return p + "/";
}

void alias_init()
{
    // The rows are static and filled under pthread_once, so threads can read them without a lock.
    // A link changed in one of these folders later is not noticed until the process restarts.
    static std::vector<path_alias_t> rows = {
        {resolved_dir("/opt/valmora/mail/httpd-root") + "webmail/tmp/", resolved_dir("/home/mail/#tmp.wm")},
        {resolved_dir("/opt/valmora/mail/httpd-root") + "listweb.tmp/",
         resolved_dir("/home/mail/#tmp.listweb")},
        {resolved_dir("/opt/valmora/mail/mgcon") + "adm/system/ssl/cert.tmp/",
         resolved_dir("/home/mail/#tmp.cert")},
        {resolved_dir("/opt/valmora/mail/mgcon") + "adm/report/img/", resolved_dir("/home/mail/#tmp.img")},
    };
    g_alias = &rows;
}

} // namespace

extern "C" {

/* 1 with the download file in dest when path falls under a download alias
 * and names a regular file below its root; -1 when it falls under an alias
 * but names nothing that may be served; 0 when it is no download. */
int ConvertUrl(const char *path, char *dest, int size)
{
    pthread_once(&g_alias_once, alias_init);
    for (const auto &a : *g_alias) {
        if (strncmp(path, a.url.c_str(), a.url.size()) != 0)
            continue;
        char conv[HTTP_PATH_MAX + 2];
        if (sjis2euc(path + a.url.size(), conv, sizeof conv) != 0 || conv[0] == '\0')
            return -1;
        // The segments are checked after the character conversion, on the bytes that will name the
        // file. "a//b", "a/./b" and "a/../b" are refused.
        for (const char *c = conv; *c != '\0';) {
            const char *e = strchrnul(c, '/');
            size_t n = static_cast<size_t>(e - c);
            if (n == 0 || (n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.'))
                return -1;
            c = *e != '\0' ? e + 1 : e;
        }
        std::string full = a.path + conv;
        char real[HTTP_PATH_MAX + 2];
        struct stat st;
        // The prefix is tested again on the resolved path because a link below the root may lead
        // out of it. Folders and missing files fail here as well.
        if (resolve_path(full.c_str(), real, sizeof real) != 0 ||
            strncmp(real, a.path.c_str(), a.path.size()) != 0 || stat(real, &st) != 0 ||
            !S_ISREG(st.st_mode))
            return -1;
        if (strlen(real) + 1 > static_cast<size_t>(size))
            return -1;
        strcpy(dest, real);
        return 1;
    }
    return 0;
}

} // extern "C"

std::string download_logged(const char *path)
{
    pthread_once(&g_alias_once, alias_init);
    // Either form of a download path may reach the log, so both roots of each row are tried. Below
    // a root, "K/f.txt" becomes "[tag]/f.txt"; without a '/' the whole rest is replaced.
    for (const auto &a : *g_alias)
        for (const std::string *root : {&a.url, &a.path}) {
            if (strncmp(path, root->c_str(), root->size()) != 0)
                continue;
            const char *folder = path + root->size();
            const char *end = strchrnul(folder, '/');
            char tag[9];
            webrt_log_tag(std::string(folder, end).c_str(), tag);
            return std::string(path, root->size()) + "[" + tag + "]" + end;
        }
    return path;
}

extern "C" {

/* The download root that holds a mapped file, or NULL. */
const char *download_root(const char *mapped)
{
    pthread_once(&g_alias_once, alias_init);
    for (const auto &a : *g_alias) {
        if (strncmp(mapped, a.path.c_str(), a.path.size()) == 0)
            return a.path.c_str();
    }
    return nullptr;
}

} // extern "C"
