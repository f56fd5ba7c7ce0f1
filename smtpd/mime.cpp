/*
 * mime.cpp - MIME structure of a message file, attachment-name checks and
 * the decoders of encoded words, RFC 2231 parameters and ISO-2022-JP.
 *
 * Called by the receiver's filter (filter.cpp) on the queue file and by the
 * deliverer's outbound client.  Reads the file with pread, so the caller's
 * FILE position is left alone; nodes and texts come from the calling
 * thread's arena.  Nesting deeper than MIME_DEPTH_MAX is not followed, so a
 * crafted message cannot exhaust the stack, and no more than MIME_PARTS_MAX
 * parts are kept, so that a message of many tiny parts cannot make the scan
 * (and the arena, which walks its blocks on every allocation) take hours.
 */
#include "mime.h"
#include "netacl.h"
#include "smtp.h"
#include "b64codec.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// Builds a tree of Mimex nodes recording where each part of a message lies, without keeping the
// bodies, and tests attachment names against a pattern. scan_part reads a part's headers, makes
// its node and hands it to scan_body, which splits a multipart or follows an encapsulated message;
// both ways lead back to scan_part one level deeper. One scan_ctx goes through the whole recursion
// with the descriptor, the base offset and the part count. check_attach walks a finished tree
// using the decoders, and freemime releases it. The decoders also work alone on plain header text.
enum { MIME_LINE = 2046, READ_CHUNK = 65536 };

