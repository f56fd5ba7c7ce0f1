/*
 * wmutil.cpp - the webmail's shared small routines: header lines of a
 * stored message, byte ranges and small files read under flock, the
 * user's settings in #web/#conf, HTML escaping, bounded code conversion,
 * numbers from request parameters, the progress text, the charset of a
 * Content-Type and a body split into text and links.
 *
 * Called by every page of mailpane and by the modules that link mailcore;
 * touches the settings files /home/mail/<domain>/<user>/#web/#conf/<key>.
 */
#include "wmutil.h"

#include "jconv.h"
#include "ntio.h"
#include "page.h"
#include "rtlog.h"
#include "rtutil.h"
#include "webcodec.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Reads up to n bytes at off into buf; the number read (short at the end
 * of the file), or -1. */
long read_at(int fd, char *buf, size_t n, off_t off)
{
    // pread may deliver less than asked, so the loop goes on from off + got until n bytes, the end
    // of the file or an error.
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        // An error after some data gives the short count; -1 means that not one byte was read.
        if (r < 0)
            return got ? static_cast<long>(got) : -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<long>(got);
}

// Path of a settings file of the request's user. wm_conf_root is read at each call, so a module
// that points it elsewhere redirects the settings from then on.
std::string conf_path(const char *key)
{
    web_tcb *t = tcbget();
    return wrt_real(std::string(wm_conf_root) + t->domain + "/" + t->user + "/#web/#conf/" + key);
}

/* Text converted to Shift_JIS by charset code into request memory. */
char *to_sjis(const char *text, size_t len, int code)
{
    std::string piece(text, len);
    size_t size = len * 2 + 1;
    char *out = static_cast<char *>(wrt_alloc(size));
    if (!out)
        return nullptr;
    // The codes are those of getcode: 0 and 1 pick a converter, any other is copied as it stands,
    // with the NUL that c_str() guarantees at piece[len].
    if (code == 0)
        jis2sjis(piece.c_str(), out, static_cast<int>(size));
    else if (code == 1)
        euc2sjis(piece.c_str(), out, static_cast<int>(size));
    else
        memcpy(out, piece.c_str(), len + 1);
    return out;
}

// When the conversion finds no memory, the page gets NO MEMORY in place of the text, and the call
// still succeeds if that value can be added.
int add_body_text(const char *text, size_t len, int code)
{
    char *s = to_sjis(text, len, code);
    PMB *e = pblkaddex(&tcbget()->params, "rm-body", s ? s : "NO MEMORY", 0);
    wrt_free(s);
    return e ? 0 : -1;
}

// The earliest link of the three schemes, or null. Each scheme is searched from the start and the
// lowest position kept, so an ftp link before an http link wins although http is tried first.
const char *find_link(const char *text)
{
    const char *best = nullptr;
    for (const char *scheme : {"http://", "https://", "ftp://"}) {
        const char *p = findnocase(text, scheme);
        if (p && (!best || p < best))
            best = p;
    }
    return best;
}

} // namespace

