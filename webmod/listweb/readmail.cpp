/*
 * readmail.cpp - reading an archived message: the page (headers, body with
 * links, headers of enclosed messages, inline text parts, the list of the
 * other parts), the one-shot download of a part, and the stored message
 * as plain text.
 *
 * The archive is opened for the request and closed before the page goes
 * out; the first reader of a message sets its seen flag in #mix through
 * the folder store.  The page lists a window of the attachments and
 * inline parts from the row the parameter arow names on (msgview's
 * listing); it says so when it shows only some and links the rows before
 * and after.
 */
#include "listweb.h"
#include "lwtexts.h"

#include "jconv.h"
#include "msgview.h"
#include "page.h"
#include "rtlog.h"
#include "webcodec.h"
#include "wmutil.h"

#include <cstring>
#include <strings.h>

namespace {

/* The longest part path, ".m" steps included. */
constexpr size_t PID_MAX = 128;

/* Row prefixes of enclosed messages' headers, in the order of mv_headers,
 * with the numbers of their log lines. */
struct NestRow {
    const char *prefix;
    int number;
} const nest_rows[] = {
    {T_ROW_FROM, 355}, {T_ROW_TO, 356},      {T_ROW_CC, 357},
    {T_ROW_REPLYTO, 358}, {T_ROW_SUBJECT, 359}, {T_ROW_DATE, 360},
};
const int header_numbers[] = {349, 350, 351, 352, 353, 354};

/* The open archive of a request: closed on every way out. */
struct Open {
    folder *f = nullptr;
    int pos = 0;
    ~Open() { mbx_close(f); }
    FILE *fp() const { return f->cache->fp; }
};

std::string num(long v)
{
    return std::to_string(v);
}

/* One attachment row; target and rfc822 by whether it encloses a message. */
bool add_row(const char *fid, const char *sid, const char *uid, const std::string &mid, const std::string &pid,
             const std::string &name, const std::string &namedsp, bool named, const char *type, int size,
             bool rfc822)
{
    char sz[64];
    sizestr(static_cast<unsigned>(size), sz, sizeof sz);
    return lw_add("rm-fidp", fid, 0, 321) && lw_add("rm-fidp16", fid, 2, 322) && lw_add("rm-sidp", sid, 0, 323) &&
           lw_add("rm-uidp", uid, 0, 324) && lw_add("rm-midp", mid.c_str(), 0, 325) &&
           lw_add("rm-pidp", pid.c_str(), 0, 326) &&
           (named ? lw_add("rm-pidnamedsp", namedsp.c_str(), 0, 329) && lw_add("rm-pidname", name.c_str(), 0, 330)
                  : lw_add("rm-pidname", name.c_str(), 0, 327) && lw_add("rm-pidnamedsp", "", 0, 328)) &&
           lw_add("rm-pidtype", type, 0, 331) && lw_add("rm-pidsize", sz, 0, 332) &&
           (rfc822 ? lw_add("rm-pidtarget", "FR4", 0, 333) && lw_add("rm-rfc822", "1", 0, 334)
                   : lw_add("rm-pidtarget", "_blank", 0, 335) && lw_add("rm-rfc822", "0", 0, 336)) &&
           lw_add_hnames(390, 391);
}

/* The row of a multipart/related part, downloaded whole as MHTML. */
void add_related_row(const char *fid, const char *sid, const char *uid, const std::string &mid,
                     const std::string &pid, int size)
{
    add_row(fid, sid, uid, mid, pid, "wk.mht", wm_sjis(T_MHTML), true, "message/rfc822", size, false);
}

/* The archive's attachment listing: its page values and log numbers.  A
 * failure inside an enclosed multipart, of a multipart/related row, of an
 * inline text or of the row of a single part is not passed on. */
struct Listing : mv_listing {
    const char *fid, *sid, *uid;
    Listing(const char *f, const char *s, const char *u) : fid(f), sid(s), uid(u)
    {
        strict = false;
        add = lw_add;
        rows_text = T_ROWS_SHOWN;
        rows_number = 396;
    }
    bool row(const std::string &mid, const std::string &pid, const std::string &name, const std::string &namedsp,
             const char *type, int size, bool rfc822) override
    {
        return add_row(fid, sid, uid, mid, pid, name, namedsp, !namedsp.empty(), type, size, rfc822);
    }
    bool related(const std::string &mid, const std::string &pid, int size) override
    {
        add_related_row(fid, sid, uid, mid, pid, size);
        return true;
    }
    bool inline_text(const std::string &text) override
    {
        lw_add("rm-mbody", text.c_str(), 0, 0);
        return true;
    }
};

/* The enclosed messages' header rows of the node; the innermost message. */
mimepart *nest_rows_of(FILE *fp, mimepart *part, std::string &shown, int &counter, bool &ok)
{
    while (part->rfc822 && ok) {
        part = part->rfc822;
        shown += ".m";
        if (counter) {
            lw_add("rm-nest", wm_sjis(T_NEST_SEP).c_str(), 1, 0);
            counter = 0;
        }
        ok = mv_each_header(fp, part, [&](int k, const std::string &v) {
            std::string prefix = wm_sjis(nest_rows[k].prefix);
            int room = 1000 - static_cast<int>(prefix.size());
            std::string val = v.substr(0, static_cast<size_t>(room > 1 ? room - 1 : 0));
            char quoted[1000];
            snprintf(quoted, sizeof quoted, "%s", val.c_str());
            html_quote(quoted, room > 1 ? room : 1);
            counter++;
            return lw_add("rm-nest", (prefix + quoted + "</TD></TR>").c_str(), 1, nest_rows[k].number);
        });
    }
    return part;
}

} // namespace