// The size test comes first because strncasecmp works on bare pointers and a view need not end in
// NUL.
bool ieq_prefix(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    return strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

/* Case-insensitive search; npos when absent. */
size_t ifind(std::string_view s, std::string_view key, size_t from = 0)
{
    for (size_t i = from; i + key.size() <= s.size(); i++)
        if (strncasecmp(s.data() + i, key.data(), key.size()) == 0)
            return i;
    return std::string_view::npos;
}

// Gives a view, which may lack a terminator, an arena copy ending in NUL. A failed allocation
// comes back as null, so a node's header texts can be null.
char *arena_text(std::string_view s)
{
    auto *d = static_cast<char *>(ThrMemAlloc(s.size() + 1));
    if (d != nullptr) {
        memcpy(d, s.data(), s.size());
        d[s.size()] = '\0';
    }
    return d;
}

/* Reads a part of the message file line by line (pieces of at most
 * MIME_LINE bytes); offsets are relative to the body start `base`. */
class line_reader {
public:
    line_reader(int fd, long base, unsigned from, unsigned end)
        : fd_(fd), base_(base), pos_(from), end_(end) {}

    /* The next piece and its offset; false at the end.  at_start tells
     * whether the piece begins a line. */
    bool next(std::string_view &piece, unsigned &off, bool &at_start)
    {
        // Tested before fill(), where end_ - pos_ is unsigned and would wrap if pos_ had passed
        // the end.
        if (pos_ >= end_)
            return false;
        if (!fill())
            return false;
        size_t avail = buf_.size() - (pos_ - bufoff_);
        size_t take = std::min<size_t>(avail, MIME_LINE);
        std::string_view v(buf_.data() + (pos_ - bufoff_), take);
        size_t nl = v.find('\n');
        if (nl != std::string_view::npos)
            v = v.substr(0, nl + 1);
        // The piece points into buf_, which the next call may refill, so a caller must finish with
        // it or copy it before calling again.
        piece = v;
        off = pos_;
        at_start = at_start_;
        // Only a piece ending in a newline lets the next one begin a line. A line of 3000 bytes
        // comes as 2046 bytes with at_start true, then 954 with at_start false.
        at_start_ = !v.empty() && v.back() == '\n';
        pos_ += static_cast<unsigned>(v.size());
        return true;
    }

    // Offset just past the last piece handed out. After a boundary line this is where the next
    // part begins.
    unsigned pos() const { return pos_; }

private:
    // Makes sure that a full piece, or all that is left of the range, is in the buffer. With 100
    // bytes buffered and 5000 to go it reads again from pos_, fetching those 100 once more, so a
    // line is never cut merely because the buffer ran out.
    bool fill()
    {
        size_t have = buf_.size() - std::min<size_t>(buf_.size(), pos_ - bufoff_);
        if (pos_ >= bufoff_ && have >= std::min<size_t>(MIME_LINE, end_ - pos_))
            return true;
        size_t want = std::min<size_t>(READ_CHUNK, end_ - pos_);
        buf_.resize(want);
        ssize_t r = pread(fd_, buf_.data(), want, base_ + pos_);
        // A read error counts as the end of the data. Lowering end_ makes later calls to next()
        // stop at once.
        if (r <= 0) {
            buf_.clear();
            end_ = pos_;
            return false;
        }
        buf_.resize(static_cast<size_t>(r));
        // A short read also sets the end of the range, so sizes claiming more than the file holds
        // do no harm here.
        if (static_cast<size_t>(r) < want)
            end_ = pos_ + static_cast<unsigned>(r);
        bufoff_ = pos_;
        return true;
    }

    int fd_;
    long base_;
    unsigned pos_, end_;
    unsigned bufoff_ = 0;
    std::string buf_;
    bool at_start_ = true;
};

bool is_empty_line(std::string_view l)
{
    return l == "\r\n" || l == "\n";
}

/* 1 for "--boundary", 2 for the closing "--boundary--", else 0. */
int boundary_line(std::string_view l, std::string_view bd)
{
    // With the boundary "ab", "--ab" followed by blanks gives 1 and "--ab--" gives 2, while
    // "--abc" gives 0 because text other than blanks is left over.
    if (l.size() < bd.size() + 2 || l.substr(0, 2) != "--" || l.substr(2, bd.size()) != bd)
        return 0;
    std::string_view rest = l.substr(bd.size() + 2);
    int kind = 1;
    if (rest.substr(0, 2) == "--") {
        kind = 2;
        rest.remove_prefix(2);
    }
    for (char c : rest)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return 0;
    return kind;
}

/* A parameter value of a header value: quoted, else up to ';' or a blank. */
std::string param_value(std::string_view v, std::string_view key, bool to_end)
{
    size_t i = 0;
    for (;;) {
        i = ifind(v, key, i);
        if (i == std::string_view::npos)
            return {};
        // The key must start the value or follow ';' or a blank, so that "name=" is not found
        // inside "filename=". Otherwise the search goes on one character later.
        if (i == 0 || v[i - 1] == ';' || v[i - 1] == ' ' || v[i - 1] == '\t')
            break;
        i++;
    }
    std::string_view r = v.substr(i + key.size());
    if (!r.empty() && r[0] == '"') {
        size_t q = r.find('"', 1);
        // The count is q - 1 because the text starts after the opening quote: for "abc" in quotes
        // q is 4 and three characters are taken. Without a closing quote the rest of the value is
        // used.
        return std::string(r.substr(1, q == std::string_view::npos ? std::string_view::npos : q - 1));
    }
    size_t e = to_end ? r.size() : r.find_first_of("; \t\r\n");
    return std::string(r.substr(0, e));
}

struct part_headers {
    std::string ct, cte, cd;
};

/* Reads a part's header block and keeps its three MIME headers, with the
 * continuation lines joined by one blank. */
bool read_headers(int fd, long base, unsigned off, unsigned hsize, part_headers &h)
{
    std::string block(hsize, '\0');
    size_t got = 0;
    // pread may deliver less than asked, so the loop continues until the block is full. On an
    // error or at the end of the file the headers read so far are still used.
    while (got < hsize) {
        ssize_t r = pread(fd, block.data() + got, hsize - got, base + off + got);
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    block.resize(got);
    std::string line;
    auto keep = [&h](const std::string &l) {
        static const struct {
            std::string_view name;
            std::string part_headers::*field;
        } wanted[] = {{"Content-Type:", &part_headers::ct},
                      {"Content-Transfer-Encoding:", &part_headers::cte},
                      {"Content-Disposition:", &part_headers::cd}};
        for (const auto &w : wanted) {
            if (ieq_prefix(l, w.name)) {
                size_t at = w.name.size();
                if (at < l.size() && l[at] == ' ')
                    at++;
                // A repeated header overwrites the earlier one, so the last occurrence counts.
                h.*w.field = l.substr(at);
            }
        }
    };
    size_t p = 0;
    while (p < block.size()) {
        size_t nl = block.find('\n', p);
        size_t e = nl == std::string::npos ? block.size() : nl;
        std::string_view l(block.data() + p, e - p);
        if (!l.empty() && l.back() == '\r')
            l.remove_suffix(1);
        p = nl == std::string::npos ? block.size() : nl + 1;
        if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
            size_t s = l.find_first_not_of(" \t");
            line += ' ';
            line += l.substr(s == std::string_view::npos ? l.size() : s);
            continue;
        }
        // A header is complete only when a line that is not a continuation follows, so the
        // previous one is examined here. At the empty line this also leaves `line` empty, which
        // makes the final keep() harmless.
        keep(line);
        line.assign(l);
        if (l.empty())
            break;
    }
    keep(line);
    return true;
}

struct scan_ctx {
    int fd;
    long base;
    unsigned parts = 0;         /* nodes made so far, at most MIME_PARTS_MAX */
};

Mimex *new_node(unsigned off, unsigned hsize, unsigned bsize, const part_headers &h)
{
    auto *mp = static_cast<Mimex *>(ThrMemAlloc(sizeof(Mimex)));
    if (mp == nullptr) {
        trace_sys(&g_svclogh, 3, 240, "getmime: ThrMemAlloc fail");
        return nullptr;
    }
    // Zeroing leaves bd, rfc822 and subsec null and secn at 0, which the walkers read as a leaf
    // until the scan fills them in.
    memset(mp, 0, sizeof *mp);
    mp->offset = off;
    mp->header_size = hsize;
    mp->body_size = bsize;
    mp->ct = arena_text(h.ct);
    mp->cte = arena_text(h.cte);
    mp->cd = arena_text(h.cd);
    return mp;
}

void scan_body(scan_ctx &cx, Mimex *mp, int depth);

/* A part at off with the given header and body sizes. */
Mimex *scan_part(scan_ctx &cx, unsigned off, unsigned hsize, unsigned bsize, int depth)
{
    if (cx.parts >= MIME_PARTS_MAX)
        return nullptr;
    // Counted before the node is made, so a part whose allocation fails uses up the limit too.
    cx.parts++;
    part_headers h;
    read_headers(cx.fd, cx.base, off, hsize, h);
    Mimex *mp = new_node(off, hsize, bsize, h);
    if (mp != nullptr)
        scan_body(cx, mp, depth);
    return mp;
}

/* Size of the header block that starts at off: up to and including the
 * first empty line before end; 0 when there is none. */
unsigned header_end(const scan_ctx &cx, unsigned off, unsigned end)
{
    line_reader rd(cx.fd, cx.base, off, end);
    std::string_view l;
    unsigned at;
    bool start;
    // The start flag matters when a line is exactly 2046 bytes long before its CRLF: the CRLF then
    // arrives as a piece of its own and would look like an empty line.
    while (rd.next(l, at, start))
        if (start && is_empty_line(l))
            return rd.pos() - off;
    return 0;
}

void add_subpart(Mimex *mp, Mimex *sub)
{
    if (sub == nullptr)
        return;
    auto **arr = static_cast<Mimex **>(ThrMemReAlloc(mp->subsec, sizeof(Mimex *) * (mp->secn + 1)));
    if (arr == nullptr) {
        trace_sys(&g_svclogh, 3, 240, "getmime: ThrMemAlloc fail");
        return;
    }
    // Stored only after the allocation succeeded, so that a failure leaves the old array and secn
    // in step.
    mp->subsec = arr;
    mp->subsec[mp->secn++] = sub;
}

/* The sub-parts of a multipart body, one after another. */
void scan_multipart(scan_ctx &cx, Mimex *mp, int depth)
{
    std::string bd = param_value(mp->ct, "boundary=", false);
    if (bd.empty()) {
        trace_sys(&g_svclogh, 3, 241, "getmime: no boundary string on multipart mail");
        return;
    }
    mp->bd = arena_text(bd);
    unsigned body = mp->offset + mp->header_size;
    unsigned end = body + mp->body_size;
    line_reader rd(cx.fd, cx.base, body, end);
    std::string_view l;
    unsigned at;
    bool start;
    /* the preamble up to the first boundary line */
    int kind = 0;
    // A boundary counts only at the start of a line. If none is found, kind stays 0 and the node
    // gets no sub-parts.
    while (kind == 0 && rd.next(l, at, start))
        kind = start ? boundary_line(l, bd) : 0;
    std::string nested_mark = "boundary=" + bd;
    while (kind == 1 && cx.parts < MIME_PARTS_MAX) {
        // The reader stands just behind the boundary line, so the part's headers begin here.
        // part_end starts at the end of the body for a part that no boundary line closes; kind
        // then stays 0 and the loop ends.
        unsigned part = rd.pos();
        unsigned hsize = 0, part_end = end;
        int nested = 0;
        bool in_header = true;
        kind = 0;
        while (rd.next(l, at, start)) {
            if (in_header && start && is_empty_line(l)) {
                in_header = false;
                hsize = rd.pos() - part;
                continue;
            }
            if (ifind(l, nested_mark) != std::string_view::npos)
                nested++;
            int k = start ? boundary_line(l, bd) : 0;
            if (k == 0)
                continue;
            // While nested is above zero, boundary lines are taken as those of an inner multipart
            // using the same boundary. Its closing line lowers the count, and only after that can
            // a boundary line end the current part.
            if (nested > 0) {
                if (k == 2)
                    nested--;
                continue;
            }
            kind = k;
            // The part ends where the boundary line begins, so the line break before that line
            // still counts as part of the body.
            part_end = at;
            break;
        }
        // Without an empty line the whole part is header and its body size becomes 0.
        if (in_header)
            hsize = part_end - part;
        // The recursion opens its own line_reader on the range just measured. Since both use pread
        // at explicit offsets, this reader's place is not disturbed.
        add_subpart(mp, scan_part(cx, part, hsize, part_end - part - hsize, depth + 1));
    }
}

void scan_body(scan_ctx &cx, Mimex *mp, int depth)
{
    // At the depth limit the node keeps its headers and sizes but gets no children.
    if (depth >= MIME_DEPTH_MAX || mp->ct == nullptr)
        return;
    std::string_view ct(mp->ct);
    if (ieq_prefix(ct, "MultiPart/")) {
        scan_multipart(cx, mp, depth);
    } else if (ieq_prefix(ct, "message/rfc822")) {
        unsigned body = mp->offset + mp->header_size;
        // The body of an encapsulated message begins with that message's own headers. With a body
        // of 500 bytes and a header block of 120, the inner node starts at `body` and has 380
        // bytes of body. Without an empty line rfc822 stays null.
        unsigned hsize = header_end(cx, body, body + mp->body_size);
        if (hsize > 0)
            mp->rfc822 = scan_part(cx, body, hsize, mp->body_size - hsize, depth + 1);
    }
}

/* A parameter "name=" as check_attach reads it: quoted, else the rest. */
std::string attach_param(const char *value, std::string_view key)
{
    if (value == nullptr)
        return {};
    // Reading to the end keeps blanks in an unquoted name, such as my file.txt.
    return param_value(value, key, true);
}

bool name_matches(const std::string &raw, const char *att, bool decoded)
{
    std::string name(raw);
    if (!decoded) {
        std::string out(raw.size() * 2 + 16, '\0');
        decode_rfc2047(name.data(), out.data(), static_cast<unsigned>(out.size()));
        name = out.c_str();
    }
    // A leading '!' turns the test round: "!*.txt" is true for a.exe and false for a.txt.
    if (att[0] == '!')
        return !match_nocase(name.c_str(), att + 1);
    return match_nocase(name.c_str(), att) != 0;
}

bool node_attach(const Mimex *mp, const char *att)
{
    // A name in Content-Type decides alone; Content-Disposition is consulted only when that name
    // is missing or empty.
    if (std::string v = attach_param(mp->ct, "name="); !v.empty())
        return name_matches(v, att, false);
    if (mp->cd == nullptr || *mp->cd == '\0')
        return false;
    std::string cd(mp->cd);
    std::string out(cd.size() * 2 + 16, '\0');
    decode_rfc2231(cd.data(), "filename", out.data(), static_cast<unsigned>(out.size()));
    // The text is tested and not the return value, because the decoder also returns 0 when it
    // finds no usable parameter and leaves the text empty.
    if (out[0] != '\0')
        return name_matches(out.c_str(), att, true);
    if (ifind(cd, "filename=") == std::string_view::npos)
        return false;
    return name_matches(attach_param(mp->cd, "filename="), att, false);
}

// Looks at the node itself, then at its encapsulated message, then at its sub-parts in order, and
// stops at the first match. The scan makes no node below MIME_DEPTH_MAX, so the depth test never
// cuts off a scanned tree.
int attach_walk(const Mimex *mp, const char *att, int depth)
{
    if (mp == nullptr || depth > MIME_DEPTH_MAX + 1)
        return 0;
    if (node_attach(mp, att))
        return 1;
    if (attach_walk(mp->rfc822, att, depth + 1))
        return 1;
    for (unsigned i = 0; i < mp->secn; i++)
        if (attach_walk(mp->subsec[i], att, depth + 1))
            return 1;
    return 0;
}

void free_walk(Mimex *mp, int depth)
{
    if (mp == nullptr || depth > MIME_DEPTH_MAX + 1)
        return;
    // Children go first, since their pointers are read from the node and its subsec array.
    free_walk(mp->rfc822, depth + 1);
    for (unsigned i = 0; i < mp->secn; i++)
        free_walk(mp->subsec[i], depth + 1);
    ThrMemFree(mp->subsec);
    ThrMemFree(mp->bd);
    ThrMemFree(mp->ct);
    ThrMemFree(mp->cte);
    ThrMemFree(mp->cd);
    ThrMemFree(mp);
}

/* %XX-decodes an extended parameter piece; false on a bad escape. */
bool pct_decode(std::string_view in, std::string &out)
{
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must lie within the text: "%41" gives the byte 0x41, while "%4" fails. On
        // failure out may already hold the characters decoded before the bad escape.
        int hi = i + 2 < in.size() ? b64codec::hex_value(in[i + 1]) : -1;
        int lo = hi < 0 ? -1 : b64codec::hex_value(in[i + 2]);
        if (lo < 0)
            return false;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return true;
}

struct param {
    std::string key;
    std::string value;
};

/* Splits a header value into its ';'-separated parameters. */
std::vector<param> split_params(std::string_view v)
{
    std::vector<param> out;
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';'))
            i++;
        size_t eq = i;
        while (eq < v.size() && v[eq] != '=' && v[eq] != ';')
            eq++;
        // A piece without '=' is no parameter and is skipped, such as the leading "attachment" of
        // a Content-Disposition.
        if (eq >= v.size() || v[eq] == ';') {
            i = eq;
            continue;
        }
        param p;
        p.key.assign(v.substr(i, eq - i));
        while (!p.key.empty() && (p.key.back() == ' ' || p.key.back() == '\t'))
            p.key.pop_back();
        i = eq + 1;
        // Inside quotes ';' is ordinary text and a backslash takes the next character literally,
        // so "a;b.txt" in quotes stays whole. Anything between the closing quote and the next ';'
        // is ignored.
        if (i < v.size() && v[i] == '"') {
            for (i++; i < v.size() && v[i] != '"'; i++) {
                if (v[i] == '\\' && i + 1 < v.size())
                    i++;
                p.value += v[i];
            }
            while (i < v.size() && v[i] != ';')
                i++;
        } else {
            size_t e = v.find(';', i);
            if (e == std::string_view::npos)
                e = v.size();
            std::string_view raw = v.substr(i, e - i);
            while (!raw.empty() && strchr(" \t\r\n", raw.back()) != nullptr)
                raw.remove_suffix(1);
            p.value.assign(raw);
            i = e;
        }
        out.push_back(std::move(p));
    }
    return out;
}

