/*
 * pblk.cpp - parameter blocks (urlencoded forms, header lines, page values)
 * and multipart/form-data bodies split into parts.  Entries and parts live
 * in request memory.  Entry names carry their occurrence: the first "to" is
 * stored as "to:1", the second as "to:2".
 */
#include "qlist.h"
#include "rtlog.h"
#include "rtutil.h"
#include "webrt.h"

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <strings.h>

namespace {

/* URL decoding in place of [s, end); returns the decoded end. */
char *url_decode(char *s, char *end)
{
    // Each step consumes one to three bytes and writes one, so the write position never passes the
    // read position and decoding in place loses nothing. No NUL is written here; the caller ends
    // the text at the returned position. "a%20b+c" becomes "a b c" and returns s + 5.
    char *o = s;
    for (char *p = s; p < end; p++) {
        // A percent sign without two hex digits before end, as in "%4" or "%zz", reaches the last
        // branch and is copied as it stands.
        if (*p == '+') {
            *o++ = ' ';
        } else if (*p == '%' && end - p > 2 && b64codec::hex_value(p[1]) >= 0 && b64codec::hex_value(p[2]) >= 0) {
            *o++ = static_cast<char>(b64codec::hex_value(p[1]) << 4 | b64codec::hex_value(p[2]));
            p += 2;
        } else {
            *o++ = *p;
        }
    }
    return o;
}

/* How many entries of a block carry each name followed by ':' (lower
 * case): an entry "to:2" counts for "to", "a:1:1" for "a" and for "a:1".
 * Kept for the block last added to on this thread while nothing else
 * changed its end, so that a page of thousands of values is not quadratic;
 * rebuilt from the block otherwise. */
struct NameCounts {
    PBLK *pb = nullptr;
    PMB *last = nullptr;
    std::unordered_map<std::string, int> counts;
};
// One table per thread, so no lock is needed. It describes a single block: adding to two blocks in
// turn rebuilds it at each switch.
thread_local NameCounts name_counts;

std::string lower(const char *s, size_t n)
{
    std::string l(s, n);
    for (char &c : l)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return l;
}

// Keys are lower-cased prefixes, so "To" and "to" share one numbering, in line with the
// case-insensitive comparison in pblkfind.
void count_name(const char *stored)
{
    for (const char *c = stored; *c; c++)
        if (*c == ':')
            name_counts.counts[lower(stored, static_cast<size_t>(c - stored))]++;
}

/* 1 + the entries already stored as name followed by ':'. */
int getcount(PBLK *pb, const char *name)
{
    // The block's address and its last entry stand for its whole content. A change that leaves the
    // last entry in place goes unnoticed here, so code making one must reset name_counts.pb, as
    // pblkremove does.
    if (name_counts.pb != pb || name_counts.last != pb->last) {
        name_counts.counts.clear();
        for (PMB *e = pb->first; e; e = e->next)
            count_name(e->name);
        name_counts.pb = pb;
        name_counts.last = pb->last;
    }
    auto it = name_counts.counts.find(lower(name, strlen(name)));
    return 1 + (it == name_counts.counts.end() ? 0 : it->second);
}

/* An entry, its name and its first value are one block; a value set later
 * by pblkupdate is a block of its own. */
char *inline_value(PMB *e)
{
    // The position is worked out from the stored name, so the name must be complete, with its
    // suffix and NUL, before this is called.
    return e->name + strlen(e->name) + 1;
}

void pmbfree(PMB *e)
{
    // Only a value set by pblkupdate has its own allocation; the first one goes with the entry.
    // The test reads e->name, which lies in the entry's block, so it must come before the entry is
    // freed.
    if (e->value != inline_value(e))
        wrt_free(e->value);
    wrt_free(e);
}

bool line_space(char c)
{
    return c == ' ' || c == '\t';
}

/* The text of [s, e) with leading blanks and tabs and trailing CR and LF
 * removed, as a std::string. */
std::string header_text(const char *s, const char *e)
{
    while (s < e && line_space(*s))
        s++;
    while (e > s && (e[-1] == '\r' || e[-1] == '\n'))
        e--;
    return std::string(s, static_cast<size_t>(e - s));
}

/* A delimiter line at data[pos] (start of data or after an LF): 1 part
 * delimiter, 2 closing delimiter, 0 none; *after is the next position. */
int checkboundary(const char *data, int len, int pos, const std::string &dash, int *after)
{
    // The boundary must be followed directly by a line end or by the closing dashes, so with
    // boundary "ab" a line "--abc" is ordinary data. *after is written only when the result is not
    // 0.
    int n = static_cast<int>(dash.size());
    if (len - pos < n || memcmp(data + pos, dash.data(), static_cast<size_t>(n)) != 0)
        return 0;
    int p = pos + n;
    if (p < len && data[p] == '\n') {
        *after = p + 1;
        return 1;
    }
    if (len - p >= 2 && data[p] == '\r' && data[p + 1] == '\n') {
        *after = p + 2;
        return 1;
    }
    if (len - p >= 4 && memcmp(data + p, "--\r\n", 4) == 0) {
        *after = p + 4;
        return 2;
    }
    return 0;
}

int find_lf(const char *data, int len, int from)
{
    // A start at or beyond len gives -1, so callers can continue from lf + 1 even when the LF was
    // the last byte.
    const void *p = from < len ? memchr(data + from, '\n', static_cast<size_t>(len - from)) : nullptr;
    return p ? static_cast<int>(static_cast<const char *>(p) - data) : -1;
}

bool blank_only(const char *s, int n)
{
    // strchr also finds the terminator of its set, so a NUL byte counts as blank here.
    for (int i = 0; i < n; i++)
        if (!strchr(" \t\r\n", s[i]))
            return false;
    return true;
}

char *memdup(const char *s, int n)
{
    // The extra byte holds a NUL, so the copy can be read as a string while bodies may still
    // contain NUL bytes of their own.
    char *c = static_cast<char *>(wrt_alloc(static_cast<size_t>(n) + 1));
    if (c) {
        memcpy(c, s, static_cast<size_t>(n));
        c[n] = '\0';
    }
    return c;
}

void mpbfree(MPB *m)
{
    pblkrelease(&m->hdrs);
    wrt_free(m->head);
    wrt_free(m->body);
    wrt_free(m);
}

/* Appends a part with copies of its header text and body. */
bool mpbcreate(MPRT *mp, const char *head, int headlen, const char *body, int bodylen)
{
    MPB *m = static_cast<MPB *>(wrt_alloc(sizeof(MPB)));
    if (!m)
        return false;
    // Zeroing gives the part an empty header list, so mpbfree can walk it even when a later step
    // fails.
    memset(m, 0, sizeof *m);
    m->head = memdup(head, headlen);
    m->body = memdup(body, bodylen);
    // pblkmakehead writes NULs into the text it parses. It gets a scratch copy so that m->head
    // stays whole for the searches in makepblkbymprt.
    char *work = memdup(head, headlen);
    m->bodylen = bodylen;
    if (!m->head || !m->body || !work || pblkmakehead(&m->hdrs, work) < 0) {
        wrt_free(work);
        mpbfree(m);
        return false;
    }
    wrt_free(work);
    qinlast(mp, m);
    return true;
}

/* An entry for a value of received bytes, of which the text is what comes
 * before its first NUL. */
PMB *pblkaddlen(PBLK *pb, const char *name, const char *value, size_t received, unsigned type)
{
    if (!name) {
        webrt_log(5, 770, "pblkaddex: NULL name");
        return nullptr;
    }
    if (!value) {
        webrt_log(5, 771, "pblkaddex: NULL value for %s", name);
        return nullptr;
    }
    char suffix[16];
    snprintf(suffix, sizeof suffix, ":%d", getcount(pb, name));
    size_t n = strlen(name), sl = strlen(suffix), vl = strlen(value);
    // Entry, name, suffix and value share one allocation. For "to" and "a@b" as the first
    // occurrence, the bytes after the PMB are 2 + 2 + 1 + 3 + 1 = 9, holding "to:1" and "a@b" with
    // their NULs.
    PMB *e = static_cast<PMB *>(wrt_alloc(sizeof(PMB) + n + sl + 1 + vl + 1));
    if (!e) {
        webrt_log(5, 772, "<< pblkaddex()");
        return nullptr;
    }
    memset(e, 0, sizeof *e);
    e->name = reinterpret_cast<char *>(e + 1);
    memcpy(e->name, name, n);
    memcpy(e->name + n, suffix, sl + 1);
    e->value = inline_value(e);
    memcpy(e->value, value, vl + 1);
    e->type = type;
    // The received length is kept even when a NUL cut the stored text short; pblkcut compares the
    // two.
    e->len = static_cast<int>(received);
    qinlast(pb, e);
    // getcount has just brought the table in line with this block, so counting the one new name
    // and moving last forward avoids a rebuild at the next add.
    if (name_counts.pb == pb) {
        count_name(e->name);
        name_counts.last = e;
    }
    return e;
}

}  // namespace

