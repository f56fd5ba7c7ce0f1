/*
 * summary.cpp - the archive pages of many messages: the paged message
 * list newest first, the search form, and the search, sent as a
 * server-push page with progress while the archive is examined.
 *
 * Reads the archive's index (opened through the folder store, which may
 * clear the recent marks) and only the header blocks of the shown
 * messages; a body term parses the message and searches its text parts.
 */
#include "listweb.h"
#include "lwtexts.h"

#include "jconv.h"
#include "ntio.h"
#include "page.h"
#include "rtlog.h"
#include "rtutil.h"
#include "search.h"
#include "webcodec.h"
#include "wmutil.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

// A negative "smry" setting gives 20 rows a page; 0 or more than 10000 puts the whole archive on
// one page. The width stands in for a negative "defwidthi" and matters for phones alone.
constexpr int PAGE_DEFAULT = 20, PAGE_ALL = 10000, WIDTH_DEFAULT = 16;

/* The archive of a request, closed on every way out. */
struct Archive {
    // Null after a failed open and after searchexec has closed the archive early.
    folder *f = nullptr;
    ~Archive() { mbx_close(f); }
    // Slot 0 of the index is its header, and its hsize counts the slots including itself, so
    // messages sit at 1 to count(): an hsize of 46 means 45 messages.
    int count() const { return static_cast<int>(f->idx[0].hsize) - 1; }
};

// The pointers lead into the header block they were found in and die with it.
struct Row {
    const char *from = nullptr, *subject = nullptr, *date = nullptr;
};

/* A header value: the text after the colon, blanks and tabs skipped. */
const char *value_of(char *line, size_t prefix)
{
    const char *v = line + prefix;
    return v + strspn(v, " \t");
}

