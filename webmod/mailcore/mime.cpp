/*
 * mime.cpp - the MIME tree of a stored message (multiparts, enclosed
 * messages, RFC 2231 parameter continuations), part paths, file names and
 * media types of parts, and the message cache of an open folder.
 *
 * The tree keeps offsets only; header bytes are read per part with
 * disk2memory and the file is scanned line by line in pieces of at most
 * 2046 bytes.  Every node and value is request memory.
 *
 * getmime builds the whole tree.  The message cache builds its tree on
 * demand instead: a multipart finds its children in the file when asked
 * (getpart, mime_child, mime_each_child), keeps only those handed out by
 * path or index, and a walk over all of them builds one at a time, so a
 * read of a message of thousands of parts holds what the page shows and
 * not the whole message.
 */
#include "mime.h"
#include "wmutil.h"

#include "jconv.h"
#include "ntio.h"
#include "rtlog.h"
#include "rtutil.h"
#include "webcodec.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

// The buffer of LineReader is two bytes longer than this, so the closing NUL of a full piece still
// fits.
constexpr size_t PIECE = 2046;

/* The segments of a header value: split at each ';' outside double
 * quotes (a backslash makes the next character ordinary), blanks and tabs
 * after a ';' skipped, empty trailing text dropped; at most 64. */
std::vector<std::string> param_segments(const char *value)
{
    std::vector<std::string> seg;
    std::string cur;
    bool quoted = false;
    const char *p = value;
    while (*p && seg.size() < 64) {
        // The backslash stays in the segment: the text may be split again after joining, and
        // mime_getparam takes the escapes off at the end. A backslash that ends the value is
        // copied as an ordinary character.
        if (*p == '\\' && p[1]) {
            cur += p[0];
            cur += p[1];
            p += 2;
            continue;
        }
        if (*p == '"')
            quoted = !quoted;
        // For example, text/plain; name="a;b"; x=1 gives the three segments text/plain, name="a;b"
        // and x=1.
        if (*p == ';' && !quoted) {
            seg.push_back(cur);
            cur.clear();
            p++;
            p += strspn(p, " \t");
            continue;
        }
        cur += *p++;
    }
    if (!cur.empty() && seg.size() < 64)
        seg.push_back(cur);
    return seg;
}

/* A header value with its parameter continuations joined (name*0*=,
 * name*1*=, name*2=... as name*=, name*0=, name*1=... as name="...");
 * false when the value has no segment. */
bool join_params(const char *value, std::string &out)
{
    std::vector<std::string> seg = param_segments(value);
    if (seg.empty())
        return false;
    // Takes off the outer quotes, also a leading one whose partner is gone. Escapes inside are
    // left alone, since the joined value is put in quotes again and parsed later.
    auto unquote = [](const std::string &v) {
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            return v.substr(1, v.size() - 2);
        if (!v.empty() && v.front() == '"')
            return v.substr(1);
        return v;
    };
    out = seg[0];
    // The branches move i themselves, because one parameter may use up several segments.
    for (size_t i = 1; i < seg.size();) {
        const std::string &s = seg[i];
        size_t k;
        // Example: f*0*=utf-8''%41; f*1=b-c gives base f and starts val with utf-8''%41; the plain
        // second piece is added as b%2Dc, and the result is f*=utf-8''%41b%2Dc.
        if ((k = s.find("*0*=")) != std::string::npos) {
            std::string base = s.substr(0, k);
            std::string val = s.substr(k + 4);
            for (i++; i < seg.size(); i++) {
                const std::string &c = seg[i];
                // The pieces must follow each other directly. Their numbers are skipped and not
                // compared, so they are joined in the order in which they stand; the first foreign
                // segment is left for the outer loop.
                if (c.compare(0, base.size() + 1, base + "*") != 0)
                    break;
                size_t q = base.size() + 1;
                while (q < c.size() && isdigit(static_cast<unsigned char>(c[q])))
                    q++;
                if (c.compare(q, 2, "*=") == 0) {
                    val += c.substr(q + 2);
                } else if (c.compare(q, 1, "=") == 0) {
                    // A plain piece inside an extended value is %XX-encoded here, so that decoding
                    // the whole value later gives back its characters, a literal % included.
                    std::string v = c.substr(q + 1);
                    size_t a = 0, b = v.size();
                    if (a < b && v[a] == '"') {
                        a++;
                        size_t e = v.find('"', a);
                        b = e == std::string::npos ? b : e;
                    }
                    for (size_t x = a; x < b; x++) {
                        // The byte has to be unsigned both for isalnum and for the two-digit hex
                        // form: 0x82 becomes %82 and fits in hex with its NUL.
                        unsigned char ch = static_cast<unsigned char>(v[x]);
                        if (ch == '\\' && x + 1 < b)
                            ch = static_cast<unsigned char>(v[++x]);
                        if (isalnum(ch)) {
                            val += static_cast<char>(ch);
                        } else {
                            char hex[4];
                            snprintf(hex, sizeof hex, "%%%02X", ch);
                            val += hex;
                        }
                    }
                } else {
                    break;
                }
            }
            out += "; " + base.substr(0, 255) + "*=" + val.substr(0, 1023);
        } else if ((k = s.find("*0=")) != std::string::npos) {
            // Example: name*0="ab"; name*1="cd" becomes name="abcd".
            std::string name = s.substr(0, k);
            std::string val = unquote(s.substr(k + 3));
            for (i++; i < seg.size(); i++) {
                const std::string &c = seg[i];
                if (c.compare(0, name.size() + 1, name + "*") != 0)
                    break;
                size_t q = name.size() + 1;
                while (q < c.size() && isdigit(static_cast<unsigned char>(c[q])))
                    q++;
                // An extended piece such as name*1*= ends the plain value here; the outer loop
                // then handles it as a segment of its own.
                if (q >= c.size() || c[q] != '=')
                    break;
                val += unquote(c.substr(q + 1));
            }
            out += "; " + name.substr(0, 255) + "=\"" + val.substr(0, 1023) + "\"";
        } else {
            out += "; " + s;
            i++;
        }
    }
    return true;
}