// The first of several equal names wins. The pointer refers into the vector, which must outlive it
// unchanged.
const param *find_param(const std::vector<param> &ps, const std::string &key)
{
    for (const auto &p : ps)
        if (strcasecmp(p.key.c_str(), key.c_str()) == 0)
            return &p;
    return nullptr;
}

/* Copies text into value (size bytes), converting from its charset. */
void rfc2231_store(const std::string &charset, const std::string &text, char *value, unsigned size)
{
    // A missing charset is treated as US-ASCII. For one not handled here nothing is written, so
    // value keeps the empty string the caller put there.
    if (charset.empty() || strcasecmp(charset.c_str(), "US-ASCII") == 0) {
        sncpy(value, text.c_str(), static_cast<int>(size));
    } else if (strcasecmp(charset.c_str(), "ISO-2022-JP") == 0) {
        jis2euc(text.c_str(), value, static_cast<int>(size));
    }
}

/* Takes "charset'language'" off an extended value. */
bool split_charset(const std::string &v, std::string &charset, std::string &rest)
{
    // Both quotes are required, though the texts between them may be empty: US-ASCII'en'a%20b
    // yields the charset US-ASCII and the rest a%20b.
    size_t q1 = v.find('\'');
    size_t q2 = q1 == std::string::npos ? q1 : v.find('\'', q1 + 1);
    if (q2 == std::string::npos)
        return false;
    charset = v.substr(0, q1);
    rest = v.substr(q2 + 1);
    return true;
}

} // namespace

