/*
 * readmail.cpp - reading a stored message: the PC page (headers, body with
 * links, headers of enclosed messages, the attachment list) and the
 * download of a part; the phone's header page and body pages of 400
 * bytes; and the message source as plain text.
 *
 * The folder is opened for the request and closed before the page goes
 * out; reading marks the message seen through the folder store.
 *
 * The PC page lists a window of the attachments and inline parts from the
 * row the parameter arow names on (msgview's listing); the page says so
 * when it shows only some and links the rows before and after.
 */
#include "mailpane.h"
#include "mptexts.h"

#include "jconv.h"
#include "msgview.h"
#include "ntio.h"
#include "page.h"
#include "rtlog.h"
#include "webcodec.h"
#include "wmutil.h"

#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// Turns a stored message into page values, or into a download. Both page readers call open_message
// first; it checks the parameters, opens the folder and loads the message into the folder's cache.
// The MIME tree and the stream used afterwards belong to that cache, so reading, marking as seen
// and looking at the index come before mbx_close. The PC side passes the body and attachments to
// msgview through Listing, whose overrides add the rows. The phone side picks one text part and
// lets outputbody_imode cut it into pages.
constexpr int IMODE_PAGESIZE = 400;

/* Rows of enclosed messages' headers, in the order of mv_headers. */
struct Header {
    // name is the page value for the outer message's header, row the label in the PC table of
    // enclosed messages, label the phone's text for the same purpose, converted when it is used.
    const char *name, *row, *label;
} const headers[] = {
    {"rm-from", "FROM:", T_I_FROM},          {"rm-to", "TO:", T_I_TO},
    {"rm-cc", "CC:", T_I_CC},                {"rm-replyto", "REPLY-TO:", T_I_REPLYTO},
    {"rm-subject", "SUBJECT:", T_I_SUBJECT}, {"rm-date", "DATE:", T_I_DATE},
};

/* An open message of the request: closed on every way out. */
struct Open {
    folder *f = nullptr;
    int pos = 0;
    // A reader that closes the folder itself must set f to nullptr afterwards, or this would close
    // it a second time.
    ~Open() { mbx_close(f); }
    // Usable only after mbx_getcache has succeeded, as open_message ensures before it returns 0.
    FILE *fp() const { return f->cache->fp; }
};

/* Calls fn(header, value) for every shown header line of a part. */
template <class Fn>
bool each_header(FILE *fp, const mimepart *m, Fn fn)
{
    // The index k comes from mv_each_header and selects the table row, so reordering headers[]
    // would put values under the wrong names.
    return mv_each_header(fp, m, [&](int k, const std::string &v) { return fn(headers[k], v); });
}

/* Common start of both read pages; 0 with the message cached, or -1. */
int open_message(Open &o, bool phone)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    const char *fid = pblkfindvalue(pb, "fid"), *uid = pblkfindvalue(pb, "uid");
    // The session parameter is required for the PC page only. Callers build strings from fid, uid
    // and, on the PC, sid without testing for null again; they rely on this check.
    if (!fid || !uid || (!phone && !pblkfindvalue(pb, "sid")) || !folder_validname(fid))
        return -1;
    const char *rfc = pblkfindvalue(pb, "rfc822");
    // The value 0 is what add_row gives to parts that are not enclosed messages; the phone refuses
    // to show those.
    if (phone && rfc && atodw(rfc) == 0)
        return mp_error(T_NO_ATTACH_VIEW);
    unsigned u = static_cast<unsigned>(atodw(uid));
    if (u == 0) {
        webrt_log(5, phone ? 368 : 337, "readmail: uid does not specified");
        return mp_error(T_INTERNAL);
    }
    o.f = mbx_open(mp_folder_path(fid).c_str(), 0);
    if (!o.f) {
        // The folder name is cut to 200 bytes to leave room for the message text in the buffer.
        char msg[1024];
        snprintf(msg, sizeof msg, T_READ_FOLDER_OPEN, std::string(fid).substr(0, 200).c_str());
        return mp_error(msg);
    }
    o.pos = mbx_uid2seq(o.f, u);
    // Position 0 means that no message has this uid; real positions start at 1, because idx[0]
    // holds the folder's own data.
    if (o.pos == 0)
        return mp_error(T_NO_MESSAGE);
    if (!mbx_getcache(o.f, o.pos)) {
        char msg[256];
        snprintf(msg, sizeof msg, T_MESSAGE_OPEN, o.pos);
        return mp_error(msg);
    }
    return 0;
}

