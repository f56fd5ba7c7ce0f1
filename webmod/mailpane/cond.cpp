/*
 * cond.cpp - the user's sorting rules: the rule file #web/#conf/cond (one
 * tab-separated rule a line, replaced as a whole through #cond and
 * rename), the rule page with its add, delete and move operations, and the
 * run that moves listed INBOX messages into the folder of the first rule
 * they match.  INBOX/#displog (8 bytes under its own flock) remembers how
 * far the last run with the same rules looked.
 */
#include "mpops.h"
#include "mptexts.h"
#include "mptexts2.h"

#include "jconv.h"
#include "ntio.h"
#include "page.h"
#include "rtlog.h"
#include "rtutil.h"
#include "webcodec.h"
#include "wmtoken.h"
#include "wmutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string rule_path(const char *name)
{
    web_tcb *t = tcbget();
    return wrt_user_dir(t->domain, t->user) + "/#web/#conf/" + name;
}

/* The lines of the rule file as read with a 1024-byte buffer, line ends
 * off; false when the file exists but cannot be read. */
bool read_lines(const std::string &path, std::vector<std::string> &lines)
{
    FILE *fp = fopen(path.c_str(), "re");
    // A user without a rule file simply has no rules, which counts as success with an empty list.
    if (!fp)
        return errno == ENOENT;
    char buf[1024];
    while (fgets(buf, sizeof buf, fp)) {
        size_t n = strlen(buf);
        if (n && buf[n - 1] == '\n')
            buf[--n] = '\0';
        lines.emplace_back(buf, n);
    }
    // A read error must not pass for a short file: change_rules would write the lines read so far
    // back and lose the rest.
    bool ok = !ferror(fp);
    fclose(fp);
    return ok;
}

// change_rules uses this to drop lines that cannot be rules; renumbered relies on it.
bool has_tab(const std::string &l)
{
    return l.find('\t') != std::string::npos;
}

int number_of(const std::string &l)
{
    // Text without a leading number gives 0, which the callers treat as no rule.
    return atoi(l.c_str());
}

/* The seven fields of a valid rule line. */
bool split_rule(const std::string &l, std::vector<std::string> &f)
{
    // A valid line has a positive number and at least six tabs. With | for the tab,
    // "3|bob|||||Work" gives f[0] "3", f[1] "bob", four empty fields and f[6] "Work". Further tabs
    // stay in the last field.
    if (number_of(l) <= 0)
        return false;
    f.clear();
    size_t start = 0;
    for (int i = 0; i < 6; i++) {
        size_t tab = l.find('\t', start);
        if (tab == std::string::npos)
            return false;
        f.push_back(l.substr(start, tab - start));
        start = tab + 1;
    }
    f.push_back(l.substr(start));
    return true;
}

std::string renumbered(const std::string &l, int n)
{
    // l must hold a tab, otherwise substr would throw on npos. Everything from the first tab on is
    // kept.
    return std::to_string(n) + l.substr(l.find('\t'));
}

/* Replaces the rule file by #cond holding lines; false changes nothing. */
bool write_rules(const std::vector<std::string> &lines)
{
    std::string tmp = rule_path("#cond"), path = rule_path("cond");
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        webrt_log(5, 223, "cond: open(%s): %m", tmp.c_str());
        return false;
    }
    std::string text;
    for (auto &l : lines)
        text += l + "\n";
    // A short write counts as failure. The fsync comes before the rename, so that the name cond
    // never points to data that has not reached the disk.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // close stands on the left so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        webrt_log(5, 223, "cond: write(%s): %m", tmp.c_str());
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