extern "C" {

Mimex *mime_scan_at(FILE *fp, long base, unsigned bsize, const char *ct, const char *cte,
                    const char *cd)
{
    if (fp == nullptr)
        return nullptr;
    part_headers h{ct != nullptr ? ct : "", cte != nullptr ? cte : "", cd != nullptr ? cd : ""};
    // The root has offset and header size 0 because its headers come from the caller; offsets in
    // the tree therefore count from base, the start of the body.
    Mimex *mp = new_node(0, 0, bsize, h);
    if (mp == nullptr) {
        trace_sys(&g_svclogh, 3, 242, "getmime1st: ThrMemAlloc fail");
        return nullptr;
    }
    // The count starts at 1 for the root, which was made without scan_part.
    scan_ctx cx{fileno(fp), base, 1};
    scan_body(cx, mp, 0);
    return mp;
}

Mimex *getmime1st(FILE *fp, unsigned bsize, char *ct, char *cte, char *cd)
{
    return mime_scan_at(fp, 0, bsize, ct, cte, cd);
}

Mimex *getmime(FILE *fp, unsigned offset, unsigned hsize, unsigned bsize)
{
    if (fp == nullptr)
        return nullptr;
    // Here the top part's headers are read from the file, and scan_part counts that node itself,
    // so parts starts at 0.
    scan_ctx cx{fileno(fp), 0};
    return scan_part(cx, offset, hsize, bsize, 0);
}

void freemime(Mimex *mp)
{
    free_walk(mp, 0);
}

int check_attach(Mimex *mp, const char *att)
{
    if (att == nullptr)
        return 0;
    return attach_walk(mp, att, 0);
}

int jis2euc(const char *p, char *q, int n)
{
    if (n <= 0)
        return -1;
    enum { ASCII, TWO_BYTE, KANA } mode = ASCII;
    int out = 0;
    // One byte is held back for the terminator: with n = 4, three bytes of text fit. When the text
    // does not fit, the result is cut before the character, terminated, and -1 is returned.
    auto room = [&](int k) { return out + k <= n - 1; };
    while (*p != '\0') {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == 0x1b) {
            // An escape sequence cut off by the end of the text ends the conversion without an
            // error.
            if (p[1] == '\0' || p[2] == '\0')
                break;
            if (p[1] == '$')
                mode = TWO_BYTE;
            else if (p[1] == '(')
                mode = p[2] == 'I' ? KANA : ASCII;
            p += 3;
            continue;
        }
        // Each line starts in ASCII, so a missing return sequence spoils no more than its own
        // line.
        if (c == '\n')
            mode = ASCII;
        if (mode == ASCII) {
            if (!room(1)) {
                q[out] = '\0';
                return -1;
            }
            q[out++] = *p++;
            continue;
        }
        // A single byte left over in a two-byte mode is dropped, and the result still counts as
        // success.
        if (p[1] == '\0')
            break;
        if (!room(2)) {
            q[out] = '\0';
            return -1;
        }
        // EUC is the JIS code with the high bit set in both bytes: 24 22 becomes A4 A2.
        q[out++] = static_cast<char>(c | 0x80);
        q[out++] = static_cast<char>(static_cast<unsigned char>(p[1]) | 0x80);
        p += 2;
    }
    q[out] = '\0';
    return 0;
}