/* The header block of a message (hsize bytes of #msg/<uid>), or NULL. */
char *read_head(const folder *f, const struct index &rec)
{
    // The block is read from the start of the message file; the caller frees it with wrt_free.
    int fd = open(mbx_uidname(f->name, rec.uid), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    char *head = disk2memory(fd, 0, rec.hsize);
    close(fd);
    return head;
}

// Converts into a buffer of the given size and cuts the string at the first NUL. The terminator
// that std::string keeps behind its data stops strlen even if the buffer is full.
std::string fid_shown(const char *fid, int size)
{
    std::string out(static_cast<size_t>(size), '\0');
    mutf72sjis(fid, out.data(), size);
    out.resize(strlen(out.c_str()));
    return out;
}

/* The page number of "sid": 0 or missing is 1; signed, so that a
 * negative number shows the last page. */
int page_number(const char *sid)
{
    if (!sid)
        return 1;
    // Text without a leading number gives 0 and so page 1. The long is clamped before the cast, so
    // a huge number cannot wrap into another page; "-1" stays -1, which readsummary turns into the
    // last page.
    long v = strtol(sid, nullptr, 10);
    v = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v;
    return v == 0 ? 1 : static_cast<int>(v);
}

bool add_page_list(const char *fid, int page, int pages)
{
    web_tcb *t = tcbget();
    static const char *const labels[4] = {T_FIRST, T_PREV, T_NEXT, T_LAST};
    // wm_add_paging calls the lambda for a link's markup; the address carries the encoded folder
    // name it passes in, not the raw fid.
    return wm_add_paging(fid, 1024, page, pages, "rs-sidlist", "PAGE: ", labels, lw_add,
                         [&](const char *enc, int target, int, const std::string &label) {
                             char a[4096];
                             snprintf(a, sizeof a,
                                      "<A HREF=\"/listweb/listweb.so?name=%s@%s&type=summary&read=&fid=%s&sid=%d\">%s</A>",
                                      t->user, t->domain, enc, target, label.c_str());
                             return std::string(a);
                         });
}

// Values shared by the message list and the search result; the chain stops at the first one that
// cannot be added.
bool add_page_values(const char *fid, int fiddsp_size)
{
    web_tcb *t = tcbget();
    return lw_add("rs-fiddsp", fid_shown(fid, fiddsp_size).c_str(), 0, 166) && lw_add("statusmsg", "", 1, 166) &&
           lw_add("name", t->user, 0, 166) && lw_add("domain", t->domain, 0, 166);
}

/* The sender shown in a row: the display name, decoded, 19 bytes. */
std::string from_display(const char *from)
{
    char name[1000], dec[1000], sj[20];
    // The name is taken out of the raw header before decoding, so that a decoded comma or angle
    // bracket is not read as address syntax.
    fromstr(from, name, sizeof name);
    mimedecode(name, dec, sizeof dec);
    j2s(dec, sj, sizeof sj);
    return sj;
}

// The order fixes the indexes of Terms::header, which header_match uses as 0 to 3; change both
// together.
const char *const term_names[4] = {"sc-from", "sc-to", "sc-cc", "sc-subject"};

/* The search terms of a request and the header values of the message
 * being examined (in request memory until release). */
struct Terms {
    // Must be filled with non-null strings before any() or header_match, which read the first
    // character of each; an empty string means no condition.
    const char *header[4] = {};
    char *head = nullptr;
    // These point into head, so they must be used before release().
    const char *from = nullptr, *subject = nullptr, *date = nullptr;
    // Called after each examined message, matched or not. Clearing the three pointers matters as
    // much as freeing the block: header_match takes a header only while its pointer is null, and
    // would otherwise keep the last message's values. The terms stay.
    void release()
    {
        wrt_free(head);
        head = nullptr;
        from = subject = date = nullptr;
    }
    bool any() const
    {
        for (const char *h : header)
            if (*h)
                return true;
        return false;
    }
};

/* A header value decoded and converted to Shift_JIS contains the term. */
bool contains(const char *value, const char *term)
{
    // An empty term matches without any decoding.
    if (!*term)
        return true;
    char dec[1000], sj[1000];
    mimedecode(value, dec, sizeof dec);
    j2s(dec, sj, sizeof sj);
    return findstr(sj, term) != nullptr;
}

/* Reads the message's header block into t and tests the header terms;
 * false also for an unreadable message. */
bool header_match(folder *f, int pos, Terms &t)
{
    // The block stays in t even when the test fails; the caller releases it.
    t.head = read_head(f, f->idx[pos]);
    if (!t.head)
        return false;
    // A header without a term counts as matched from the start. One with a term starts as false,
    // so a message lacking that header does not match.
    bool from_ok = !*t.header[0], to_ok = !*t.header[1], cc_ok = !*t.header[2], subject_ok = !*t.header[3];
    // get1header takes the block once and then continues with NULL, so two scans must not be
    // interleaved. The loop runs to the last header even when a term has failed or all have
    // matched, because the row needs the sender, subject and date.
    for (char *l = get1header(t.head); l; l = get1header(nullptr)) {
        // The first From line alone is tested and kept, and Subject is treated alike. To and Cc
        // lines are tried until one contains the term, so a match in a repeated header counts too.
        if (!t.from && strncasecmp(l, "from:", 5) == 0) {
            t.from = value_of(l, 5);
            from_ok = contains(t.from, t.header[0]);
        } else if (!to_ok && strncasecmp(l, "to:", 3) == 0) {
            to_ok = contains(value_of(l, 3), t.header[1]);
        } else if (!cc_ok && strncasecmp(l, "cc:", 3) == 0) {
            cc_ok = contains(value_of(l, 3), t.header[2]);
        } else if (!t.subject && strncasecmp(l, "subject:", 8) == 0) {
            t.subject = value_of(l, 8);
            subject_ok = contains(t.subject, t.header[3]);
        } else if (!t.date && strncasecmp(l, "date:", 5) == 0) {
            // At most one blank is skipped here, unlike in value_of.
            t.date = l + 5 + (l[5] == ' ');
        }
    }
    return from_ok && to_ok && cc_ok && subject_ok;
}

/* The body term in the text parts of the message (search_body_sub). */
bool body_match(folder *f, int pos, const char *term)
{
    // The parsed message is held in the folder's cache for the search and must be given back
    // before returning.
    if (!mbx_getcache(f, pos))
        return false;
    int found = search_body_sub(fileno(f->cache->fp), 0, f->cache->mime, term);
    mbx_freecache(f);
    return found == 1;
}

// Tests the cheaper part first. With a header term, the body is parsed only if the headers match;
// with a body term alone, the header block is read only for messages whose body matches. Either
// way a true result has gone through header_match, so t holds the values for the row. With no
// terms at all, each readable message matches.
bool match(folder *f, int pos, Terms &t, const char *body)
{
    if (!*body || t.any()) {
        if (!header_match(f, pos, t))
            return false;
        return !*body || body_match(f, pos, body);
    }
    return body_match(f, pos, body) && header_match(f, pos, t);
}

void push_progress(int examined, int n)
{
    char text[256];
    snprintf(text, sizeof text, T_PROGRESS, examined, n);
    // The bar is 20 marks long when full: 50 of 200 messages give 50 * 20 / 200 = 5. Callers must
    // pass n of at least 1, since it is the divisor.
    std::string line = wm_sjis(text) + std::string(static_cast<size_t>(examined * 20 / n), '#');
    web_tcb *t = tcbget();
    setprocmsg(&t->params, line.c_str());
    // Progress pages are pushed with 0 as the last argument, the final result page with 1.
    do_serverpush(wrt_real("/opt/valmora/mail/httpd-root/listweb.html/sproc.html").c_str(), 0);
}

} // namespace