/* Changes the rule file as the request asks; nothing when it cannot. */
void change_rules(PBLK *pb)
{
    std::vector<std::string> lines, out;
    std::string path = rule_path("cond");
    const char *selv = pblkfindvalue(pb, "selectcid");
    // 0 stands for no selection; the delete and move branches refuse it.
    int sel = selv ? atoi(selv) : 0;
    if (pblkfind(pb, "condadd")) {
        const char *names[] = {"nfrom", "nto", "ncc", "nsub", "nml"};
        std::string texts[5];
        bool any = false;
        for (int i = 0; i < 5; i++) {
            const char *v = pblkfindvalue(pb, names[i]);
            texts[i] = v ? v : "";
            // A tab or line break would make other fields of the line.
            if (mp_has_linebreak(texts[i].c_str()))
                return;
            // At least one text must be filled in: an empty one matches everything, so a rule of
            // five empty texts would move every message it is tried on.
            any = any || !texts[i].empty();
        }
        const char *nfolder = pblkfindvalue(pb, "nfolder");
        if (!any || !nfolder || mp_has_linebreak(nfolder))
            return;
        // The folder is only checked here. The line stores the display name, and new_cond turns it
        // into the folder id again when the rules are loaded.
        std::string fid = mp_display_to_fid(nfolder);
        if (fid.empty() || !folder_validname(fid.c_str()))
            return;
        if (!read_lines(path, lines))
            return;
        for (auto &l : lines)
            if (number_of(l) > 0)
                out.push_back(l);
        // The new number is one above that of the last line, so 4 is followed by 5; an empty file,
        // or a last line without a tab, starts again at 1.
        int last = !lines.empty() && has_tab(lines.back()) ? number_of(lines.back()) : 0;
        char buf[1024];
        snprintf(buf, sizeof buf, "%d\t%s\t%s\t%s\t%s\t%s\t%s", last + 1, texts[0].c_str(), texts[1].c_str(),
                 texts[2].c_str(), texts[3].c_str(), texts[4].c_str(), nfolder);
        out.push_back(buf);
    } else if (pblkfind(pb, "conddel")) {
        if (sel <= 0 || !read_lines(path, lines))
            return;
        // The remaining rules keep their numbers, so a gap may stay until the next move renumbers
        // the list.
        for (auto &l : lines)
            if (has_tab(l) && number_of(l) != sel)
                out.push_back(l);
    } else if (pblkfind(pb, "condupp") || pblkfind(pb, "conddow")) {
        bool up = pblkfind(pb, "condupp") != nullptr;
        if (sel <= 0 || !read_lines(path, lines))
            return;
        // held points into lines, which the loop leaves unchanged, so the pointer stays valid
        // until the final put.
        const std::string *held = nullptr;
        // Numbers follow the position in out, so any move also closes gaps.
        auto put = [&](const std::string &l) { out.push_back(renumbered(l, static_cast<int>(out.size()) + 1)); };
        // Moving C up in A, B, C: A is held, B releases A as 1 and is held, C goes out as 2 and B
        // as 3. Moving A down: A is held, B goes out as 1, then A as 2, and C follows as 3.
        for (auto &l : lines) {
            if (!has_tab(l))
                continue;
            bool selected = number_of(l) == sel;
            if (up) {
                // Each line waits for the next; the selected one goes first.
                if (!held) {
                    held = &l;
                } else if (selected) {
                    // The selected line overtakes the held one. A selected first line finds
                    // nothing held, is held itself and so keeps its place.
                    put(l);
                    put(*held);
                    held = nullptr;
                } else {
                    put(*held);
                    held = &l;
                }
            } else if (held) {
                // This test stands before the one for the selected line, so the held rule is let
                // go after exactly one line.
                put(l);
                put(*held);
                held = nullptr;
            } else if (selected) {
                held = &l;
            } else {
                put(l);
            }
        }
        // Writes out the line still waiting: the last one in an upward move, or a selected last
        // rule that has nothing below it to pass.
        if (held)
            put(*held);
    } else {
        // Without a known operation the file is left alone; going on would replace it with an
        // empty one.
        return;
    }
    // The result is not needed: write_rules logs a failure and leaves the old file, and the page
    // is built from whatever the file then holds.
    write_rules(out);
}

bool rule_values()
{
    std::vector<std::string> lines, f;
    // An unreadable file gives a page without rules; false is kept for a failed mp_add.
    if (!read_lines(rule_path("cond"), lines))
        return true;
    const char *names[] = {"cd-cid", "cd-from", "cd-to", "cd-cc", "cd-subject", "cd-mlname", "cd-folder"};
    // An empty field is shown as an ideographic space. Each rule thus adds one value under all
    // seven names, and the values at the same position belong together.
    std::string blank = mp_sjis(T2_IDEOSPACE);
    for (auto &l : lines) {
        if (!split_rule(l, f))
            continue;
        f[0] = std::to_string(number_of(f[0]));
        for (int i = 0; i < 7; i++)
            if (!mp_add(names[i], f[i].empty() ? blank.c_str() : f[i].c_str(), 0, 222))
                return false;
    }
    return true;
}

