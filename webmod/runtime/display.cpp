/*
 * display.cpp - date forms (cookie expiry, Date header) and the short
 * display strings of the message lists: size, date, sender name and the
 * bare address of an address header.  Dates count from the request time.
 */
#include "rtlog.h"
#include "webcodec.h"
#include "webrt.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

namespace {

const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Takes the time stored in the thread's request block, so the dates made during one request agree;
// a thread without a block falls back to the clock.
time_t request_time()
{
    web_tcb *t = tcbget();
    return t ? t->reqtime : time(nullptr);
}

struct Date {
    int year, month, day, hour, minute;
};

// Moves the caller's pointer past the digits it takes. Reading stops once the value reaches
// 100000, so the result stays below 1000000 and cannot overflow. Without a digit it returns 0 and
// leaves the pointer alone, so parse_date tests for a digit before each call.
int read_number(const char *&p)
{
    int v = 0;
    while (isdigit(static_cast<unsigned char>(*p)) && v < 100000)
        v = v * 10 + (*p++ - '0');
    return v;
}

/* "[Wdy,] D Mon YY[YY] hh:mm:ss ..."; the zone is not applied. */
bool parse_date(const char *text, Date *d)
{
    char copy[128];
    snprintf(copy, sizeof copy, "%s", text);
    const char *p = strchr(copy, ',');
    p = p ? p + 1 : copy;
    p += strspn(p, " \t");
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    d->day = read_number(p);
    p += strspn(p, " \t");
    d->month = 0;
    // Three letters are compared and three are skipped below, so "Jun 24" parses while "June 24"
    // leaves an "e" where a year digit must stand and is refused.
    for (int m = 0; m < 12; m++)
        if (strncasecmp(p, month_names[m], 3) == 0)
            d->month = m + 1;
    if (!d->month)
        return false;
    p += 3;
    p += strspn(p, " \t");
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    d->year = read_number(p);
    // Two-digit years split at 70: 69 becomes 2069, 70 becomes 1970 and 99 becomes 1999. From 100
    // on the number is kept as written.
    if (d->year < 70)
        d->year += 2000;
    else if (d->year < 100)
        d->year += 1900;
    p += strspn(p, " \t");
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    d->hour = read_number(p);
    if (*p++ != ':' || !isdigit(static_cast<unsigned char>(*p)))
        return false;
    d->minute = read_number(p);
    // The seconds are not read, but the colon before them must be there. The fields of *d are
    // filled along the way, so they count only when the result is true.
    return *p == ':';
}

/* Shown with month and day: this year, or last year in a later month. */
bool recent(const Date &d, const tm &now)
{
    // In March 2024 a date of April 2023 is recent and one of March 2023 is not.
    int year = now.tm_year + 1900, month = now.tm_mon + 1;
    return d.year == year || (d.year == year - 1 && d.month > month);
}

void trim_end(std::string &s)
{
    while (!s.empty() && strchr(" \t\r\n", s.back()))
        s.pop_back();
}

void copy_out(const std::string &s, char *dst, int len)
{
    // With no room at all dst stays untouched; otherwise at most len - 1 bytes are copied and the
    // terminator follows.
    if (len <= 0)
        return;
    size_t n = std::min(s.size(), static_cast<size_t>(len - 1));
    memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

/* Step 1: comments outside quotes removed. */
bool strip_comments(const std::string &in, std::string &out)
{
    int depth = 0;
    bool quoted = false;
    for (char c : in) {
        // A quote inside a comment goes with the comment and does not toggle the state, and
        // parentheses inside quotes are plain text: "A (b)" <id> (c) loses only the (c).
        if (c == '"' && depth == 0)
            quoted = !quoted;
        else if (c == '(' && !quoted) {
            depth++;
            continue;
        } else if (c == ')' && !quoted) {
            if (--depth < 0)
                return false;
            continue;
        }
        if (depth == 0)
            out += c;
    }
    return depth == 0 && !quoted;
}

/* Step 2: quoted strings removed with their quotes. */
bool strip_quotes(const std::string &in, std::string &out)
{
    bool quoted = false;
    for (char c : in) {
        if (c == '"')
            quoted = !quoted;
        else if (!quoted)
            out += c;
    }
    return !quoted;
}

/* Step 3: only the text inside <...> and the commas between them. */
bool keep_brackets(const std::string &in, std::string &out)
{
    // Text without brackets is taken whole as a bare address. For blank text find_first_not_of
    // gives npos, which std::min turns into the size, so substr yields an empty string instead of
    // throwing.
    if (in.find('<') == std::string::npos) {
        out = in.substr(std::min(in.size(), in.find_first_not_of(" \t")));
        return true;
    }
    bool inside = false;
    for (char c : in) {
        if (c == '<') {
            if (inside)
                return false;
            inside = true;
        } else if (c == '>') {
            if (!inside)
                return false;
            inside = false;
        } else if (c == ',') {
            // A comma outside the brackets stays as the separator, so A <x>, B <y> becomes x,y.
            if (inside)
                return false;
            out += c;
        } else if (inside) {
            out += c;
        }
    }
    return !inside;
}

}  // namespace

extern "C" {

// The day is in GMT: a request at time 0 with 3600 seconds gives "Thu, 01-Jan-1970 01:00:00 GMT".
// Negative seconds give a date in the past.
char *makeexpiredate(char *buf, int size, long seconds)
{
    time_t t = request_time() + seconds;
    tm g;
    gmtime_r(&t, &g);
    snprintf(buf, static_cast<size_t>(size), "%s, %02d-%s-%04d %02d:%02d:%02d GMT", day_names[g.tm_wday],
             g.tm_mday, month_names[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return buf;
}

char *makearpadate(char *buf, int size)
{
    time_t t = request_time();
    tm l;
    localtime_r(&t, &l);
    long off = l.tm_gmtoff < 0 ? -l.tm_gmtoff : l.tm_gmtoff;   // the zone's real offset
    // The sign is printed apart from the magnitude: an offset of -12600 seconds gives 12600, hence
    // 3 hours and 30 minutes, shown as -0330.
    snprintf(buf, static_cast<size_t>(size), "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", day_names[l.tm_wday],
             l.tm_mday, month_names[l.tm_mon], l.tm_year + 1900, l.tm_hour, l.tm_min, l.tm_sec,
             l.tm_gmtoff < 0 ? '-' : '+', off / 3600 % 100, off % 3600 / 60);
    return buf;
}

// Values are cut, not rounded: 1048575 shows as 1023K. Above that the low 20 bits give one
// decimal, so 1572864 is 1 and 524288 * 10 >> 20 = 5, shown as 1.5M.
char *sizestr(unsigned n, char *buf, int size)
{
    if (n < 1024)
        snprintf(buf, static_cast<size_t>(size), "%u", n);
    else if (n <= 0xFFFFF)
        snprintf(buf, static_cast<size_t>(size), "%uK", n / 1024);
    else
        snprintf(buf, static_cast<size_t>(size), "%u.%uM", n >> 20,
                 static_cast<unsigned>((static_cast<unsigned long long>(n & 0xFFFFF) * 10) >> 20));
    return buf;
}

char *datestr1(const char *date, char *buf, int size)
{
    Date d;
    time_t t = request_time();
    tm now;
    if (!parse_date(date, &d)) {
        snprintf(buf, static_cast<size_t>(size), "%s", date);
    } else if (localtime_r(&t, &now) && recent(d, now)) {
        snprintf(buf, static_cast<size_t>(size), "%02d/%02d %02d:%02d", d.month, d.day, d.hour, d.minute);
    } else {
        snprintf(buf, static_cast<size_t>(size), "%04d/%02d/%02d", d.year, d.month, d.day);
    }
    return buf;
}

// The tests run from narrow to wide, since a date of today is recent too: today gives the time, a
// recent date month/day, and an older one year'month, so April 2019 shows as 19'04. Text that does
// not parse is shown as it came.
char *datestr2(const char *date, char *buf, int size)
{
    Date d;
    time_t t = request_time();
    tm now;
    if (!parse_date(date, &d))
        snprintf(buf, static_cast<size_t>(size), "%s", date);
    else if (!localtime_r(&t, &now))
        snprintf(buf, static_cast<size_t>(size), "%04d/%02d/%02d", d.year, d.month, d.day);
    else if (d.year == now.tm_year + 1900 && d.month == now.tm_mon + 1 && d.day == now.tm_mday)
        snprintf(buf, static_cast<size_t>(size), "%02d:%02d", d.hour, d.minute);
    else if (recent(d, now))
        snprintf(buf, static_cast<size_t>(size), "%02d/%02d", d.month, d.day);
    else
        snprintf(buf, static_cast<size_t>(size), "%02d'%02d", d.year % 100, d.month);
    return buf;
}

// The order of the steps matters: comments need the quotes still in place, and quoted names must
// be gone before the commas are kept. "B, A" <id> (work) ends as id. A failing step logs its input
// and leaves dst empty.
char *getvalid(const char *text, char *dst, int len)
{
    std::string work(text, strnlen(text, 4095));
    trim_end(work);
    std::string a, b, c;
    if (!strip_comments(work, a)) {
        webrt_log(5, 580, "WARNING pt_() [%s]", work.c_str());
        copy_out("", dst, len);
        return dst;
    }
    trim_end(a);
    if (!strip_quotes(a, b)) {
        webrt_log(5, 581, "WARNING dq_() [%s]", a.c_str());
        copy_out("", dst, len);
        return dst;
    }
    trim_end(b);
    if (!keep_brackets(b, c)) {
        webrt_log(5, 582, "WARNING bk_() [%s]", b.c_str());
        copy_out("", dst, len);
        return dst;
    }
    trim_end(c);
    copy_out(c, dst, len);
    return dst;
}

char *fromstr(const char *from, char *dst, int len)
{
    std::string v(from);
    size_t q1 = v.find('"');
    size_t q2 = q1 == std::string::npos ? q1 : v.find('"', q1 + 1);
    if (q2 != std::string::npos) {
        copy_out(v.substr(q1 + 1, q2 - q1 - 1), dst, len);
        return dst;
    }
    size_t p1 = v.find('(');
    // Without the npos test, npos + 1 would wrap to 0 and a lone ")" would be taken for the end of
    // a comment.
    size_t p2 = p1 == std::string::npos ? p1 : v.find(')', p1 + 1);
    if (p2 != std::string::npos) {
        copy_out(v.substr(p1 + 1, p2 - p1 - 1), dst, len);
        return dst;
    }
    std::string outside;
    bool inside = false;
    for (char c : v) {
        if (c == '<')
            inside = true;
        else if (c == '>')
            inside = false;
        else if (!inside)
            outside += c;
    }
    size_t s = outside.find_first_not_of(" \t\r\n");
    outside = s == std::string::npos ? "" : outside.substr(s);
    trim_end(outside);
    // Nothing stands outside the brackets, as in <id>, so the address itself serves as the name.
    // If getvalid leaves dst empty, the raw header is shown.
    if (outside.empty()) {
        getvalid(from, dst, len);
        if (len > 0 && !*dst)
            copy_out(v, dst, len);
        return dst;
    }
    copy_out(outside, dst, len);
    return dst;
}

}  // extern "C"