std::string num(long v)
{
    return std::to_string(v);
}

/* One attachment row; target and rfc822 by whether it encloses a message. */
bool add_row(const char *fid, const char *sid, const char *uid, const std::string &mid, const std::string &pid,
             const std::string &name, const std::string &namedsp, const char *type, int size, bool rfc822)
{
    char sz[64];
    sizestr(static_cast<unsigned>(size), sz, sizeof sz);
    // Each row adds one value to every one of these names, so the columns stay in step. The chain
    // stops at the first value that cannot be added, and the caller gives up the page.
    return mp_add("rm-fidp", fid, 0, 323) && mp_add("rm-fidp16", fid, 2, 322) && mp_add("rm-sidp", sid, 0, 324) &&
           mp_add("rm-uidp", uid, 0, 325) && mp_add("rm-midp", mid.c_str(), 0, 326) &&
           mp_add("rm-pidp", pid.c_str(), 0, 327) && mp_add("rm-pidname", name.c_str(), 0, 328) &&
           mp_add("rm-pidnamedsp", namedsp.c_str(), 0, 329) && mp_add("rm-pidtype", type, 0, 330) &&
           mp_add("rm-pidsize", sz, 0, 331) && mp_add("rm-pidtarget", rfc822 ? "FR4" : "_blank", 0, 332) &&
           mp_add("rm-rfc822", rfc822 ? "1" : "0", 0, 333);
}

bool add_attachment_marks()
{
    return mp_add("rm-attachment", "ATTACHMENT:", 0, 321) && mp_add("rm-attachment2", "ATTACHMENT:", 0, 321);
}

/* The row of a multipart/related part, downloaded whole as MHTML. */
bool add_related_row(const char *fid, const char *sid, const char *uid, const std::string &mid, const std::string &pid,
                     int size)
{
    // The type says message/rfc822 but the flag is false on purpose: the row then carries "0" in
    // rm-rfc822, the value that makes readmail download a part instead of opening it as a message.
    return add_row(fid, sid, uid, mid, pid, "wk.mht", mp_sjis(T_MHTML), "message/rfc822", size, false);
}

/* The webmail's attachment listing: its page values and log numbers. */
struct Listing : mv_listing {
    // Borrowed pointers: the caller's strings must outlive the listing.
    const char *fid, *sid, *uid;
    Listing(const char *f, const char *s, const char *u) : fid(f), sid(s), uid(u)
    {
        add = mp_add;
        rows_text = T_ROWS_SHOWN;
        rows_number = 353;
    }
    bool start() override { return add_attachment_marks(); }
    bool row(const std::string &mid, const std::string &pid, const std::string &name, const std::string &namedsp,
             const char *type, int size, bool rfc822) override
    {
        return add_row(fid, sid, uid, mid, pid, name, namedsp, type, size, rfc822);
    }
    bool related(const std::string &mid, const std::string &pid, int size) override
    {
        return add_related_row(fid, sid, uid, mid, pid, size);
    }
    bool inline_text(const std::string &text) override { return mp_add("rm-mbody", text.c_str(), 0, 334); }
};

bool add_browser(web_tcb *t)
{
    return mp_add("rm-browser", t->device & DEV_FIXED ? "style=\"table-layout: fixed; word-wrap: break-word;\"" : "", 1,
                  360);
}

} // namespace

