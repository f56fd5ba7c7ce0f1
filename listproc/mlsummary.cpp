/*
 * mlsummary.cpp - what the summary reply reads of archived postings: the
 * range of index positions an argument names, the short date of a Date
 * header, the author, and the cut of a Japanese subject to a width.
 */
#include "mlfile.h"
#include "mlmbx.h"
#include "mlreply.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

extern "C" {

// Turns pieces of archived postings into short values for a listing. summconv_argstr maps an
// argument to index positions, datestr shortens a date, sprtjis finds where a text can be cut, and
// head_from2 collects an author over several calls. They do not call one another and keep nothing
// between calls; results go to the caller's buffers. As head_from2 appends, the from field must be
// a terminated string before its first call.
int head_from2(SUMMT *s, const char *value)
{
    size_t len = strlen(value);
    while (len > 0 && (value[len - 1] == '\r' || value[len - 1] == '\n'))
        len--;
    size_t have = strlen(s->from);
    // One byte is kept for the NUL, so 4095 bytes fit. On overflow nothing is appended and the
    // earlier text stays.
    if (have + len > sizeof s->from - 1) {
        trace_sys(&g_logh, 1, 312, "from too long [len=%d,fromsize=%d]",
                  static_cast<int>(have + len), static_cast<int>(sizeof s->from));
        return -1;
    }
    memcpy(s->from + have, value, len);
    s->from[have + len] = '\0';
    return 0;
}

int summconv_argstr(const char *arg, folder *f, long *first, long *last)
{
    // Positions run from 1 to c - 1; a folder without any yields 0 and 0 with success.
    long c = static_cast<long>(f->idx[0].hsize);
    if (c <= 1) {
        *first = *last = 0;
        return 0;
    }
    const char *p = arg;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '\0')
        return -1;
    if (strncasecmp(p, "all", 3) == 0 || *p == '*') {
        *first = 1;
        *last = c - 1;
        return 0;
    }
    if (strncasecmp(p, "last:", 5) == 0) {
        p += 5;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p < '0' || *p > '9')
            return -1;
        long k = static_cast<long>(atodw(p));
        *last = c - 1;
        // With c = 11 (positions 1 to 10), "last:3" gives 8 to 10, "last:50" gives 1 to 10 and
        // "last:0" just 10.
        if (k == 0)
            *first = c - 1;
        else if (k >= c - 1)
            *first = 1;
        else
            *first = c - k;
        return 0;
    }
    if (*p < '0' || *p > '9')
        return -1;
    uint32_t a = atodw(p);
    while (*p >= '0' && *p <= '9')
        p++;
    if (*p != '-')
        return -1;
    p++;
    if (*p < '0' || *p > '9')
        return -1;
    uint32_t b = atodw(p);
    // The ends may come in either order: "20-5" means 5 to 20.
    uint32_t lo = a < b ? a : b, hi = a < b ? b : a;
    *first = mbxuidsearch(f, lo, 1);
    *last = mbxuidsearch(f, hi, 0);
    // No match becomes the empty range 1 to 0 with success; -1 is kept for malformed arguments.
    if (*first < 0 || *last < 0) {
        *first = 1;
        *last = 0;
    }
    return 0;
}

// "Tue, 3 Feb 2004 09:05:07 +0900" becomes "2004/02/03 09:05". A value that does not parse,
// including a time without seconds, is passed on whole.
void datestr(const char *value, char *buf, size_t size)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char v[127];
    strncpy_(v, value, sizeof v);
    auto whole = [&] { strncpy_(buf, value, size); };
    const char *p = v;
    if (const char *comma = strchr(v, ','))
        p = comma + 1;
    while (*p == ' ')
        p++;
    auto number = [&](int &n) {
        if (*p < '0' || *p > '9')
            return false;
        n = 0;
        while (*p >= '0' && *p <= '9') {
            // Further digits are skipped once n reaches 100000, so a long run cannot overflow the
            // int.
            if (n < 100000)
                n = n * 10 + (*p - '0');
            p++;
        }
        return true;
    };
    int day, month = 0, hour, minute;
    if (!number(day) || *p == '\0')
        return whole();
    while (*p == ' ')
        p++;
    for (int i = 0; i < 12; i++)
        if (strncasecmp(p, months[i], 3) == 0)
            month = i + 1;
    if (month == 0)
        return whole();
    p = strchr(p, ' ');
    if (p == nullptr)
        return whole();
    while (*p == ' ')
        p++;
    const char *year = p;
    int y;
    if (!number(y) || *p == '\0')
        return whole();
    size_t ylen = static_cast<size_t>(p - year);
    while (*p == ' ')
        p++;
    if (!number(hour) || *p != ':')
        return whole();
    p++;
    if (!number(minute) || *p != ':')
        return whole();
    snprintf(buf, size, "%.*s/%02d/%02d %02d:%02d", static_cast<int>(ylen), year, month, day,
             hour, minute);
}

// Width counts text bytes without escape sequences. Returns the mode in force at the cut, or -1
// with cut untouched when the text is shorter.
int sprtjis(const char *text, int width, int mode, int *cut)
{
    int counted = 0, run = 0;
    for (size_t i = 0; text[i] != '\0';) {
        const char *s = text + i;
        if (s[0] == 0x1b && s[1] == '$' && (s[2] == 'B' || s[2] == '@')) {
            mode = s[2] == 'B' ? 1 : 2;
            run = 0;
            i += 3;
            continue;
        }
        if (s[0] == 0x1b && s[1] == '(' && (s[2] == 'B' || s[2] == 'J')) {
            mode = 0;
            i += 3;
            continue;
        }
        counted++;
        if (mode != 0)
            run++;
        // An odd run means byte i opens a two-byte character, so the cut goes before it: width 3
        // in kanji keeps one character.
        if (counted == width) {
            *cut = static_cast<int>(mode != 0 && run % 2 == 1 ? i : i + 1);
            return mode;
        }
        i++;
    }
    return -1;
}

} // extern "C"
