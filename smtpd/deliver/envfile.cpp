/*
 * envfile.cpp - the envelope files of a work folder: @L<group> (local
 * recipients and program lines), @S<host>.<n> and @D<domain>.<n> (one MAIL
 * line, RCPT lines, split at the per-transaction maximum), @C<group>
 * (owner/recipient pairs), and their rewrite without finished recipients.
 * Written by the queue thread while it builds qsnd.tmp/<q>/; rewritten by
 * the delivery threads in qsnd/<q>/.
 */
#include "deliver.h"
#include "conf.h"
#include "deliver_int.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

/* NOTIFY and ORCPT of the thread's current recipient, cleared once used. */
struct rcpt_params {
    const char *ntfy = nullptr, *orcpt = nullptr;
    rcpt_params()
    {
        LPTCB tp = thr_tcb();
        if (tp != nullptr && tp->eto != nullptr) {
            ntfy = tp->eto->ntfy;
            orcpt = tp->eto->orcpt;
        }
    }
    void clear()
    {
        LPTCB tp = thr_tcb();
        if (tp != nullptr && tp->eto != nullptr)
            tp->eto->ntfy = tp->eto->orcpt = nullptr;
    }
    std::string suffix() const
    {
        std::string s;
        if (ntfy != nullptr)
            s += std::string(" NOTIFY=") + ntfy;
        if (orcpt != nullptr)
            s += std::string(" ORCPT=") + orcpt;
        return s;
    }
};

/* Whether an envelope line (RCPT line text from its tenth character) names
 * addr: the address followed by '>'. */
bool names_rcpt(const char *line, const char *addr, bool nocase)
{
    size_t len = strlen(line);
    size_t n = strlen(addr);
    if (len < 9 + n + 1)
        return false;
    int c = nocase ? strncasecmp(line + 9, addr, n) : strncmp(line + 9, addr, n);
    return c == 0 && line[9 + n] == '>';
}

bool path_exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

/* One part of an @S/@D destination: 1 the recipient is there, 0 written,
 * 2 the part is full, -1 failure. */
int rfc821_part(const std::string &path, const char *sender, const char *rcpt, rcpt_params &pr,
                bool check_only)
{
    FILE *fp = fopen(path.c_str(), "r+e");
    bool fresh = false;
    if (fp == nullptr) {
        if (check_only)
            return 2;
        fp = fopen(path.c_str(), "w+e");
        if (fp == nullptr)
            return -1;
        if (fputs("NONmaxrcpt\r\n", fp) == EOF) {
            fclose(fp);
            return -1;
        }
        fresh = true;
    }
    int rcpts = 0;
    bool mail = false, full = false;
    if (!fresh) {
        char line[4096];
        bool first = true;
        while (fgets(line, sizeof line, fp) != nullptr) {
            if (first)
                full = strncmp(line, "ENDmaxrcpt", 10) == 0;
            first = false;
            if (names_rcpt(line, rcpt, true)) {
                trace(&g_svclogh, 11, 131, "dup rcpt=%s", rcpt);
                fclose(fp);
                return 1;
            }
            if (line[0] == 'R')
                rcpts++;
            if (line[0] == 'M')
                mail = true;
        }
    }
    if (full || check_only) {
        fclose(fp);
        return 2;
    }
    bool ok = fseek(fp, 0, SEEK_END) == 0;
    if (ok && !mail)
        ok = (sender[0] == '@' ? fputs("MAIL From:<>\r\n", fp) : fprintf(fp, "MAIL From:<%s>\r\n", sender)) >= 0;
    if (ok)
        ok = fprintf(fp, "RCPT To:<%s>%s\r\n", rcpt, pr.suffix().c_str()) >= 0;
    pr.clear();
    rcpts++;
    // A maximum of 0 (unset) means no split.
    if (ok && g_max_send_rcpt > 0 && static_cast<u_int>(rcpts) >= g_max_send_rcpt)
        ok = fseek(fp, 0, SEEK_SET) == 0 && fputs("ENDmaxrcpt\r\n", fp) != EOF;
    if (fclose(fp) != 0)
        ok = false;
    return ok ? 0 : -1;
}

