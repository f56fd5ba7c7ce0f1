/*
 * page.cpp - page output of the web modules through the server's
 * callbacks: headers with ServerSupportFunction, body pieces with
 * WriteClient.  Templates are streamed line by line; only the lines of one
 * repeat block and the expansions of one pass are held.  The answer goes
 * out once: the header at most once (flag 0x1), nothing after flag 0x2.
 */
#include "page.h"

#include "jconv.h"
#include "ntio.h"
#include "rtlog.h"
#include "webcodec.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace {

// Error texts (EUC-JP)
const char no_skelton[] =   // HTML雛形ファイルの指定がありません
    "HTML\xbf\xf7\xb7\xc1\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xce\xbb\xd8\xc4\xea\xa4\xac\xa4\xa2\xa4\xea"
    "\xa4\xde\xa4\xbb\xa4\xf3";
const char no_template[] =  // HTML雛形ファイルが開けません
    "HTML\xbf\xf7\xb7\xc1\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xac\xb3\xab\xa4\xb1\xa4\xde\xa4\xbb\xa4\xf3";
const char no_memory[] =    // メモリが不足しています
    "\xa5\xe1\xa5\xe2\xa5\xea\xa4\xac\xc9\xd4\xc2\xad\xa4\xb7\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9";
const char send_failed[] =  // 送信に失敗しました
    "\xc1\xf7\xbf\xae\xa4\xcb\xbc\xba\xc7\xd4\xa4\xb7\xa4\xde\xa4\xb7\xa4\xbf";
const char no_source[] =    // ソースファイルが開けません
    "\xa5\xbd\xa1\xbc\xa5\xb9\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xac\xb3\xab\xa4\xb1\xa4\xde\xa4\xbb\xa4\xf3";
const char source_failed[] = // ソースファイルの参照に失敗しました
    "\xa5\xbd\xa1\xbc\xa5\xb9\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xce\xbb\xb2\xbe\xc8\xa4\xcb\xbc\xba\xc7\xd4"
    "\xa4\xb7\xa4\xde\xa4\xb7\xa4\xbf";
// The text is plain ASCII and begins with '<', which is how websenderrmsg decides to send it as
// text/html.
const char builtin_error[] = "<FONT SIZE=+1><B>SERVER ERROR</B></FONT><BR><BR>PLEASE, RETRY LATER";

// Bounds a repeat block that never meets a missing parameter, such as one with no placeholder or
// with only a fixed name like "title:1" that exists.
const int max_passes = 65534;