int decode_rfc2047(char *head, char *value, unsigned size)
{
    if (value == nullptr || size == 0)
        return -1;
    value[0] = '\0';
    if (head == nullptr)
        return 0;
    std::string_view in(head);
    std::string out, blanks;
    bool after_word = false;
    size_t i = 0;
    while (i < in.size()) {
        if (in.substr(i, 2) == "=?" && ieq_prefix(in.substr(i + 2), "ISO-2022-JP?")) {
            // Skips "=?" and the 12 characters of "ISO-2022-JP?". For a word at position 0 the
            // encoding letter is at 14 and the text starts at 16.
            size_t enc = i + 2 + 12;
            char kind = enc < in.size() ? static_cast<char>(toupper(static_cast<unsigned char>(in[enc]))) : 0;
            size_t text = enc + 2;
            // The search starts at the text and not at the letter, because Q text often begins
            // with '=' and the '?' before it would then pass for the closing "?=".
            size_t close = (kind == 'B' || kind == 'Q') && text <= in.size() && in[enc + 1] == '?'
                               ? in.find("?=", text)
                               : std::string_view::npos;
            size_t eol = in.find_first_of("\r\n", text);
            // A word has to close on the line it starts on. If it does not, or if decoding fails,
            // its characters are copied as ordinary text.
            if (close != std::string_view::npos && (eol == std::string_view::npos || close < eol)) {
                std::string word(in.substr(text, close - text));
                std::string dec(word.size() + 4, '\0');
                int k = kind == 'B' ? bdecode(word.c_str(), dec.data(), static_cast<int>(dec.size()))
                                    : qdecode(word.c_str(), dec.data(), static_cast<int>(dec.size()));
                if (k >= 0) {
                    if (!after_word)
                        out += blanks;
                    // Blanks between two adjacent encoded words only separate them and are not
                    // part of the text, so they are dropped.
                    blanks.clear();
                    out.append(dec.data(), static_cast<size_t>(k));
                    after_word = true;
                    i = close + 2;
                    continue;
                }
            }
        }
        char c = in[i++];
        // After an encoded word blanks are held back until it is known what follows: ordinary text
        // or the end brings them back, another encoded word discards them.
        if ((c == ' ' || c == '\t') && after_word) {
            blanks += c;
            continue;
        }
        out += blanks;
        blanks.clear();
        out += c;
        after_word = false;
    }
    out += blanks;
    // The decoded words still contain their escape sequences, so the charset is converted once
    // over the joined text. The result is -1 when value is too small.
    return jis2euc(out.c_str(), value, static_cast<int>(size));
}