int qproc_rfc821(const char *dir, char tag, const char *dest, const char *sender, const char *rcpt)
{
    std::string safe(strlen(dest), '\0');
    address_check(dest, safe.data());
    std::string base = std::string(dir) + "/@" + tag + safe + ".";
    rcpt_params pr;
    // Every existing part is looked at for the recipient, full ones too, so
    // a recipient named twice is delivered once.
    for (int n = 0;; n++) {
        std::string path = base + std::to_string(n);
        if (!path_exists(path))
            break;
        if (rfc821_part(path, sender, rcpt, pr, true) == 1) {
            pr.clear();
            return 0;
        }
    }
    for (int n = 0;; n++) {
        std::string path = base + std::to_string(n);
        int r = rfc821_part(path, sender, rcpt, pr, false);
        if (r == 2)
            continue;
        if (r < 0)
            trace_sys(&g_svclogh, 11, 130, "dup rcpt=%s", path.c_str());
        return r < 0 ? -1 : 0;
    }
}

/* Whether an envelope line is the next finished recipient of gone (in
 * file order, from *at on); moves *at past it when it is. */
bool is_done_line(const char *line, const std::vector<std::string> &gone, size_t &at)
{
    if (at >= gone.size())
        return false;
    const char *addr = gone[at].c_str();
    if (!(line[0] == '|' ? prog_rcpt(line) == addr : names_rcpt(line, addr, false)))
        return false;
    at++;
    return true;
}

/* Rewrites the envelope file path (open as fp) without the lines of gone
 * through its working copy in qsnd.tmp/<q>/; 0, or -1 with the file as it
 * was. */
int rewrite_without(const char *path, FILE *fp, const std::vector<std::string> &gone)
{
    const char *q = thr_qname();
    const char *slash = strrchr(path, '/');
    std::string name = slash != nullptr ? slash + 1 : path;
    std::string dir = std::string(g_PathQueue) + "/qsnd.tmp/" + q;
    std::string work = dir + "/" + name;
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        trace_sys(&g_svclogh, 1, 290, "%s: qfile_procx fopen f=%s (%m)", q, work.c_str());
        return -1;
    }
    FILE *out = fopen(work.c_str(), "we");
    if (out == nullptr) {
        trace_sys(&g_svclogh, 1, 290, "%s: qfile_procx fopen f=%s (%m)", q, work.c_str());
        return -1;
    }
    if (fseek(fp, 0, SEEK_SET) != 0) {
        trace_sys(&g_svclogh, 1, 291, "%s: qfile_procx fseek  (%m)", q);
        fclose(out);
        unlink(work.c_str());
        return -1;
    }
    size_t at = 0;
    char line[4096];
    bool ok = true;
    while (ok && fgets(line, sizeof line, fp) != nullptr) {
        trace(&g_svclogh, 11, 292, "%s: qfile_proc2 e=%s r=%s ", q, line,
              at < gone.size() ? gone[at].c_str() : "");
        if (!is_done_line(line, gone, at))
            ok = fputs(line, out) != EOF;
    }
    ok = ok && !ferror(fp) && fflush(out) == 0 && fsync(fileno(out)) == 0;
    int err = errno;
    if (fclose(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok || rename(work.c_str(), path) != 0) {
        if (ok)
            err = errno;
        unlink(work.c_str());
        errno = err;
        return -1;
    }
    std::string folder(path, slash != nullptr ? slash - path : 0);
    if (!folder.empty())
        qf_sync_dir(folder.c_str());
    return 0;
}

/* Marks the lines of gone in the envelope file itself: their first
 * character becomes '#', which no reader takes for a recipient or a
 * program line.  Overwrites bytes only; 0, or -1 with errno. */
int mark_done(const char *path, const std::vector<std::string> &gone)
{
    FILE *f = fopen(path, "r+e");
    if (f == nullptr)
        return -1;
    size_t at = 0;
    char line[4096];
    bool ok = true, start = true;
    long pos = 0;
    while (ok && fgets(line, sizeof line, f) != nullptr) {
        long next = ftell(f);
        bool whole = strchr(line, '\n') != nullptr;
        if (start && is_done_line(line, gone, at))
            ok = pwrite(fileno(f), "#", 1, pos) == 1;
        start = whole;
        pos = next;
    }
    ok = ok && !ferror(f) && fsync(fileno(f)) == 0;
    int err = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok ? 0 : -1;
}

} // namespace