bool later(const struct timespec &a, const struct timespec &b)
{
    // Equal times count as not later, so watermark looks at everything again when it cannot tell
    // which came first.
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

/* Reads the watermark and writes the new one under the file's lock: the
 * uid up to which the last run with these rules looked, else 0. */
uint32_t watermark(const std::string &inbox, const struct timespec &rules, uint32_t ctime, uint32_t next,
                   uint32_t upto)
{
    std::string path = inbox + "/#displog";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Without the file or its lock the answer is 0, which makes cond_exec look at all listed
    // messages.
    if (fd < 0)
        return 0;
    if (flock(fd, LOCK_EX) != 0) {
        close(fd);
        return 0;
    }
    uint32_t w = 0, rec[2];
    struct stat st;
    // The old mark holds only if the file was written after the last change of the rules, has its
    // exact size, belongs to the same folder ctime and lies below next. This must be read before
    // the pwrite, which renews the modification time. A file just created has size 0 and gives 0.
    if (fstat(fd, &st) == 0 && later(st.st_mtim, rules) && st.st_size == 8 && pread(fd, rec, 8, 0) == 8 &&
        rec[0] == ctime && rec[1] < next)
        w = rec[1];
    rec[0] = ctime;
    rec[1] = upto;
    // The new record is written even if the old one was refused. ftruncate brings a longer file
    // back to 8 bytes, so the next run accepts it.
    if (pwrite(fd, rec, 8, 0) == 8 && ftruncate(fd, 8) == 0)
        fsync(fd);
    close(fd);
    return w;
}

// Header values of one message, decoded to Shift_JIS. A header that occurs several times gives
// several entries.
struct Items {
    std::vector<std::string> from, to, cc, subject, mlname;
};

void items_add(std::vector<std::string> &list, const char *raw)
{
    char dec[1020], sj[1020];
    // Encoded words are resolved first, then the text is converted to Shift_JIS, so rule texts are
    // compared with readable text.
    mimedecode(raw, dec, sizeof dec);
    j2s(dec, sj, sizeof sj);
    list.emplace_back(sj);
}

bool items_match(const std::vector<std::string> &list, const char *needle)
{
    // An empty rule text matches even when the message lacks that header; any other text needs at
    // least one value containing it.
    if (!needle || !*needle)
        return true;
    for (auto &v : list)
        if (findstr(v.c_str(), needle))
            return true;
    return false;
}

} // namespace

bool mp_has_linebreak(const char *text)
{
    // A tab counts too, because it separates the fields of a rule line. NULL gives false.
    return text && strpbrk(text, "\t\r\n") != nullptr;
}

