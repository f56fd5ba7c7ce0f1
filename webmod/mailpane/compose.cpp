/*
 * compose.cpp - address parsing, list splitting, RFC 2231 file name lines,
 * dot-stuffing and the directory filter of the webmail's writing pages.
 * Pure text routines: no request, no files.  See compose.h.
 */
#include "compose.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

/* One scan of getpureaddr over s; the result when a ';' of a group or the
 * '>' of an angle address ended it, else NULL (s may have lost comments). */
char *pure_scan(char *s)
{
    // cstart, astart and gpos remember where a comment, an angle address and a group colon began;
    // NULL means none was seen yet. cstart stays set after a comment was cut out, so a '<' behind
    // a comment is not taken in this scan but in the second one of getpureaddr.
    bool inq = false;
    char *cstart = nullptr, *astart = nullptr, *gpos = nullptr;
    for (char *p = s; *p; p++) {
        char c = *p;
        if (c == '\\') {
            // A backslash as the last byte ends the scan; skipping a byte here would carry p past
            // the terminator.
            if (!p[1])
                break;
            p++;
            continue;
        }
        if (c == '"' && !cstart) {
            inq = !inq;
            continue;
        }
        if (inq)
            continue;
        if (c == '(') {
            cstart = p;
        } else if (c == ')' && cstart) {
            if (!p[1]) {
                *cstart = '\0';
                break;
            }
            // The rest of the text, with its terminator, closes the gap. The areas overlap, hence
            // memmove. If nothing is left behind the comment, the scan must stop before the loop's
            // p++ steps over the terminator.
            memmove(cstart, p + 1, strlen(p + 1) + 1);
            p = cstart;
            if (!*p)
                break;
        } else if (c == ':' && !cstart && !astart) {
            gpos = p;
        } else if (c == ';' && !cstart && !astart && gpos) {
            // The result runs from the colon to the semicolon, so "list:;" gives ":;".
            p[1] = '\0';
            return gpos;
        } else if (c == '<' && !cstart) {
            astart = p;
        } else if (c == '>' && !cstart && astart) {
            *p = '\0';
            return astart + 1;
        }
    }
    return nullptr;
}

// Trailing blanks are overwritten in place, leading ones only stepped over, so the result points
// into s and need not equal it.
char *trim(char *s)
{
    s += strspn(s, " \t");
    size_t n = strlen(s);
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t'))
        s[--n] = '\0';
    return s;
}

} // namespace

extern "C" {

char *getpureaddr(const char *text, char *buf)
{
    snprintf(buf, 256, "%s", text ? text : "");
    // Two scans at most. For "(Bob) <b@x>" the first removes the comment and returns NULL, the
    // second finds the '<' and returns "b@x". A '<' that is never closed ends the second pass with
    // the trimmed text as it is.
    for (int pass = 0;; pass++) {
        if (char *r = pure_scan(buf))
            return r;
        char *t = trim(buf);
        // This test covers only text without a closed angle or group form; "<bob>" has already
        // been returned as "bob".
        if (!strchr(t, '@')) {
            buf[0] = '\0';
            return buf;
        }
        if (!strchr(t, '<') || pass == 1)
            return t;
        // pure_scan starts at buf again, so the trimmed text has to move to its front.
        memmove(buf, t, strlen(t) + 1);
    }
}

// Cuts text in place and returns pointers into it, so the caller's buffer must be writable and
// outlive the items. "a@x, g: b@x, c@x; d@x" gives "a@x", "g: b@x, c@x" and "d@x": commas inside a
// group do not separate. Two commas in a row give an empty item, which is not the end of the list;
// only NULL is.
char *get1addr(char *text, char **cursor)
{
    char *p = text ? text : *cursor;
    if (!p)
        return nullptr;
    p += strspn(p, " \t");
    if (!*p) {
        *cursor = nullptr;
        return nullptr;
    }
    char *start = p;
    // Each call starts outside quotes, comments and groups, since the previous one stopped at a
    // separator. The angle flag keeps the colon of a route such as "<@r:u@h>" from opening a
    // group.
    bool inq = false, comment = false, angle = false, group = false;
    for (; *p; p++) {
        char c = *p;
        if (c == '\\') {
            if (!p[1])
                break;
            p++;
            continue;
        }
        if (c == '"' && !comment) {
            inq = !inq;
            continue;
        }
        if (inq)
            continue;
        if (c == '(') {
            comment = true;
            continue;
        }
        if (c == ')') {
            comment = false;
            continue;
        }
        if (comment)
            continue;
        if (c == '<')
            angle = true;
        else if (c == '>')
            angle = false;
        else if (c == ':' && !angle)
            group = true;
        else if ((c == ',' && !group) || (c == ';' && group && !angle)) {
            *p = '\0';
            *cursor = p + 1;
            return start;
        }
    }
    *cursor = nullptr;
    return start;
}

char *xxcpy(const char *text, char *out, int size)
{
    // Below 3 the subtraction further down would go negative and turn into a huge size_t.
    if (size < 3) {
        if (size > 0)
            out[0] = '\0';
        return out;
    }
    // With size 10 room is 7: a 7-byte text takes 9 bytes with blank and terminator, a longer one
    // is cut to 7 bytes without the blank.
    size_t room = static_cast<size_t>(size - 3), n = strlen(text);
    if (n <= room) {
        memcpy(out, text, n);
        out[n] = ' ';
        out[n + 1] = '\0';
    } else {
        memcpy(out, text, room);
        out[room] = '\0';
    }
    return out;
}

} // extern "C"