extern "C" {

const char *wm_conf_root = "/home/mail/";

// Iterator over header lines: the first call passes the text, later ones null. Lines are cut out
// of the caller's buffer, which must stay in place and writable. The position sits in the request
// block, so one request can run just one walk at a time.
char *get1header(char *text)
{
    web_tcb *t = tcbget();
    if (text) {
        // Unfold in place: CR LF and the blanks after it become one space;
        // a backslash just before the fold goes too.
        char *w = text;
        for (char *r = text; *r;) {
            if (r[0] == '\r' && r[1] == '\n' && (r[2] == ' ' || r[2] == '\t')) {
                r += 2;
                while (*r == ' ' || *r == '\t')
                    r++;
                if (w > text && w[-1] == '\\')
                    w--;
                *w++ = ' ';
                continue;
            }
            *w++ = *r++;
        }
        *w = '\0';
        t->hdrcur = text;
    }
    char *line = t->hdrcur;
    if (!line)
        return nullptr;
    // A line counts only when its CR is there. A tail without one ends the walk and clears the
    // cursor, so further calls give null too.
    char *cr = strchr(line, '\r');
    if (!cr) {
        t->hdrcur = nullptr;
        return nullptr;
    }
    *cr = '\0';
    t->hdrcur = cr[1] == '\n' ? cr + 2 : cr + 1;
    return line;
}

// A range that reaches past the end of the file gives a shorter text, not an error. Null means a
// bad range, no memory or a failed read.
char *disk2memory(int fd, int offset, unsigned n)
{
    if (offset < 0 || n > UINT_MAX - 16) {
        errno = EINVAL;
        return nullptr;
    }
    char *buf = static_cast<char *>(wrt_alloc(static_cast<size_t>(n) + 16));
    if (!buf)
        return nullptr;
    long got = read_at(fd, buf, n, offset);
    if (got < 0) {
        wrt_free(buf);
        return nullptr;
    }
    buf[got] = '\0';
    return buf;
}

// Sets the NUL that strncpy leaves out when the source is too long. strncpy also pads short text
// with zeros, so dst needs room for all n bytes.
char *sncpy(char *dst, const char *src, int n)
{
    if (n <= 0)
        return dst;
    strncpy(dst, src, static_cast<size_t>(n - 1));
    dst[n - 1] = '\0';
    return dst;
}

// The shared lock waits for a memory2file that is writing, so size and bytes belong to one
// finished write. An empty file gives an empty string, a missing one null.
char *file2memory(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    char *buf = nullptr;
    struct stat st;
    if (flock(fd, LOCK_SH) == 0 && fstat(fd, &st) == 0 && st.st_size < INT_MAX - 16) {
        buf = static_cast<char *>(wrt_alloc(static_cast<size_t>(st.st_size) + 1));
        long got = buf ? read_at(fd, buf, static_cast<size_t>(st.st_size), 0) : -1;
        if (got < 0) {
            wrt_free(buf);
            buf = nullptr;
        } else {
            buf[got] = '\0';
        }
    }
    close(fd);
    return buf;
}

int memory2file(const char *text, const char *path)
{
    if (!text || !*text) {
        unlink(path);
        return 0;
    }
    // No O_TRUNC here: the file is opened before it is locked, and truncating now would empty it
    // under a reader that holds the shared lock.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        webrt_log(5, 30, "m2f: open(%s): %m", path);
        return -1;
    }
    if (flock(fd, LOCK_EX) != 0) {
        webrt_log(5, 31, "m2f: flock(%s): %m", path);
        close(fd);
        return -1;
    }
    size_t n = strlen(text), done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, text + done, n - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    // Cutting the file after the write removes the tail of a longer old text, and is done only
    // when all n bytes were written.
    int rc = done == n && ftruncate(fd, static_cast<off_t>(n)) == 0 ? 0 : -1;
    if (rc < 0)
        webrt_log(5, 30, "m2f: open(%s): %m", path);
    close(fd);
    return rc;
}

char *confget_str(const char *key)
{
    return file2memory(conf_path(key).c_str());
}