extern "C" {

/* The entry of this name every module exports; it only looks like the other
 * modules' ones: the listing it runs is the webmail's own (rows, texts, numbers). */
int attachment_loop(int fd, const char *mid, int first, mimepart *m, const char *fid, const char *sid,
                    const char *uid, const char *pid)
{
    Listing l(fid, sid, uid);
    return mv_list_attachments(l, fd, mid, first, m, pid);
}

// The PC page, or the download of a part when rfc822 is 0. Returns 0 with the page values and the
// template set; every early return leaves the closing of the folder to Open.
int readmail(void)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    Open o;
    if (open_message(o, false) < 0)
        return -1;
    std::string fid = pblkfindvalue(pb, "fid"), uid = pblkfindvalue(pb, "uid"), sid = pblkfindvalue(pb, "sid");
    const char *pidv = pblkfindvalue(pb, "pid");
    std::string pid = pidv ? pidv : uid;
    // The part's path is what follows the first dot. With uid 57, the pid "57.2.1" selects part
    // "2.1"; "57", or no pid at all, gives an empty path, meaning the whole message.
    size_t dot = pid.find('.');
    mimepart *part = getpart(o.f->cache->mime, dot == std::string::npos ? "" : pid.c_str() + dot + 1);
    if (!part)
        return mp_error(T_MIME_ERROR);
    const char *rfc = pblkfindvalue(pb, "rfc822");
    // Decided before any page value is added, since the answer is the part itself and not a page.
    if (rfc && atodw(rfc) == 0)
        return mv_download(o.fp(), part);
    std::string pos = num(o.pos);
    // The whole message at position 12 shows "12" in rm-dsp1; a part of it shows "12..." in
    // rm-dsp2.
    std::string dsp2 = pos + "...";
    if (!mp_add("rm-fid", fid.c_str(), 0, 341) || !mp_add("rm-fid16", fid.c_str(), 2, 342) ||
        !mp_add("rm-sid", sid.c_str(), 0, 343) || !mp_add("rm-uid", uid.c_str(), 0, 344) ||
        !mp_add("rm-mid", pos.c_str(), 0, 345) || !mp_add("rm-pid", pid.c_str(), 0, 346) ||
        !(pid == uid ? mp_add("rm-dsp1", pos.c_str(), 0, 347) : mp_add("rm-dsp2", dsp2.c_str(), 0, 347)))
        return -1;
    FILE *fp = o.fp();
    // Counts the header rows since the last separator, so a level that showed no header is not
    // followed by a separator.
    int counter = 0;
    if (!each_header(fp, part, [&](const Header &h, const std::string &v) {
            counter++;
            return mp_add(h.name, v.c_str(), 0, 348);
        }))
        return -1;
    std::string shown = pid;
    while (part->rfc822) {
        part = part->rfc822;
        // One ".m" is added for each enclosed message entered: "57.2" becomes "57.2.m.m" after two
        // levels. mv_read_body gets this path together with the innermost part.
        shown += ".m";
        if (counter) {
            if (!mp_add("rm-nest", mp_sjis(T_NEST_SEP).c_str(), 1, 349))
                return -1;
            counter = 0;
        }
        if (!each_header(fp, part, [&](const Header &h, const std::string &v) {
                char val[1000];
                snprintf(val, sizeof val, "%s", v.c_str());
                // The row is added as finished markup, so the header value, which comes from the
                // mail, has to be quoted by hand before it is put between the tags.
                html_quote(val, sizeof val);
                std::string row = std::string("<TR><TD width=150 ALIGN=\"right\" VALIGN=\"top\"><B>") + h.row +
                                  "</B></TD><TD bgcolor=\"#FFFFFF\">" + val + "</TD></TR>";
                counter++;
                return mp_add("rm-nest", row.c_str(), 1, 350);
            }))
            return -1;
    }
    Listing l(fid.c_str(), sid.c_str(), uid.c_str());
    if (mv_read_body(l, fp, part, shown) < 0)
        return -1;
    mv_mark_seen(o.f, o.pos);
    // hsize counts the entry idx[0] as well: with 6 entries the last message is at 5. If that one
    // lacks MBX_LISTED, the page announces new mail.
    uint32_t last = o.f->idx[0].hsize - 1;
    if (!(o.f->idx[last].flags & MBX_LISTED) && !mp_add("statusmsg", mp_sjis(T_NEW_MAIL).c_str(), 1, 351))
        return -1;
    // Nothing below touches the message; fid, uid and sid are copies and stay valid.
    mbx_close(o.f);
    o.f = nullptr;
    if (!mp_add(fid == "Draft" ? "rm-funcdraft" : "rm-func", "", 0, 352) || !add_browser(t))
        return -1;
    if (setskelton("readmail.html") < 0) {
        webrt_log(5, 365, "<< setskelton()");
        return -1;
    }
    return 0;
}

