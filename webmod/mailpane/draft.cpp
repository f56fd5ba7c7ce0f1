/*
 * draft.cpp - draft folders of the webmail: the draft identifier of a
 * request, the compose page, saving the compose form into the draft and
 * loading it back, and starting a reply, a reply to all or a forward from
 * a stored message (citation, quoted body, In-Reply-To and References).
 *
 * Draft folder: /home/mail/<domain>/<user>/#web/<session>/#edit/<editid>/
 * with #to #cc #bcc #replyto #subject #head #body, and #atch with #file/
 * (attach.cpp).  Draft files are written whole without lock (the last
 * writer wins); #atch under flock.
 */
#include "mpwrite.h"
#include "compose.h"
#include "mptexts.h"

#include "jconv.h"
#include "ntio.h"
#include "rtlog.h"
#include "rtutil.h"
#include "webcodec.h"
#include "wmutil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// These three tables run in parallel: entry i is the draft file, the posted field and the page
// value of the same item. The loops below also rely on the order: the first two are To and Cc, the
// first four are addresses, and the body comes last.
const char *const draft_files[] = {"#to", "#cc", "#bcc", "#replyto", "#subject", "#body"};
const char *const form_fields[] = {"to", "cc", "bcc", "replyto", "sub", "body"};
const char *const page_names[] = {"wm-to", "wm-cc", "wm-bcc", "wm-replyto", "wm-subject", "wm-body"};

/* Creates or truncates path (0600, never through a link) with data. */
bool write_file(const std::string &path, const std::string &data)
{
    // mp_draft_file returns an empty path when the request names no valid draft, so writing then
    // fails here instead of creating a stray file.
    if (path.empty())
        return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = wm_write_all(fd, data.data(), data.size());
    // close comes first so that the descriptor is released after a failed write too.
    return close(fd) == 0 && ok;
}

std::string setting(const char *key)
{
    // A key that is not set reads as an empty text.
    char *v = confget_str(key);
    std::string s = v ? v : "";
    wrt_free(v);
    return s;
}

