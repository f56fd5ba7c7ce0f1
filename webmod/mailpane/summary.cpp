/*
 * summary.cpp - the message list of a folder: one page of rows newest
 * first (sender, subject, date, size, read mark), the paging entries of
 * PC browsers and phones, the folder's totals, and the listed mark that
 * tells later lists and the read page what mail is new.
 *
 * Reads the folder's index and only the headers of the shown messages;
 * writes the listed mark back through the folder store at close.
 */
#include "mailpane.h"
#include "mptexts.h"
#include "mpops.h"

#include "jconv.h"
#include "ntio.h"
#include "page.h"
#include "rtlog.h"
#include "rtutil.h"
#include "webcodec.h"
#include "wmutil.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

/* Cuts a Shift_JIS text to at most max bytes without splitting a pair. */
void cut_sjis(std::string &s, size_t max)
{
    // A lead byte that ends the string counts as a single byte, so i stays within the size. With
    // max 39 and twenty two-byte characters the walk stops at i = 38, because 38 + 2 exceeds 39,
    // and 38 bytes are kept.
    size_t i = 0;
    while (i < s.size()) {
        size_t n = is_sjis1(static_cast<unsigned char>(s[i])) && i + 1 < s.size() ? 2 : 1;
        if (i + n > max)
            break;
        i += n;
    }
    s.resize(i);
}

// Decodes the MIME words first, then converts to Shift_JIS, and cuts last because max counts bytes
// of the final encoding.
std::string decode_sjis(const char *value, size_t max)
{
    char dec[1024], sj[1024];
    mimedecode(value, dec, sizeof dec);
    j2s(dec, sj, sizeof sj);
    std::string s = sj;
    cut_sjis(s, max);
    return s;
}