// -1 stands for a file that could not be read, 0 for text without a number. strtol stops at the
// first character that does not fit, so "12abc" gives 12.
int confget_num(const char *key)
{
    char *text = confget_str(key);
    if (!text)
        return -1;
    long v = strtol(text, nullptr, 10);
    wrt_free(text);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// The copy comes from strdup and is released with free(); null is copied as an empty string.
char *xstrdup(const char *text)
{
    return strdup(text ? text : "");
}

int xstrlen(const char *text)
{
    return text ? static_cast<int>(strlen(text)) : 0;
}

// Escapes buf in place. The result is built in work first, because an escape is longer than its
// character and would overwrite input not yet read.
void html_quote(char *buf, int size)
{
    if (size <= 0)
        return;
    char work[1024];
    size_t o = 0;
    int used = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(buf);
    // The escaped text stops at the end of the input, at size - 1 input
    // bytes or once it passes 1009 bytes; the longest escape is 6.
    while (*p && used < size - 1 && o <= 1009) {
        const char *esc = nullptr;
        switch (*p) {
        case '"': esc = "&quot;"; break;
        case '&': esc = "&amp;"; break;
        case '<': esc = "&lt;"; break;
        case '>': esc = "&gt;"; break;
        }
        if (esc) {
            size_t n = strlen(esc);
            memcpy(work + o, esc, n);
            o += n;
            p++;
            used++;
        } else if (*p & 0x80) {
            work[o++] = static_cast<char>(*p++);
            used++;
            // The second byte of the pair only when it is one: a lead byte
            // before '<' or the terminator leaves that byte to the loop.
            if (is_sjis2(*p) && used < size - 1) {
                work[o++] = static_cast<char>(*p++);
                used++;
            }
        } else {
            work[o++] = static_cast<char>(*p++);
            used++;
        }
    }
    // Text that outgrew buf is cut to size - 2 bytes: four '<' with size 8 make 16 bytes, of which
    // 6 stay, one full escape and half of the next.
    if (o > static_cast<size_t>(size - 1))
        o = size >= 2 ? static_cast<size_t>(size - 2) : 0;
    memcpy(buf, work, o);
    buf[o] = '\0';
}

// The conversion runs in work, and just the text with its NUL is copied, so the bytes of dst
// behind it stay as they were. A len above 1024 counts as 1024.
int j2s(const char *src, char *dst, int len)
{
    if (len <= 0)
        return -1;
    if (len > 1024)
        len = 1024;
    char work[1024];
    int r = jis2sjis(src ? src : "", work, len);
    work[len - 1] = '\0';
    memcpy(dst, work, strlen(work) + 1);
    return r;
}

// Returns the 32 bits as int, so values from 2147483648 up arrive negative (4294967295 is -1), and
// callers that need an index must test for that. A sign is no digit, so "-5" gives 0.
int atodw(const char *text)
{
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t')
        text++;
    uint64_t v = 0;
    for (int i = 0; i < 11 && *text >= '0' && *text <= '9'; i++, text++)
        v = v * 10 + static_cast<unsigned>(*text - '0');
    // Eleven digits overflow 32 bits: the value is clamped, never wrapped.
    if (v > UINT32_MAX)
        v = UINT32_MAX;
    return static_cast<int>(static_cast<uint32_t>(v));
}

// Keeps one procmsg per block: an existing one is updated, otherwise a new one is added.
int setprocmsg(PBLK *pb, const char *text)
{
    PMB *e = pblkfind(pb, "procmsg:1");
    if (e) {
        if (!pblkupdate(e, text)) {
            webrt_log(5, 212, "<< pblkupdate()");
            return -1;
        }
        return 0;
    }
    if (!pblkaddex(pb, "procmsg", text, 0)) {
        webrt_log(5, 213, "<< pblkadd()");
        return -1;
    }
    return 0;
}

int getcode(const char *ct)
{
    if (!ct || findnocase(ct, "iso-2022-jp"))
        return 0;
    if (findnocase(ct, "euc-jp"))
        return 1;
    if (findnocase(ct, "shift_jis"))
        return 2;
    return 0;
}

int is_sjis1(int c)
{
    return (c >= 0x81 && c <= 0x9f) || (c >= 0xe0 && c <= 0xfc);
}

// Trail bytes include ASCII letters and signs such as '\' (0x5c), so text has to be walked from
// the front to tell a trail byte from a character. c must come from an unsigned char.
int is_sjis2(int c)
{
    return (c >= 0x40 && c <= 0x7e) || (c >= 0x80 && c <= 0xfc);
}

int outputbody(char *text, int code)
{
    const char *p = text ? text : "";
    for (;;) {
        const char *link = find_link(p);
        if (!link)
            return add_body_text(p, strlen(p), code);
        if (add_body_text(p, static_cast<size_t>(link - p), code) < 0)
            return -1;
        const char *end = link;
        // A link longer than its markup can hold continues as text.
        while (*end && url_char(end) && end - link < 480)
            end++;
        std::string url(link, static_cast<size_t>(end - link));
        // Two copies of at most 480 bytes and 31 bytes of markup make 991, so snprintf cuts
        // nothing.
        char html[1024];
        snprintf(html, sizeof html, "<a href=\"%s\" target=\"_blank\">%s</a>", url.c_str(), url.c_str());
        if (!pblkaddex(&tcbget()->params, "rm-body", html, 1))
            return -1;
        p = end;
    }
}

} // extern "C"