/* A setting that names an address: its first line, blanks trimmed. */
std::string setting_line(const char *key)
{
    std::string s = setting(key);
    // Without a line break find_first_of gives npos and substr keeps the whole text. A value of "
    // a@x " followed by a second line gives "a@x".
    s = s.substr(0, s.find_first_of("\r\n"));
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

/* Value of an ISO-2022-JP header with encoded words, in Shift_JIS. */
std::string decode_sjis(const char *v)
{
    char dec[1000], sj[1000];
    // Encoded words are resolved first, because their content still has to go through the
    // conversion to Shift_JIS. The buffers limit the result to 999 bytes.
    mimedecode(v, dec, sizeof dec);
    j2s(dec, sj, sizeof sj);
    return sj;
}

/* The <...> tokens of a Message-Id or References value, joined by one
 * blank: no control byte or blank of an outside header reaches #head. */
std::string id_tokens(const char *v, bool first_only)
{
    std::string out;
    for (const char *p = strchr(v, '<'); p; p = strchr(p, '<')) {
        const char *q = p + 1;
        // Only visible ASCII counts as part of a token. From "<a@x> junk <b c> <d@x>" the result
        // is "<a@x> <d@x>": the blank stops the middle one before its '>'.
        while (*q > 0x20 && *q < 0x7f && *q != '<' && *q != '>')
            q++;
        if (*q == '>' && q > p + 1) {
            if (!out.empty())
                out += ' ';
            out.append(p, static_cast<size_t>(q - p + 1));
            if (first_only)
                break;
            p = q + 1;
        } else {
            // The search goes on at the byte that stopped the token, since that may itself be a
            // '<' opening a good one, as in "<<a@x>".
            p = q;
        }
    }
    return out;
}

// Apart from the subject, the values are kept as they stand in the header, with encoded words. If
// a header occurs twice the later one wins.
struct SourceHeaders {
    std::string msgid, from, replyto, refs, to, cc, date;
    bool has_subject = false;
    std::string subject;   /* Shift_JIS, re: prefixes removed */
};

bool read_headers(mp_source &s, SourceHeaders &h)
{
    // s.part is the innermost message chosen by mp_select_source, so for a forwarded message these
    // are its own headers, not those of the outer mail.
    char *head = disk2memory(fileno(s.fp()), s.part->offset, static_cast<unsigned>(s.part->header_size));
    if (!head)
        return false;
    struct {
        const char *name;
        std::string *dst;
    } const rows[] = {{"message-id:", &h.msgid}, {"from:", &h.from}, {"reply-to:", &h.replyto},
                      {"references:", &h.refs}, {"to:", &h.to}, {"cc:", &h.cc}, {"date:", &h.date}};
    for (char *l = get1header(head); l; l = get1header(nullptr)) {
        if (strncasecmp(l, "subject:", 8) == 0) {
            std::string v = decode_sjis(l + 8);
            const char *p = v.c_str();
            p += strspn(p, " ");
            // All leading prefixes go, in either case: "Re: RE: Hi" becomes "Hi", and reply puts a
            // single "Re: " in front again.
            while (strncasecmp(p, "re:", 3) == 0) {
                p += 3;
                p += strspn(p, " ");
            }
            h.subject = p;
            // Set even for an empty subject, so that "(no subject)" appears only when the header
            // is absent.
            h.has_subject = true;
            continue;
        }
        for (auto &r : rows)
            if (strncasecmp(l, r.name, strlen(r.name)) == 0) {
                // The value is copied into a string, as head is freed before the caller uses it.
                const char *v = l + strlen(r.name);
                *r.dst = v + strspn(v, " ");
                break;
            }
    }
    wrt_free(head);
    return true;
}

/* Bare addresses of a list, one "addr\r\n" each, skipping skip1/skip2. */
std::string address_lines(const std::string &list, const std::string &skip1, const std::string &skip2,
                           std::string *last)
{
    std::string out;
    // get1addr cuts its text in place, so it works on a copy.
    char *copy = wrt_strdup(list.c_str()), *cur = nullptr;
    if (!copy)
        return out;
    for (char *a = get1addr(copy, &cur); a; a = get1addr(nullptr, &cur)) {
        char buf[256];
        const char *pure = getpureaddr(a, buf);
        // Empty items and addresses with control bytes are dropped, because each result becomes a
        // line of its own. skip1 needs no test for being empty, since pure holds at least one byte
        // at that point. Case is ignored in both comparisons.
        if (!*pure || ms_has_control(pure) || strcasecmp(pure, skip1.c_str()) == 0 ||
            (!skip2.empty() && strcasecmp(pure, skip2.c_str()) == 0))
            continue;
        out += pure;
        out += "\r\n";
        // Ends up as the last address accepted; it stays unchanged if there was none.
        if (last)
            *last = pure;
    }
    wrt_free(copy);
    return out;
}

/* The first child of a multipart; NULL when m is none or has none. */
mimepart *first_child(mimepart *m)
{
    return m && m->ct && strncasecmp(m->ct, "multipart/", 10) == 0 ? mime_child(m, 0) : nullptr;
}

/* The quoted body of part: "> " before each piece of its raw text. */
std::string quote_body(FILE *fp, const mimepart *m, int budget)
{
    std::string out;
    if (fseek(fp, m->offset + m->header_size, SEEK_SET) != 0)
        return out;
    // left counts the bytes remaining in the part, budget those that may still be quoted. Both
    // count raw bytes before conversion, so the quoted text can be longer than the budget.
    int left = m->body_size;
    char piece[1020], sj[4096];
    while (left > 0 && budget > 1) {
        // fgets reads at most n bytes, so it never runs into the part that follows. A line longer
        // than 1019 bytes comes in several pieces, each with its own "> ".
        int n = left < 1019 ? left : 1019;
        if (!fgets(piece, n + 1, fp))
            break;
        int len = static_cast<int>(strlen(piece));
        // A piece starting with a NUL byte has length 0 and ends the quote, as the counters could
        // not go down.
        if (len == 0)
            break;
        j2s(piece, sj, sizeof sj);
        out += "> ";
        out += sj;
        left -= len;
        budget -= len;
    }
    return out;
}

std::string signature(bool phone)
{
    // Phones have their own switch and text, "signi" and "signtexti", apart from those of the
    // normal page.
    if (phone)
        return confget_num("signi") > 0 ? setting("signtexti") : "";
    return confget_num("sign") > 0 ? setting("signtext") : "";
}

void write_defaults()
{
    // Puts the user's standing Bcc and Reply-To into the draft files, where the compose page picks
    // them up. With a switch off, the file is not touched.
    if (confget_num("bcc") > 0)
        memory2file(setting("bccstr").c_str(), mp_draft_file("#bcc").c_str());
    if (confget_num("rlyto") > 0)
        memory2file(setting("rlytostr").c_str(), mp_draft_file("#replyto").c_str());
}

int compose_next()
{
    web_tcb *t = tcbget();
    if (t->device & DEV_IMODE)
        return editaddr_i(1);
    return editmail(0);
}

} // namespace

