/*
 * mlconfirm.cpp - a list's pending subscribe and unsubscribe confirmations
 * in `confirm`: adding a record, looking up the valid one of an address,
 * dropping the expired ones.
 *
 * A record is "address YYYY/MM/DD:hh:mm id" CR LF, the time in local time
 * with the year counted from 1900 and the month from 0.  Every operation
 * holds an exclusive flock on `confirm.lock` from start to end, besides the
 * list lock its caller holds.
 */
#include "mlctl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

/* The flock on confirm.lock for the life of one operation. */
class confirm_lock {
public:
    // Callers must test held() before they touch the store, since a failed open or flock is only
    // logged here and leaves fd_ at -1. The lock has a file of its own because cpyfile can remove
    // confirm and create it anew, and a flock on the removed file would no longer keep others out.
    confirm_lock(MCT *m, const char *op, int open_no, int lock_no)
    {
        char path[1024];
        if (ml_ctlpath(m, "confirm.lock", path, sizeof path) != 0) {
            trace_sys(&g_logh, 1, open_no, "mlname=%s %s flock open (%m) f=%s", m->mlname, op, path);
            return;
        }
        fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
        if (fd_ < 0) {
            trace_sys(&g_logh, 1, open_no, "mlname=%s %s flock open (%m) f=%s", m->mlname, op, path);
            return;
        }
        int r;
        do {
            r = flock(fd_, LOCK_EX);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            trace_sys(&g_logh, 1, lock_no, "mlname=%s %s flock (%m) f=%s", m->mlname, op, path);
            close(fd_);
            fd_ = -1;
        }
    }
    ~confirm_lock()
    {
        if (fd_ >= 0) {
            flock(fd_, LOCK_UN);
            close(fd_);
        }
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

/* A run of digits (an empty run is 0); p moves past it. */
unsigned digits(const char *&p)
{
    unsigned v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
    return v;
}

// For streams that were only read. Fclose frees the memory but not the descriptor, so hfile is
// closed first, while fp can still be read.
void close_plain(F_FILE *fp)
{
    close(fp->hfile);
    Fclose(fp);
}

void local_now(struct tm *now)
{
    time_t t = time(nullptr);
    localtime_r(&t, now);
}

} // namespace

extern "C" {

int getnewtime(struct tm *out, long seconds)
{
    time_t t = time(nullptr) + seconds;
    localtime_r(&t, out);
    return 0;
}

// Returns a pointer to the id inside rest, or nullptr when the record is malformed or expired.
// Fields are compared from year to minute and the first difference decides: with now at
// 125/00/31:23:59, an expiry of 125/01/01:00:00 is valid because month 1 exceeds 0, whatever the
// day says.
const char *validcnfrm(const struct tm *now, const char *rest)
{
    const char *p = rest;
    unsigned f[5];
    static const char seps[] = "//::";
    for (int i = 0; i < 5; i++) {
        f[i] = digits(p);
        if (i < 4) {
            if (*p != seps[i])
                return nullptr;
            p++;
        }
    }
    if (*p != ' ')
        return nullptr;
    p++;
    auto c = static_cast<unsigned char>(*p);
    if (c < 32 || c == 127)
        return nullptr;
    const unsigned cur[5] = {static_cast<unsigned>(now->tm_year), static_cast<unsigned>(now->tm_mon),
                             static_cast<unsigned>(now->tm_mday), static_cast<unsigned>(now->tm_hour),
                             static_cast<unsigned>(now->tm_min)};
    for (int i = 0; i < 5; i++) {
        if (f[i] != cur[i])
            return f[i] > cur[i] ? p : nullptr;
    }
    // All five fields are equal, so a record still counts during its expiry minute.
    return p;
}

// Appends to a copy, confirm.new, and lets f_renew put it in place, so a failure before that step
// leaves the store as it was. Earlier records of the same address stay, and get_cnfrmdb takes the
// first valid one in file order, so an older unexpired id wins over the one added here.
int add_cnfrmdb(MCT *m, const char *addr, const char *id)
{
    confirm_lock lk(m, "add_cnfrmdb", 279, 280);
    if (!lk.held())
        return -1;
    struct tm exp;
    // The setting counts days: 3 gives 259200 seconds. The cast comes before the multiplication so
    // that the product is computed as long.
    getnewtime(&exp, static_cast<long>(m->loc_mlit.confirm) * 86400L);
    char rec[4300];
    snprintf(rec, sizeof rec, "%s %04d/%02d/%02d:%02d:%02d %s\r\n", addr, exp.tm_year, exp.tm_mon,
             exp.tm_mday, exp.tm_hour, exp.tm_min, id);
    char path[1024], work[1100];
    if (ml_ctlpath(m, "confirm", path, sizeof path) != 0)
        return -1;
    snprintf(work, sizeof work, "%s.new", path);
    // Recovery must come before anything writes to the work file, since a .new left beside its
    // .old is an update still to be finished.
    if (f_recover(path) != 0)
        return -1;
    // The store has to exist already; nothing here creates it.
    F_FILE *chk = f_open(path, "r");
    if (chk == nullptr) {
        trace_sys(&g_logh, 1, 1, "mlname=%s add_cnfrmdb f_open %m [%s]", m->mlname, path);
        return -1;
    }
    close_plain(chk);
    if (cpyfile(path, work) != 0) {
        trace_sys(&g_logh, 1, 281, "mlname=%s add_cnfrmdb copy file error %m [%s %s]", m->mlname,
                  path, work);
        unlink(work);
        return -1;
    }
    F_FILE *out = f_open(work, "a");
    if (out == nullptr) {
        trace_sys(&g_logh, 1, 282, "mlname=%s add_cnfrmdb f_open error %m [%s]", m->mlname, path);
        unlink(work);
        return -1;
    }
    if (Fputs(rec, out) < 0) {
        trace_sys(&g_logh, 1, 283, "mlname=%s add_cnfrmdb fputs error %m [%s]", m->mlname, work);
        f_close(out);
        unlink(work);
        return -1;
    }
    // f_close returns 1 for success, unlike the 0 of the calls around it. Its fsync puts the new
    // record on disk before f_renew relies on it.
    if (f_close(out) != 1) {
        trace_sys(&g_logh, 1, 284, "mlname=%s add_cnfrmdb close error %m [%s]", m->mlname, work);
        unlink(work);
        return -1;
    }
    // The work file is not removed on this failure: f_recover decides by .old whether to finish it
    // or drop it.
    if (f_renew(path) != 0) {
        trace_sys(&g_logh, 1, 285, "mlname=%s add_cnfrmdb renew error %m [%s]", m->mlname, path);
        return -1;
    }
    return 0;
}

// Returns 1 with the id filled in, 0 when there is no valid record and -1 on failure; id is an
// empty string in the last two cases.
int get_cnfrmdb(MCT *m, const char *addr, char *id)
{
    id[0] = '\0';
    confirm_lock lk(m, "get_cnfrmdb", 274, 275);
    if (!lk.held())
        return -1;
    struct tm now;
    local_now(&now);
    char path[1024];
    if (ml_ctlpath(m, "confirm", path, sizeof path) != 0 || f_recover(path) != 0) {
        trace_sys(&g_logh, 1, 276, "mlname=%s get_cnfrmdb recover error %m [%s]", m->mlname, path);
        return -1;
    }
    F_FILE *fp = f_open(path, "r");
    if (fp == nullptr) {
        trace_sys(&g_logh, 1, 277, "mlname=%s get_cnfrmdb f_open error %m [%s]", m->mlname, path);
        return -1;
    }
    char line[4096];
    int found = 0;
    while (Fgets(line, sizeof line, fp) != nullptr) {
        if (strncasecmp(line, addr, 1) != 0)
            continue;
        char *blank = strchr(line, ' ');
        if (blank == nullptr)
            continue;
        *blank = '\0';
        if (strcasecmp(line, addr) != 0)
            continue;
        const char *ident = validcnfrm(&now, blank + 1);
        if (ident == nullptr)
            continue;
        char tmp[4096];
        // The line end is stripped before the cut to 16 characters and a NUL, so id needs room for
        // 17 bytes.
        strncpy_(tmp, ident, sizeof tmp);
        strip_endchar(tmp);
        strncpy_(id, tmp, 17);
        found = 1;
        break;
    }
    if (found == 0 && Ferror(fp) != 0) {
        int e = errno;
        if (m->stdout != nullptr)
            fprintf(m->stdout, "fgets error %d [%s]\n", e, path);
        trace_sys(&g_logh, 1, 278, "mlname=%s get_cnfrmdb fgets error %m [%s]", m->mlname, path);
        found = -1;
    }
    close_plain(fp);
    return found;
}

// Copies the records that are still valid to confirm.new and swaps it in through f_renew. Lines
// without a blank or with a malformed time are dropped along with the expired ones.
int cln_cnfrmdb(MCT *m)
{
    confirm_lock lk(m, "cln_cnfrmdb", 265, 266);
    if (!lk.held())
        return -1;
    struct tm now;
    local_now(&now);
    char path[1024], work[1100];
    if (ml_ctlpath(m, "confirm", path, sizeof path) != 0 || f_recover(path) != 0) {
        trace_sys(&g_logh, 1, 267, "mlname=%s cln_cnfrmdb recover error %m [%s]", m->mlname, path);
        return -1;
    }
    snprintf(work, sizeof work, "%s.new", path);
    F_FILE *out = f_open(work, "w");
    if (out == nullptr) {
        trace_sys(&g_logh, 1, 268, "mlname=%s cln_cnfrmdb f_open error %m [%s]", m->mlname, work);
        return -1;
    }
    F_FILE *in = f_open(path, "r");
    if (in == nullptr) {
        trace_sys(&g_logh, 1, 269, "mlname=%s cln_cnfrmdb f_open error [%s]", m->mlname, path);
        f_close(out);
        unlink(work);
        return -1;
    }
    char line[4096];
    bool failed = false;
    while (Fgets(line, sizeof line, in) != nullptr) {
        const char *blank = strchr(line, ' ');
        if (blank == nullptr || validcnfrm(&now, blank + 1) == nullptr)
            continue;
        if (Fputs(line, out) < 0) {
            trace_sys(&g_logh, 1, 270, "mlname=%s cln_cnfrmdb fputs error %m [%s]", m->mlname, work);
            failed = true;
            break;
        }
    }
    if (!failed && Ferror(in) != 0) {
        trace_sys(&g_logh, 1, 271, "mlname=%s cln_cnfrmdb fgets error %m [%s]", m->mlname, path);
        failed = true;
    }
    close_plain(in);
    // f_close stands first in the condition so that the stream is closed and freed even after an
    // earlier failure.
    if (f_close(out) != 1 && !failed) {
        trace_sys(&g_logh, 1, 272, "mlname=%s cln_cnfrmdb close error %m [%s]", m->mlname, work);
        failed = true;
    }
    if (failed) {
        unlink(work);
        return -1;
    }
    if (f_renew(path) != 0) {
        trace_sys(&g_logh, 1, 273, "mlname=%s cln_cnfrmdb renew error %m [%s]", m->mlname, path);
        return -1;
    }
    return 0;
}

} // extern "C"