extern "C" {

// Adds the values of one list row to the request. A null from, subject or date becomes an empty
// value, so a complete row has the same set of names whatever the message lacks. Returns 0, or -1
// as soon as a value cannot be added.
int mksummary(const char *fid, int sid, int pos, unsigned uid, int seen, const char *from, const char *subject,
              const char *date, unsigned size, int width)
{
    web_tcb *t = tcbget();
    bool phone = t->device & DEV_IMODE;
    std::string f = from ? from_display(from) : std::string(), s;
    if (subject) {
        char dec[1000], sj[128];
        mimedecode(subject, dec, sizeof dec);
        // Phones get up to 127 bytes, which wm_phone_subject then fits to the width; a width of 6
        // or less leaves the subject empty. Other devices get at most 27 bytes.
        j2s(dec, sj, phone ? 128 : 28);
        s = phone ? (width > 6 ? wm_phone_subject(sj, width) : std::string()) : std::string(sj);
    }
    char d[128] = "";
    if (date) {
        if (t->device & DEV_PC)
            datestr1(date, d, sizeof d);
        else
            datestr2(date, d, sizeof d);
    }
    char sidv[16], uidv[16], posv[16], sz[64];
    snprintf(sidv, sizeof sidv, "%d", sid);
    snprintf(uidv, sizeof uidv, "%u", uid);
    snprintf(posv, sizeof posv, "%d", pos);
    sizestr(size, sz, sizeof sz);
    char hn[512], hd[512];
    convhex(t->user, hn, sizeof hn);
    convhex(t->domain, hd, sizeof hd);
    // The unread mark differs by device: phones get "*" for unread and a blank for read, others
    // "0" and "1".
    bool ok = lw_add("rs-fid", fid, 0, 150) && lw_add("rs-fid16", fid, 2, 151) && lw_add("rs-sid", sidv, 0, 152) &&
              lw_add("rs-uid", uidv, 0, 153) && lw_add("rs-mid", posv, 0, 154) &&
              (phone ? lw_add("rs-seen", seen ? " " : "*", 1, 155) : lw_add("rs-seen", seen ? "1" : "0", 0, 156)) &&
              lw_add("rs-from", f.c_str(), 0, 157) && lw_add("rs-subject", s.c_str(), 0, 158) &&
              lw_add("rs-date", d, 0, 159) && lw_add("rs-size", sz, 0, 160) && lw_add("hname", hn, 0, 223) &&
              lw_add("hdomain", hd, 0, 224);
    return ok ? 0 : -1;
}

int readsummary(void)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    int page = page_number(pblkfindvalue(pb, "sid"));
    const char *fid = pblkfindvalue(pb, "fid");
    if (!fid)
        return wm_error(T_NO_FID);
    Archive a;
    a.f = lw_open_archive();
    if (!a.f) {
        char msg[1024];
        snprintf(msg, sizeof msg, T_FOLDER_OPEN, std::string(fid).substr(0, 200).c_str());
        return wm_error(msg);
    }
    int n = a.count();
    // An empty archive skips paging and rows but still gets the page below.
    if (n >= 1) {
        int per = confget_num("smry");
        // For the whole archive the page size is n + 1, which makes the page count below 1: with
        // 45 messages, (45 + 46 - 1) / 46 = 1.
        per = per < 0 ? PAGE_DEFAULT : per == 0 || per > PAGE_ALL ? n + 1 : per;
        // Rounded up, so a partly filled last page counts: 45 messages at 20 a page give 64 / 20 =
        // 3.
        int pages = (n + per - 1) / per;
        if (page > pages || page < 0)
            page = pages;
        if (!(t->device & DEV_IMODE) && !add_page_list(fid, page, pages))
            return -1;
        int width = 0;
        if (t->device & DEV_IMODE) {
            width = confget_num("defwidthi");
            if (width < 0)
                width = WIDTH_DEFAULT;
        }
        // Positions grow with age reversed, so page 1 starts at n. With 45 messages at 20 a page,
        // page 1 shows 45 down to 26; page 3 starts at 5 with first at -14, which is why the loop
        // also stops at 1.
        int last = n - (page - 1) * per, first = n - page * per + 1;
        for (int pos = last; pos >= first && pos >= 1; pos--) {
            const struct index &rec = a.f->idx[pos];
            char *head = read_head(a.f, rec);
            // An unreadable message keeps its row, with empty fields and size 0, so the page does
            // not lose a position.
            if (!head) {
                if (mksummary(fid, page, pos, rec.uid, 0, nullptr, nullptr, nullptr, 0, width) < 0) {
                    webrt_log(5, 161, "<< mksummary()");
                    return -1;
                }
                continue;
            }
            Row r;
            // Takes the first header of each kind and stops once all three are found.
            for (char *l = get1header(head); l && !(r.from && r.subject && r.date); l = get1header(nullptr)) {
                if (!r.from && strncasecmp(l, "from:", 5) == 0)
                    r.from = value_of(l, 5);
                else if (!r.subject && strncasecmp(l, "subject:", 8) == 0)
                    r.subject = value_of(l, 8);
                else if (!r.date && strncasecmp(l, "date:", 5) == 0)
                    r.date = value_of(l, 5);
            }
            // Must run before the block is freed, since r points into it.
            int rr = mksummary(fid, page, pos, rec.uid, rec.flags & MBX_SEEN, r.from, r.subject, r.date, rec.size,
                               width);
            wrt_free(head);
            if (rr < 0) {
                webrt_log(5, 162, "<< mksummary()");
                return -1;
            }
        }
    }
    if (!lw_add("rs-dspfrom", "From", 0, 166) || !add_page_values(fid, 1024))
        return -1;
    if (setskelton("summary.html") < 0) {
        webrt_log(5, 167, "<< setskelton()");
        return -1;
    }
    return 0;
}