mp_source::~mp_source()
{
    // reply and forw close the folder early and set f to NULL, so that it is not closed a second
    // time here; on their early returns this is what closes it.
    mbx_close(f);
}

int mp_select_source(mp_source &s)
{
    PBLK *pb = &tcbget()->params;
    const char *fid = pblkfindvalue(pb, "fid"), *uid = pblkfindvalue(pb, "uid"), *pid = pblkfindvalue(pb, "pid");
    // fid comes from the request and becomes part of a path, so its form is checked before the
    // folder is opened.
    if (!fid || !uid || !folder_validname(fid))
        return -1;
    unsigned u = static_cast<unsigned>(atodw(uid));
    if (u == 0)
        return -1;
    s.f = mbx_open(mp_folder_path(fid).c_str(), FOLDER_RDONLY);
    if (!s.f)
        return -1;
    // Position 0 means that the folder has no message with this uid.
    int pos = mbx_uid2seq(s.f, u);
    if (pos == 0 || !mbx_getcache(s.f, pos) || !s.f->cache->mime)
        return -1;
    // The part number is what follows the first dot of pid: "3.1.2" selects part "1.2", and a pid
    // without a dot gives an empty number.
    const char *dot = pid ? strchr(pid, '.') : nullptr;
    s.picked = getpart(s.f->cache->mime, dot ? dot + 1 : "");
    if (!s.picked)
        return -1;
    s.part = s.picked;
    // picked keeps the part the user chose, while part goes down through enclosed messages. Both
    // point into the cache of s.f, so they may be used only while the folder is open.
    for (int depth = 0; s.part->rfc822 && depth < MIME_MAXDEPTH; depth++)
        s.part = s.part->rfc822;
    return 0;
}

std::string mp_draft_file(const char *name)
{
    // The returned text lies in the shared t->path buffer; building a string here lets callers
    // hold several names at once.
    const char *dir = get_editid_path();
    if (!*dir)
        return std::string();
    return std::string(dir) + "/" + name;
}