/* Reads a file from a position in line pieces of at most PIECE bytes,
 * NUL bytes included. */
struct LineReader {
    // Borrowed, and its position is shared with whoever else reads the stream. A reader must
    // therefore be finished before another one is started on the same file.
    FILE *fp;
    long pos;
    long limit;            // no byte at or after limit is read (-1: none)
    // Ends in a NUL so that string functions can run on it, but a message may hold NUL bytes
    // itself; len is the true length.
    char buf[PIECE + 2];
    size_t len = 0;
    bool bol = true;       // this piece starts a line
    bool next_bol = true;

    LineReader(FILE *f, long start, long lim = -1) : fp(f), pos(start), limit(lim)
    {
        fseek(fp, start, SEEK_SET);
    }
    bool next()
    {
        // A line of 5000 bytes comes as pieces of 2046, 2046 and 908 bytes, and only the first has
        // bol set. Tests for blank lines and delimiters need bol, or the tail of a long line could
        // pass for one.
        bol = next_bol;
        len = 0;
        int c;
        // The limit is tested before the byte is fetched, so nothing at or past it is consumed.
        while (len < PIECE && (limit < 0 || pos + static_cast<long>(len) < limit) &&
               (c = getc_unlocked(fp)) != EOF) {
            buf[len++] = static_cast<char>(c);
            if (c == '\n')
                break;
        }
        buf[len] = '\0';
        pos += static_cast<long>(len);
        next_bol = len > 0 && buf[len - 1] == '\n';
        return len > 0;
    }
};

// Compares the beginning of the line only; whether the closing "--" follows the boundary is left
// to the caller. The length test comes first so that memcmp stays within the bytes just read.
bool is_delim(const LineReader &r, const char *b, size_t blen)
{
    return r.bol && r.len >= blen + 2 && r.buf[0] == '-' && r.buf[1] == '-' &&
           memcmp(r.buf + 2, b, blen) == 0;
}

/* A boundary parameter as delimiter lines carry it: quotes taken off, an
 * extended value %XX-decoded, a plain one cut at its first blank. */
std::string boundary_text(const mime_param &p)
{
    // Decoding never makes the text longer, so the value's size plus the NUL is enough room.
    if (p.extended) {
        std::vector<char> dec(p.value.size() + 1);
        r2231dec(p.value.c_str(), dec.data(), static_cast<int>(dec.size()));
        return dec.data();
    }
    return p.quoted ? p.value : p.value.substr(0, strcspn(p.value.c_str(), " \t"));
}

/* The boundary parameter of a header line names this boundary: a quoted
 * one exactly, another one as its beginning. */
bool names_boundary(char *line, const char *b, size_t blen)
{
    // Works on a single physical line: mime_getparam also looks at the first segment, so a folded
    // line holding just boundary=... is recognised like a full Content-Type line.
    mime_param p;
    if (!mime_getparam(line, "boundary", p))
        return false;
    std::string v = boundary_text(p);
    return p.quoted ? v == std::string(b, blen) : v.compare(0, blen, b) == 0;
}