char *ms_getline(char **cursor)
{
    char *p = *cursor;
    // After a final LF the cursor stands on the terminator, so a text ending in LF yields no extra
    // empty line. Empty lines in between are returned as empty strings.
    if (!p || !*p) {
        *cursor = nullptr;
        return nullptr;
    }
    char *lf = strchr(p, '\n');
    if (!lf) {
        *cursor = nullptr;
        return p;
    }
    *lf = '\0';
    // The test lf > p keeps an empty first line from reading the byte before the text.
    if (lf > p && lf[-1] == '\r')
        lf[-1] = '\0';
    *cursor = lf + 1;
    return p;
}

char *ms_getline2(char **cursor)
{
    char *p = *cursor;
    if (!p || !*p) {
        *cursor = nullptr;
        return nullptr;
    }
    char *start = p;
    bool inq = false;
    for (; *p; p++) {
        if (*p == '\\') {
            if (!p[1])
                break;
            p++;
        } else if (*p == '"') {
            inq = !inq;
        } else if (!inq && (*p == '\r' || *p == '\n' || *p == ',')) {
            *p++ = '\0';
            // The whole run of separators and blanks is skipped, so "a,, b" gives "a" and "b". A
            // separator at the very start still gives one empty item.
            p += strspn(p, " \t\r\n,");
            *cursor = p;
            return start;
        }
    }
    *cursor = nullptr;
    return start;
}

std::string rfc2231_lines(const char *name)
{
    // Bytes go through unsigned char, so those from 0x80 up compare above 0x7e. The ESC of
    // ISO-2022-JP lies below 0x20, so a Japanese name always takes the numbered form.
    bool plain = true;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        if (*p < 0x20 || *p > 0x7e || *p == '"' || *p == '\\')
            plain = false;
    if (plain)
        return std::string("  filename=\"") + name + "\"\r\n";
    struct Chunk {
        std::string text;
        bool escaped;
    };
    std::vector<Chunk> chunks;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p;) {
        Chunk c{"", false};
        // The budget counts output characters: 1 for a letter or digit, 3 for %xx. The last byte
        // may overrun it by 2, so chunks stay within 35 and 50 characters and each line fits the
        // 256-byte buffer.
        for (int budget = chunks.empty() ? 33 : 48; *p && budget > 0; p++) {
            if (isalnum(*p)) {
                c.text += static_cast<char>(*p);
                budget -= 1;
            } else {
                char h[4];
                snprintf(h, sizeof h, "%%%02x", *p);
                c.text += h;
                c.escaped = true;
                budget -= 3;
            }
        }
        chunks.push_back(c);
    }
    std::string out;
    char line[256];
    for (size_t k = 0; k < chunks.size(); k++) {
        bool more = k + 1 < chunks.size();
        const std::string &t = chunks[k].text;
        // The first line carries the character set and so needs the '*' form even when nothing in
        // it is escaped: the name a"b becomes filename*0*=iso-2022-jp'ja'a%22b. Later chunks
        // without escapes hold only letters and digits and go in quotes.
        if (k == 0)
            snprintf(line, sizeof line, "  filename*%zu*=iso-2022-jp'ja'%s%s\r\n", k, t.c_str(), more ? ";" : "");
        else if (!chunks[k].escaped)
            snprintf(line, sizeof line, "  filename*%zu=\"%s\"%s\r\n", k, t.c_str(), more ? ";" : "");
        else
            snprintf(line, sizeof line, "  filename*%zu*=%s%s\r\n", k, t.c_str(), more ? ";" : "");
        out += line;
    }
    return out;
}

bool ms_has_control(const char *text)
{
    // ESC counts as a control byte here, so text in ISO-2022-JP with its shift sequences is
    // reported too.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7f)
            return true;
    return false;
}

std::string ms_stuff(const char *piece, size_t len, bool &at_line_start)
{
    std::string out;
    // An empty piece leaves the line state as it was.
    if (len == 0)
        return out;
    // Only the first byte is looked at, so the caller must cut its pieces so that no line starts
    // inside one.
    if (at_line_start && piece[0] == '.')
        out += '.';
    out.append(piece, len);
    at_line_start = piece[len - 1] == '\n';
    return out;
}

bool ab_filter(const char *attr, const char *value, size_t limit, std::string &out)
{
    // attr goes in unescaped and must be a plain attribute name. For "cn" and "a*b" the result is
    // "(cn=*a\2ab*)"; an empty value gives "(cn=*)", which matches any entry having the attribute.
    out = std::string("(") + attr + "=*";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; p++) {
        if (*p == '*' || *p == '(' || *p == ')' || *p == '\\') {
            char h[4];
            snprintf(h, sizeof h, "\\%02x", *p);
            out += h;
        } else {
            out += static_cast<char>(*p);
        }
    }
    out += *value ? "*)" : ")";
    // out is filled even when the result is false, so the caller has to look at the result before
    // using it.
    return out.size() <= limit;
}

std::string mp_html(const std::string &v)
{
    // The single quote is escaped as well, so the text fits attributes in either kind of quotes.
    // Working by bytes is enough for Shift_JIS and UTF-8, whose trail bytes never equal one of
    // these five characters.
    std::string o;
    for (char c : v) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&#39;"; break;
        default: o += c;
        }
    }
    return o;
}

std::string mp_urlenc(const std::string &v)
{
    std::string o;
    char h[4];
    // The unsigned type matters: isalnum needs 0 to 255, and a negative value would print as more
    // than two hex digits. A blank becomes %20, not '+'.
    for (unsigned char c : v) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            o += static_cast<char>(c);
        } else {
            snprintf(h, sizeof h, "%%%02X", c);
            o += h;
        }
    }
    return o;
}
