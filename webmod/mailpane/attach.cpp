/*
 * attach.cpp - attachments of a draft: uploads stored as <draft>/#file/<n>
 * and listed in <draft>/#atch (AtName/AtType/AtFile lines), the
 * attachment page, and deleting marked attachments through #atch2.
 *
 * Writers hold an exclusive flock on #atch, readers a shared one.  A
 * deletion keeps its lock on the old list until #atch2 has replaced it
 * and only then removes the stored files; a writer that got the lock on a
 * list that was replaced meanwhile opens the new one (mp_lock_atch).
 */
#include "mpwrite.h"

#include "ntio.h"
#include "rtlog.h"
#include "wmutil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

/* Control bytes of an upload's name or type would break the list's
 * lines; they become blanks. */
std::string one_line(const char *v)
{
    std::string s = v ? v : "";
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return s;
}

/* The value of header name of an upload part. */
const char *part_header(MPB *m, const char *name)
{
    size_t n = strlen(name);
    for (PMB *e = m->hdrs.first; e; e = e->next)
        if (strncasecmp(e->name, name, n) == 0 && (e->name[n] == ':' || e->name[n] == '\0'))
            return e->value;
    return nullptr;
}

int attch_addinfo_fd(int fd, const std::string &name, const std::string &type, const std::string &file)
{
    webrt_log(41, 670, "attch_addinfo(%s, %s, %s)", name.c_str(), type.c_str(), file.c_str());
    std::string entry = "AtName: " + name + "\nAtType: " + type + "\nAtFile: " + file + "\n";
    if (!wm_write_all(fd, entry.data(), entry.size())) {
        webrt_log(5, 671, "attch_addinfo: fputs: %m");
        return -1;
    }
    return 0;
}

} // namespace

int mp_lock_atch(const std::string &path, int flags, int lock)
{
    for (int tries = 0; tries < 100; tries++) {
        int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        struct stat a, b;
        if (flock(fd, lock) == 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
            a.st_dev == b.st_dev)
            return fd;
        close(fd);
    }
    return -1;
}

std::string mp_atfile(const char *dir, const char *line)
{
    std::string prefix = std::string(dir) + "/#file/", f = line;
    while (!f.empty() && (f.back() == '\n' || f.back() == '\r'))
        f.pop_back();
    if (f.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    std::string n = f.substr(prefix.size());
    if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos)
        return std::string();
    return f;
}