// The line must already have matched the name of length namelen. One blank after the colon is
// dropped, further ones stay in the value.
char *dup_value(const char *line, size_t namelen)
{
    const char *v = line + namelen;
    if (*v == ' ')
        v++;
    return wrt_strdup(v);
}

// An empty value has no segments and rfc2231 gives null; the copy then keeps the header present as
// an empty string.
char *joined(char *value)
{
    char *j = rfc2231(value);
    return j ? j : wrt_strdup(value);
}

/* The boundary of a multipart Content-Type, in any of its forms; empty
 * when none. */
std::string boundary_of(char *ct)
{
    mime_param p;
    return mime_getparam(ct, "boundary", p) ? boundary_text(p) : std::string();
}

/* Every part is built inside this record, for what mimepart has no room
 * for.  A part of a tree built on demand leaves secn and subsec empty; the
 * children handed out by getpart or mime_child hang on held, linked
 * through their next_held, until the part is freed. */
struct mime_node {
    mimepart part;         // first, so that a mimepart * is the node's address
    // Not owned: freemime leaves it open. A part built on demand reads its children through it, so
    // it must stay open as long as such a tree is used.
    FILE *fp;
    // The root is 0, and a child part or an enclosed message is one deeper. A part at
    // MIME_MAXDEPTH is kept as a leaf, which bounds the recursion.
    int depth;
    int index;             // among its parent's children; -1 when none
    bool on_demand;
    mimepart *held;
    mimepart *next_held;
};

// Valid only for parts made by getmime_at, which allocates the whole mime_node; a mimepart from
// elsewhere has nothing behind it to read.
mime_node *node_of(mimepart *m)
{
    return reinterpret_cast<mime_node *>(m);
}

bool is_multipart(const mimepart *m)
{
    return m->ct && strncasecmp(m->ct, "multipart/", 10) == 0;
}

/* Calls at(i, offset, header size, body size) for each child of the
 * multipart m as the file holds it, until at says false; nothing is
 * built. */
void each_extent(FILE *fp, const mimepart *m, const std::function<bool(int, int, int, int)> &at)
{
    std::string b = boundary_of(m->ct);
    if (b.empty())
        return;
    int pos = m->offset + m->header_size;
    for (int i = 0;; i++) {
        int chs, cbs, end;
        int start = get1mime(fp, pos, b.c_str(), &chs, &cbs, &end);
        // A start of 0 can mean "none" because a delimiter line always precedes a child, so no
        // child begins at offset 0.
        if (start <= 0 || !at(i, start, chs, cbs))
            break;
        // This is the position of the delimiter that ended the child, which get1mime then finds as
        // the first delimiter of the next one. With start 100, header 40 and body 60 the search
        // goes on at 200.
        pos = start + chs + cbs;
        if (end)
            break;
    }
}

/* The children of m are still in the file. */
bool children_unbuilt(mimepart *m)
{
    mime_node *n = node_of(m);
    // At the depth limit the answer is false, so callers fall back to the empty subsec and see no
    // children.
    return n->on_demand && n->depth < MIME_MAXDEPTH && is_multipart(m);
}

mimepart *getmime_at(FILE *fp, int offset, int hsize, int bsize, int depth, bool on_demand);

// Finds the enclosed message's header size by reading up to its first empty CRLF line, which
// counts as header. Without such a line inside size the result is null, and the enclosing part
// simply has no rfc822.
mimepart *getrfc822_at(FILE *fp, int offset, int size, int depth, bool on_demand)
{
    LineReader r(fp, offset, static_cast<long>(offset) + size);
    long hbytes = 0;
    while (r.next()) {
        hbytes += static_cast<long>(r.len);
        if (r.bol && r.len == 2 && r.buf[0] == '\r' && r.buf[1] == '\n')
            return getmime_at(fp, offset, static_cast<int>(hbytes), size - static_cast<int>(hbytes), depth + 1,
                              on_demand);
    }
    return nullptr;
}