extern "C" {

/* The entry of this name every module exports; it only looks like the other
 * modules' ones: the listing it runs is the archive's own (rows, texts, numbers). */
int attachment_loop(int fd, const char *mid, int first, mimepart *m, const char *fid, const char *sid,
                    const char *uid, const char *pid)
{
    Listing l(fid, sid, uid);
    return mv_list_attachments(l, fd, mid, first, m, pid);
}

int readmail(void)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    const char *fidv = pblkfindvalue(pb, "fid"), *sidv = pblkfindvalue(pb, "sid"), *uidv = pblkfindvalue(pb, "uid");
    if (!fidv || !sidv || !uidv)
        return -1;
    std::string fid = fidv, sid = sidv, uid = uidv;
    const char *pidv = pblkfindvalue(pb, "pid");
    std::string pid = pidv ? pidv : uid;
    const char *rfc = pblkfindvalue(pb, "rfc822");
    bool download = rfc && atodw(rfc) == 0;
    unsigned u = static_cast<unsigned>(atodw(uid.c_str()));
    if (u == 0) {
        webrt_log(5, 337, "readmail: uid does not specified");
        return wm_error(T_INTERNAL);
    }
    Open o;
    o.f = lw_open_archive();
    if (!o.f) {
        char msg[1024];
        snprintf(msg, sizeof msg, T_READ_FOLDER_OPEN, fid.substr(0, 200).c_str());
        return wm_error(msg);
    }
    o.pos = o.f->idx[0].hsize > 1 ? mbx_uid2seq(o.f, u) : 0;
    if (o.pos == 0)
        return wm_error(T_NO_MESSAGE);
    if (!mbx_getcache(o.f, o.pos)) {
        char msg[256];
        snprintf(msg, sizeof msg, T_MESSAGE_OPEN, o.pos);
        return wm_error(msg);
    }
    // The path and every ".m" of the enclosed messages fit in 128 bytes.
    mimepart *part = nullptr;
    if (pid.size() < PID_MAX) {
        size_t dot = pid.find('.');
        part = getpart(o.f->cache->mime, dot == std::string::npos ? "" : pid.c_str() + dot + 1);
    }
    size_t depth = 0;
    for (mimepart *p = part; p && p->rfc822; p = p->rfc822)
        depth++;
    if (!part || pid.size() + 2 * depth >= PID_MAX)
        return wm_error(T_MIME_ERROR);
    FILE *fp = o.fp();
    if (download) {
        int r = mv_download(fp, part);
        return r < 0 ? -1 : 0;
    }
    std::string pos = num(o.pos);
    std::string dsp2 = pos + "...";
    if (!lw_add("rm-fid", fid.c_str(), 0, 341) || !lw_add("rm-fid16", fid.c_str(), 2, 342) ||
        !lw_add("rm-sid", sid.c_str(), 0, 343) || !lw_add("rm-uid", uid.c_str(), 0, 344) ||
        !lw_add("rm-mid", pos.c_str(), 0, 345) || !lw_add("rm-pid", pid.c_str(), 0, 346) ||
        !lw_add("name", t->user, 0, 392) || !lw_add("domain", t->domain, 0, 393) || !lw_add_hnames(394, 395) ||
        !(pid == uid ? lw_add("rm-dsp1", pos.c_str(), 0, 347) : lw_add("rm-dsp2", dsp2.c_str(), 0, 348)))
        return -1;
    int counter = 0;
    if (!mv_each_header(fp, part, [&](int k, const std::string &v) {
            counter++;
            return lw_add(mv_headers[k].name, v.c_str(), 0, header_numbers[k]);
        }))
        return -1;
    std::string shown = pid;
    bool ok = true;
    part = nest_rows_of(fp, part, shown, counter, ok);
    if (!ok)
        return -1;
    Listing l(fid.c_str(), sid.c_str(), uid.c_str());
    if (mv_read_body(l, fp, part, shown) < 0)
        return -1;
    mv_mark_seen(o.f, o.pos);
    mbx_close(o.f);
    o.f = nullptr;
    if (!lw_add("rm-func", "", 0, 366))
        return -1;
    if (setskelton("readmail.html") < 0) {
        webrt_log(5, 367, "<< setskelton()");
        return -1;
    }
    return 0;
}

int readsource(void)
{
    if (!pblkfindvalue(&tcbget()->params, "fid"))
        return -1;
    return mv_readsource(lw_archive(), T_NO_MEMORY);
}

} // extern "C"