// Shows the form; the archive itself is not opened here.
int search(void)
{
    web_tcb *t = tcbget();
    const char *fid = pblkfindvalue(&t->params, "fid");
    if (!fid)
        return wm_error(T_NO_FOLDER);
    if (!lw_add("rs-fiddsp", fid_shown(fid, 1024).c_str(), 0, 221) || !lw_add("name", t->user, 0, 221) ||
        !lw_add("domain", t->domain, 0, 221))
        return -1;
    if (setskelton("search.html") < 0) {
        webrt_log(5, 221, "<< setskelton()");
        return -1;
    }
    return 0;
}

int searchexec(void)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    int width = 0;
    if (t->device & DEV_IMODE) {
        width = confget_num("defwidthi");
        if (width < 0)
            width = WIDTH_DEFAULT;
    }
    // Comes before the scan, which may push progress pages.
    begin_serverpush();
    const char *lastv = pblkfindvalue(pb, "sc-lastuid");
    // 0 starts at the newest message; any other value limits the search to smaller uids, which
    // lets a search continue where an earlier one stopped.
    unsigned lastuid = lastv ? static_cast<unsigned>(atodw(lastv)) : 0;
    Terms terms;
    for (int k = 0; k < 4; k++) {
        const char *v = pblkfindvalue(pb, term_names[k]);
        terms.header[k] = v ? v : "";
    }
    char body[128] = "";
    // The body term is searched in EUC-JP, while the header terms stay as sent and are compared
    // with Shift_JIS text.
    if (const char *v = pblkfindvalue(pb, "sc-body"); v && *v)
        sjis2euc(v, body, sizeof body);
    const char *maxv = pblkfindvalue(pb, "sc-max");
    long maxl = maxv ? strtol(maxv, nullptr, 10) : 0;
    // Missing, zero or non-numeric means 10 hits. The cast turns -1 into 4294967295, in practice
    // no limit.
    unsigned scmax = maxl == 0 ? 10u : static_cast<unsigned>(maxl);
    int page = page_number(pblkfindvalue(pb, "sid"));
    const char *fid = pblkfindvalue(pb, "fid");
    if (!fid)
        return wm_error(T_NO_FOLDER);
    Archive a;
    a.f = lw_open_archive();
    if (!a.f) {
        char msg[1024];
        snprintf(msg, sizeof msg, T_FOLDER_OPEN2, std::string(fid).substr(0, 200).c_str());
        return wm_error(msg);
    }
    int n = a.count();
    unsigned examined_uid = 0;
    if (n >= 1) {
        int hits = 0, examined = 0;
        bool stopped = false;
        for (int pos = n; pos >= 1 && !stopped; pos--) {
            // Skipped messages count too, so the progress is measured against all n positions.
            examined++;
            if (examined % 50 == 0)
                push_progress(examined, n);
            // A copy, so the row's values do not depend on what match does with the folder.
            const struct index rec = a.f->idx[pos];
            if (lastuid != 0 && rec.uid >= lastuid)
                continue;
            // Ends as the uid of the last message examined, or 0 if none was; the result page gets
            // it as sc-lastuid2.
            examined_uid = rec.uid;
            // The row is built before terms.release(), as it uses pointers into the header block.
            // A hit counts only if its row was added.
            if (match(a.f, pos, terms, body))
                if (mksummary(fid, page, pos, rec.uid, rec.flags & MBX_SEEN, terms.from, terms.subject, terms.date,
                              rec.size, width) == 0)
                    hits++;
            terms.release();
            if (static_cast<unsigned>(hits) >= scmax) {
                char v[32];
                // The star tells that the search stopped at the limit, as in "10*"; a search that
                // ran through the archive gives the bare number.
                snprintf(v, sizeof v, "%d*", hits);
                pblkadd(pb, "rs-smtotal", v);
                snprintf(v, sizeof v, "%u", scmax);
                pblkadd(pb, "rs-snum", v);
                stopped = true;
            }
        }
        if (!stopped) {
            char v[32];
            snprintf(v, sizeof v, "%d", hits);
            pblkadd(pb, "rs-smtotal", v);
        }
    }
    char v[32];
    snprintf(v, sizeof v, "%d", n);
    if (!lw_add("rs-total", v, 0, 218))
        return -1;
    // Closed before the final page is sent, so the archive is not held open meanwhile. The null
    // pointer keeps the destructor from closing it again.
    mbx_close(a.f);
    a.f = nullptr;
    snprintf(v, sizeof v, "%u", examined_uid);
    if (!lw_add("sc-lastuid2", v, 0, 219) || !lw_add("rs-dspfrom", "From", 0, 220) || !add_page_values(fid, 4096))
        return -1;
    do_serverpush(wrt_real("/opt/valmora/mail/httpd-root/listweb.html/summary2.html").c_str(), 1);
    return 0;
}

} // extern "C"