// Converts a body to Shift_JIS, squeezes its white space and adds the one page asked for, with its
// neighbours' numbers. Pages count from 1. A number outside the range adds no rm-body, though
// rm-page and rm-pagetotal are still set. 1000 single-byte characters give pages of 400, 400 and
// 200 bytes; page 2 then links to 1 and 3.
int outputbody_imode(char *text, int page)
{
    size_t len = strlen(text);
    std::string sj(len * 2 + 1, '\0');
    jis2sjis(text, sj.data(), static_cast<int>(sj.size()));
    // The string was made large enough for the conversion; it shrinks here to the text before the
    // terminating zero.
    sj.resize(strlen(sj.c_str()));
    std::string ideo = mp_sjis(T_IDEOSPACE);
    // Gives the length of the blank at i, or 0 if there is none: a space is 1, an ideographic
    // space 2, and a line break followed by either of them 3 or 4.
    auto is_space_run = [&](size_t i) -> size_t {
        if (sj[i] == ' ')
            return 1;
        if (sj.compare(i, 2, ideo) == 0)
            return 2;
        if (sj.compare(i, 3, "\r\n ") == 0)
            return 3;
        // The first comparison also guards the second: i + 2 cannot lie beyond the end once two
        // bytes have matched.
        if (sj.compare(i, 2, "\r\n") == 0 && sj.compare(i + 2, 2, ideo) == 0)
            return 4;
        return 0;
    };
    std::string out;
    for (size_t i = 0; i < sj.size();) {
        size_t n;
        if (sj[i] == ' ' || sj.compare(i, 2, ideo) == 0) {
            i += sj[i] == ' ' ? 1 : 2;
            out += ' ';
            // The whole run after the first blank is swallowed, line breaks included when a blank
            // follows them: "a", two spaces, a line break, a space and "b" come out as "a b".
            while (i < sj.size() && (n = is_space_run(i)))
                i += n;
        } else if (sj.compare(i, 4, "\r\n\r\n") == 0) {
            // An empty line is kept as one line break, while a single break is dropped and joins
            // its lines: "ab", break, "cd", two breaks, "ef" becomes "abcd", break, "ef".
            out += "\r\n";
            i += 4;
        } else if (sj.compare(i, 2, "\r\n") == 0) {
            i += 2;
        } else if (is_sjis1(static_cast<unsigned char>(sj[i])) && i + 1 < sj.size() && sj[i + 1]) {
            // Both bytes are copied together, so the second is never tested as the start of a
            // blank.
            out.append(sj, i, 2);
            i += 2;
        } else {
            out += sj[i++];
        }
    }
    std::vector<std::string> pages;
    size_t at = 0;
    // Text of exactly 400 bytes stays one page, and empty text still gives one empty page through
    // the push after the loop.
    while (out.size() - at > static_cast<size_t>(IMODE_PAGESIZE)) {
        size_t i = at;
        while (i - at < static_cast<size_t>(IMODE_PAGESIZE)) {
            size_t step = is_sjis1(static_cast<unsigned char>(out[i])) ? 2 : 1;
            // A two-byte character is not split: if 399 bytes are taken and one follows, the page
            // ends at 399 and the character opens the next.
            if (i - at + step > static_cast<size_t>(IMODE_PAGESIZE))
                break;
            i += step;
        }
        pages.push_back(out.substr(at, i - at));
        at = i;
    }
    pages.push_back(out.substr(at));
    int total = static_cast<int>(pages.size());
    if (page >= 1 && page <= total && !mp_add("rm-body", pages[static_cast<size_t>(page - 1)].c_str(), 0, 380))
        return -1;
    if (!mp_add("rm-page", num(page).c_str(), 0, 381) || !mp_add("rm-pagetotal", num(total).c_str(), 0, 381))
        return -1;
    // Before page 1 comes the header page, whose number is 0; later pages link to the body page
    // before them.
    if (page == 1 ? !mp_add("rm-pagehead", "0", 0, 382) : !mp_add("rm-pageprev", num(page - 1).c_str(), 0, 382))
        return -1;
    if (page < total && !mp_add("rm-pagenext", num(page + 1).c_str(), 0, 383))
        return -1;
    return 0;
}