// Copies a finished string, with its closing NUL, into memory from wrt_alloc; NULL when that
// allocation fails.
char *to_request(const std::string &s)
{
    char *c = static_cast<char *>(wrt_alloc(s.size() + 1));
    if (c)
        memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

// Works on one byte with no knowledge of two-byte characters, so a caller that must keep such
// characters whole has to step over them itself. The double quote is replaced because it would end
// a quoted attribute value.
void escape_byte(std::string &o, char c)
{
    switch (c) {
    case '"': o += "&quot;"; break;
    case '&': o += "&amp;"; break;
    case '<': o += "&lt;"; break;
    case '>': o += "&gt;"; break;
    default: o += c;
    }
}

// Bits that callers combine with |. link_iurl also decides the form of the anchor: with it a URL
// opens in the same window, without it in a new one.
enum LinkKinds { link_url = 1, link_adr = 2, link_iurl = 4 };

/* Types 3, 4 and 5: escaped text with links; a byte with the high bit is
 * copied with the byte after it. */
std::string escape_links(const char *v, int kinds, const char *sid)
{
    std::string o;
    for (const char *p = v; *p;) {
        // The second byte of a Shift_JIS character can equal an ASCII sign. In 0x83 0x3C the 0x3C
        // is not '<', and escaping it would break the character.
        if (static_cast<unsigned char>(*p) & 0x80) {
            o += *p++;
            // A high byte at the very end has no partner; without this test p would step over the
            // closing NUL.
            if (*p)
                o += *p++;
            continue;
        }
        // e == p stands for "no link starts here" in all the tests that follow.
        const char *e = p;
        if (kinds & link_url)
            e = skipurl(p);
        if (e == p && (kinds & link_iurl))
            e = skipiurl(p);
        if (e != p) {
            std::string url(p, static_cast<size_t>(e - p));
            o += (kinds & link_iurl) ? "<A HREF=\"" + url + "\">" + url + "</A>"
                                     : "<A HREF=\"" + url + "\" TARGET=\"_blank\">" + url + "</A>";
            p = e;
            continue;
        }
        if (kinds & link_adr)
            e = skipadr(p);
        // URLs have already left the loop, so a moved e can only mean an address. Without
        // link_adr, e still equals p and the byte is treated as plain text.
        if (e != p) {
            std::string adr(p, static_cast<size_t>(e - p));
            // With a session the link carries its id in the cookie argument, so that the mail page
            // is called with the same session.
            if (sid)
                o += "<A HREF=\"mailpane.dll?cookie=" + std::string(sid) + "&type=write&mailto=&to=" + adr +
                     "\">" + adr + "</A>";
            else
                o += "<A HREF=\"mailpane.dll?type=write&mailto=&to=" + adr + "\">" + adr + "</A>";
            p = e;
            continue;
        }
        // Only one byte is consumed, so the search for a link starts again at the very next byte.
        escape_byte(o, *p++);
    }
    return o;
}

/* The entries of a parameter block by stored name (without regard to
 * case, the first of equal names), built once for a repeat block so that
 * its passes do not walk the whole block for every placeholder. */
struct NameIndex {
    // Points at the entries of the block without owning them; the index is usable only while the
    // block keeps those entries and their names.
    std::unordered_map<std::string, PMB *> entries;
    explicit NameIndex(PBLK *pb)
    {
        // emplace leaves an existing key alone, so the first of equal names wins, just as in the
        // list walk of find_entry.
        for (PMB *e = pb->first; e; e = e->next)
            entries.emplace(lower(e->name), e);
    }
    static std::string lower(const char *s)
    {
        std::string l(s);
        // tolower is undefined for negative values other than EOF, which a plain char with the
        // high bit can give.
        for (char &c : l)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return l;
    }
};

// Both ways find the same entry: the index serves the many passes of a repeat block, while single
// lines pass nullptr and walk the list. The name must already carry its index, as in "subj:2".
PMB *find_entry(PBLK *pb, const char *name, const NameIndex *index)
{
    if (index) {
        auto it = index->entries.find(NameIndex::lower(name));
        return it == index->entries.end() ? nullptr : it->second;
    }
    for (PMB *p = pb->first; p; p = p->next)
        if (strcasecmp(p->name, name) == 0)
            return p;
    return nullptr;
}

// Takes each byte alone, unlike escape_links: the bytes 0x83 0x3C come out as 0x83 followed by
// "&lt;".
std::string escape_plain(const char *v)
{
    std::string o;
    for (const char *p = v; *p; p++)
        escape_byte(o, *p);
    return o;
}

// Encodes letters and digits as well: "a b" becomes "%61%20%62".
std::string escape_hex(const char *v)
{
    std::string o;
    char b[4];
    // Read as unsigned, 0x82 prints as "82"; a negative char would be widened and give more digits
    // than b can hold.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(v); *p; p++) {
        snprintf(b, sizeof b, "%%%02X", *p);
        o += b;
    }
    return o;
}