namespace {

constexpr int PAGE_DEFAULT = 20, PAGE_MAX = 200;

// The have flags tell an absent header from one that is present but empty; readsummary passes a
// null pointer for the absent ones.
struct Row {
    std::string from, subject, date;
    bool have_from = false, have_subject = false, have_date = false;
};

// Loads the first hsize bytes of the message file, so the body stays on disk. If the file cannot
// be opened or read, the flags stay false and the message is still listed, as "(no from)" and "(no
// subject)".
Row read_row(const std::string &folder, const struct index &rec)
{
    Row r;
    int fd = open(mbx_uidname(folder.c_str(), rec.uid), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return r;
    char *head = disk2memory(fd, 0, rec.hsize);
    close(fd);
    if (!head)
        return r;
    // get1header takes the buffer once and null afterwards to go on in it. The first header of
    // each kind wins, and the walk ends as soon as the three are found.
    for (char *l = get1header(head); l && !(r.have_from && r.have_subject && r.have_date); l = get1header(nullptr)) {
        if (!r.have_from && strncasecmp(l, "from:", 5) == 0) {
            char name[1000];
            fromstr(l + 5 + strspn(l + 5, " \t"), name, sizeof name);
            r.from = decode_sjis(name, 39);
            r.have_from = true;
        } else if (!r.have_subject && strncasecmp(l, "subject:", 8) == 0) {
            r.subject = decode_sjis(l + 8 + strspn(l + 8, " \t"), 80);
            r.have_subject = true;
        } else if (!r.have_date && strncasecmp(l, "date:", 5) == 0) {
            // The date is kept raw here; mksummary formats it for the device. It is copied because
            // head is freed before the row is returned.
            r.date = l + 5 + strspn(l + 5, " \t");
            r.have_date = true;
        }
    }
    wrt_free(head);
    return r;
}

// Finds the opening of an encoded word that decoding left in place. mksummary shows a fixed text
// on other devices than phones instead of such a subject.
bool undecoded(const std::string &s)
{
    return findnocase(s.c_str(), "=?iso-8") || findnocase(s.c_str(), "=?shift") || findnocase(s.c_str(), "=?utf");
}

// Expects sid within 1 to pages, which readsummary sees to. Page 3 of 5 gives the heading "PAGE:
// 3/5" and links to pages 1, 2, 4 and 5; a single page gets the heading alone.
bool add_paging_pc(const char *fid, int sid, int pages)
{
    char enc[256];
    convhex(fid, enc, sizeof enc);
    char head[64];
    snprintf(head, sizeof head, "PAGE: %d/%d", sid, pages);
    if (!mp_add("rs-sidlist", head, 1, 163))
        return false;
    auto link = [&](int target, const char *img) {
        char a[512];
        snprintf(a, sizeof a, "<A HREF=\"/webmail/mailpane.so?type=summary&read=&fid=%s&sid=%d\">%s</A>", enc, target,
                 mp_sjis(img).c_str());
        return mp_add("rs-sidlist", a, 1, 163);
    };
    if (pages <= 1)
        return true;
    if (sid > 1 && !(link(1, T_IMG_FIRST) && link(sid - 1, T_IMG_PREV)))
        return false;
    if (sid < pages && !(link(sid + 1, T_IMG_NEXT) && link(pages, T_IMG_LAST)))
        return false;
    return true;
}

// The phone links carry the session id in esa, which the PC links do not. The callback gets a
// zero-based entry number, so the access keys start at 1.
bool add_paging_phone(const char *fid, int sid, int pages)
{
    web_tcb *t = tcbget();
    static const char *const labels[4] = {T_I_FIRST, T_I_PREV, T_I_NEXT, T_I_LAST};
    return wm_add_paging(fid, 256, sid, pages, "rs-pagelist", "", labels, mp_add,
                         [&](const char *enc, int target, int entry, const std::string &label) {
                             char a[512];
                             snprintf(a, sizeof a,
                                      "<A HREF=\"/webmail/mailpane.so?esa=%s&type=summary&read=&fid=%s&sid=%d\" ACCESSKEY=\"%d\">%s</A>",
                                      t->sid, enc, target, entry + 1, label.c_str());
                             return std::string(a);
                         });
}

} // namespace

extern "C" {

// Adds one value under each rs- name for the row, with a placeholder or an empty text where a
// header is absent, so the values of one row stay at the same position in each list. Returns -1 as
// soon as one cannot be added.
int mksummary(const char *fid, int sid, int pos, unsigned uid, int seen, const char *from, const char *subject,
              const char *date, unsigned size, int width)
{
    web_tcb *t = tcbget();
    bool phone = t->device & DEV_IMODE;
    char num[32];
    if (!mp_add("rs-fid", fid, 0, 150) || !mp_add("rs-fid16", fid, 2, 151))
        return -1;
    snprintf(num, sizeof num, "%d", sid);
    if (!mp_add("rs-sid", num, 0, 152))
        return -1;
    snprintf(num, sizeof num, "%u", uid);
    if (!mp_add("rs-uid", num, 0, 153))
        return -1;
    snprintf(num, sizeof num, "%d", pos);
    if (!mp_add("rs-mid", num, 0, 154))
        return -1;
    const char *mark = phone ? (seen ? " " : "*") : (seen ? "1" : "0");
    if (!mp_add("rs-seen", mark, phone ? 1 : 0, 155))
        return -1;
    // The texts from read_row are at most 39 and 80 bytes long, cut between characters, so the
    // plain byte cuts here and at the subject do not split a pair of theirs.
    std::string f = from && *from ? std::string(from).substr(0, 40) : "(no from)";
    if (!mp_add("rs-from", f.c_str(), 0, 156))
        return -1;
    std::string s = subject && *subject ? std::string(subject).substr(0, 80) : "(no subject)";
    if (!phone && undecoded(s))
        s = mp_sjis(T_UNDECODED);
    else if (phone && subject && *subject)
        s = wm_phone_subject(s, width);
    if (!mp_add("rs-subject", s.c_str(), 0, 157))
        return -1;
    // Starts empty, so a message without a date still adds a value.
    char d[1024] = "";
    if (date)
        (t->device & DEV_PC ? datestr1 : datestr2)(date, d, sizeof d);
    if (!mp_add("rs-date", d, 0, 158))
        return -1;
    char sz[1024];
    sizestr(size, sz, sizeof sz);
    return mp_add("rs-size", sz, 0, 159) ? 0 : -1;
}

int readsummary(int finish_push)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    const char *fid = pblkfindvalue(pb, "fid");
    if (!fid)
        return mp_error(T_NO_FID);
    if (!folder_validname(fid))
        return mp_error(T_BAD_FID);
    std::string fidc = fid;
    // A signed page number: a negative one counts as above the last page.
    const char *sidv = pblkfindvalue(pb, "sid");
    // Without a sid the first page is meant. The value is clamped before it is narrowed:
    // 4294967297 would otherwise turn into page 1, but as INT_MAX it leads to the last page.
    long sidl = sidv ? strtol(sidv, nullptr, 10) : 1;
    int sid = sidl > INT_MAX ? INT_MAX : sidl < INT_MIN ? INT_MIN : static_cast<int>(sidl);
    std::string path = mp_folder_path(fid);
    folder *f = mbx_open(path.c_str(), 0);
    if (!f) {
        char msg[1024];
        snprintf(msg, sizeof msg, T_FOLDER_OPEN, fidc.substr(0, 200).c_str());
        return mp_error(msg);
    }
    bool phone = t->device & DEV_IMODE;
    // Entry 0 of the index is no message: its hsize counts the entries including itself. A value
    // of 46 means messages 1 to 45, oldest first.
    int n = static_cast<int>(f->idx[0].hsize) - 1;
    int unseen = 0, recent = n;
    if (n >= 1) {
        int size = confget_num("smry");
        size = size <= 0 ? PAGE_DEFAULT : size > 1000 ? PAGE_MAX : size;
        // Rounds up: 45 messages at 20 a page give 64 / 20 = 3 pages.
        int pages = (n + size - 1) / size;
        if (sid == 0)
            sid = 1;
        // As unsigned, -1 becomes 4294967295 and exceeds the page count, so one comparison catches
        // both ends.
        if (static_cast<unsigned>(sid) > static_cast<unsigned>(pages))
            sid = pages;
        int width = 0;
        if (phone) {
            width = confget_num("defwidthi");
            if (width < 0)
                width = 16;
        }
        if (!(phone ? add_paging_phone(fidc.c_str(), sid, pages) : add_paging_pc(fidc.c_str(), sid, pages))) {
            mbx_close(f);
            return -1;
        }
        // first is the rank of the page's newest message, counted from the newest. With 45
        // messages and 20 a page, page 1 shows entries 45 down to 26; page 3 has first = 41 and
        // shows 5 down to 1.
        int first = (sid - 1) * size + 1, made = 0;
        for (int p = n + 1 - first; p > 0 && made < size; p--, made++) {
            const struct index &rec = f->idx[p];
            Row r = read_row(path, rec);
            if (mksummary(fidc.c_str(), sid, p, rec.uid, rec.flags & MBX_SEEN, r.have_from ? r.from.c_str() : nullptr,
                          r.have_subject ? r.subject.c_str() : nullptr, r.have_date ? r.date.c_str() : nullptr,
                          rec.size, width) < 0) {
                webrt_log(5, 161, "<< mksummary()");
                mbx_close(f);
                return -1;
            }
        }
        // The totals cover the whole folder, not just the page. The highest listed entry decides
        // recent: if that is 42 of 45, three messages are new; without a listed entry recent keeps
        // its start value n.
        for (int p = 1; p <= n; p++) {
            if (!(f->idx[p].flags & MBX_SEEN))
                unseen++;
            if (f->idx[p].flags & MBX_LISTED)
                recent = n - p;
        }
        // Marks the newest message whichever page is shown, after recent was counted, so this
        // answer still reports the new mail. A folder already marked is not made dirty again.
        if (!(f->idx[n].flags & MBX_LISTED)) {
            f->idx[n].flags |= MBX_LISTED | MBX_CHANGED;
            f->flags |= FOLDER_DIRTY;
        }
    } else {
        recent = 0;
    }
    mbx_close(f);
    char num[32];
    snprintf(num, sizeof num, "%d", n < 0 ? 0 : n);
    if (!mp_add("rs-total", num, 0, 163))
        return -1;
    snprintf(num, sizeof num, "%d", recent);
    if (!mp_add("rs-recent", num, 0, 164))
        return -1;
    snprintf(num, sizeof num, "%d", unseen);
    if (!mp_add("rs-unseen", num, 0, 165) || !mp_add("rs-dspfrom", "From", 0, 166))
        return -1;
    std::string shown;
    if (strcasecmp(fidc.c_str(), "INBOX") == 0) {
        shown = mp_sjis(T_INBOX);
        if (!mp_add("isinbox", "1", 0, 166))
            return -1;
    } else if (strcasecmp(fidc.c_str(), "Trash") == 0) {
        shown = mp_sjis(T_TRASH);
    } else {
        char sj[1024];
        mutf72sjis(fidc.c_str(), sj, sizeof sj);
        shown = sj;
    }
    if (!mp_add("rs-fiddsp", shown.c_str(), 0, 166) || !mp_add("statusmsg", "", 1, 166) ||
        !mp_add("rm-browser", t->device & DEV_FIXED ? "style=\"table-layout: fixed; word-wrap: break-word;\"" : "", 1,
                166))
        return -1;
    if (finish_push) {
        return do_serverpush(wrt_real("/opt/valmora/mail/httpd-root/webmail/html/summary3.html").c_str(), 1);
    }
    if (setskelton("summary.html") < 0) {
        webrt_log(5, 167, "<< setskelton()");
        return -1;
    }
    return 0;
}

} // extern "C"