// Builds one part from its extent: the node, the header values kept from it, then what lies below.
// With on_demand a multipart stops before its children, but an enclosed message is built at once.
// Null when memory or the header read fails, or when a multipart names no boundary.
mimepart *getmime_at(FILE *fp, int offset, int hsize, int bsize, int depth, bool on_demand)
{
    auto *n = static_cast<mime_node *>(wrt_alloc(sizeof(mime_node)));
    if (!n) {
        webrt_log(5, 301, "getmime: ThrMemAlloc fail");
        return nullptr;
    }
    // freemime may get this node half built, so its pointers and secn have to be null from the
    // start.
    memset(n, 0, sizeof *n);
    n->fp = fp;
    n->depth = depth;
    n->index = -1;
    n->on_demand = on_demand;
    mimepart *m = &n->part;
    m->offset = offset;
    m->header_size = hsize < 0 ? 0 : hsize;
    m->body_size = bsize < 0 ? 0 : bsize;
    char *head = disk2memory(fileno(fp), offset, static_cast<unsigned>(m->header_size));
    if (!head) {
        webrt_log(5, 302, "getmime: disk2memory fail");
        wrt_free(m);
        return nullptr;
    }
    for (char *line = get1header(head); line; line = get1header(nullptr)) {
        webrt_log(41, 303, "get1header:<%.200s>", line);
        char **slot = nullptr;
        bool join = false;
        // Inside this loop n is the length of the matched header name and hides the node n above.
        size_t n = 0;
        // The rows with join set are headers that carry parameters; their continuations are joined
        // once here, so later lookups work on whole values.
        struct { const char *name; char **slot; bool join; } rows[] = {
            {"Content-Type:", &m->ct, true},           {"Content-Transfer-Encoding:", &m->cte, false},
            {"Content-ID:", &m->cid, false},           {"Content-Description:", &m->cdesc, false},
            {"Content-Disposition:", &m->cd, true},    {"Lines:", &m->lines, false},
        };
        for (auto &row : rows) {
            size_t len = strlen(row.name);
            if (strncasecmp(line, row.name, len) == 0) {
                slot = row.slot;
                join = row.join;
                n = len;
                break;
            }
        }
        if (!slot)
            continue;
        // A repeated header replaces the earlier value, which is freed first; the last one in the
        // header wins.
        wrt_free(*slot);
        *slot = join ? joined(line + n + (line[n] == ' ' ? 1 : 0)) : dup_value(line, n);
        // Cuts the value at the first character that is no digit: "12 lines" is kept as "12".
        if (slot == &m->lines && *slot)
            (*slot)[strspn(*slot, "0123456789")] = '\0';
    }
    wrt_free(head);
    if (!m->ct || depth >= MIME_MAXDEPTH)
        return m;
    if (is_multipart(m)) {
        if (boundary_of(m->ct).empty()) {
            webrt_log(5, 307, "getmime: no boundary string on multipart mail");
            freemime(m);
            return nullptr;
        }
        // The boundary was checked above even though the children wait, so a multipart without one
        // fails the same way in both modes.
        if (on_demand)
            return m;
        std::vector<mimepart *> kids;
        each_extent(fp, m, [&](int, int start, int chs, int cbs) {
            // A child that could not be built is stored as null and keeps its place, so the
            // numbers of the parts after it do not shift. Users of subsec must expect null
            // entries.
            kids.push_back(getmime_at(fp, start, chs, cbs, depth + 1, false));
            return true;
        });
        if (!kids.empty()) {
            m->subsec = static_cast<mimepart **>(wrt_alloc(kids.size() * sizeof(mimepart *)));
            if (!m->subsec) {
                // The children are not linked to m yet, so freemime(m) alone would not reach them.
                for (mimepart *k : kids)
                    freemime(k);
                freemime(m);
                return nullptr;
            }
            memcpy(m->subsec, kids.data(), kids.size() * sizeof(mimepart *));
            m->secn = static_cast<int>(kids.size());
        }
    } else if (strncasecmp(m->ct, "message/rfc822", 14) == 0) {
        m->rfc822 = getrfc822_at(fp, m->offset + m->header_size, m->body_size, depth, on_demand);
    }
    return m;
}