/* The value of e as the page shows it (its display type). */
std::string shown(PBLK *pb, const PMB *e)
{
    // Type 0 and unknown types such as 9 fall to the default and are escaped; only type 1 goes out
    // unchanged, so its value must already be finished HTML.
    switch (e->type) {
    case 1: return e->value;
    case 2: return escape_hex(e->value);
    case 3: return escape_links(e->value, link_url | link_adr, nullptr);
    case 4: {
        // An empty cookie counts as no session. The address bit is then left out and addresses
        // stay plain text, while URLs are still linked.
        const char *sid = pblkfindvalue(pb, "cookie:1");
        return escape_links(e->value, link_iurl | (sid && *sid ? link_adr : 0), sid && *sid ? sid : nullptr);
    }
    case 5: return escape_links(e->value, link_url, nullptr);
    default: return escape_plain(e->value);
    }
}

// Completes a name from the template: "subj" becomes "subj:2" in pass 2 and "subj:1" on a single
// line (index 0), while "subj:3" keeps its own index. end points just past the name.
std::string placeholder_name(const char *start, const char *end, int index)
{
    std::string name(start, static_cast<size_t>(end - start));
    if (name.find(':') == std::string::npos)
        name += ":" + std::to_string(index ? index : 1);
    return name;
}

/* Expands a template line into out; false when a repeat line (index > 0)
 * names a parameter that does not exist. */
bool expand(PBLK *pb, const char *line, int index, const NameIndex *names, std::string &out)
{
    out.clear();
    for (const char *p = line; *p;) {
        if (p[0] == '&' && p[1] == '&') {
            // The name reaches to the next ';' anywhere in the line, blanks included: "a && b; c"
            // asks for the parameter " b".
            const char *semi = strchr(p + 2, ';');
            // An empty name, "&&;", is not a placeholder and stays in the page as text.
            if (semi && semi > p + 2) {
                PMB *e = find_entry(pb, placeholder_name(p + 2, semi, index).c_str(), names);
                if (e)
                    out += shown(pb, e);
                else if (index > 0)
                    return false;               /* incomplete repeat line */
                // Scanning goes on in the template line behind the ';', so a "&&" inside an
                // inserted value is never expanded.
                p = semi + 1;
                continue;
            }
            out += *p++;                        /* the first '&' is text */
            continue;
        }
        out += *p++;
    }
    return true;
}

// Reads errno, so it must run before another call can change it. Numbers other than 441 and 439
// are logged as "WEBHTM".
void log_header_failure(int num)
{
    webrt_log(5, num, "%s ServerSupportFunction() 0x%x", num == 441 ? "WEBERR" : num == 439 ? "WEBSRC" : "WEBHTM",
              errno);
}

/* A header handed to the server; failure is logged with num and ends the
 * answer.  values are the texts the header was filled with (URL, cookie,
 * host name): one holding a CR or LF would add header lines of its own, so
 * such a header is never sent and the answer is the error reply instead. */
int send_header(web_ctx *w, const char *status, const std::string &header, int num,
                std::initializer_list<const char *> values = {})
{
    // Entries may be null, since callers pass the cookie and the host name also for an answer
    // without a cookie.
    for (const char *v : values) {
        if (v && strpbrk(v, "\r\n")) {
            // No system call failed here, so errno is set by hand to give the log and rcode a
            // reason.
            errno = EINVAL;
            w->rcode = errno;
            log_header_failure(num);
            // WRT_HEADER_SENT is not set yet, so the error reply can still send its own header. It
            // passes no values, so this branch cannot be entered a second time.
            websenderrmsg(w, nullptr);
            return -1;
        }
    }
    // Set before the call, so that even a failed header is not followed by a second one.
    w->flags |= WRT_HEADER_SENT;
    DWORD len = static_cast<DWORD>(header.size());
    // Cleared so that an error left by earlier work is not reported as the reason of this call.
    errno = 0;
    if (!w->ecb->ServerSupportFunction(w->ecb->ConnID, 3, const_cast<char *>(status), &len,
                                       reinterpret_cast<LPDWORD>(const_cast<char *>(header.c_str())))) {
        w->rcode = errno;
        log_header_failure(num);
        w->flags |= WRT_FINISHED;
        return -1;
    }
    return 0;
}