int decode_rfc2231(char *head, const char *name, char *value, unsigned size)
{
    if (value == nullptr || size == 0)
        return -1;
    value[0] = '\0';
    if (head == nullptr)
        return 0;
    std::string key = name != nullptr ? name : "filename";
    std::vector<param> ps = split_params(head);
    std::string charset, text;
    // The plain parameter is preferred, then the single extended one ("filename*"), then the
    // numbered pieces. Apart from a missing buffer the function returns 0, and an empty value
    // tells that nothing was decoded.
    if (const param *p = find_param(ps, key); p != nullptr) {
        text = p->value;
    } else if (p = find_param(ps, key + "*"); p != nullptr) {
        std::string rest;
        if (!split_charset(p->value, charset, rest) || !pct_decode(rest, text))
            return 0;
    } else {
        // Pieces are joined by number and not by their place in the header: filename*1=.txt;
        // filename*0=report gives report.txt. The first missing number ends the loop, so pieces
        // after a gap are ignored.
        for (int k = 0;; k++) {
            std::string piece = key + "*" + std::to_string(k);
            bool ext = false;
            const param *c = find_param(ps, piece);
            if (c == nullptr) {
                c = find_param(ps, piece + "*");
                ext = c != nullptr;
            }
            if (c == nullptr)
                break;
            std::string v = c->value;
            // Only piece 0 carries the charset and language prefix; later pieces marked with a
            // trailing '*' are just percent-decoded, and unmarked ones are taken as they are.
            if (ext && k == 0) {
                std::string rest;
                if (!split_charset(v, charset, rest))
                    return 0;
                v = rest;
            }
            if (ext) {
                std::string dec;
                if (!pct_decode(v, dec))
                    return 0;
                v = dec;
            }
            text += v;
        }
        if (text.empty())
            return 0;
    }
    rfc2231_store(charset, text, value, size);
    return 0;
}