// The phone's page: number 0 shows the headers, 1 and up the body, and without the parameter page
// it is 1. Only a body page marks the message as seen.
int readmail_imode(void)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    Open o;
    if (open_message(o, true) < 0)
        return -1;
    std::string fid = pblkfindvalue(pb, "fid"), uid = pblkfindvalue(pb, "uid");
    if (!mp_add("rm-fid", fid.c_str(), 0, 369) || !mp_add("rm-fid16", fid.c_str(), 2, 370) ||
        !mp_add("rm-uid", uid.c_str(), 0, 371))
        return -1;
    const char *pg = pblkfindvalue(pb, "page");
    int page = pg ? atodw(pg) : 1;
    FILE *fp = o.fp();
    mimepart *m = o.f->cache->mime;
    if (page == 0) {
        int counter = 0;
        if (!each_header(fp, m, [&](const Header &h, const std::string &v) {
                counter++;
                return mp_add(h.name, v.c_str(), 0, 372);
            }))
            return -1;
        for (mimepart *p = m->rfc822; p; p = p->rfc822) {
            if (counter && !mp_add("rm-nest", mp_sjis(T_I_NEST_SEP).c_str(), 1, 373))
                return -1;
            counter = 0;
            if (!each_header(fp, p, [&](const Header &h, const std::string &v) {
                    char val[1000];
                    snprintf(val, sizeof val, "%s", v.c_str());
                    html_quote(val, sizeof val);
                    counter++;
                    return mp_add("rm-nest", (mp_sjis(h.label) + val + "</TD></TR>").c_str(), 1, 374);
                }))
                return -1;
        }
        if (!mp_add("rm-pagebody", "1", 0, 375))
            return -1;
    } else {
        // The body shown is that of the innermost enclosed message, the last whose headers page 0
        // lists.
        while (m->rfc822)
            m = m->rfc822;
        mimepart *body = nullptr;
        auto usable = [](mimepart *c) { return c && mv_text_like(c->ct, true); };
        mimepart *c0 = mime_child(m, 0);
        // The callback returns false at the first child, so the walk gives true only when there
        // was no child to call it for.
        if (mime_each_child(m, 0, [](int, mimepart *) { return false; }))
            body = m;   // no child at all
        else if (c0 && (!c0->ct || mv_text_like(c0->ct, true)))
            body = c0;
        else if (c0 && strncasecmp(c0->ct, "multipart/alternative", 21) == 0)
            m = c0;
        // Reached with m either a multipart/alternative itself or its first child of that kind.
        // Child 1 is preferred and 2 is the fallback. Comparing 21 characters leaves out
        // parameters that follow the type.
        if (!body && m->ct && strncasecmp(m->ct, "multipart/alternative", 21) == 0)
            body = usable(mime_child(m, 1)) ? mime_child(m, 1) : usable(mime_child(m, 2)) ? mime_child(m, 2) : nullptr;
        if (!body)
            return mp_error(T_I_CANNOT);
        // The part's offset points at its header, so header_size is added to begin at the body.
        char *text = disk2memory(fileno(fp), body->offset + body->header_size, static_cast<unsigned>(body->body_size));
        if (!text) {
            webrt_log(5, 384, "disk2memory NULL");
            return -1;
        }
        if (outputbody_imode(text, page) < 0) {
            webrt_log(5, 385, "outputbody false");
            return -1;
        }
        wrt_free(text);
        mv_mark_seen(o.f, o.pos);
    }
    // Previous means the higher position, next the lower. With 5 messages, position 3 links to 4
    // as previous and 2 as next; position 1 has only a previous, position 5 only a next, and a
    // single message has neither. This reads the index, so it must precede the close.
    int n = static_cast<int>(o.f->idx[0].hsize) - 1, p = o.pos;
    if (p == 1 && n > 1 && !mp_add("rm-uidprev", num(o.f->idx[2].uid).c_str(), 0, 376))
        return -1;
    if (p > 1 && p < n &&
        !(mp_add("rm-uidprev", num(o.f->idx[p + 1].uid).c_str(), 0, 376) &&
          mp_add("rm-uidnext", num(o.f->idx[p - 1].uid).c_str(), 0, 377)))
        return -1;
    if (p == n && n > 1 && !mp_add("rm-uidnext", num(o.f->idx[p - 1].uid).c_str(), 0, 377))
        return -1;
    mbx_close(o.f);
    o.f = nullptr;
    if (!mp_add("rm-func", "", 0, 378))
        return -1;
    if (setskelton("readmail.html") < 0) {
        webrt_log(5, 386, "<< setskelton()");
        return -1;
    }
    return 0;
}

// Checks the folder name before a path is made from it, then leaves the choice and output of the
// message to mv_readsource.
int readsource(void)
{
    const char *fid = pblkfindvalue(&tcbget()->params, "fid");
    if (!fid || !folder_validname(fid))
        return -1;
    return mv_readsource(mp_folder_path(fid), T_NO_MEMORY);
}

} // extern "C"
