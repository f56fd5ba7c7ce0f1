/*
 * frame.cpp - the common frame of the list and alias commands: the mail
 * folder owner from zad.conf, the switch to it, names as path components,
 * the list locks (each taken after the command's turn, see ml_turn_take;
 * waited for at most 30 seconds, SIGALRM ticking meanwhile)
 * and the safe replacement of control files.
 */
#include "mlcmd.h"
#include "listproc.h"
#include "mlctl.h"
#include "vmpath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <csignal>
#include <ctime>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

char g_mail_user[256] = "mail";
char g_mail_group[256] = "mail";
uid_t g_mail_uid = 0;
gid_t g_mail_gid = 0;

namespace {

/* The text of a zad.conf line from its n-th character up to the line feed. */
void take_value(const char *line, size_t from, char *dst, size_t size)
{
    size_t len = strlen(line);
    if (from > len)
        from = len;
    size_t end = strcspn(line + from, "\n");
    if (end >= size)
        end = size - 1;
    memcpy(dst, line + from, end);
    dst[end] = '\0';
}

/* Longest wait for a list or alias lock, in seconds: for the turn and the
 * lock together.  The turn (see ml_turn_take) lets the command in right
 * after the posting in hand, however many postings are queued for the
 * lock; the wait blocks, since polling would keep missing the moments the
 * lock is free. */
constexpr long lock_wait = 30;

bool retry_open_error(int e)
{
    return e == ENOMEM || e == ENFILE || e == EMFILE;
}

void lock_tick(int) {}

/* A bounded wait for blocking lock calls: a timer interrupts them every
 * second (SIGALRM without SA_RESTART), so a tick that falls just before a
 * call costs a second, never the bound. */
class bounded_wait {
public:
    bounded_wait()
    {
        struct sigaction tick {};
        tick.sa_handler = lock_tick;
        sigemptyset(&tick.sa_mask);
        sigaction(SIGALRM, &tick, &old_action_);
        const itimerval every_second{{1, 0}, {1, 0}};
        setitimer(ITIMER_REAL, &every_second, &old_timer_);
        clock_gettime(CLOCK_MONOTONIC, &start_);
    }
    ~bounded_wait()
    {
        int e = errno;
        setitimer(ITIMER_REAL, &old_timer_, nullptr);
        sigaction(SIGALRM, &old_action_, nullptr);
        errno = e;
    }
    bounded_wait(const bounded_wait &) = delete;
    bounded_wait &operator=(const bounded_wait &) = delete;

    /* call() again while the tick interrupts it; -1 with EWOULDBLOCK once
     * lock_wait seconds have passed since the wait began. */
    template <class Call> int run(Call call)
    {
        int rc;
        while ((rc = call()) != 0 && errno == EINTR) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start_.tv_sec >= lock_wait) {
                errno = EWOULDBLOCK;
                break;
            }
        }
        return rc;
    }

private:
    struct sigaction old_action_;
    itimerval old_timer_;
    timespec start_;
};

/* Marks this command's turn at the lock of fd, waiting while another
 * command has its own.  A file system that keeps no record locks only
 * costs the turn: -1 is for the time-out alone. */
int take_turn(int fd, bounded_wait &wait)
{
    return wait.run([fd] { return ml_turn_take(fd); }) != 0 && errno == EWOULDBLOCK ? -1 : 0;
}

} // namespace

extern "C" void ldap_geteuid(int linemax, const char *grouptag)
{
    snprintf(g_mail_user, sizeof g_mail_user, "mail");
    snprintf(g_mail_group, sizeof g_mail_group, "mail");
    char path[MLCMD_PATHMAX];
    if (vm_pathbuf("/opt/valmora/mail/zad.conf", path, sizeof path) != 0)
        return;
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return;
    std::string line(static_cast<size_t>(linemax) + 1, '\0');
    while (fgets(line.data(), linemax + 1, f) != nullptr) {
        const char *l = line.c_str();
        if (strncmp(l, "userid", 6) == 0)
            take_value(l, 7, g_mail_user, sizeof g_mail_user);
        else if (strncmp(l, grouptag, strlen(grouptag)) == 0)
            take_value(l, 8, g_mail_group, sizeof g_mail_group);
    }
    fclose(f);
}

