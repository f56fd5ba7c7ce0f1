/*
 * msgview.cpp - shared pieces of the read pages (see msgview.h).
 */
#include "msgview.h"

#include "jconv.h"
#include "page.h"
#include "rtlog.h"
#include "webcodec.h"
#include "wmutil.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

// Turns parts of a mimepart tree into page output: a part's offset and sizes pick its bytes in the
// message file, disk2memory reads them, and the charset found in its Content-Type decides the
// conversion. mv_read_body chooses by content type between main text, one row and a listing. A
// listing sets its window first, then runs the recursive loop, then adds the notice, because the
// notice needs the final row count. The mv_listing object carries window and count through the
// nested calls. Header callbacks receive an index into this table, so moving an entry changes what
// that index means.
const mv_header mv_headers[6] = {
    {"From:", "rm-from"}, {"To:", "rm-to"},           {"Cc:", "rm-cc"},
    {"Reply-To:", "rm-replyto"}, {"Subject:", "rm-subject"}, {"Date:", "rm-date"},
};

bool mv_text_like(const char *ct, bool rfc822_counts)
{
    // MIME gives a part without a Content-Type the type text/plain.
    if (!ct)
        return true;
    if (!rfc822_counts && strcasecmp(ct, "message/rfc822") == 0)
        return false;
    // The bare words must match whole, while the longer forms match as prefixes so that parameters
    // may follow: "text/plain; charset=x" counts, "text/html" does not.
    return strcasecmp(ct, "text") == 0 || strcasecmp(ct, "message") == 0 || strncasecmp(ct, "text/plain", 10) == 0 ||
           strncasecmp(ct, "text/rfc822", 11) == 0 || strncasecmp(ct, "message/", 8) == 0;
}

bool mv_shown_inline(const mimepart *m)
{
    // The first character is enough to tell 7bit and 8bit. Base64, quoted-printable and binary
    // give false, because the inline paths convert the charset but undo no transfer encoding.
    return !m->cte || m->cte[0] == '7' || m->cte[0] == '8';
}

std::string mv_decoded(const char *v)
{
    char dec[1000], sj[1000];
    // Encoded words are decoded first, since the ISO-2022-JP escapes they carry appear only then.
    mimedecode(v, dec, sizeof dec);
    j2s(dec, sj, sizeof sj);
    return sj;
}

bool mv_each_header(FILE *fp, const mimepart *m, const std::function<bool(int, const std::string &)> &fn)
{
    char *head = disk2memory(fileno(fp), m->offset, static_cast<unsigned>(m->header_size));
    // An unreadable header block counts as success without a call of fn, so false keeps its one
    // meaning: fn stopped the walk.
    if (!head)
        return true;
    bool ok = true;
    for (char *l = get1header(head); l && ok; l = get1header(nullptr))
        for (int k = 0; k < 6; k++) {
            const char *prefix = mv_headers[k].prefix;
            if (strncasecmp(l, prefix, strlen(prefix)) == 0) {
                const char *v = l + strlen(prefix);
                v += strspn(v, " \t");
                // A header that occurs twice reaches fn twice with the same index. The value
                // passed is a copy and does not depend on head, which is freed after the loop.
                ok = fn(k, mv_decoded(v));
                break;
            }
        }
    wrt_free(head);
    return ok;
}

void mv_part_names(mimepart *m, int i, const char *type, std::string &dl, std::string &dsp)
{
    char name[128], b[256];
    getfilename_from_mime(m, name, sizeof name);
    if (name[0]) {
        // The shown name stays as the message gave it; the download name is the one downloadname
        // returns.
        dsp = name;
        dl = downloadname(i, name, b, sizeof b);
    } else {
        // Child 3 without a name becomes FILE03 plus the extension for its type.
        snprintf(b, sizeof b, "FILE%02d.%s", i, contype2ext(type));
        dl = b;
        dsp.clear();
    }
}

std::string mv_part_text(int fd, const mimepart *m)
{
    char *body = disk2memory(fd, m->offset + m->header_size, static_cast<unsigned>(m->body_size));
    // The failure is returned as the text to show, so the listing carries on.
    if (!body)
        return "NO MEMORY";
    // Leaves two output bytes for each input byte, plus the terminator. The length comes from
    // strlen, so a zero byte in the body ends the text there.
    std::string out(strlen(body) * 2 + 1, '\0');
    int code = getcode(m->ct);
    if (code == 0)
        jis2sjis(body, out.data(), static_cast<int>(out.size()));
    else if (code == 1)
        euc2sjis(body, out.data(), static_cast<int>(out.size()));
    else
        out = body;
    wrt_free(body);
    // Cuts the unused tail of the conversion buffer; without this the string would keep its full
    // allocated length, zero bytes included.
    out.resize(strlen(out.c_str()));
    return out;
}