extern "C" {

int attch_add(void)
{
    web_tcb *t = tcbget();
    std::string dir = get_editid_path();
    if (dir.empty())
        return -1;
    mkdir((dir + "/#file").c_str(), 0700);
    std::string list = dir + "/#atch";
    webrt_log(41, 680, "mdaddat(%s)", list.c_str());
    int fd = mp_lock_atch(list, O_WRONLY | O_APPEND | O_CREAT, LOCK_EX);
    if (fd < 0) {
        webrt_log(5, 681, "attch_add fopen(%s)", list.c_str());
        return -1;
    }
    int rc = 0;
    for (MPB *m = t->parts.first; m; m = m->next) {
        if (m->bodylen <= 0) {
            webrt_log(41, 683, "attch_add: 1-1");
            continue;
        }
        std::string name = "unknown";
        if (const char *cd = part_header(m, "Content-Disposition")) {
            char fn[4096];
            getelement(cd, "filename", fn, sizeof fn);
            char *base = jumpfile(fn);
            base[strcspn(base, "\r\n")] = '\0';
            if (*base)
                name = one_line(base);
        }
        const char *ct = part_header(m, "Content-Type");
        std::string type = ct && *ct ? one_line(ct) : "application/octet-stream";
        int out = -1;
        std::string file;
        for (int n = 1; n <= 65535 && out < 0; n++) {
            file = dir + "/#file/" + std::to_string(n);
            out = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (out < 0 && errno != EEXIST)
                break;
        }
        if (out < 0) {
            webrt_log(5, 687, "attch_add: getatfile()");
            rc = -1;
            break;
        }
        flock(out, LOCK_EX);
        bool ok = wm_write_all(out, m->body, static_cast<size_t>(m->bodylen));
        if (close(out) != 0 || !ok) {
            webrt_log(5, 716, "<< ffwrite(%s)", file.c_str());
            webrt_log(5, 688, "attch_add: savatfile()");
            unlink(file.c_str());
            rc = -1;
            break;
        }
        if (attch_addinfo_fd(fd, name, type, file) < 0) {
            webrt_log(5, 689, "attch_add: attch_addinfo(%s)", file.c_str());
            rc = -1;
            break;
        }
    }
    close(fd);
    return rc;
}

int attch_manage(void)
{
    editmail_save();
    std::string dir = get_editid_path();
    if (!dir.empty()) {
        std::string list = dir + "/#atch";
        int fd = mp_lock_atch(list, O_RDONLY, LOCK_SH);
        FILE *fp = fd >= 0 ? fdopen(fd, "r") : nullptr;
        if (!fp) {
            webrt_log(41, 705, "fopen(%s): %m", list.c_str());
            if (fd >= 0)
                close(fd);
        }
        char line[1024], name[160] = "", type[62] = "";
        int seq = 0;
        while (fp && fgets(line, sizeof line, fp)) {
            if (strncmp(line, "AtName: ", 8) == 0) {
                sncpy(name, line + 8, sizeof name);
                name[strcspn(name, "\r\n")] = '\0';
            } else if (strncmp(line, "AtType: ", 8) == 0) {
                sncpy(type, line + 8, sizeof type);
                type[strcspn(type, "\r\n")] = '\0';
            } else if (strncmp(line, "AtFile: ", 8) == 0 && name[0] && type[0]) {
                line[strcspn(line, "\r\n")] = '\0';
                const char *slash = strrchr(line, '/');
                std::string tid = slash ? slash + 1 : "", sq = std::to_string(++seq);
                mp_add("wm-tidname", name, 0, 706);
                mp_add("wm-tidtype", type, 0, 707);
                mp_add("wm-tid", tid.c_str(), 0, 708);
                mp_add("wm-seq", sq.c_str(), 0, 709);
                name[0] = type[0] = '\0';
            }
        }
        if (fp)
            fclose(fp);
    }
    setskelton("attachement.html");
    return 0;
}

int attch_del(void)
{
    web_tcb *t = tcbget();
    std::string dir = get_editid_path();
    if (dir.empty())
        return -1;
    std::string list = dir + "/#atch", list2 = dir + "/#atch2";
    int fd = mp_lock_atch(list, O_RDONLY, LOCK_EX);
    if (fd < 0) {
        webrt_log(5, 691, "attch_del: fopen err");
        return -1;
    }
    int out = open(list2.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        webrt_log(5, 693, "attch_del: fopen err");
        close(fd);
        return -1;
    }
    std::set<unsigned> marks;
    for (unsigned k = 1;; k++) {
        char key[32];
        snprintf(key, sizeof key, "marktid:%u", k);
        const char *v = pblkfindvalue(&t->params, key);
        if (!v || !*v)
            break;
        webrt_log(11, 717, "attch_gettid:%u => %s", k, v);
        marks.insert(static_cast<unsigned>(atodw(v)));
    }
    FILE *fp = fdopen(fd, "r");
    std::string kept;
    std::vector<std::string> drop;
    bool clean = fp != nullptr;
    char l1[1024], l2[1024], l3[1024];
    while (clean && fgets(l1, sizeof l1, fp)) {
        if (!fgets(l2, sizeof l2, fp) || !fgets(l3, sizeof l3, fp) || l2[0] == '\n' || l3[0] == '\n') {
            clean = false;
            break;
        }
        const char *slash = strrchr(l3, '/');
        unsigned tid = slash ? static_cast<unsigned>(atodw(slash + 1)) : 0;
        webrt_log(41, 700, "attch_del: tmptid=%u", tid);
        if (marks.count(tid) && tid != 0) {
            std::string f = mp_atfile(dir.c_str(), l3 + (strncmp(l3, "AtFile: ", 8) == 0 ? 8 : 0));
            if (!f.empty())
                drop.push_back(f);
        } else {
            kept += std::string(l1) + l2 + l3;
        }
    }
    bool ok = clean && wm_write_all(out, kept.data(), kept.size()) && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    if (!ok || rename(list2.c_str(), list.c_str()) != 0) {
        if (clean)
            webrt_log(41, 703, "attch_del: rename: %m");
        unlink(list2.c_str());
        fp ? fclose(fp) : close(fd);
        return 0;
    }
    /* the old list stays locked until the new one is in place */
    for (const std::string &f : drop)
        unlink(f.c_str());
    fp ? fclose(fp) : close(fd);
    return 0;
}

} // extern "C"