bool ascii_only(const std::string &s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

void trim_blanks(std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

/* filename="..." or name=...: encoded words decoded, Shift_JIS. */
std::string plain_name(const std::string &raw)
{
    // Both buffers are 120 bytes, so a name comes out with at most 119.
    char dec[120], sj[120];
    mimedecode(raw.c_str(), dec, sizeof dec);
    j2s(dec, sj, sizeof sj);
    std::string s(sj);
    trim_blanks(s);
    return s;
}

/* filename*=charset'lang'%XX...: Shift_JIS. */
std::string extended_name(const mime_param &par)
{
    int kind;
    // These three charsets are converted; with another one the name comes out empty. kind picks
    // the conversion applied after the %XX decoding, and 2 needs none.
    if (strcasecmp(par.charset.c_str(), "iso-2022-jp") == 0)
        kind = 0;
    else if (strcasecmp(par.charset.c_str(), "shift_jis") == 0)
        kind = 2;
    else if (strcasecmp(par.charset.c_str(), "euc-jp") == 0)
        kind = 1;
    else
        return std::string();
    std::string val = par.value.substr(0, strcspn(par.value.c_str(), " \t"));
    char dec[120], sj[120];
    r2231dec(val.c_str(), dec, sizeof dec);
    if (kind == 0)
        j2s(dec, sj, sizeof sj);
    else if (kind == 1)
        euc2sjis(dec, sj, sizeof sj);
    else
        sncpy(sj, dec, sizeof sj);
    return sj;
}

} // namespace

extern "C" {

mimepart *getmime(FILE *fp, int offset, int hsize, int bsize)
{
    return getmime_at(fp, offset, hsize, bsize, 0, false);
}

mimepart *getrfc822(FILE *fp, int offset, int size)
{
    return getrfc822_at(fp, offset, size, 0, false);
}

// Finds the next part at or after pos: skips to the first delimiter line, then reads up to the
// delimiter that ends the part. Returns the offset of the part's header and sets hsize, bsize and,
// when that was the closing delimiter, end. 0 means no delimiter was found, the file ended before
// the part did, or a size does not fit an int.
int get1mime(FILE *fp, int pos, const char *boundary, int *hsize, int *bsize, int *end)
{
    size_t blen = strlen(boundary);
    LineReader r(fp, pos);
    *hsize = *bsize = *end = 0;
    // Up to and through the first delimiter line.
    bool found = false;
    while (!found && r.next())
        found = is_delim(r, boundary, blen);
    if (!found)
        return 0;
    // A delimiter line longer than one piece is read to its end, so that start falls on the
    // beginning of a line.
    while (!r.next_bol && r.next()) {
    }
    long start = r.pos, count = 0;
    // header is the number of header blocks still to pass, and nest counts header lines that name
    // this same boundary again. While nest is above zero, a plain delimiter is taken as belonging
    // to the nested multipart and the part goes on.
    int header = 1, nest = 0;
    long hs = 0;
    while (r.next()) {
        if (r.bol && header > 0 && (r.buf[0] == '\r' || r.buf[0] == '\n'))
            header--;
        if (header > 0) {
            // An enclosed message brings a header of its own: the count goes from 1 to 2, the
            // empty line after the part's header takes it back to 1, and the enclosed header is
            // still searched for a boundary.
            if (findnocase(r.buf, "Content-type:") && findnocase(r.buf, "message/rfc822"))
                header++;
            if (names_boundary(r.buf, boundary, blen))
                nest++;
        }
        if (is_delim(r, boundary, blen)) {
            // count does not include the delimiter line yet. After 100 bytes with a header of 40
            // the body is 60, including the line break in front of the delimiter.
            long body = count - hs;
            if (r.len >= blen + 4 && r.buf[2 + blen] == '-' && r.buf[3 + blen] == '-') {
                nest--;
                *end = 1;
            }
            if (nest <= 0) {
                if (start > INT_MAX || hs > INT_MAX || body > INT_MAX)
                    return 0;
                *hsize = static_cast<int>(hs);
                *bsize = static_cast<int>(body < 0 ? 0 : body);
                return static_cast<int>(start);
            }
            *end = 0;
            // A delimiter of the nested multipart starts another part header, which has to be
            // searched as well.
            header = 1;
        }
        count += static_cast<long>(r.len);
        // Taken after the line was counted, so the empty line belongs to the header. If no such
        // line comes, hs stays 0 and the whole part is body.
        if (!hs && r.bol && r.buf[0] == '\r')
            hs = count;
    }
    return 0;
}

// Frees m with everything below it, including children handed out by getpart and mime_child; those
// pointers end here and must not be freed on their own. Null is accepted, as subsec may hold null
// entries.
void freemime(mimepart *m)
{
    if (!m)
        return;
    // The tree is at most MIME_MAXDEPTH deep, so this recursion is bounded.
    freemime(m->rfc822);
    for (int i = 0; i < m->secn; i++)
        freemime(m->subsec[i]);
    for (mimepart *h = node_of(m)->held, *next; h; h = next) {
        // The link lives inside the node about to be freed, so it is read first.
        next = node_of(h)->next_held;
        freemime(h);
    }
    for (char *v : {m->ct, m->cte, m->cid, m->cdesc, m->cd, m->lines})
        wrt_free(v);
    wrt_free(m->subsec);
    wrt_free(m);
}

// The result is a new string in request memory that the caller frees, and value is not changed.
// Null when there is no segment or no memory.
char *rfc2231(char *value)
{
    std::string out;
    return join_params(value, out) ? wrt_strdup(out.c_str()) : nullptr;
}

// Returns a pointer into text, behind the "=" and blanks, with any quotes still on and the rest of
// the header following. Just the first occurrence of name is tried; if no "=" follows it, or
// nothing follows the "=", the result is null.
char *find_header_param(const char *name, char *text)
{
    if (!name || !text)
        return nullptr;
    webrt_log(41, 300, "find_header_param: %s %.200s", name, text);
    char *p = const_cast<char *>(findnocase(text, name));
    if (!p)
        return nullptr;
    p += strlen(name);
    p += strspn(p, " \t\r\n");
    if (*p != '=')
        return nullptr;
    p++;
    p += strspn(p, " \t\r\n");
    return *p ? p : nullptr;
}

char *findstr(const char *text, const char *key)
{
    if (!text || !key)
        return nullptr;
    return const_cast<char *>(findnocase(text, key));
}

// size is the size of the whole buffer, not the room left. With size 8, buf "abcde" and src "xyz",
// two bytes fit and buf becomes "abcdexy". src must not overlap buf.
char *sncat(char *buf, const char *src, int size)
{
    if (size <= 0)
        return buf;
    size_t have = strnlen(buf, static_cast<size_t>(size - 1));
    size_t room = static_cast<size_t>(size - 1) - have;
    size_t n = strnlen(src, room);
    memcpy(buf + have, src, n);
    buf[have + n] = '\0';
    buf[size - 1] = '\0';
    return buf;
}

void r2231dec(const char *src, char *dst, int len)
{
    if (len <= 0)
        return;
    // A letter that is no hex digit counts as 0.
    auto hv = [](unsigned char c) { return std::max(b64codec::hex_value(c), 0); };
    int n = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(src);
    while (*p && n < len - 1) {
        // The characters are tested one after the other, so a "%" at the end of the text stops at
        // the NUL; it is then copied as it stands, as is an incomplete "%4".
        if (p[0] == '%' && isalnum(p[1]) && isalnum(p[2])) {
            dst[n++] = static_cast<char>(hv(p[1]) << 4 | hv(p[2]));
            p += 3;
        } else {
            dst[n++] = static_cast<char>(*p++);
        }
    }
    dst[n] = '\0';
}

// i counts from 0. The child belongs to m and lives until m is freed, so the caller must not free
// it.
mimepart *mime_child(mimepart *m, int i)
{
    if (!m || i < 0)
        return nullptr;
    if (!children_unbuilt(m))
        return i < m->secn ? m->subsec[i] : nullptr;
    mime_node *n = node_of(m);
    // A child asked for before is returned again from the held list, so its pointer stays the same
    // and it is not built twice.
    for (mimepart *h = n->held; h; h = node_of(h)->next_held)
        if (node_of(h)->index == i)
            return h;
    mimepart *c = nullptr;
    each_extent(n->fp, m, [&](int k, int start, int chs, int cbs) {
        if (k < i)
            return true;
        // Linked only when it was built; after a failure the next call tries again.
        if ((c = getmime_at(n->fp, start, chs, cbs, n->depth + 1, true))) {
            node_of(c)->index = i;
            node_of(c)->next_held = n->held;
            n->held = c;
        }
        return false;
    });
    return c;
}

// Walks a dotted path: a number is a child counted from 1, each m steps into an enclosed message.
// "2.m.1" is the second child, its message, and that message's first child. An empty path is root
// itself, and a step that leads nowhere gives null.
mimepart *getpart(mimepart *root, const char *path)
{
    mimepart *node = root;
    const char *p = path ? path : "";
    if (!node || !*p)
        return node;
    for (;;) {
        const char *dot = strchr(p, '.');
        const char *e = dot ? dot : p + strlen(p);
        int m = 0;
        unsigned long num = 0;
        for (const char *c = p; c < e; c++) {
            if (*c == 'm')
                m++;
            else if (*c >= '0' && *c <= '9')
                num = num > 100000 ? num : num * 10 + static_cast<unsigned>(*c - '0');
            else
                return nullptr;
        }
        // An m in a component decides it; digits beside it are ignored.
        if (m) {
            for (int i = 0; i < m && node; i++)
                node = node->rfc822;
            if (!node)
                return nullptr;
        } else if (dot || num != 0) {
            // A 0 or an empty component is refused when more path follows. As the last component
            // it does not get here and names the node reached so far, so "1.0" is the same part as
            // "1".
            if (num < 1 || num > static_cast<unsigned long>(INT_MAX))
                return nullptr;
            node = mime_child(node, static_cast<int>(num - 1));
            if (!node)
                return nullptr;
        }
        if (!dot)
            return node;
        p = dot + 1;
    }
}

// Closes the message file and frees its tree, so part pointers taken from the cache end here.
// Clearing the field makes a second call harmless.
int mbx_freecache(folder *f)
{
    if (!f || !f->cache)
        return 1;
    if (f->cache->fp)
        fclose(f->cache->fp);
    freemime(f->cache->mime);
    wrt_free(f->cache);
    f->cache = nullptr;
    return 1;
}

// Makes the message at pos the folder's one cached message; 1 when it is ready, 0 when not. pos
// starts at 1 because idx[0] is the index header, whose hsize counts itself.
int mbx_getcache(folder *f, int pos)
{
    if (!f || !f->idx || pos < 1 || static_cast<unsigned>(pos) >= f->idx[0].hsize)
        return 0;
    const struct index &rec = f->idx[pos];
    // Compared by uid, since a merge or an expunge may replace the index and move messages to
    // other positions.
    if (f->cache && f->cache->uid == rec.uid)
        return 1;
    mbx_freecache(f);
    auto *c = static_cast<msgcache *>(wrt_alloc(sizeof(msgcache)));
    if (!c) {
        webrt_log(5, 308, "mbx_getcache: ThrMemAlloc err");
        return 0;
    }
    // The path lies in the request block's scratch, which the next mbx_uidname overwrites; it is
    // needed just until the file is open.
    const char *path = mbx_uidname(f->name, rec.uid);
    while (!(c->fp = fopen(path, "re"))) {
        // Lack of memory or descriptors may pass, so those errors are retried after a second;
        // another error ends the attempt.
        if (errno != ENOMEM && errno != ENFILE && errno != EMFILE) {
            webrt_log(5, 309, "mbx_getcache: fopen err %m");
            wrt_free(c);
            return 0;
        }
        sleep(1);
    }
    // The header size is capped at the record's size so that the unsigned subtraction below cannot
    // wrap: size 100 with header 300 gives header 100 and body 0.
    uint32_t hsize = rec.hsize <= rec.size ? rec.hsize : rec.size;
    if (rec.size > INT_MAX || !(c->mime = getmime_at(c->fp, 0, static_cast<int>(hsize),
                                                     static_cast<int>(rec.size - hsize), 0, true))) {
        webrt_log(5, 310, "mbx_getcache: getmime err");
        fclose(c->fp);
        wrt_free(c);
        return 0;
    }
    c->uid = rec.uid;
    // Set last, so that the folder never points to a cache without its file and tree.
    f->cache = c;
    return 1;
}

// The filename of Content-Disposition goes before the name of Content-Type. Without either, or
// without a part, dst becomes an empty string; the name is cut at 119 bytes even when len allows
// more.
void getfilename_from_mime(mimepart *m, char *dst, int len)
{
    if (len <= 0)
        return;
    std::string name;
    mime_param p;
    if ((m && m->cd && mime_getparam(m->cd, "filename", p)) || (m && m->ct && mime_getparam(m->ct, "name", p)))
        name = p.extended ? extended_name(p) : plain_name(p.value);
    if (name.size() > 119)
        name.resize(119);
    sncpy(dst, name.c_str(), len);
}

// Copies the media type without its parameters and surrounding blanks, in the case it was written
// in; a part without Content-Type counts as "text".
void getfiletype_from_mime(mimepart *m, char *dst, int len)
{
    if (len <= 0)
        return;
    if (!m || !m->ct) {
        sncpy(dst, "text", len);
        return;
    }
    const char *p = m->ct + strspn(m->ct, " \t");
    std::string t(p, strcspn(p, ";"));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
        t.pop_back();
    sncpy(dst, t.c_str(), len);
}

char *downloadname(int n, const char *name, char *buf, int size)
{
    if (size <= 0)
        return buf;
    std::string out(name ? name : "");
    // A name with bytes outside ASCII is replaced by a numbered one that keeps an ASCII extension:
    // with n = 3 and an extension of .pdf it becomes FILE03.pdf.
    if (!ascii_only(out)) {
        size_t dot = out.rfind('.');
        std::string ext = dot == std::string::npos ? std::string() : out.substr(dot);
        char head[16];
        snprintf(head, sizeof head, "FILE%02d", n);
        out = std::string(head) + (ascii_only(ext) ? ext : std::string());
    }
    // Blanks, quotes, separators and wildcards become underscores, so "a b/c.txt" turns into
    // "a_b_c.txt".
    for (char &c : out)
        if (strchr("\t \"%&*+,/:;<>?\\|", c) && c)
            c = '_';
    return sncpy(buf, out.c_str(), size);
}

const char *contype2ext(const char *type)
{
    if (!type)
        return "bin";
    // The first matching prefix wins, so the bare "text" has to stay behind the longer text/
    // entries.
    struct { const char *prefix; const char *ext; } rows[] = {
        {"text/html", "htm"}, {"text/xml", "xml"}, {"text/hdm", "hdml"}, {"text/wml", "wml"},
        {"text", "txt"},      {"image/gif", "gif"}, {"image/jpeg", "jpg"},
    };
    for (auto &r : rows)
        if (strncasecmp(type, r.prefix, strlen(r.prefix)) == 0)
            return r.ext;
    if (strncasecmp(type, "application/", 12) == 0) {
        const char *rest = type + 12;
        struct { const char *word; const char *ext; } apps[] = {
            {"word", "doc"}, {"excel", "xls"}, {"powerpoint", "ppt"}, {"perl", "pl"}};
        // The word may stand anywhere in the subtype: application/vnd.ms-excel gives xls.
        for (auto &a : apps)
            if (findnocase(rest, a.word))
                return a.ext;
    }
    return "bin";
}

} // extern "C"

// Calls fn for the children from index first on and returns false when fn stopped the walk. fn may
// get null for a child that could not be built.
bool mime_each_child(mimepart *m, int first, const std::function<bool(int, mimepart *)> &fn)
{
    if (!m)
        return true;
    if (!children_unbuilt(m)) {
        for (int i = first < 0 ? 0 : first; i < m->secn; i++)
            if (!fn(i, m->subsec[i]))
                return false;
        return true;
    }
    mime_node *n = node_of(m);
    bool all = true;
    each_extent(n->fp, m, [&](int i, int start, int chs, int cbs) {
        if (i < first)
            return true;
        // Built for this one call and freed right after it, even if mime_child holds the same
        // child already. fn must not keep the pointer; mime_child gives one that lasts.
        mimepart *c = getmime_at(n->fp, start, chs, cbs, n->depth + 1, true);
        all = fn(i, c);
        freemime(c);
        return all;
    });
    return all;
}

bool mime_getparam(const char *text, const char *name, mime_param &p)
{
    // Cleared first, so a caller that reuses p finds nothing old in it after a false result.
    p = mime_param();
    std::string joined;
    if (!text || !join_params(text, joined))
        return false;
    const char *space = " \t\r\n";
    std::string want = name, want_ext = want + "*";
    bool have_ext = false;
    mime_param ext;
    // The first segment is searched too, which lets the function work on a bare name=value text. A
    // plain parameter ends the search at once; the first extended one is kept back and used only
    // if no plain one turns up.
    for (const std::string &seg : param_segments(joined.c_str())) {
        size_t eq = seg.find('=');
        if (eq == std::string::npos)
            continue;
        // The name is what lies before the "=" without blanks around it; a segment with nothing
        // there is skipped.
        size_t b = seg.find_first_not_of(space), e = seg.find_last_not_of(space, eq ? eq - 1 : 0);
        if (b >= eq || e == std::string::npos || e < b)
            continue;
        std::string pname = seg.substr(b, e - b + 1);
        std::string v = seg.substr(eq + 1);
        v.erase(0, v.find_first_not_of(space) == std::string::npos ? v.size() : v.find_first_not_of(space));
        v.erase(v.find_last_not_of(space) + 1);
        if (strcasecmp(pname.c_str(), want.c_str()) == 0) {
            if (!v.empty() && v[0] == '"') {
                p.quoted = true;
                // Reads up to the next unescaped quote and takes the backslashes off; what follows
                // the closing quote is dropped.
                for (size_t i = 1; i < v.size() && v[i] != '"'; i++) {
                    if (v[i] == '\\' && i + 1 < v.size())
                        i++;
                    p.value += v[i];
                }
            } else {
                p.value = v;
            }
            return true;
        }
        if (!have_ext && strcasecmp(pname.c_str(), want_ext.c_str()) == 0) {
            // charset'language'text; a value without the language's quote
            // starts after the charset's
            size_t q1 = v.find('\''), q2 = q1 == std::string::npos ? q1 : v.find('\'', q1 + 1);
            if (q1 == std::string::npos) {
                ext.value = v;
            } else {
                // For utf-8'en'a%20b the charset is utf-8 and the value a%20b. The language is
                // dropped, and the %XX decoding is left to the caller.
                ext.charset = v.substr(0, q1);
                ext.value = v.substr((q2 == std::string::npos ? q1 : q2) + 1);
            }
            ext.extended = true;
            have_ext = true;
        }
    }
    if (!have_ext)
        return false;
    p = ext;
    return true;
}