void mv_listing::window_from_request()
{
    const char *arow = pblkfindvalue(&tcbget()->params, "arow");
    // arow is the number of rows to skip; a missing, zero or negative value starts at the first
    // row.
    first = arow && atodw(arow) > 0 ? atodw(arow) : 0;
}

bool mv_listing::take()
{
    // Rows outside the window are counted too, so call this once per row. With first 200, the rows
    // counted 200 to 399 from zero are shown.
    long n = seen++;
    return n >= first && n < first + MV_ROWS;
}

int mv_attachment_loop(mv_listing &l, int fd, const char *mid, int first, mimepart *m, const char *pid)
{
    if (!l.start())
        return -1;
    // Failure travels in r, because false from the lambda merely stops the walk and is also the
    // normal end after a multipart/related row.
    int r = 0;
    mime_each_child(m, first, [&](int i, mimepart *c) {
        // A child that failed to parse takes no row, but its index stays used, so the paths of
        // later siblings still fit the message.
        if (!c)
            return true;
        char type[128];
        getfiletype_from_mime(c, type, sizeof type);
        // Row paths count from 0 and part paths from 1: child 0 under mid "2" and pid "1.3" is row
        // "2.0", part "1.3.1".
        std::string row = mid ? std::string(mid) + "." + std::to_string(i) : std::to_string(i);
        std::string child = std::string(pid) + "." + std::to_string(i + 1);
        // Must be tested before the general multipart/ case, which would match it as well.
        if (strncasecmp(type, "multipart/related", 17) == 0) {
            if (l.take() && !l.related(row, child, c->body_size))
                r = -1;
            return false;
        }
        if (strncasecmp(type, "multipart/", 10) == 0) {
            // The tree is bounded in depth, and so is this recursion.
            if (mv_attachment_loop(l, fd, row.c_str(), 0, c, child.c_str()) < 0 && l.strict)
                r = -1;
            return r == 0;
        }
        // Comes before any body is read, so a row outside the window costs just its count. An
        // enclosed multipart takes no row itself and is entered above either way.
        if (!l.take())
            return true;
        if (mv_text_like(type, false) && mv_shown_inline(c)) {
            if (!l.inline_text(mv_part_text(fd, c)))
                r = -1;
            return r == 0;
        }
        std::string dl, dsp;
        mv_part_names(c, i, type, dl, dsp);
        if (!l.row(row, child, dl, dsp, type, c->body_size, c->rfc822 != nullptr))
            r = -1;
        return r == 0;
    });
    return r;
}

bool mv_add_rows_notice(const mv_listing &l)
{
    if (l.first == 0 && l.seen <= MV_ROWS)
        return true;
    char shown[256];
    // With first 200 and 450 rows seen, the text says 201 to 400 of 450, with links to 0 and 400.
    // When arow lies past the end, both shown numbers are held at the total.
    long last = std::min(l.seen, l.first + MV_ROWS);
    // text is the module's own constant with its three %ld.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(shown, sizeof shown, l.rows_text, std::min(l.first + 1, l.seen), last, l.seen);
#pragma GCC diagnostic pop
    return l.add("rm-rows", wm_sjis(shown).c_str(), 0, l.rows_number) &&
           (l.first == 0 ||
            l.add("rm-rowsprev", std::to_string(std::max(0L, l.first - MV_ROWS)).c_str(), 0, l.rows_number)) &&
           (last >= l.seen || l.add("rm-rowsnext", std::to_string(last).c_str(), 0, l.rows_number));
}

int mv_list_attachments(mv_listing &l, int fd, const char *mid, int first, mimepart *m, const char *pid)
{
    l.window_from_request();
    if (mv_attachment_loop(l, fd, mid, first, m, pid) < 0 || !mv_add_rows_notice(l))
        return -1;
    return 0;
}