extern "C" int get_mail_euid(void)
{
    char buf[1024];
    passwd pw, *pwp = nullptr;
    int rc = getpwnam_r(g_mail_user, &pw, buf, sizeof buf, &pwp);
    if (pwp == nullptr) {
        errno = rc != 0 ? rc : ENOENT;
        return -1;
    }
    g_mail_uid = pw.pw_uid;
    group gr, *grp = nullptr;
    rc = getgrnam_r(g_mail_group, &gr, buf, sizeof buf, &grp);
    if (grp == nullptr) {
        errno = rc != 0 ? rc : ENOENT;
        return -1;
    }
    g_mail_gid = gr.gr_gid;
    return 0;
}

extern "C" int switch_mail_owner(int both_or_none)
{
    if (both_or_none) {
        if (g_mail_uid == 0)
            return 0;
        return setgid(g_mail_gid) == 0 && setuid(g_mail_uid) == 0 ? 0 : -1;
    }
    if (g_mail_gid != 0 && setgid(g_mail_gid) != 0)
        return -1;
    if (g_mail_uid != 0 && setuid(g_mail_uid) != 0)
        return -1;
    return 0;
}

extern "C" void mlcmd_become_owner(const char *prog, int linemax, const char *grouptag)
{
    ldap_geteuid(linemax, grouptag);
    if (get_mail_euid() != 0) {
        fprintf(stderr, "%s: getpwnam_r (%s)\n", prog, strerror(errno));
        exit(-1);
    }
    if (switch_mail_owner(0) != 0) {
        fprintf(stderr, "%s: setuid (%s)\n", prog, strerror(errno));
        exit(-1);
    }
}

extern "C" int mlcmd_name(const char *src, char *dst, size_t size)
{
    size_t len = strlen(src);
    if (len + 1 > size) {
        dst[0] = '\0';
        return -1;
    }
    address_check(src, dst);
    return ml_name_ok(dst, size - 1) ? 0 : -1;
}