// Appends a continuation line to a header text, without its line end. The old text "a" and the
// line "\t b\r\n" give "a b". A non-null old is released, so it must come from the arena and the
// caller has to go on with the returned pointer.
char *unfold(char *old, const char *add)
{
    std::string_view a(add);
    size_t e = a.find_first_of("\r\n");
    if (old == nullptr)
        return arena_text(a.substr(0, e));
    // A line holding nothing but blanks yields an empty addition, so only the joining blank is
    // appended.
    size_t s = a.find_first_not_of(" \t");
    if (s == std::string_view::npos || (e != std::string_view::npos && s > e))
        s = e == std::string_view::npos ? a.size() : e;
    std::string out(old);
    out += ' ';
    out += a.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s);
    ThrMemFree(old);
    return arena_text(out);
}

// Like unfold in ownership, but add is appended exactly as it is, with its blanks and line ends.
char *nofold(char *old, const char *add)
{
    if (old == nullptr)
        return arena_text(add);
    std::string out(old);
    out += add;
    ThrMemFree(old);
    return arena_text(out);
}

// Writes one line per fwrite and returns the number of bytes, 0 for an empty text. After -1 some
// of the lines may already have been written.
int h_puts(const char *text, FILE *fp)
{
    int total = 0;
    std::string_view t(text);
    while (!t.empty()) {
        size_t nl = t.find('\n');
        size_t len = nl == std::string_view::npos ? t.size() : nl + 1;
        if (fwrite(t.data(), 1, len, fp) != len)
            return -1;
        total += static_cast<int>(len);
        t.remove_prefix(len);
    }
    return total;
}

} // extern "C"