int mv_read_body(mv_listing &l, FILE *fp, mimepart *part, const std::string &shown)
{
    bool multipart = part->ct && strncasecmp(part->ct, "multipart/", 10) == 0;
    bool related = multipart && strncasecmp(part->ct, "multipart/related", 17) == 0;
    if (related) {
        // Drops a final ".m" from the path, so "2.m" becomes "2"; a path with nothing before the
        // suffix, or without it, gives an empty string.
        std::string p = shown.size() >= 3 && shown.compare(shown.size() - 2, 2, ".m") == 0
                            ? shown.substr(0, shown.size() - 2) : std::string();
        return l.related("0", p, part->body_size) && l.start() ? 0 : -1;
    }
    if (multipart) {
        int start = 0;
        mimepart *c = mime_child(part, 0);
        // The first child becomes the main text if it can be shown undecoded, and the listing then
        // starts at child 1. Otherwise it stays in the listing as child 0.
        if (c && mv_text_like(c->ct, false) && mv_shown_inline(c)) {
            if (!mv_main_text(fp, c, 363, 364, "disk2memory null"))
                return -1;
            start = 1;
        }
        return mv_list_attachments(l, fileno(fp), nullptr, start, part, shown.c_str());
    }
    // Here message/rfc822 counts as text, whereas in a listing it becomes a row.
    if (mv_text_like(part->ct, true) && mv_shown_inline(part))
        return mv_main_text(fp, part, 361, 362, "disk2memory NULL") ? 0 : -1;
    char type[128];
    getfiletype_from_mime(part, type, sizeof type);
    std::string dl, dsp;
    mv_part_names(part, 0, type, dl, dsp);
    bool ok = l.row("0", shown + ".0", dl, dsp, type, part->body_size, part->rfc822 != nullptr) && l.start();
    return ok || !l.strict ? 0 : -1;
}

bool mv_main_text(FILE *fp, const mimepart *m, int read_number, int add_number, const char *read_text)
{
    char *body = disk2memory(fileno(fp), m->offset + m->header_size, static_cast<unsigned>(m->body_size));
    if (!body) {
        webrt_log(5, read_number, "%s", read_text);
        return false;
    }
    int r = outputbody(body, getcode(m->ct));
    // Freed before the result is tested, so both outcomes release the body.
    wrt_free(body);
    if (r < 0) {
        webrt_log(5, add_number, "outputbody false");
        return false;
    }
    return true;
}

void mv_mark_seen(folder *f, int pos)
{
    // A message already seen leaves the folder clean, which spares a write when it closes.
    if (!(f->idx[pos].flags & MBX_SEEN)) {
        f->idx[pos].flags |= MBX_SEEN | MBX_CHANGED;
        f->flags |= FOLDER_DIRTY;
    }
}

int mv_download(FILE *fp, mimepart *part)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    bool related = part->ct && strncasecmp(part->ct, "multipart/related", 17) == 0;
    const char *type = pblkfindvalue(pb, "atyp"), *name = pblkfindvalue(pb, "anme");
    std::string tp = type ? type : "application/octet-stream", nm = name ? name : "FILE01.bin";
    int mode = 0;
    if (part->cte && !related) {
        const char *c = part->cte + strspn(part->cte, " \t");
        // An encoding not named here gives mode 0, the bytes as stored. A multipart/related part
        // also keeps mode 0, since its inner parts carry their own encodings.
        mode = strncasecmp(c, "base64", 6) == 0 ? 1 : strncasecmp(c, "quoted-printable", 16) == 0 ? 2
             : strncasecmp(c, "x-uuencode", 10) == 0 ? 3 : 0;
    }
    if (!pblkaddex(pb, "bin-mode", "", 0)) {
        webrt_log(5, 338, "<< pblkadd()");
        return -1;
    }
    // With offset 1000, header 200 and body 5000, a plain part is read from 1200 for 5000 bytes, a
    // related one from 1000 for 5200, because its header holds the boundary.
    int off = related ? part->offset : part->offset + part->header_size;
    int size = related ? part->header_size + part->body_size : part->body_size;
    if (sendattachment(tp.c_str(), mode, nm.c_str(), off, size, fp) < 0) {
        webrt_log(5, related ? 339 : 340, "ERROR SendAttachment 0x%x > %s %s %s", errno,
                  pblkfindvalue(pb, "fid"), pblkfindvalue(pb, "uid"), pblkfindvalue(pb, "pid"));
        return -1;
    }
    return 0;
}

int mv_readsource(const std::string &folder, const char *no_memory)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    const char *uid = pblkfindvalue(pb, "uid");
    // The uid becomes part of a path, so digits alone are accepted; ten of them hold any unsigned
    // 32-bit number.
    if (!uid || !*uid || strspn(uid, "0123456789") != strlen(uid) || strlen(uid) > 10)
        return -1;
    std::string path = folder + "/#msg/" + uid;
    if (!pblkaddex(pb, "src-mode", "", 0)) {
        webrt_log(5, 388, "<< pblkadd()");
        return wm_error(no_memory);
    }
    if (websendsource(t->ctx, path.c_str()) < 0) {
        webrt_log(5, 389, "<< websendsource()");
        return -1;
    }
    return 0;
}
