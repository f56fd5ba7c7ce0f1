/*
 * msearch.cpp - the message search of one folder: From, To, Cc and
 * Subject criteria on the decoded headers, a body text through mailcore's
 * search_body_sub, newest first, at most sc-max hits, continued below
 * sc-lastuid.  The answer is a progressive page: a progress line every 50
 * messages, then the rows of the message list.  Reads only; the folder is
 * opened read-only.
 */
#include "mpops.h"
#include "mptexts.h"
#include "mptexts2.h"

#include "jconv.h"
#include "ntio.h"
#include "page.h"
#include "rtlog.h"
#include "rtutil.h"
#include "search.h"
#include "webcodec.h"
#include "wmtoken.h"
#include "wmutil.h"

#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

// Searches one folder and pushes the result as a progressive page. search() shows the form;
// searchexec() walks the index from the newest message down, tests each against the header
// criteria in Criteria and then the body text, and writes a row per hit with mksummary.
// read_header does two jobs in one pass, testing the criteria and collecting the From, Subject and
// Date shown in the row. A null pointer in Criteria means that field was not asked for. The uid of
// the last message examined goes into the final page, so that a further request can continue below
// it.
struct Criteria {
    const char *from, *to, *cc, *subject;
    bool any() const { return from || to || cc || subject; }
};

// A field left blank in the form counts as absent; otherwise it would be taken for a criterion.
const char *criterion(PBLK *pb, const char *name)
{
    const char *v = pblkfindvalue(pb, name);
    return v && *v ? v : nullptr;
}

// Header criteria are compared in Shift_JIS, so the MIME-decoded value is converted before findstr
// sees it.
std::string decoded(const char *value)
{
    char dec[1000], sj[1000];
    mimedecode(value, dec, sizeof dec);
    j2s(dec, sj, sizeof sj);
    return sj;
}

struct Header {
    std::string from, subject, date;
    bool from_met, to_met, cc_met, subject_met;
};

/* Walks the header of the message file; false when it cannot be read. */
bool read_header(const char *path, uint32_t hsize, const Criteria &c, Header &h)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char *head = disk2memory(fd, 0, hsize);
    close(fd);
    if (!head)
        return false;
    // Criteria not asked for start as met. One that was asked for stays unmet if its line is
    // missing, so a message without Cc never matches a Cc criterion.
    h.from_met = !c.from, h.to_met = !c.to, h.cc_met = !c.cc, h.subject_met = !c.subject;
    bool have_from = false, have_subject = false, have_date = false;
    // The first call takes the buffer, the following ones pass null to go on in it, so head is
    // freed only after the loop.
    for (char *l = get1header(head); l; l = get1header(nullptr)) {
        // Only the first From, Subject and Date lines count, while To and Cc lines are tried until
        // one matches.
        if (!have_from && strncasecmp(l, "from:", 5) == 0) {
            have_from = true;
            const char *v = l + 5 + strspn(l + 5, " \t");
            if (!h.from_met && findstr(decoded(v).c_str(), c.from))
                h.from_met = true;
            char name[1000];
            fromstr(v, name, sizeof name);
            h.from = decode_sjis(name, 39);
        } else if (!h.to_met && strncasecmp(l, "to:", 3) == 0) {
            h.to_met = findstr(decoded(l + 3 + strspn(l + 3, " \t")).c_str(), c.to) != nullptr;
        } else if (!h.cc_met && strncasecmp(l, "cc:", 3) == 0) {
            h.cc_met = findstr(decoded(l + 3 + strspn(l + 3, " \t")).c_str(), c.cc) != nullptr;
        } else if (!have_subject && strncasecmp(l, "subject:", 8) == 0) {
            have_subject = true;
            std::string s = decoded(l + 8 + strspn(l + 8, " \t"));
            // Compared before the cut to 80, so a match further back in a long subject still
            // counts.
            if (!h.subject_met && findstr(s.c_str(), c.subject))
                h.subject_met = true;
            cut_sjis(s, 80);
            h.subject = s;
        } else if (!have_date && strncasecmp(l, "date:", 5) == 0) {
            have_date = true;
            // The date is shown as it stands in the message, less one leading space.
            h.date = l + 5 + (l[5] == ' ' ? 1 : 0);
        }
    }
    wrt_free(head);
    return true;
}

} // namespace