extern "C" {

int get_editid(void)
{
    web_tcb *t = tcbget();
    if (!wrt_isid(t->sid))
        return 0;
    std::string web = wrt_user_dir(t->domain, t->user) + "/#web";
    std::string base = web + "/" + t->sid + "/#edit";
    // The results are not looked at, because the directories usually exist already. A real failure
    // shows when the draft directory itself cannot be made.
    mkdir(web.c_str(), 0700);
    mkdir((web + "/" + t->sid).c_str(), 0700);
    mkdir(base.c_str(), 0700);
    unsigned n = static_cast<unsigned>(t->reqtime);
    // mkdir both tests and claims the number in one step. Two requests with time 1000 get 1000 and
    // 1001; after ten taken numbers the result is 0, which means no draft.
    for (int i = 0; i < 10; i++, n++)
        if (mkdir((base + "/" + std::to_string(n)).c_str(), 0700) == 0)
            return static_cast<int>(n);
    return 0;
}

int set_editid(PBLK *pb, int editid)
{
    // Undoes the cast to int in get_editid. A large number would otherwise carry a minus sign,
    // which get_editid_path refuses.
    std::string v = std::to_string(static_cast<unsigned>(editid));
    // An editid already in the request is changed in place, so that later lookups do not meet an
    // older value.
    if (PMB *e = pblkfind(pb, "editid")) {
        if (!pblkupdate(e, v.c_str())) {
            webrt_log(5, 22, "<< pblkupdate()");
            return -1;
        }
        return 0;
    }
    if (!pblkadd(pb, "editid", v.c_str())) {
        webrt_log(5, 23, "<< pblkadd()");
        return -1;
    }
    return 0;
}

char *get_editid_path(void)
{
    web_tcb *t = tcbget();
    const char *id = pblkfindvalue(&t->params, "editid");
    size_t n = id ? strlen(id) : 0;
    // One to ten digits cover any 32-bit number, and allowing digits only keeps slashes and dots
    // out of the path. The result is empty when the check fails, and each call overwrites the
    // previous one.
    if (n < 1 || n > 10 || strspn(id, "0123456789") != n || !wrt_isid(t->sid)) {
        t->path[0] = '\0';
        return t->path;
    }
    std::string p = wrt_user_dir(t->domain, t->user) + "/#web/" + t->sid + "/#edit/" + id;
    // A path that does not fit is dropped entirely, as a cut one would name a different directory.
    if (p.size() >= sizeof t->path)
        p.clear();
    snprintf(t->path, sizeof t->path, "%s", p.c_str());
    return t->path;
}

int editmail(int isnew)
{
    // A new mail is filled straight from the settings and needs no draft; otherwise the values
    // come from the files reply, forw or editmail_save wrote.
    if (isnew) {
        if (confget_num("bcc") > 0)
            mp_add("wm-bcc", setting("bccstr").c_str(), 0, 34);
        if (confget_num("rlyto") > 0)
            mp_add("wm-replyto", setting("rlytostr").c_str(), 0, 35);
        if (confget_num("sign") > 0)
            mp_add("wm-body", setting("signtext").c_str(), 0, 37);
    } else {
        editmail_load();
    }
    setskelton("writemail.html");
    return 0;
}

void editmail_load(void)
{
    if (!*get_editid_path())
        return;
    // The body is left out here and added after the attachments.
    for (int i = 0; i < 5; i++) {
        char *v = file2memory(mp_draft_file(draft_files[i]).c_str());
        if (v && !mp_add(page_names[i], v, 0, 32 + i))
            return;
        wrt_free(v);
    }
    // The shared lock keeps this from reading an entry that forw is still appending under its
    // exclusive lock.
    int fd = mp_lock_atch(mp_draft_file("#atch"), O_RDONLY, LOCK_SH);
    if (fd >= 0) {
        FILE *fp = fdopen(fd, "r");
        char line[1024], name[160] = "", type[62] = "";
        int seq = 0;
        while (fp && fgets(line, sizeof line, fp)) {
            line[strcspn(line, "\r\n")] = '\0';
            if (strncmp(line, "AtName: ", 8) == 0)
                sncpy(name, line + 8, sizeof name);
            else if (strncmp(line, "AtType: ", 8) == 0)
                sncpy(type, line + 8, sizeof type);
            else if (strncmp(line, "AtFile: ", 8) == 0 && name[0] && type[0]) {
                // The AtFile line completes an entry, and only if a name and a type came before
                // it. Both are cleared afterwards, so that an incomplete entry cannot take over
                // values of the one before. Numbering starts at 1 and counts complete entries.
                std::string n = std::to_string(++seq);
                mp_add("wm-tidname", name, 0, 36);
                mp_add("wm-tidtype", type, 0, 36);
                mp_add("wm-tid", n.c_str(), 0, 36);
                name[0] = type[0] = '\0';
            }
        }
        // fclose also closes the descriptor and with it gives up the lock; only if fdopen failed
        // must fd be closed directly.
        if (fp)
            fclose(fp);
        else
            close(fd);
    }
    char *body = file2memory(mp_draft_file("#body").c_str());
    if (body)
        mp_add("wm-body", body, 0, 37);
}

void editmail_load_imode(void)
{
    if (!*get_editid_path())
        return;
    PBLK *pb = &tcbget()->params;
    // Only the four address fields go back into the request; subject and body are not loaded here.
    for (int i = 0; i < 4; i++) {
        char *v = file2memory(mp_draft_file(draft_files[i]).c_str());
        if (!v)
            continue;
        // A posted value would compete with the stored one under the same name, so it is taken out
        // first.
        if (PMB *e = pblkfind(pb, form_fields[i]))
            pblkremove(pb, e);
        if (!pblkadd(pb, form_fields[i], v)) {
            webrt_log(5, 38 + i, "<< pblkadd()");
            return;
        }
    }
}

void editmail_save(void)
{
    if (!*get_editid_path())
        return;
    PBLK *pb = &tcbget()->params;
    for (int i = 0; i < 6; i++) {
        const char *v = pblkfindvalue(pb, form_fields[i]);
        // A field missing from the form keeps its stored file, while one posted empty empties it.
        if (!v)
            continue;
        std::string s = v;
        // In To and Cc, blank lines are removed by taking out one CR LF at a time until no two
        // follow each other; three in a row shrink to one.
        if (i < 2)
            for (size_t k; (k = s.find("\r\n\r\n")) != std::string::npos;)
                s.erase(k, 2);
        write_file(mp_draft_file(draft_files[i]), s);
    }
}

char *mk_cite_status(const char *from, const char *subject, const char *date, const char *msgid)
{
    std::string block;
    // The flag marks text already in Shift_JIS: read_headers has decoded the subject, the other
    // values still hold encoded words. A NULL value leaves its line out.
    struct {
        const char *label, *v;
        bool sjis;
    } const rows[] = {{">>> From: ", from, false}, {">>> Subject: ", subject, true},
                      {">>> Date: ", date, false}, {">>> Message-Id: ", msgid, false}};
    for (auto &r : rows)
        if (r.v)
            block += r.label + (r.sjis ? std::string(r.v) : decode_sjis(r.v)) + "\r\n";
    block += ">\r\n";
    // The block is held to 1023 bytes, however long the headers of the source are.
    if (block.size() > 1023)
        block.resize(1023);
    return wrt_strdup(block.c_str());
}

int reply(int all)
{
    web_tcb *t = tcbget();
    mp_source s;
    if (mp_select_source(s) < 0)
        return -1;
    SourceHeaders h;
    if (!read_headers(s, h))
        return -1;
    char *cite = mk_cite_status(h.from.empty() ? nullptr : h.from.c_str(),
                                h.has_subject ? h.subject.c_str() : nullptr,
                                h.date.empty() ? nullptr : h.date.c_str(),
                                h.msgid.empty() ? nullptr : h.msgid.c_str());
    write_file(mp_draft_file("#subject"), "Re: " + (h.has_subject ? h.subject : "(no subject)") + "\r\n");
    std::string id = id_tokens(h.msgid.c_str(), true), head;
    if (!id.empty())
        head = "In-Reply-To: " + id + "\r\nReferences: " + id_tokens(h.refs.c_str(), false) + id + "\r\n";
    // Written even when empty, so that a message without an id leaves no old reference lines in
    // the draft.
    write_file(mp_draft_file("#head"), head);
    // The user's own Bcc address is kept out of To and Cc, whether or not the "bcc" switch is on.
    std::string bcc = setting_line("bccstr"), last;
    // Reply-To takes precedence over From. last receives the final address written to #to, and the
    // Cc list leaves that one out.
    write_file(mp_draft_file("#to"), address_lines(h.replyto.empty() ? h.from : h.replyto, bcc, "", &last));
    std::string cc;
    // With From a@x, Reply-To l@x and To "l@x, b@x", #to gets l@x and #cc gets a@x and b@x. From
    // is added only if Reply-To took its place, since otherwise it is already in #to.
    if (all) {
        if (!h.replyto.empty())
            cc += address_lines(h.from, bcc, last, nullptr);
        cc += address_lines(h.to, bcc, last, nullptr);
        cc += address_lines(h.cc, bcc, last, nullptr);
    }
    write_file(mp_draft_file("#cc"), cc);

    // Follows the first child of each multipart down to a part that is none; that part is the one
    // quoted.
    mimepart *q = s.part;
    for (int depth = 0; depth < MIME_MAXDEPTH && first_child(q); depth++)
        q = first_child(q);
    // At most about 8000 bytes are quoted. A body of 2 bytes or less holds no more than a line
    // end, so there is nothing to cite.
    int budget = q->body_size < 8000 ? q->body_size : 8000;
    if (budget <= 2)
        return editmail(0);
    std::string body = std::string(cite ? cite : "") + quote_body(s.fp(), q, budget) +
                       signature(t->device & DEV_IMODE);
    // A failure is logged only if the request has a draft; without one write_file fails as a
    // matter of course.
    if (!write_file(mp_draft_file("#body"), body) && *get_editid_path())
        webrt_log(5, 27, "create: %s err", mp_draft_file("#body").c_str());
    write_defaults();
    // q and s.part point into this folder's cache, so the close has to wait until the quote is
    // built.
    mbx_close(s.f);
    s.f = nullptr;
    return compose_next();
}

int forw(void)
{
    web_tcb *t = tcbget();
    mp_source s;
    if (mp_select_source(s) < 0)
        return -1;
    SourceHeaders h;
    // If the headers cannot be read the message is still attached, just without a prepared subject
    // and references.
    if (read_headers(s, h)) {
        write_file(mp_draft_file("#subject"), "Fw: " + (h.has_subject ? h.subject : "(no subject)") + "\r\n");
        std::string id = id_tokens(h.msgid.c_str(), true);
        write_file(mp_draft_file("#head"),
                   id.empty() ? "" : "References: " + id_tokens(h.refs.c_str(), false) + id + "\r\n");
    }
    std::string dir = get_editid_path();
    if (!dir.empty()) {
        // The lock is held from here until the entry is written, so a reader of #atch waits for
        // the finished copy.
        int fd = mp_lock_atch(dir + "/#atch", O_WRONLY | O_APPEND | O_CREAT, LOCK_EX);
        if (fd >= 0) {
            mkdir((dir + "/#file").c_str(), 0700);
            std::string file = dir + "/#file/1";
            int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            bool ok = out >= 0;
            // Header and body are copied together, so the attachment is the complete message.
            long left = s.part->header_size + s.part->body_size;
            off_t off = s.part->offset;
            char buf[1022];
            while (ok && left > 0) {
                // pread works with its own offset and leaves the file position of s.fp() alone.
                ssize_t n = pread(fileno(s.fp()), buf, left < 1022 ? static_cast<size_t>(left) : sizeof buf, off);
                if (n <= 0)
                    break;
                ok = wm_write_all(out, buf, static_cast<size_t>(n));
                left -= n;
                off += n;
            }
            // Some write errors show up only at close, so its result counts as well.
            if (out >= 0 && close(out) != 0)
                ok = false;
            // The three lines stand in the order editmail_load expects, with AtFile last because
            // it completes the entry.
            std::string entry = "AtName: unknown\nAtType: message/rfc822\nAtFile: " + file + "\n";
            // The entry is appended only after the copy was written without an error, so the list
            // names no file that could not be stored.
            if (ok)
                wm_write_all(fd, entry.data(), entry.size());
            close(fd);
        }
    }
    mbx_close(s.f);
    s.f = nullptr;
    write_defaults();
    std::string sig = signature(t->device & DEV_IMODE);
    // The forwarded text is an attachment, so the body holds just the signature; without one #body
    // is not touched.
    if (!sig.empty())
        write_file(mp_draft_file("#body"), sig);
    return compose_next();
}

} // extern "C"