// Nothing to write counts as success and does not reach the server. Flags and rcode are left to
// the caller, which finds the reason in errno.
bool write_client(web_ctx *w, const char *data, size_t n)
{
    DWORD len = static_cast<DWORD>(n);
    errno = 0;
    return n == 0 || w->ecb->WriteClient(w->ecb->ConnID, const_cast<char *>(data), &len, 0);
}

/* A page value only the module sets (skelton, cookie, expire): its first
 * entry, by that exact name.  The plain lookup would also take the
 * image-button form name.x of a request. */
const char *page_value(PBLK *pb, const char *name)
{
    return pblkfindvalue(pb, (std::string(name) + ":1").c_str());
}

/* The Set-Cookie part of the page, redirect and push headers: cookie name,
 * value, Domain, and the expiry when the page has one. */
struct Cookie {
    // A null value means no Set-Cookie at all, even when expire is present. date is filled only
    // when both are there, so the header builders test value first and then expire.
    const char *value = nullptr;
    const char *expire = nullptr;
    char date[64] = "";
};

Cookie page_cookie(PBLK *pb)
{
    Cookie c;
    c.value = page_value(pb, "cookie");
    c.expire = page_value(pb, "expire");
    // The parameter counts minutes or seconds depending on the module setting: "10" gives 600
    // seconds with expire_minutes set and 10 without. Text that is no number counts as 0.
    if (c.value && c.expire)
        makeexpiredate(c.date, sizeof c.date, atol(c.expire) * (webrt_module.sess.expire_minutes ? 60 : 1));
    return c;
}

// The attribute makes the compiler check the arguments against fmt; GCC accepts it here only on a
// declaration, hence the separate one.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *s = nullptr;
    int n = vasprintf(&s, fmt, ap);
    va_end(ap);
    // A failed vasprintf gives an empty string.
    std::string r = n >= 0 ? std::string(s, static_cast<size_t>(n)) : std::string();
    free(s);
    return r;
}

/* Log numbers and replies of the template reader: websendhtml answers its
 * failures with error replies, do_serverpush only logs them. */
struct TemplateLogs {
    // One log number for each step of send_template that can fail. The two tables below fill these
    // fields by position, so their order must stay in step.
    int header_copy, footer_copy, block, line_keep, single, read;
    bool replies;
};

const TemplateLogs html_logs = {434, 431, 432, 433, 435, 436, true};
const TemplateLogs push_logs = {448, 445, 446, 447, 449, 450, false};

/* The text after a tag into *rest: leading blanks and tabs skipped, the
 * line end kept; none (NULL) when the rest is exactly CR LF.  False when
 * the copy fails. */
bool tag_rest(const char *line, size_t taglen, char **rest)
{
    const char *r = line + taglen;
    // "<REP>  <UL>\r\n" leaves "<UL>\r\n". A tag followed by a bare LF leaves "\n", which is kept
    // and sent as a header of its own.
    r += strspn(r, " \t");
    if (!strcmp(r, "\r\n")) {
        *rest = nullptr;
        return true;
    }
    *rest = wrt_strdup(r);
    return *rest != nullptr;
}

/* Logs "<what>: %m" with num and, for websendhtml, answers with text. */
int template_failed(web_ctx *w, const TemplateLogs &L, int num, const char *what, const char *text)
{
    // %m prints the current errno, so this must be called straight after the failing step. A null
    // text selects the built-in error page.
    webrt_log(5, num, "%s: %m", what);
    if (L.replies)
        websenderrmsg(w, text);
    return -1;
}