extern "C" {

cond_rule *new_cond(const char *from, const char *to, const char *cc, const char *subject, const char *mlname,
                    const char *folder)
{
    auto *r = static_cast<cond_rule *>(wrt_alloc(sizeof(cond_rule)));
    if (!r)
        return nullptr;
    // Zeroing also sets next to NULL, which ends the list until get_cond links a further rule.
    memset(r, 0, sizeof *r);
    r->from = wrt_strdup(from ? from : "");
    r->to = wrt_strdup(to ? to : "");
    r->cc = wrt_strdup(cc ? cc : "");
    r->subject = wrt_strdup(subject ? subject : "");
    r->mlname = wrt_strdup(mlname ? mlname : "");
    std::string fid = mp_display_to_fid(folder);
    // A display name without a folder id leaves folder NULL. Such a rule can still match, and
    // cond_match then returns NULL without trying later rules, so the message stays where it is.
    r->folder = fid.empty() ? nullptr : wrt_strdup(fid.c_str());
    return r;
}

void free_cond(cond_rule *first)
{
    while (first) {
        // next has to be read before its rule is freed.
        cond_rule *next = first->next;
        for (char *p : {first->from, first->to, first->cc, first->subject, first->mlname, first->folder})
            wrt_free(p);
        wrt_free(first);
        first = next;
    }
}

cond_rule *get_cond(struct timespec *mtime)
{
    std::string path = rule_path("cond");
    if (mtime) {
        struct stat st;
        *mtime = stat(path.c_str(), &st) == 0 ? st.st_mtim : timespec{0, 0};
    }
    std::vector<std::string> lines, f;
    // NULL stands both for an unreadable file and for one without a valid rule. Any other result
    // belongs to the caller, who gives it back with free_cond.
    if (!read_lines(path, lines))
        return nullptr;
    // tail keeps the rules in file order, which decides which of several matching rules wins.
    cond_rule *first = nullptr, **tail = &first;
    for (auto &l : lines) {
        if (!split_rule(l, f))
            continue;
        cond_rule *r = new_cond(f[1].c_str(), f[2].c_str(), f[3].c_str(), f[4].c_str(), f[5].c_str(), f[6].c_str());
        if (!r)
            break;
        *tail = r;
        tail = &r->next;
    }
    return first;
}

const char *cond_match(cond_rule *first, char *header)
{
    Items h;
    // The header text goes in with the first call only; NULL asks for the following lines.
    for (char *l = get1header(header); l; l = get1header(nullptr)) {
        if (strncasecmp(l, "from:", 5) == 0)
            items_add(h.from, l + 5);
        else if (strncasecmp(l, "to:", 3) == 0)
            items_add(h.to, l + 3);
        else if (strncasecmp(l, "cc:", 3) == 0)
            items_add(h.cc, l + 3);
        else if (strncasecmp(l, "subject:", 8) == 0)
            items_add(h.subject, l + 8);
        else if (strncasecmp(l, "x-ml-name:", 10) == 0 || strncasecmp(l, "list-post:", 10) == 0)
            items_add(h.mlname, l + 10);
    }
    // All five texts of a rule must match, and the first such rule decides. The returned name
    // belongs to the rule and ends with free_cond.
    for (cond_rule *r = first; r; r = r->next)
        if (items_match(h.from, r->from) && items_match(h.to, r->to) && items_match(h.cc, r->cc) &&
            items_match(h.subject, r->subject) && items_match(h.mlname, r->mlname))
            return r->folder;
    return nullptr;
}

int cond(void)
{
    // The change comes first, so the page already shows the new state of the file.
    change_rules(&tcbget()->params);
    return cond_page();
}

int cond_page(void)
{
    web_tcb *t = tcbget();
    if (!rule_values())
        return -1;
    list_folder(wrt_user_dir(t->domain, t->user).c_str(), nullptr);
    if (setskelton("cond.html") < 0) {
        webrt_log(5, 222, "<< setskelton()");
        return -1;
    }
    return mp_page();
}

int cond_exec(void)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    struct timespec rules_mtime;
    cond_rule *rules = get_cond(&rules_mtime);
    if (!rules) {
        // Without a rule INBOX is not opened and the watermark not touched; the user gets a
        // message and the summary.
        if (!mp_add("msg", mp_sjis(T2_NO_RULES).c_str(), 0, 224) || readsummary(0) < 0)
            return -1;
        return mp_page();
    }
    std::string inbox = wrt_user_dir(t->domain, t->user) + "/INBOX";
    mp_filing_lock lock;
    folder *f = mbx_open(inbox.c_str(), 0);
    if (!f) {
        free_cond(rules);
        return mp_error(T2_INBOX_FAIL);
    }
    // Index entry 0 describes the folder itself; messages start at 1, and its hsize less one is
    // the last position.
    int n = static_cast<int>(f->idx[0].hsize) - 1, moved = 0;
    bool journal = false;
    int upto = n >= 1 ? mp_listed_pos(f) : 0;
    uint32_t w = 0;
    // Entry 0 supplies the folder's ctime and next uid, entry upto the last uid this run will look
    // at. That uid becomes the new mark, the old one comes back in w.
    if (n >= 1)
        w = watermark(inbox, rules_mtime, f->idx[0].flags, f->idx[0].uid, f->idx[upto].uid);
    wm_token_add(pb);
    if (begin_serverpush() < 0) {
        mbx_close(f);
        free_cond(rules);
        return -1;
    }
    for (int k = 1; k <= upto; k++) {
        if (k % 50 == 0)
            mp_push_progress(k, upto);
        // A copy, so the uid in hand does not depend on what mbx_filemsgs does to the index.
        const struct index rec = f->idx[k];
        // With w at 120, uid 120 is skipped and 121 is examined.
        if (rec.uid <= w)
            continue;
        int fd = open(mbx_uidname(inbox.c_str(), rec.uid), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Only the header is loaded, as the rules look at nothing else.
        char *head = disk2memory(fd, 0, rec.hsize);
        close(fd);
        if (!head)
            continue;
        // target points into the rule list, not into head, so head can be freed at once.
        const char *target = cond_match(rules, head);
        wrt_free(head);
        // The name comes from the user's rule file and becomes part of a path, so it is checked
        // again just before use.
        if (!target || !folder_validname(target))
            continue;
        int pos = k;
        std::string dst = wrt_user_dir(t->domain, t->user).append("/").append(target);
        // The lock is told about INBOX once, before the first message is filed; a run without a
        // match skips this.
        if (!journal) {
            lock.moving(inbox);
            journal = true;
        }
        // The target and uid are handed to the lock before mbx_filemsgs runs, so the order of
        // these two calls matters.
        lock.filing(dst, {rec.uid});
        moved += mbx_filemsgs(f, dst.c_str(), &pos, 1, 1);
    }
    if (n >= 1) {
        // The loop and mp_repair_listed work with positions in f, so the expunge waits until both
        // are done.
        mp_repair_listed(f, upto);
        if (moved)
            mbx_expunge2(f);
    }
    lock.moved();
    mbx_close(f);
    free_cond(rules);
    char num[32];
    snprintf(num, sizeof num, "%d", moved);
    std::string status = num + mp_sjis(T2_MOVED_N);
    if (!mp_add("statusmsg", status.c_str(), 1, 225))
        return -1;
    return readsummary(1);
}

} // extern "C"