extern "C" uint32_t mlcmd_number(const char *text)
{
    size_t len = strlen(text);
    if (len == 0 || len > 10 || strspn(text, "0123456789") != len)
        return 0;
    unsigned long long v = strtoull(text, nullptr, 10);
    return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

extern "C" void mlcmd_usage_exit(const char *prog, const char *usage, const char *what)
{
    fputs(usage, stderr);
    fprintf(stderr, "%s: %s\n", prog, what);
    exit(-1);
}

extern "C" int mlcmd_join(char *buf, const char *dir, const char *name)
{
    int n = snprintf(buf, MLCMD_PATHMAX, "%s/%s", dir, name);
    return n < 0 || n >= MLCMD_PATHMAX ? -1 : 0;
}

extern "C" int mlcmd_list_paths(const char *domain, const char *list, char *ctl, char *box)
{
    // The longest names added below: "INBOX/#msg/4294967295", "confirm.lock.new".
    const size_t room = MLCMD_PATHMAX - 1 - 24;
    std::string c = vm_path("/home/mail/#mlcontrol") + "/" + domain + "/" + list;
    std::string b = vm_path("/home/mail/#listbox") + "/" + domain + "/" + list;
    if (c.size() > room || b.size() > room)
        return -1;
    memcpy(ctl, c.c_str(), c.size() + 1);
    memcpy(box, b.c_str(), b.size() + 1);
    return 0;
}

/* --- locks ------------------------------------------------------------- */

extern "C" int mllks_open(const char *path, int flags, int mode)
{
    int fd;
    while ((fd = open(path, flags | O_CLOEXEC, mode)) < 0) {
        if (!retry_open_error(errno))
            return -1;
        sleep(1);
    }
    bounded_wait wait;
    if (take_turn(fd, wait) != 0 || wait.run([fd] { return flock(fd, LOCK_EX); }) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

extern "C" int fileopen(const char *path, int flags)
{
    return mllks_open(path, flags | O_CREAT, 0600);
}

extern "C" int file_lock(mct *m, const char *path)
{
    m->flag = 0;
    m->lockfd = fileopen(path, O_RDWR);
    if (m->lockfd < 0) {
        m->flag = errno == EWOULDBLOCK ? 1 : 0;
        return -1;
    }
    return 0;
}

extern "C" void lock_failed(const mct *m, const char *name, int with_errno)
{
    if (m->flag)
        fprintf(stderr, "451 file lock time out [ml=%s]\n", name);
    else if (with_errno)
        fprintf(stderr, "file lock error [ml=%s] %s\n", name, strerror(errno));
    else
        fprintf(stderr, "file lock error [ml=%s]\n", name);
}

extern "C" void file_unlock(mct *m)
{
    if (m->lockfd >= 0) {
        flock(m->lockfd, LOCK_UN);
        mllk_close(m->lockfd);
        m->lockfd = -1;
    }
}

extern "C" int blocking_lock(const char *path)
{
    for (int tries = 0;; tries++) {
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            while (ml_turn_take(fd) != 0 && errno == EINTR)
                ;   // no turn where no record locks are kept
            while (flock(fd, LOCK_EX) != 0) {
                if (errno == EINTR)
                    continue;
                int e = errno;
                close(fd);
                errno = e;
                fd = -1;
                break;
            }
            if (fd >= 0)
                return fd;
        }
        if (!retry_open_error(errno) || tries == 6)
            return -1;
        sleep(10);
    }
}

/* --- safe replacement ---------------------------------------------------- */

namespace {

std::string with(const char *f, const char *suffix)
{
    return std::string(f) + suffix;
}

/* Steps 2 and 3 of a replacement: the working copy over F (copied, or
 * renamed into place), then the backup and the working copy removed. */
int finish_renew(const char *f, bool atomic)
{
    std::string n = with(f, ".new"), o = with(f, ".old");
    if (atomic) {
        if (rename(n.c_str(), f) != 0 || mlcmd_syncdir(f) != 0)
            return -1;
    } else if (cpyfile(n.c_str(), f) != 0) {
        return -1;
    }
    if (unlink(o.c_str()) != 0 && errno != ENOENT)
        return -1;
    if (!atomic && unlink(n.c_str()) != 0)
        return -1;
    return 0;
}

int renew(const char *f, bool atomic)
{
    std::string o = with(f, ".old");
    if (cpyfile(f, o.c_str()) != 0 && errno != ENOENT)
        return -1;
    return finish_renew(f, atomic);
}

int recover(const char *f, bool atomic)
{
    std::string n = with(f, ".new"), o = with(f, ".old");
    if (!extfile(n.c_str()))
        return 0;
    if (extfile(o.c_str()))
        return finish_renew(f, atomic);
    return unlink(n.c_str()) == 0 ? 0 : -1;
}

} // namespace

extern "C" int mlcmd_syncdir(const char *file)
{
    std::string dir(file);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}

extern "C" int frenew(const char *f) { return renew(f, false); }

extern "C" int mlcmd_write_renew(const char *f, const char *data, size_t len)
{
    std::string n = with(f, ".new");
    if (unlink(n.c_str()) != 0 && errno != ENOENT)
        return -1;
    int fd = open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    for (size_t off = 0; off < len;) {
        ssize_t w = write(fd, data + off, len - off);
        if (w <= 0) {
            int e = w < 0 ? errno : ENOSPC;
            close(fd);
            unlink(n.c_str());
            errno = e;
            return -1;
        }
        off += static_cast<size_t>(w);
    }
    int synced = fsync(fd), e = errno;
    if (close(fd) != 0 && synced == 0) {
        synced = -1;
        e = errno;
    }
    if (synced != 0) {
        unlink(n.c_str());
        errno = e;
        return -1;
    }
    return renew(f, false);
}
extern "C" int frecover(const char *f) { return recover(f, false); }
extern "C" int frenew_atomic(const char *f) { return renew(f, true); }
extern "C" int frecover_atomic(const char *f) { return recover(f, true); }

extern "C" void mlcmd_rmdir_all(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[MLCMD_PATHMAX];
        if (mlcmd_join(path, dir, e->d_name) == 0)
            unlink(path);
    }
    closedir(d);
    rmdir(dir);
}