int send_template(web_ctx *w, PBLK *pb, FILE *f, int linemax, const TemplateLogs &L)
{
    // One byte more than linemax for the NUL of fgets. A longer line arrives in pieces, each
    // handled as a line of its own.
    std::string buf(static_cast<size_t>(linemax) + 1, '\0');
    REP rep{};
    // True between a "<REP>" line and its "</REP>"; lines are then collected in rep instead of
    // being sent.
    bool inside = false;
    int result = 0;
    while (fgets(buf.data(), linemax + 1, f)) {
        const char *line = buf.c_str();
        if (!inside) {
            if (!strncmp(line, "<REP>", 5)) {
                repfree(&rep);
                inside = true;
                errno = 0;
                if (!tag_rest(line, 5, &rep.header)) {
                    result = template_failed(w, L, L.header_copy, "ThrStrdup", nullptr);
                    break;
                }
            } else if (!strncmp(line, "</REP>", 6)) {
                // A closing tag without an open block is dropped together with the rest of its
                // line.
                continue;
            } else if (sendsingle(w, pb, line) < 0) {
                result = template_failed(w, L, L.single, "sendsingle", nullptr);
                break;
            }
            continue;
        }
        if (!strncmp(line, "</REP>", 6)) {
            if (!tag_rest(line, 6, &rep.footer)) {
                result = template_failed(w, L, L.footer_copy, "ThrStrdup", no_memory);
                break;
            }
            // The block can go out only now, since its footer stands on the closing line.
            if (sendmulti(w, pb, &rep) < 0) {
                result = template_failed(w, L, L.block, "sendmulti", send_failed);
                break;
            }
            repfree(&rep);
            // A "<REP>" inside an open block is skipped, so blocks do not nest; other lines are
            // kept for the passes.
            inside = false;
        } else if (strncmp(line, "<REP>", 5) != 0 && txtset(&rep.lines, line) < 0) {
            result = template_failed(w, L, L.line_keep, "txtset", nullptr);
            break;
        }
    }
    // fgets returns NULL at the end of the file and on a read error alike; ferror tells them
    // apart. A failure already reported above is not reported twice.
    if (result == 0 && ferror(f)) {
        webrt_log(5, L.read, "ferror: %m");
        websenderrmsg(w, nullptr);
        result = -1;
    }
    // Also releases a block that was still open at the end of the file; its lines are never sent.
    repfree(&rep);
    return result;
}

}  // namespace