/* The phone's subject: list tags and reply prefixes off, blanks folded,
 * cut to the width of the phone's line. */
std::string wm_phone_subject(const std::string &in, int width)
{
    const char *p = in.c_str();
    p += strspn(p, " \t");
    for (;;) {
        if (*p == '[' || *p == '(') {
            char close = *p == '[' ? ']' : ')';
            // An opening bracket without its partner gives an empty subject.
            const char *e = strchr(p, close);
            if (!e)
                return std::string();
            bool high = false;
            for (const char *c = p; c < e; c++)
                high = high || (static_cast<unsigned char>(*c) & 0x80);
            // A bracket that holds bytes above 0x7f is kept as part of the subject, and the
            // stripping ends there.
            if (high)
                break;
            p = e + 1;
        } else if (strncasecmp(p, "fw:", 3) == 0 || strncasecmp(p, "re:", 3) == 0) {
            p += 3;
        } else if (strncasecmp(p, "forward:", 8) == 0) {
            p += 8;
        } else {
            break;
        }
        p += strspn(p, " \t");
        if (!*p)
            return std::string();
    }
    int limit = width - 6;
    if (limit <= 0)
        return std::string();
    std::string out;
    for (size_t i = 0; p[i] && static_cast<int>(out.size()) < limit;) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == ' ' || c == '\t') {
            while (p[i] == ' ' || p[i] == '\t')
                i++;
            out += ' ';
            continue;
        }
        if (c & 0x80) {
            // A pair needs two free bytes: with width 26 the limit is 20, and at 19 bytes the text
            // ends rather than keep half a character.
            if (static_cast<int>(out.size()) >= limit - 1 || !p[i + 1])
                break;
            out += p[i];
            out += p[i + 1];
            i += 2;
            continue;
        }
        out += p[i++];
    }
    return out;
}

bool wm_add_paging(const char *fid, int hex_size, int page, int pages, const char *count_name,
                   const char *count_prefix, const char *const labels[4], wm_adder add, const wm_page_link &link)
{
    std::string hex(static_cast<size_t>(hex_size), '\0');
    convhex(fid, hex.data(), hex_size);
    char count[64];
    snprintf(count, sizeof count, "%s%d/%d", count_prefix, page, pages);
    if (!add(count_name, count, 1, 163))
        return false;
    // Page 1 of 3 gives plain labels for first and previous and links to pages 2 and 3; with a
    // single page all four stay plain.
    const int targets[4] = {1, page - 1, page + 1, pages};
    const bool on[4] = {page > 1, page > 1, page < pages, page < pages};
    for (int k = 0; k < 4; k++) {
        std::string label = wm_sjis(labels[k]);
        // The string that link returns lives until the end of this full expression, that is until
        // add has returned.
        if (!add("rs-sidlist", on[k] ? link(hex.c_str(), targets[k], k, label).c_str() : label.c_str(), 1, 163))
            return false;
    }
    return true;
}

std::string wm_sjis(const char *euc)
{
    std::string out(strlen(euc) * 2 + 1, '\0');
    euc2sjis(euc, out.data(), static_cast<int>(out.size()));
    out.resize(strlen(out.c_str()));
    return out;
}

// Returns -1 so that a caller can send the message and fail in one return statement.
int wm_error(const char *euc)
{
    websenderrmsg(tcbget()->ctx, euc);
    return -1;
}