extern "C" {

char *getelement(const char *text, const char *name, char *dst, int len)
{
    if (len <= 0)
        return dst;
    // The whole buffer is cleared first, so a missing element or a null text yields an empty
    // string. With len of 0 or less dst is not touched.
    memset(dst, 0, static_cast<size_t>(len));
    size_t nlen = strlen(name);
    const char *p = text;
    while (p && *p) {
        p += strspn(p, " \t");
        const char *end = strchr(p, ';');
        if (!end)
            end = p + strlen(p);
        if (strncasecmp(p, name, nlen) == 0) {
            const char *q = p + nlen;
            q += strspn(q, " \t");
            // The name must be followed by '=', blanks allowed between, within the same element.
            // Asking for "name" therefore skips "names=x", and "filename=x" fails the comparison
            // at its first letter.
            if (*q == '=' && q < end) {
                q++;
                q += strspn(q, " \t");
                if (q > end)
                    q = end;
                std::string v(q, static_cast<size_t>(end - q));
                while (!v.empty() && strchr(" \t\r\n", v.back()))
                    v.pop_back();
                // One pair of enclosing quotes is removed after the trailing blanks, so blanks
                // inside the quotes stay: name=" a " gives " a ". A lone quote is kept.
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                    v = v.substr(1, v.size() - 2);
                // A value longer than len - 1 bytes is cut to fit and still terminated.
                snprintf(dst, static_cast<size_t>(len), "%s", v.c_str());
                return dst;
            }
        }
        p = *end ? end + 1 : nullptr;
    }
    return dst;
}

PMB *pblkaddex(PBLK *pb, const char *name, const char *value, unsigned type)
{
    // strlen must not see a null value; it is passed on so that pblkaddlen logs it and returns
    // nullptr.
    return value ? pblkaddlen(pb, name, value, strlen(value), type) : pblkaddlen(pb, name, value, 0, type);
}

PMB *pblkadd(PBLK *pb, const char *name, const char *value)
{
    return pblkaddex(pb, name, value, 0);
}

PMB *pblkfind(PBLK *pb, const char *name)
{
    // A name with a colon is taken as a full stored name, so "to:2" reaches the second value. A
    // plain name finds the first occurrence only.
    if (strchr(name, ':')) {
        for (PMB *e = pb->first; e; e = e->next)
            if (strcasecmp(e->name, name) == 0)
                return e;
        return nullptr;
    }
    // "ok" matches "ok:1" or "ok.x:1", whichever comes first in the list; the second form is how a
    // form's image button arrives, as a coordinate.
    std::string plain = std::string(name) + ":1";
    std::string image = std::string(name) + ".x:1";
    for (PMB *e = pb->first; e; e = e->next)
        if (strcasecmp(e->name, plain.c_str()) == 0 || strcasecmp(e->name, image.c_str()) == 0)
            return e;
    return nullptr;
}

char *pblkfindvalue(PBLK *pb, const char *name)
{
    PMB *e = pblkfind(pb, name);
    return e ? e->value : nullptr;
}

char *pblkupdate(PMB *e, const char *value)
{
    // The copy is made before the old value is freed, so value may point into the entry's current
    // text, and a failed allocation leaves the entry unchanged.
    char *v = wrt_strdup(value);
    if (!v)
        return nullptr;
    if (e->value != inline_value(e))
        wrt_free(e->value);
    e->value = v;
    e->len = static_cast<int>(strlen(v));
    return v;
}

void pblkrelease(PBLK *pb)
{
    for (PMB *e = pb->first; e;) {
        PMB *next = e->next;
        pmbfree(e);
        e = next;
    }
    // The PBLK itself belongs to the caller and is left empty, ready for new entries.
    pb->first = pb->last = nullptr;
    if (name_counts.pb == pb)
        name_counts.pb = nullptr;
}

int pblkmake(PBLK *pb, char *query)
{
    char *p = query;
    for (int fields = 1; *p; fields++) {
        char *eq = strchr(p, '=');
        if (!eq)
            break;
        // The limit is tested before a field is added, so exactly WRT_FORM_MAX fields are
        // accepted. One more empties the block, including entries it held before the call, and
        // sets errno to E2BIG.
        if (fields > WRT_FORM_MAX) {
            pblkrelease(pb);
            errno = E2BIG;
            return -1;
        }
        char *val = eq + 1;
        // The separator is located before anything is decoded; otherwise a "%26" in the value
        // would turn into '&' and split it. The query text is overwritten as parsing proceeds.
        char *amp = strchr(val, '&');
        char *vend = amp ? amp : val + strlen(val);
        *url_decode(p, eq) = '\0';
        char *vdec = url_decode(val, vend);
        *vdec = '\0';
        // The length passed is that of the decoded bytes, so "a=x%00y" stores "x" with a length of
        // 3.
        if (!pblkaddlen(pb, p, val, static_cast<size_t>(vdec - val), 0)) {
            pblkrelease(pb);
            return -1;
        }
        if (!amp)
            break;
        p = amp + 1;
    }
    return 0;
}

int pblkmakehead(PBLK *pb, char *text)
{
    // Names are cut out of text in place, while values are assembled separately because folded
    // lines must be joined. "Subject: a\r\n b\r\n" is stored as "Subject:1" with the value "a b".
    char *p = text;
    while (*p) {
        text = p;                               /* the name starts here */
        char *colon = strchr(p, ':');
        if (!colon)
            break;
        *colon = '\0';
        char *v = colon + 1;
        char *lf = strchr(v, '\n');
        char *vend = lf ? lf : v + strlen(v);
        std::string value = header_text(v, vend);
        p = lf ? lf + 1 : vend;
        /* continuation lines */
        while (line_space(*p)) {
            char *l2 = strchr(p, '\n');
            char *e2 = l2 ? l2 : p + strlen(p);
            value += ' ';
            value += header_text(p, e2);
            p = l2 ? l2 + 1 : e2;
        }
        if (!pblkaddex(pb, text, value.c_str(), 0)) {
            pblkrelease(pb);
            return -1;
        }
    }
    return 0;
}

int mprtmake(MPRT *mp, char *data, int len, const char *boundary)
{
    // Missing data or boundary is no error: the result is 0 and no part is added. -1 is returned
    // only when memory runs out or there are too many parts, and then the list is emptied.
    if (!data || len <= 0 || !boundary || !*boundary)
        return 0;
    std::string dash = std::string("--") + boundary;
    int pos = 0;
    while (pos < len && strchr(" \t\r\n", data[pos]) && data[pos])
        pos++;
    int next;
    int kind = checkboundary(data, len, pos, dash, &next);
    auto fail = [&]() {
        mprtrelease(mp);
        return -1;
    };
    // Text left after the closing delimiter, or after the last LF where headers were expected, is
    // kept as a part with an empty header unless it is blank.
    auto epilogue = [&](int from) {
        if (from < len && !blank_only(data + from, len - from))
            return mpbcreate(mp, "", 0, data + from, len - from);
        return true;
    };
    if (kind == 2)
        return epilogue(next) ? 0 : fail();
    if (kind != 1)
        return 0;
    int start = next, parts = 0;
    for (;;) {
        /* header block */
        int head_end = -1, body = -1;
        int k = checkboundary(data, len, start, dash, &next);
        // Two delimiter lines in a row enclose nothing, so no part is made and the search starts
        // again after the second.
        if (k == 1) {
            start = next;
            continue;
        }
        if (k == 2)
            return 0;
        // A blank line straight after the delimiter means a part without headers: head_end equals
        // start and the header length is 0.
        if (len - start >= 2 && data[start] == '\r' && data[start + 1] == '\n') {
            head_end = start;
            body = start + 2;
        } else {
            int lf = find_lf(data, len, start);
            if (lf < 0)
                return epilogue(start) ? 0 : fail();
            bool restart = false;
            for (; lf >= 0; lf = find_lf(data, len, lf + 1)) {
                if (len - lf >= 3 && data[lf + 1] == '\r' && data[lf + 2] == '\n') {
                    // The header text excludes its final line end. With "A: b\r\n\r\nxyz" at start
                    // 0, lf is 5, head_end is 4 and body is 8.
                    head_end = lf > start && data[lf - 1] == '\r' ? lf - 1 : lf;
                    body = lf + 3;
                    break;
                }
                // A delimiter met before the blank line drops the unfinished headers; a part
                // delimiter starts over behind it, a closing one ends the parse.
                k = checkboundary(data, len, lf + 1, dash, &next);
                if (k == 2)
                    return 0;
                if (k == 1) {
                    start = next;
                    restart = true;
                    break;
                }
            }
            if (restart)
                continue;
            if (body < 0)
                return 0;                       /* header block never closed */
        }
        /* body up to the next delimiter line */
        int end = len, after = len;
        k = 0;
        // A delimiter may stand right at the body's start, where the LF search below would miss
        // it; the body is then empty.
        if (data[body - 1] == '\n')
            k = checkboundary(data, len, body, dash, &after);
        if (k) {
            end = body;
        } else {
            for (int lf = find_lf(data, len, body); lf >= 0; lf = find_lf(data, len, lf + 1)) {
                k = checkboundary(data, len, lf + 1, dash, &after);
                if (k) {
                    // The line end before a delimiter belongs to the delimiter, so
                    // "abc\r\n--b\r\n" gives a body of 3 bytes. Without any further delimiter the
                    // body runs to len.
                    end = lf > body && data[lf - 1] == '\r' ? lf - 1 : lf;
                    break;
                }
            }
        }
        if (++parts > WRT_FORM_MAX) {
            fail();
            // errno is set after the release so that the freeing cannot overwrite it.
            errno = E2BIG;
            return -1;
        }
        if (!mpbcreate(mp, data + start, head_end - start, data + body, end - body))
            return fail();
        if (k == 1) {
            start = after;
            continue;
        }
        if (k == 2)
            return epilogue(after) ? 0 : fail();
        return 0;
    }
}

int pblkcut(const PMB *e)
{
    // Nonzero when the received value held a NUL, so that the text is shorter than len. After
    // pblkupdate the two agree again.
    return static_cast<size_t>(e->len) != strlen(e->value);
}

void pblkremove(PBLK *pb, PMB *e)
{
    qoutany(pb, e);
    pmbfree(e);
    // Removing an entry from the middle leaves pb->last as it was, which getcount could not
    // detect, so the table is discarded.
    if (name_counts.pb == pb)
        name_counts.pb = nullptr;
}

void mprtdel(MPRT *mp, MPB *part)
{
    qoutany(mp, part);
    mpbfree(part);
}

void mprtrelease(MPRT *mp)
{
    for (MPB *m = mp->first; m;) {
        MPB *next = m->next;
        mpbfree(m);
        m = next;
    }
    mp->first = mp->last = nullptr;
}

int makepblkbymprt(PBLK *pb, MPRT *mp)
{
    for (MPB *m = mp->first; m;) {
        // The successor is read first because mprtdel may free the current part.
        MPB *next = m->next;
        // Parts whose header mentions "attachment" stay in the list unless empty. Others with a
        // name become entries of pb and leave the list; those without a name stay.
        if (strstr(m->head, "attachment")) {
            if (m->bodylen == 0)
                mprtdel(mp, m);
        } else {
            char name[4096];
            getelement(m->head, "name", name, sizeof name);
            if (*name) {
                // On failure the entries already moved remain in pb and the remaining parts in mp;
                // the caller still has to release both.
                if (!pblkaddlen(pb, name, m->body, static_cast<size_t>(m->bodylen), 0))
                    return -1;
                mprtdel(mp, m);
            }
        }
        m = next;
    }
    return 0;
}

}  // extern "C"