/* The recipient of a program line: its first word after '|' and an
 * optional NOTIFY= word. */
std::string prog_rcpt(const char *line)
{
    const char *p = line + 1;
    while (*p == ' ')
        p++;
    if (strncmp(p, "NOTIFY=", 7) == 0) {
        p += strcspn(p, " ");
        while (*p == ' ')
            p++;
    }
    return std::string(p, strcspn(p, " \t\r\n"));
}

extern "C" {

int qproc_static(const char *dir, const char *sender, const char *host, const char *rcpt)
{
    return qproc_rfc821(dir, 'S', host, sender, rcpt);
}

int qproc_dns(const char *dir, const char *sender, const char *domain, const char *rcpt)
{
    return qproc_rfc821(dir, 'D', domain, sender, rcpt);
}

int qproc_local(const char *dir, const char *group, const char *rcpt)
{
    std::string safe(strlen(group), '\0');
    address_check(group, safe.data());
    std::string path = std::string(dir) + "/@L" + safe;
    rcpt_params pr;
    bool prog = rcpt[0] == '|';
    std::string key = prog ? prog_rcpt(rcpt) : rcpt;
    FILE *fp = fopen(path.c_str(), "a+e");
    if (fp == nullptr)
        return -1;
    char line[4096];
    while (fgets(line, sizeof line, fp) != nullptr) {
        bool dup = prog ? line[0] == '|' && prog_rcpt(line) == key
                        : strncmp(line, "RCPT TO:<", 9) == 0 && names_rcpt(line, rcpt, false);
        if (dup) {
            trace(&g_svclogh, 11, 133, "dup local rcpt=%s", rcpt);
            fclose(fp);
            pr.clear();
            return 0;
        }
    }
    int w;
    if (prog)
        w = pr.ntfy != nullptr ? fprintf(fp, "|  NOTIFY=%s %s\r\n", pr.ntfy, rcpt + 1)
                               : fprintf(fp, "%s\r\n", rcpt);
    else
        w = fprintf(fp, "RCPT TO:<%s>%s\r\n", rcpt, pr.suffix().c_str());
    pr.clear();
    if (fclose(fp) != 0 || w < 0)
        return -1;
    return 0;
}

int qproc_clone(const char *dir, const char *group, const char *owner, const char *rcpt)
{
    std::string safe(strlen(group), '\0');
    address_check(group, safe.data());
    std::string path = std::string(dir) + "/@C" + safe;
    FILE *fp = fopen(path.c_str(), "a+e");
    if (fp == nullptr)
        return -1;
    char line[4096];
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (strncasecmp(line, "RCPT To:<", 9) == 0 && names_rcpt(line, rcpt, true)) {
            trace(&g_svclogh, 1, 132, "%s: identity recipient: <%s>", thr_qname(), rcpt);
            fclose(fp);
            return 0;
        }
    }
    bool ok = fprintf(fp, "MAIL From:<%s>\r\nRCPT To:<%s>\r\n", owner, rcpt) >= 0 &&
              fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    int err = errno;
    if (fclose(fp) != 0)
        ok = false;
    errno = err;
    return ok ? 1 : -1;
}

int qfile_procx(const char *path, FILE *fp, stacks_t *done)
{
    const char *q = thr_qname();
    std::vector<std::string> gone;
    char addr[1024];
    while (stack_pull(addr, sizeof addr, done) != nullptr)
        gone.emplace_back(addr);
    if (rewrite_without(path, fp, gone) == 0)
        return 0;
    // Left as it was, the file would have the finished recipients delivered
    // again by the next pass: they are marked in place instead, which needs
    // no room on a full disk.
    trace_sys(&g_svclogh, 1, 290, "%s: qfile_procx rewrite f=%s (%m)", q, path);
    if (mark_done(path, gone) != 0) {
        trace_sys(&g_svclogh, 1, 290, "%s: qfile_procx mark f=%s (%m)", q, path);
        return -1;
    }
    return 0;
}

}