int mp_push_progress(int k, int n)
{
    char text[256];
    snprintf(text, sizeof text, T2_PROGRESS, k, n);
    std::string line = text;
    // The bar has 20 marks at the end: 50 of 200 messages give 50 * 20 / 200 = 5. The divisor is
    // at least 1, so an n of 0 does not divide by zero.
    line.append(static_cast<size_t>(static_cast<long>(k) * 20 / (n > 0 ? n : 1)), '#');
    web_tcb *t = tcbget();
    if (setprocmsg(&t->params, mp_sjis(line.c_str()).c_str()) < 0)
        return -1;
    return do_serverpush(wrt_real("/opt/valmora/mail/httpd-root/webmail/html/sproc.html").c_str(), 0);
}

extern "C" {

int search(void)
{
    // mp_checked_fid has already sent the error page when it returns null, so the caller just
    // stops.
    const char *fid = mp_checked_fid(T2_NO_FOLDER);
    if (!fid)
        return -1;
    if (strcasecmp(fid, "INBOX") == 0 && !mp_add("isinbox", "1", 0, 221))
        return -1;
    if (!mp_add("rs-fid16", fid, 2, 221) || !mp_add("rs-fiddsp", mp_fid_display(fid).c_str(), 0, 221))
        return -1;
    if (setskelton("search.html") < 0) {
        webrt_log(5, 221, "<< setskelton()");
        return -1;
    }
    return mp_page();
}

int searchexec(void)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    int width = 0;
    // The width is set for i-mode only, with 16 when the user's setting is negative; other
    // browsers pass 0.
    if (t->device & DEV_IMODE) {
        width = confget_num("defwidthi");
        if (width < 0)
            width = 16;
    }
    // The token goes into the pushed pages, which page_common never sees.
    wm_token_add(pb);
    if (begin_serverpush() < 0)
        return -1;
    Criteria c = {criterion(pb, "sc-from"), criterion(pb, "sc-to"), criterion(pb, "sc-cc"),
                  criterion(pb, "sc-subject")};
    // The body search works on EUC text, unlike the header criteria. An empty needle means no body
    // search.
    char needle[128] = "";
    if (const char *body = criterion(pb, "sc-body"))
        sjis2euc(body, needle, sizeof needle);
    const char *maxv = criterion(pb, "sc-max");
    unsigned max = maxv ? static_cast<unsigned>(strtol(maxv, nullptr, 10)) : 0;
    // A missing, blank or non-numeric sc-max ends up as 0 and becomes 10.
    if (max == 0)
        max = 10;
    const char *lastv = criterion(pb, "sc-lastuid");
    unsigned lastuid = lastv ? static_cast<unsigned>(atodw(lastv)) : 0;
    const char *sidv = pblkfindvalue(pb, "sid");
    int sid = sidv ? atoi(sidv) : 1;
    if (sid == 0)
        sid = 1;
    const char *fidv = mp_checked_fid(T2_NO_FOLDER);
    if (!fidv)
        return -1;
    std::string fid = fidv, path = mp_folder_path(fidv);
    folder *f = mp_open_fid(fidv, FOLDER_RDONLY);
    if (!f)
        return -1;
    // Record 0 holds the record count in hsize and is no message, so an hsize of 201 means 200
    // messages at positions 1 to 200.
    int n = static_cast<int>(f->idx[0].hsize) - 1;
    unsigned examined = 0;
    int hits = 0;
    bool stopped = false;
    for (int p = n, k = 1; p >= 1; p--, k++) {
        // When a progress page cannot be pushed the search ends early, but through break, so that
        // the folder is still closed below.
        if (k % 50 == 0 && mp_push_progress(k, n) < 0)
            break;
        const struct index rec = f->idx[p];
        // With sc-lastuid 120 the first message examined is the newest one with a uid below 120; 0
        // starts at the newest of the folder.
        if (lastuid && rec.uid >= lastuid)
            continue;
        examined = rec.uid;
        Header h{};
        bool have_header = false;
        const char *file = mbx_uidname(path.c_str(), rec.uid);
        // Header criteria are tested before the body, so messages they rule out never have their
        // body searched. With a body text alone, the header is read only after a hit. With nothing
        // asked for, each message with a readable header is a hit.
        if (c.any() || !needle[0]) {
            if (!read_header(file, rec.hsize, c, h))
                continue;
            have_header = true;
            if (!(h.from_met && h.to_met && h.cc_met && h.subject_met))
                continue;
        }
        if (needle[0]) {
            if (!mbx_getcache(f, p))
                continue;
            bool hit = search_body_sub(fileno(f->cache->fp), 0, f->cache->mime, needle);
            // The cache is released before the result is looked at, so neither outcome leaves it
            // loaded.
            mbx_freecache(f);
            if (!hit)
                continue;
            // Here no header criterion was given, so the header is read just for the row and its
            // met flags need no test.
            if (!have_header && !read_header(mbx_uidname(path.c_str(), rec.uid), rec.hsize, c, h))
                continue;
        }
        if (mksummary(fid.c_str(), sid, p, rec.uid, rec.flags & MBX_SEEN, h.from.empty() ? nullptr : h.from.c_str(),
                      h.subject.empty() ? nullptr : h.subject.c_str(), h.date.empty() ? nullptr : h.date.c_str(),
                      rec.size, width) < 0) {
            mbx_close(f);
            return -1;
        }
        hits++;
        if (static_cast<unsigned>(hits) >= max) {
            stopped = true;
            break;
        }
    }
    mbx_close(f);
    char num[32];
    if (n > 0) {
        // The star marks a search that ended at the limit: "10*" means ten hits with older
        // messages possibly left, "7" that the limit was not reached. An empty folder gets no such
        // value.
        snprintf(num, sizeof num, stopped ? "%d*" : "%d", hits);
        if (!mp_add("rs-smtotal", num, 0, 218))
            return -1;
        snprintf(num, sizeof num, "%u", max);
        if (stopped && !mp_add("rs-snum", num, 0, 218))
            return -1;
    }
    snprintf(num, sizeof num, "%d", n);
    if (!mp_add("rs-total", num, 0, 219))
        return -1;
    // This is the last message examined, hit or not, so a continued search does not read the
    // misses again.
    snprintf(num, sizeof num, "%u", examined);
    if (!mp_add("sc-lastuid2", num, 0, 219) || !mp_add("rs-dspfrom", "From", 0, 219) ||
        !mp_add("sc-fid", fid.c_str(), 0, 219) || !mp_add("rs-fiddsp", mp_fid_display(fid.c_str()).c_str(), 0, 219) ||
        (strcasecmp(fid.c_str(), "INBOX") == 0 && !mp_add("isinbox", "1", 0, 220)) ||
        !mp_add("rm-browser", t->device & DEV_FIXED ? "style=\"table-layout: fixed; word-wrap: break-word;\"" : "", 1,
                220) ||
        !mp_add("statusmsg", "", 1, 220))
        return -1;
    // Folders with fewer than 50 messages push no progress, so procmsg would be missing from the
    // final page without this.
    if (!pblkfind(pb, "procmsg") && setprocmsg(pb, "") < 0)
        return -1;
    // The last argument is 1 for this closing page, where the progress pages pass 0.
    return do_serverpush(wrt_real("/opt/valmora/mail/httpd-root/webmail/html/summary2.html").c_str(), 1);
}

} // extern "C"