extern "C" {

char *webdownmsg(const char *v)
{
    return to_request(escape_plain(v));
}

char *webdownmsg_n(const char *v)
{
    return wrt_strdup(v);
}

char *webdownmsg_h(const char *v)
{
    return to_request(escape_hex(v));
}

char *webdownmsg_u(const char *v)
{
    return to_request(escape_links(v, link_url | link_adr, nullptr));
}

char *webdownmsg_w(const char *v)
{
    return to_request(escape_links(v, link_url, nullptr));
}

// Without a session id, null or empty, addresses are not linked and only URLs become anchors.
char *webdownmsg_i(const char *v, const char *sid)
{
    return to_request(escape_links(v, link_iurl | (sid && *sid ? link_adr : 0), sid && *sid ? sid : nullptr));
}

int txtset(TXTLIST *l, const char *text)
{
    TXTNODE *n = static_cast<TXTNODE *>(wrt_alloc(sizeof(TXTNODE)));
    // Node and text are both obtained before the list is touched, so a failure leaves the list as
    // it was.
    char *t = n ? wrt_strdup(text) : nullptr;
    if (!t) {
        // Kept aside because wrt_free may change errno; ENOMEM stands in when the allocation set
        // none, so callers can log %m.
        int e = errno ? errno : ENOMEM;
        wrt_free(n);
        errno = e;
        return -1;
    }
    n->next = nullptr;
    n->text = t;
    // A null tail means an empty list. Appending at the tail keeps the lines in template order.
    if (l->tail)
        l->tail->next = n;
    else
        l->head = n;
    l->tail = n;
    return 0;
}

void txtfree(TXTLIST *l)
{
    for (TXTNODE *n = l->head; n;) {
        // Read before the node is released, as n->next is gone afterwards.
        TXTNODE *next = n->next;
        wrt_free(n->text);
        wrt_free(n);
        n = next;
    }
    l->head = l->tail = nullptr;
}

void repfree(REP *rep)
{
    wrt_free(rep->header);
    wrt_free(rep->footer);
    // Cleared so that the REP can be filled again and a repeated call frees nothing twice;
    // send_template calls this after each block and once more at its end.
    rep->header = rep->footer = nullptr;
    txtfree(&rep->lines);
}

char *mkname(const char *start, const char *end, int index)
{
    return to_request(placeholder_name(start, end, index));
}

// Returns -1 only when no entry has this name. 0 with a null *out means that the entry exists but
// the copy failed.
int mkvalue(PBLK *pb, const char *name, char **out)
{
    PMB *e = find_entry(pb, name, nullptr);
    *out = e ? to_request(shown(pb, e)) : nullptr;
    return e ? 0 : -1;
}

int makeline(PBLK *pb, const char *line, int index, char **out)
{
    std::string o;
    *out = nullptr;
    // A missing name is no error here: the caller sees 0 with a null *out and can end its repeat.
    if (!expand(pb, line, index, nullptr, o))
        return 0;
    *out = to_request(o);
    return *out ? 0 : -1;
}

// Does not look at WRT_FINISHED before writing; it sets the flag when a write fails. The text ends
// at its first NUL.
int sendline(web_ctx *w, const char *text)
{
    if (!write_client(w, text, strlen(text))) {
        w->rcode = errno;
        webrt_log(5, 427, "WEBSEND WriteClient() 0x%x", errno);
        w->flags |= WRT_FINISHED;
        return -1;
    }
    return 0;
}

int sendsingle(web_ctx *w, PBLK *pb, const char *line)
{
    std::string out;
    // With index 0 a missing parameter only leaves a gap, so expand cannot return false here.
    expand(pb, line, 0, nullptr, out);
    return sendline(w, out.c_str());
}

int sendmulti(web_ctx *w, PBLK *pb, REP *rep)
{
    NameIndex names(pb);
    std::vector<std::string> pass;
    std::string out;
    // Each pass is expanded completely before any of it is sent. With subj:1 and subj:2 present,
    // passes 1 and 2 go out, and pass 3 fails and ends the block. The footer belongs to that
    // failing pass, so a block stopped by max_passes sends none.
    for (int i = 1; i <= max_passes; i++) {
        pass.clear();
        bool complete = true;
        for (TXTNODE *n = rep->lines.head; n && complete; n = n->next) {
            // The first missing name ends the pass. After expansion "s1\r\n" is cut to "s1", while
            // a line of two bytes or fewer, such as an empty "\r\n", keeps its end.
            complete = expand(pb, n->text, i, &names, out);
            /* block lines go out without their line ends */
            if (out.size() > 2)
                for (int k = 0; k < 2 && (out.back() == '\r' || out.back() == '\n'); k++)
                    out.pop_back();
            pass.push_back(out);
        }
        if (!complete) {
            // i > 1 means that at least one pass, and with it the header, went out; a block
            // without any values leaves no trace in the page.
            if (i > 1 && rep->footer)
                sendline(w, rep->footer);
            break;
        }
        if (i == 1 && rep->header)
            sendline(w, rep->header);
        for (const std::string &l : pass)
            sendline(w, l.c_str());
    }
    // The results of sendline are not tested in the loop; a failed write shows up here through
    // rcode.
    return w->rcode == 0 ? 0 : -1;
}

int websendhtml(web_ctx *w, PBLK *pb)
{
    const char *skelton = page_value(pb, "skelton");
    if (!skelton) {
        webrt_log(5, 428, "ERROR NoSkeltonParameter");
        websenderrmsg(w, no_skelton);
        return -1;
    }
    // Skipped when an earlier step already sent a header; the page then continues that answer.
    if (!(w->flags & WRT_HEADER_SENT)) {
        Cookie c = page_cookie(pb);
        const char *m = webrt_module.cookie_name, *d = webrt_module.fqdn;
        std::string h = !c.value ? "Content-Type: text/html; charset=shift_jis\r\n\r\n"
                        : c.expire ? format("Content-Type: text/html; charset=shift_jis\r\nSet-Cookie: %s=%s; "
                                            "Domain=%s; expires=%s;\r\n\r\n",
                                            m, c.value, d, c.date)
                                   : format("Content-Type: text/html; charset=shift_jis\r\nSet-Cookie: %s=%s; "
                                            "Domain=%s;\r\n\r\n",
                                            m, c.value, d);
        // The host name is part of the header only together with a cookie, so it is checked only
        // then.
        if (send_header(w, "200 Ok", h, 429, {c.value, c.value ? d : nullptr}) < 0)
            return -1;
    }
    if (w->flags & WRT_FINISHED)
        return 0;
    // The header is already out at this point, so the message for a missing template becomes the
    // body of the page.
    FILE *f = fopen(skelton, "r");
    if (!f) {
        webrt_log(5, 430, "fopen(%s): %m", skelton);
        websenderrmsg(w, no_template);
        return -1;
    }
    int r = send_template(w, pb, f, 4095, html_logs);
    fclose(f);
    if (r == 0)
        w->flags |= WRT_FINISHED;
    return r;
}

int websendlocation(web_ctx *w, const char *url)
{
    // The caller passes no parameter block, so the cookie is taken from the one of the current
    // request.
    web_tcb *t = tcbget();
    std::string body = format("<html><body><a href=\"%s\">here you are...</a></body></html>", url);
    Cookie c = page_cookie(&t->params);
    const char *m = webrt_module.cookie_name, *d = webrt_module.fqdn;
    // Content-Length has to match the body to the byte, so the body is built before the header.
    unsigned n = static_cast<unsigned>(body.size());
    std::string h =
        !c.value ? format("Location: %s\r\nContent-Type: text/html\r\nContent-Length: %u\r\n\r\n", url, n)
        : c.expire
            ? format("Location: %s\r\nContent-Type: text/html\r\nContent-Length: %u\r\nSet-Cookie: %s=%s; "
                     "expires=%s; Domain=%s;\r\n\r\n",
                     url, n, m, c.value, c.date, d)
            : format("Location: %s\r\nContent-Type: text/html\r\nContent-Length: %u\r\nSet-Cookie: %s=%s; "
                     "Domain=%s;\r\n\r\n",
                     url, n, m, c.value, d);
    if (send_header(w, "302 move", h, 437, {url, c.value, c.value ? d : nullptr}) < 0)
        return -1;
    // Set before the body is written, so that nothing can be added after it even when the write
    // fails.
    w->flags |= WRT_FINISHED;
    if (!write_client(w, body.data(), body.size())) {
        webrt_log(5, 438, "WriteClient: %m");
        w->rcode = errno;
        return -1;
    }
    return 0;
}

int websendsource(web_ctx *w, const char *path)
{
    struct stat st;
    // stat comes first because the header needs the size. A path that fails in stat or in fopen
    // gets the same error reply.
    FILE *f = stat(path, &st) == 0 ? fopen(path, "r") : nullptr;
    if (!f) {
        websenderrmsg(w, no_source);
        return -1;
    }
    if (!(w->flags & WRT_HEADER_SENT) &&
        send_header(w, "200 Ok", format("Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n",
                                        static_cast<int>(st.st_size)),
                    439) < 0) {
        fclose(f);
        return -1;
    }
    if (!(w->flags & WRT_FINISHED)) {
        char buf[4095];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            // Writes by count and not as a string, so NUL bytes in the file pass through.
            if (!write_client(w, buf, n)) {
                w->rcode = errno;
                webrt_log(5, 440, "WEBSRC WriteClient() 0x%x", errno);
                w->flags |= WRT_FINISHED;
                fclose(f);
                return -1;
            }
        }
        if (ferror(f)) {
            fclose(f);
            websenderrmsg(w, source_failed);
            return -1;
        }
    }
    fclose(f);
    w->flags |= WRT_FINISHED;
    return 0;
}

