/*
 * attach.cpp - attachments of a draft: uploads stored as <draft>/#file/<n>
 * and listed in <draft>/#atch (AtName/AtType/AtFile lines), the
 * attachment page, and deleting marked attachments through #atch2.
 *
 * Writers hold an exclusive flock on #atch, readers a shared one.  A
 * deletion keeps its lock on the old list until #atch2 has replaced it
 * and only then removes the stored files; a writer that got the lock on a
 * list that was replaced meanwhile opens the new one (mp_lock_atch).
 *
 * A draft holds at most ATCH_MAX attachments, and no more bytes than its
 * message could carry to the receiver: the receiver's message size limit
 * from the directory (the SMTP services entry), or ATCH_SEND_MAX when it
 * sets none.  An upload that would pass either is refused whole.
 */
#include "mpwrite.h"
#include "mptexts.h"

#include "dirlink.h"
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

/* Attachments of one draft: far more than a message is written with, and
 * few enough that the attachment page and the numbering stay small. */
constexpr size_t ATCH_MAX = 100;
/* The message size a draft's attachments must fit when the receiver sets
 * no limit: what receivers on the Internet commonly take (20 MB). */
constexpr unsigned long long ATCH_SEND_MAX = 20ull << 20;

/* Bytes a message carries for n bytes of attachment: base64 lines of 60
 * characters from 45 bytes, each with CRLF. */
unsigned long long sent_size(unsigned long long n)
{
    return (n + 44) / 45 * 62;
}

/* The largest message the receiver takes, read from the directory on every
 * upload so that a change of the setting counts at once. */
unsigned long long send_limit()
{
    u_long port = 0, ts = 0, tr = 0, maxsize = 0, rcvproc = 0, rcvthr = 0, sndproc = 0, sndqthr = 0,
           sndmthr = 0, level = 0;
    char auth[80] = "";
    if (zad_smtp_servicesconf_search(&port, &ts, &tr, auth, &maxsize, &rcvproc, &rcvthr, &sndproc, &sndqthr,
                                     &sndmthr, &level) != 0 || maxsize == 0)
        return ATCH_SEND_MAX;
    return maxsize;
}

/* What a draft's list holds: the numbers of its files, and their bytes. */
struct AtchList {
    std::set<unsigned> numbers;
    unsigned long long bytes = 0;
};

/* Reads the list open on fd (the caller holds its lock). */
AtchList read_list(int fd, const std::string &dir)
{
    AtchList l;
    std::string text;
    char buf[8192];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    for (size_t at = 0; at < text.size();) {
        size_t lf = text.find('\n', at);
        std::string line = text.substr(at, lf == std::string::npos ? lf : lf - at);
        at = lf == std::string::npos ? text.size() : lf + 1;
        if (line.compare(0, 8, "AtFile: ") != 0)
            continue;
        std::string f = mp_atfile(dir.c_str(), line.c_str() + 8);
        if (f.empty())
            continue;
        l.numbers.insert(static_cast<unsigned>(atoi(f.c_str() + f.rfind('/') + 1)));
        struct stat st;
        if (stat(f.c_str(), &st) == 0)
            l.bytes += static_cast<unsigned long long>(st.st_size);
    }
    return l;
}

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
    int fd = mp_lock_atch(list, O_RDWR | O_APPEND | O_CREAT, LOCK_EX);
    if (fd < 0) {
        webrt_log(5, 681, "attch_add fopen(%s)", list.c_str());
        return -1;
    }
    AtchList held = read_list(fd, dir);
    size_t count = held.numbers.size();
    unsigned long long bytes = held.bytes;
    for (MPB *m = t->parts.first; m; m = m->next) {
        if (m->bodylen > 0) {
            count++;
            bytes += static_cast<unsigned long long>(m->bodylen);
        }
    }
    if (count > ATCH_MAX || sent_size(bytes) > send_limit()) {
        webrt_log(5, 684, "attch_add: %zu attachments of %llu bytes refused", count, bytes);
        close(fd);
        mp_add("msg", mp_sjis(T_TOO_BIG).c_str(), 0, 684);
        return -1;
    }
    int rc = 0;
    unsigned next = 1;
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
        /* The first number the list does not name; a file of that number
         * is a leftover of an upload that never reached the list. */
        while (held.numbers.count(next))
            next++;
        held.numbers.insert(next);
        std::string file = dir + "/#file/" + std::to_string(next);
        int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            webrt_log(5, 715, "savatfile: fopen(%s): %m", file.c_str());
            webrt_log(5, 688, "attch_add: savatfile()");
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
