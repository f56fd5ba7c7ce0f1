/*
 * scan.cpp - the string scanners of pages, parameters and mail text:
 * blanks, URLs, telephone numbers and mail addresses in text, trimming,
 * case-insensitive search, folder-name checks; and the sorted folder
 * listing.  None allocates except the listing (process heap).
 */
#include "ntio.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <dirent.h>
#include <strings.h>

namespace {

bool ascii_alpha(unsigned char c)
{
    // Plain ranges keep the result independent of the locale, so bytes of 0x80 and above are never
    // letters.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool ascii_alnum(unsigned char c)
{
    return ascii_alpha(c) || (c >= '0' && c <= '9');
}

const char *skip_while(const char *p, int (*ok)(const char *))
{
    // The NUL test has to come before the predicate, because url_char accepts a NUL and would
    // carry the scan past the end of the string.
    while (*p && ok(p))
        p++;
    return p;
}

/* p after "scheme:" followed by "//" and at least one URL character: the
 * end of the run, else nullptr. */
const char *url_after(const char *p)
{
    if (p[0] != '/' || p[1] != '/')
        return nullptr;
    const char *e = skip_while(p + 2, url_char);
    // "//" with nothing usable behind it is no URL, hence nullptr rather than an empty match.
    return e > p + 2 ? e : nullptr;
}

}  // namespace

extern "C" {

const char *skipwhite(const char *s)
{
    return s + strspn(s, " \t");
}

const char *skiplinear(const char *s)
{
    return s + strspn(s, " \t\r\n");
}

const char *skipdigit(const char *s)
{
    while (isdigit(static_cast<unsigned char>(*s)))
        s++;
    return s;
}

int url_char(const char *p)
{
    unsigned char c = static_cast<unsigned char>(*p);
    return c == '\0' || ascii_alnum(c) || strchr("#$%&+-./:=?@^_|~", c) != nullptr;
}

int telchr(const char *p)
{
    return (*p >= '0' && *p <= '9') || *p == '-';
}

int adrchr1(const char *p)
{
    unsigned char c = static_cast<unsigned char>(*p);
    return ascii_alnum(c) || c == '-' || c == '_' || c == '.';
}

int adrchr2(const char *p)
{
    unsigned char c = static_cast<unsigned char>(*p);
    // The dot is left out, unlike in adrchr1, so that skipadr stops at each one and can check the
    // domain label by label.
    return ascii_alnum(c) || c == '-';
}

const char *skipurl(const char *p)
{
    const char *e = nullptr;
    if (strncasecmp(p, "http:", 5) == 0)
        e = url_after(p + 5);
    else if (strncasecmp(p, "ftp:", 4) == 0)
        e = url_after(p + 4);
    // Getting p back unchanged tells the caller that no URL starts here; skipiurl and skipadr
    // report the same way.
    return e ? e : p;
}

const char *skipiurl(const char *p)
{
    if (strncasecmp(p, "http:", 5) == 0) {
        const char *e = url_after(p + 5);
        return e ? e : p;
    }
    // A digit must follow the colon directly; after it digits and hyphens are taken, so
    // "tel:03-1234 x" ends at the blank.
    if (strncasecmp(p, "tel:", 4) == 0 && isdigit(static_cast<unsigned char>(p[4])))
        return skip_while(p + 4, telchr);
    return p;
}

const char *skipadr(const char *p)
{
    if (!ascii_alnum(static_cast<unsigned char>(*p)))
        return p;
    const char *q = skip_while(p, adrchr1);
    if (*q != '@' || !ascii_alpha(static_cast<unsigned char>(q[1])))
        return p;
    q = skip_while(q + 1, adrchr2);
    if (*q != '.')
        return p;
    while (*q == '.') {
        if (!ascii_alpha(static_cast<unsigned char>(q[1])))
            return p;
        q = skip_while(q + 1, adrchr2);
    }
    return q;
}

char *jumpend(char *s)
{
    size_t n = strlen(s);
    // An empty string has no last character; the result then points at its NUL.
    return n ? s + n - 1 : s;
}

char *jumpfile(char *s)
{
    char *name = s;
    for (char *p = s; *p; p++) {
        // A byte with the high bit set takes the next byte with it, since that one may have the
        // value of a backslash. In 'a' '/' 0x83 0x5C 'b' the name starts at index 2, not 4.
        if (static_cast<unsigned char>(*p) & 0x80) {
            // A lone lead byte at the end stops the scan; stepping over its partner would skip the
            // NUL.
            if (!p[1])
                break;
            p++;                                /* a trail byte is no separator */
            continue;
        }
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return name;
}

char *stripend(char *s)
{
    size_t n = strlen(s);
    // Only line ends are cut, while striplinear also cuts blanks and tabs. Testing n first keeps
    // an empty string from being read before its start.
    while (n && (s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = '\0';
    return s;
}

char *striplinear(char *s)
{
    size_t n = strlen(s);
    while (n && strchr(" \t\r\n", s[n - 1]))
        s[--n] = '\0';
    return s;
}

const char *findnocase(const char *text, const char *pat)
{
    // An empty pattern finds nothing, unlike with strstr.
    if (!*pat)
        return nullptr;
    const char *start = text;
    const char *q = pat;
    for (const char *p = text; *p;) {
        // A CRLF in the text is matched only if the pattern has one at this place. Otherwise it is
        // skipped without losing the progress in the pattern, so "Sub\r\nject" matches "subject"
        // and the matched text can be longer than the pattern.
        if (p[0] == '\r' && p[1] == '\n') {
            if (q[0] == '\r' && q[1] == '\n') {
                if (q == pat)
                    start = p;
                q += 2;
                p += 2;
                if (!*q)
                    return start;
                continue;
            }
            p += 2;                             /* a folded line: passed over */
            continue;
        }
        if (tolower(static_cast<unsigned char>(*p)) == tolower(static_cast<unsigned char>(*q))) {
            if (q == pat)
                start = p;
            q++;
            p++;
            if (!*q)
                return start;
            continue;
        }
        q = pat;
        p++;
    }
    return nullptr;
}

const char *folder_validname(const char *name)
{
    if (!name || !*name || *name == '#' || *name == '/')
        return nullptr;
    if (!strcmp(name, ".") || !strcmp(name, "..") || !strncmp(name, "./", 2) || !strncmp(name, "../", 3))
        return nullptr;
    // Checks components inside the path: empty ones, those starting with '#', and "." or "..".
    // Names such as "a#b" or "..a" pass.
    for (const char *bad : {"//", "/#", "/./", "/../"})
        if (strstr(name, bad))
            return nullptr;
    // The patterns above need a slash on both sides, so a final "/." or "/.." is tested
    // separately.
    size_t n = strlen(name);
    if ((n >= 2 && !strcmp(name + n - 2, "/.")) || (n >= 3 && !strcmp(name + n - 3, "/..")))
        return nullptr;
    return name;
}

char *deletespace(char *s)
{
    for (;;) {
        // The length is taken anew on each pass, as each removes one blank or one 0x81 0x40 pair,
        // so mixed runs at either end disappear.
        size_t n = strlen(s);
        if (n && s[n - 1] == ' ') {
            s[n - 1] = '\0';
        } else if (n >= 2 && s[n - 2] == '\x81' && s[n - 1] == '\x40') {
            s[n - 2] = '\0';
        } else if (s[0] == ' ') {
            // n bytes are the n - 1 remaining characters and the NUL; the two-byte case below
            // moves n - 1 for the same reason.
            memmove(s, s + 1, n);
        } else if (s[0] == '\x81' && s[1] == '\x40') {
            memmove(s, s + 2, n - 1);
        } else {
            return s;
        }
    }
}

NTDIR *nt_opendir(const char *path)
{
    DIR *dir = opendir(path);
    if (!dir)
        return nullptr;
    // Zeroed memory lets the first realloc start from a null names pointer, and the count,
    // capacity and cursor from 0.
    NTDIR *d = static_cast<NTDIR *>(calloc(1, sizeof(NTDIR)));
    bool ok = d != nullptr;
    while (ok) {
        dirent *e = readdir(dir);
        if (!e)
            break;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        if (d->count == d->capacity) {
            // The result goes to a separate pointer because a failed realloc leaves the old array
            // allocated, and nt_closedir must still free it.
            auto *grown = static_cast<char(*)[260]>(realloc(d->names, (d->capacity + 16) * sizeof *d->names));
            if (!grown) {
                ok = false;
                break;
            }
            d->names = grown;
            d->capacity += 16;
        }
        // strncpy writes no NUL when the name fills all 256 bytes, so the terminator is set
        // separately.
        strncpy(d->names[d->count], e->d_name, 256);
        d->names[d->count][256] = '\0';
        d->count++;
    }
    closedir(dir);
    if (!ok) {
        nt_closedir(d);
        return nullptr;
    }
    // The whole folder is read before sorting, so nt_readdir returns a snapshot ordered without
    // regard to ASCII case.
    qsort(d->names, static_cast<size_t>(d->count), sizeof *d->names,
          [](const void *a, const void *b) { return strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b)); });
    return d;
}

const char *nt_readdir(NTDIR *d)
{
    // The name points into the listing and is valid until nt_closedir; nullptr marks the end.
    return d->cursor < d->count ? d->names[d->cursor++] : nullptr;
}

void nt_closedir(NTDIR *d)
{
    if (d) {
        free(d->names);
        free(d);
    }
}

}  // extern "C"