void websenderrmsg(web_ctx *w, const char *msg)
{
    // Holds at most 254 bytes of message and the NUL; longer texts are cut.
    char text[255];
    if (msg)
        euc2sjis(msg, text, sizeof text);
    else
        snprintf(text, sizeof text, "%s", builtin_error);
    size_t n = strlen(text);
    if (!(w->flags & WRT_HEADER_SENT)) {
        // The first character picks the type: a text beginning with '<' is sent as HTML, the other
        // messages as plain text.
        std::string h = format(text[0] == '<' ? "Content-Type: text/html; charset=shift_jis\r\nContent-Length: %u\r\n\r\n"
                                              : "Content-Type: text/plain; charset=shift_jis\r\nContent-Length: %u\r\n\r\n",
                               static_cast<unsigned>(n));
        if (send_header(w, "200 Internal Server Error", h, 441) < 0)
            return;
    }
    if (w->flags & WRT_FINISHED)
        return;
    // Set before the write, so that a second error message cannot follow this one.
    w->flags |= WRT_FINISHED;
    if (!write_client(w, text, n)) {
        w->rcode = errno;
        webrt_log(5, 442, "WEBERR WriteClient() 0x%x", errno);
    }
}

// Starts a page sent in pieces: it sends the header and the opening markup once. Calls of
// do_serverpush then add the pieces, the final one with last set.
int begin_serverpush(void)
{
    web_tcb *t = tcbget();
    web_ctx *w = t->ctx;
    // Recorded in the parameter block, where templates and modules can find it under "src-mode".
    // When it cannot be added, nothing has been sent yet.
    if (!pblkadd(&t->params, "src-mode", "serverpush"))
        return -1;
    Cookie c = page_cookie(&t->params);
    const char *m = webrt_module.cookie_name, *d = webrt_module.fqdn;
    std::string h = !c.value ? "Content-Type: text/html; charset=Shift_JIS\r\n\r\n"
                    : c.expire ? format("Content-Type: text/html; charset=Shift_JIS\r\nSet-Cookie: %s=%s; "
                                        "expires=%s; Domain=%s\r\n\r\n",
                                        m, c.value, c.date, d)
                               : format("Content-Type: text/html; charset=Shift_JIS\r\nSet-Cookie: %s=%s; "
                                        "Domain=%s\r\n\r\n",
                                        m, c.value, d);
    if (send_header(w, "200 Ok", h, 443, {c.value, c.value ? d : nullptr}) < 0)
        return -1;
    return sendline(w, webrt_module.push_open ? webrt_module.push_open
                                              : "<HTML><BODY BGCOLOR=\"white\" TEXT=\"black\" LINK=\"white\" "
                                                "VLINK=\"white\" ALINK=\"white\">");
}

int do_serverpush(const char *template_path, int last)
{
    web_tcb *t = tcbget();
    web_ctx *w = t->ctx;
    FILE *f = fopen(template_path, "r");
    if (!f) {
        webrt_log(5, 444, "fopen(%s): %m", template_path);
        return -1;
    }
    int r = send_template(w, &t->params, f, 1023, push_logs);
    fclose(f);
    // The closing markup follows only a piece that was sent without failure.
    if (r == 0 && last)
        r = sendline(w, webrt_module.push_close ? webrt_module.push_close : "</BODY></HTML>");
    // Flushes after every piece, also after a failed one, so that what was written does not wait
    // for the next.
    w->ecb->WriteFlush();
    return r;
}

}  // extern "C"
