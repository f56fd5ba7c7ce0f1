/*
 * msgview.cpp - shared pieces of the read pages (see msgview.h).
 */
#include "msgview.h"

#include "jconv.h"
#include "page.h"
#include "rtlog.h"
#include "webcodec.h"
#include "wmutil.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

const mv_header mv_headers[6] = {
    {"From:", "rm-from"}, {"To:", "rm-to"},           {"Cc:", "rm-cc"},
    {"Reply-To:", "rm-replyto"}, {"Subject:", "rm-subject"}, {"Date:", "rm-date"},
};

bool mv_text_like(const char *ct, bool rfc822_counts)
{
    if (!ct)
        return true;
    if (!rfc822_counts && strcasecmp(ct, "message/rfc822") == 0)
        return false;
    return strcasecmp(ct, "text") == 0 || strcasecmp(ct, "message") == 0 || strncasecmp(ct, "text/plain", 10) == 0 ||
           strncasecmp(ct, "text/rfc822", 11) == 0 || strncasecmp(ct, "message/", 8) == 0;
}

bool mv_shown_inline(const mimepart *m)
{
    return !m->cte || m->cte[0] == '7' || m->cte[0] == '8';
}

std::string mv_decoded(const char *v)
{
    char dec[1000], sj[1000];
    mimedecode(v, dec, sizeof dec);
    j2s(dec, sj, sizeof sj);
    return sj;
}

bool mv_each_header(FILE *fp, const mimepart *m, const std::function<bool(int, const std::string &)> &fn)
{
    char *head = disk2memory(fileno(fp), m->offset, static_cast<unsigned>(m->header_size));
    if (!head)
        return true;
    bool ok = true;
    for (char *l = get1header(head); l && ok; l = get1header(nullptr))
        for (int k = 0; k < 6; k++) {
            const char *prefix = mv_headers[k].prefix;
            if (strncasecmp(l, prefix, strlen(prefix)) == 0) {
                const char *v = l + strlen(prefix);
                v += strspn(v, " \t");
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
        dsp = name;
        dl = downloadname(i, name, b, sizeof b);
    } else {
        snprintf(b, sizeof b, "FILE%02d.%s", i, contype2ext(type));
        dl = b;
        dsp.clear();
    }
}

std::string mv_part_text(int fd, const mimepart *m)
{
    char *body = disk2memory(fd, m->offset + m->header_size, static_cast<unsigned>(m->body_size));
    if (!body)
        return "NO MEMORY";
    std::string out(strlen(body) * 2 + 1, '\0');
    int code = getcode(m->ct);
    if (code == 0)
        jis2sjis(body, out.data(), static_cast<int>(out.size()));
    else if (code == 1)
        euc2sjis(body, out.data(), static_cast<int>(out.size()));
    else
        out = body;
    wrt_free(body);
    out.resize(strlen(out.c_str()));
    return out;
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
        mode = strncasecmp(c, "base64", 6) == 0 ? 1 : strncasecmp(c, "quoted-printable", 16) == 0 ? 2
             : strncasecmp(c, "x-uuencode", 10) == 0 ? 3 : 0;
    }
    if (!pblkaddex(pb, "bin-mode", "", 0)) {
        webrt_log(5, 338, "<< pblkadd()");
        return -1;
    }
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
