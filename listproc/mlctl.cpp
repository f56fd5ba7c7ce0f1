/*
 * mlctl.cpp - the list control folder: name cleaning, the path roots, the
 * whole-file copy, the safe replacement of a control file through F.new and
 * F.old with the recovery every reader runs first, the list settings file
 * `init`, the engine's work folders and the receiver tests.
 *
 * Callers: the list engine (under the list lock) and the list commands.
 */
#include "mlctl.h"

#include "vmpath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Both roots stay empty until get_path_listproc runs; ml_ctlpath tests only this one and then has
// both filled.
char g_ctlroot[1024];
char g_boxroot[1024];

namespace {

/* Decimal as the init file reads it: blanks, a sign, digits. */
int init_number(const char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    bool neg = false;
    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        // Holding v at INT_MAX after each digit keeps the next v * 10 within long long, so
        // 99999999999 gives 2147483647.
        if (v > INT_MAX)
            v = INT_MAX;
    }
    return static_cast<int>(neg ? -v : v);
}

/* Stores a text value into a field of width w when it fits. */
void put_text(char *field, size_t w, const char *value)
{
    if (strlen(value) < w)
        strcpy(field, value);
}

/* The folder part of a file path, for syncing a new directory entry. */
void sync_dir_of(const char *path)
{
    char dir[1024];
    strncpy_(dir, path, sizeof dir);
    char *slash = strrchr(dir, '/');
    if (slash == nullptr)
        return;
    *slash = '\0';
    // A file directly below the root leaves dir empty, hence the "/". A failure to open or sync is
    // not reported.
    int fd = open(dir[0] != '\0' ? dir : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

/* The target of a copy, opened read-write.  A plain file of its own is
 * rewritten in place as before; a symbolic link, a second name of another
 * file or anything else planted at the name is removed and the target
 * made anew (O_EXCL|O_NOFOLLOW, mode 0600): the copy never goes through the
 * name to a file elsewhere.  A target that cannot be opened stays as it is. */
int open_copy_target(const char *dst)
{
    int fd = open(dst, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
            return fd;
        close(fd);
    } else if (errno != ENOENT && errno != ELOOP) {
        return -1;
    }
    if (unlink(dst) != 0 && errno != ENOENT)
        return -1;
    return open(dst, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int renew_steps(const char *path, const char *newp, const char *oldp)
{
    if (cpyfile(newp, path) != 0)
        return -1;
    // There is no .old when F did not exist before the update.
    if (unlink(oldp) != 0 && errno != ENOENT)
        return -1;
    if (unlink(newp) != 0)
        return -1;
    return 0;
}

// Returns 1 when recovery fails or the file is missing or empty, and 0 when it has content. The
// argument first starts a run of four message numbers: 243 covers 243 to 246 for active, 247
// covers 247 to 250 for digest.
int notexist_file(MCT *m, const char *name, int first)
{
    char path[1024];
    if (ml_ctlpath(m, name, path, sizeof path) != 0 || f_recover(path) != 0) {
        trace_sys(&g_logh, 1, first, "mlname=%s notexist_%s recover error %m [%s]", m->mlname,
                  name, path);
        return 1;
    }
    off_t sz = stat_size(path);
    if (sz < 0) {
        trace_sys(&g_logh, 1, first + 1, "mlname=%s notexist_%s %s file not exist", m->mlname,
                  name, name);
        return 1;
    }
    if (sz == 0) {
        trace_sys(&g_logh, 1, first + 2, "mlname=%s notexist_%s %s file empty", m->mlname, name,
                  name);
        return 1;
    }
    trace_sys(&g_logh, 11, first + 3, "mlname=%s notexist_%s %s file availabe", m->mlname, name,
              name);
    return 0;
}

} // namespace

extern "C" {

void get_path_listproc(void)
{
    vm_pathbuf("/home/mail/#mlcontrol", g_ctlroot, sizeof g_ctlroot);
    vm_pathbuf("/home/mail/#listbox", g_boxroot, sizeof g_boxroot);
}

// An empty name gives the list folder itself, without a trailing slash. On failure buf is an empty
// string and errno is ENAMETOOLONG, so a caller can still log both.
int ml_ctlpath(const MCT *m, const char *name, char *buf, size_t size)
{
    if (g_ctlroot[0] == '\0')
        get_path_listproc();
    size_t lim = size < 1024 ? size : 1024;
    int n = snprintf(buf, lim, "%s/%s/%s%s%s", g_ctlroot, m->domain, m->mlname,
                     name[0] != '\0' ? "/" : "", name);
    // snprintf returns the wanted length without the NUL, so n equal to lim already means one
    // character was cut.
    if (n < 0 || static_cast<size_t>(n) >= lim) {
        buf[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// ml_init2mlit leaves a setting alone when it does not know the word in the file, so these values
// show through if they are set first. Fields not named here are zero.
void ml_default_mlit(MLIT *m)
{
    memset(m, 0, sizeof *m);
    m->command = ML_CMD_ALL;
    m->subject = 0;
    // An index into the precedence words of ml_init2mlit, where 2 is "list".
    m->precedence = 2;
    m->journal = 1000;
    m->visitor = ML_CMD_ALL;
    m->maxsts = 0;
    m->maxsmry = 500;
    m->maxmime = 102400;
    m->web = 1;
    // Minutes after midnight: 780 is 13:00.
    m->dgttime = 780;
    strcpy(m->subjectfmt, "[%M:%S]");
    m->vstrml = 1;
    m->defstatus = 1;
    m->replytoedit = 0;
    m->confirm = 0;
    m->maxmsgsize = 0;
}

// Turns Ann/B into ann:b, so a slash cannot split the name into two path parts. The length stays
// the same, so dst needs strlen(src) + 1 bytes. The returned pointer is the closing NUL, not the
// start of the text.
char *address_check(const char *src, char *dst)
{
    for (; *src != '\0'; src++, dst++) {
        auto c = static_cast<unsigned char>(*src);
        if (c == '/' || c < 0x20 || c == 0x7f)
            *dst = ':';
        else if (c >= 'A' && c <= 'Z')
            *dst = static_cast<char>(c - 'A' + 'a');
        else
            *dst = static_cast<char>(c);
    }
    *dst = '\0';
    return dst;
}

// The two dot names are refused because a name can become a folder in ml_ctlpath, where they would
// lead to a different one. Slashes are not tested here; address_check replaces them.
int ml_name_ok(const char *name, size_t max)
{
    size_t l = strlen(name);
    return l > 0 && l <= max && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Returns -1 both for a match and for an address over 192 characters, otherwise 0. Only the first
// n characters are compared, without regard to case, so text that follows them in xmlname does not
// matter.
int loop_mail(MCT *m)
{
    char text[200];
    int n = snprintf(text, sizeof text, "%s@%s", m->mlname, m->domain);
    if (n < 0 || n > 192) {
        trace_sys(&g_logh, 1, 369, "mlname=%s loop mail buffer size too small", m->mlname);
        return -1;
    }
    return strncasecmp(m->xmlname, text, static_cast<size_t>(n)) == 0 ? -1 : 0;
}

// A return of 0 means the data is synced. After -1, errno holds the first error and the target may
// be empty or partly written. A source that cannot be opened does not call ml_tempfail; f_renew
// accepts ENOENT from here as a file that does not exist yet.
int cpyfile(const char *src, const char *dst)
{
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    int out = open_copy_target(dst);
    if (out < 0) {
        int e = errno;
        close(in);
        ml_tempfail();
        errno = e;
        return -1;
    }
    int first = 0;
    if (ftruncate(out, 0) != 0 || ml_copyfd(in, out) != 0)
        first = errno;
    // These steps run even after an error so that both descriptors get closed; first keeps the
    // earliest errno.
    if (close(in) != 0 && first == 0)
        first = errno;
    if (fsync(out) != 0 && first == 0)
        first = errno;
    if (close(out) != 0 && first == 0)
        first = errno;
    if (first != 0)
        ml_tempfail();   // a full or failing disk: worth a retry
    errno = first;
    return first == 0 ? 0 : -1;
}

int f_renew(const char *path)
{
    char newp[1100], oldp[1100];
    snprintf(newp, sizeof newp, "%s.new", path);
    snprintf(oldp, sizeof oldp, "%s.old", path);
    if (cpyfile(path, oldp) != 0 && errno != ENOENT) {
        trace_sys(&g_logh, 3, 286, "renew1 error (%m) [%s]", path);
        ml_errline("472 copy newfile to oldfile %s", path);
        ml_tempfail();
        return -1;
    }
    // F.old tells the next reader that F.new is complete: its name must be
    // on disk before F is overwritten.
    sync_dir_of(path);
    if (renew_steps(path, newp, oldp) != 0) {
        trace_sys(&g_logh, 3, 287, "renew2 error (%m) [%s]", path);
        ml_errline("473 coppy newfile to orgfile %s", path);
        ml_tempfail();
        return -1;
    }
    return 0;
}

// With .new and .old both present, f_renew had begun and .new is complete, so the replacement is
// carried out again. A .new alone was either never handed over or has already been copied to F, so
// it is dropped. An .old alone is ignored.
int f_recover(const char *path)
{
    char newp[1100], oldp[1100];
    snprintf(newp, sizeof newp, "%s.new", path);
    snprintf(oldp, sizeof oldp, "%s.old", path);
    if (!extfile(newp))
        return 0;
    trace_sys(&g_logh, 5, 288, ".new detected [%s]", newp);
    if (extfile(oldp)) {
        trace_sys(&g_logh, 5, 289, ".old detected [%s]", oldp);
        if (renew_steps(path, newp, oldp) != 0) {
            trace_sys(&g_logh, 3, 290, "recover1 error (%m)");
            ml_errline("474 f_recover disk full %s", path);
            ml_tempfail();
            return -1;
        }
        return 0;
    }
    if (unlink(newp) != 0) {
        trace_sys(&g_logh, 3, 291, "recover2 error (%m)");
        ml_errline("475 f_reover disk full %s", path);
        ml_tempfail();
        return -1;
    }
    return 0;
}

off_t stat_size(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_size : -1;
}

int delfile(const char *path)
{
    return unlink(path) == 0 ? 0 : -1;
}

int extfile(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}

// The caller must zero rec first: missing keys and text that does not fit leave their fields
// alone, and seen only gains bits. A repeated key overrides the earlier value if the new one fits.
// On a read error the values parsed so far stay in rec and -1 is returned.
int read_list_init(MCT *m, ml_initrec *rec)
{
    char path[1024];
    if (ml_ctlpath(m, "init", path, sizeof path) != 0 || f_recover(path) != 0) {
        trace_sys(&g_logh, 1, 182, "mlname=%s read_mliint recover error %m [%s]", m->mlname, path);
        return -1;
    }
    F_FILE *fp = f_open(path, "r");
    if (fp == nullptr) {
        trace_sys(&g_logh, 1, 183, "mlname=%s read_mliint f_open error %m [%s]", m->mlname, path);
        return -1;
    }
    struct text_key {
        const char *key;
        char *field;
        size_t width;
    };
    char cmdf[10][8];
    const text_key texts[] = {
        {"subject=", rec->subject, sizeof rec->subject},
        {"subjectf=", rec->subjectfmt, sizeof rec->subjectfmt},
        {"vstrml=", rec->vstrml, sizeof rec->vstrml},
        {"vstrc=", rec->vtrcmt, sizeof rec->vtrcmt},
        {"precedence=", rec->precedence, sizeof rec->precedence},
        {"time=", rec->dgttime, sizeof rec->dgttime},
        {"replyedit=", rec->replytoedit, sizeof rec->replytoedit},
        {"replyto=", rec->replyto, sizeof rec->replyto},
        {"webpasswd=", rec->webpasswd, sizeof rec->webpasswd},
    };
    const struct {
        const char *key;
        int *field;
    } numbers[] = {
        {"journal=", &rec->journal},
        {"defstatus=", &rec->defstatus},
        {"confirm=", &rec->confirm},
        {"maxsummary=", &rec->maxsmry},
        {"maxmsgsize=", &rec->maxmsgsize},
    };
    memset(cmdf, 0, sizeof cmdf);
    char line[4096];
    bool skip = false;   // the rest of a line longer than the buffer
    while (Fgets(line, sizeof line, fp) != nullptr) {
        // err is -1 after the last piece of a file that ends without a line feed, so such a line
        // counts as whole.
        bool whole = strchr(line, '\n') != nullptr || fp->err == -1;
        if (skip) {
            skip = !whole;
            continue;
        }
        skip = !whole;
        chop(line);
        if (strncmp(line, "cmd=", 4) == 0) {
            char *p = line + 4;
            // Words belong to commands by position, in the order of cmdfields, so none can be left
            // out: in "cmd=on off on" the third word is for unsubscribe. A run of blanks counts as
            // one.
            for (int w = 0; w < 10; w++) {
                while (*p == ' ')
                    p++;
                if (*p == '\0')
                    break;
                char *e = strchr(p, ' ');
                size_t l = e != nullptr ? static_cast<size_t>(e - p) : strlen(p);
                // A word of 8 or more characters leaves its slot unchanged but still uses up the
                // position.
                if (l < sizeof cmdf[w]) {
                    memcpy(cmdf[w], p, l);
                    cmdf[w][l] = '\0';
                }
                p += l;
            }
            continue;
        }
        bool done = false;
        for (const auto &t : texts) {
            // The keys include their equals sign, which keeps "subject=" from matching a
            // "subjectf=" line.
            size_t kl = strlen(t.key);
            if (strncmp(line, t.key, kl) == 0) {
                if (t.field == rec->subjectfmt) {
                    rec->seen |= ML_SEEN_SUBJECTF;
                    if (strlen(line + kl) >= t.width)
                        rec->seen |= ML_SEEN_SUBJECTF_LONG;
                }
                put_text(t.field, t.width, line + kl);
                done = true;
                break;
            }
        }
        if (done)
            continue;
        for (const auto &n : numbers) {
            size_t kl = strlen(n.key);
            if (strncmp(line, n.key, kl) == 0) {
                *n.field = init_number(line + kl);
                if (n.field == &rec->journal)
                    rec->seen |= ML_SEEN_JOURNAL;
                break;
            }
        }
    }
    int rc = 0;
    if (Ferror(fp) != 0) {
        trace_sys(&g_logh, 11, 184, "mlname=%s read_mliint fgets error %m [%s]", m->mlname, path);
        rc = -1;
    }
    char *cmdfields[10] = {rec->help, rec->subscribe, rec->unsubscribe, rec->member, rec->off,
                           rec->on, rec->summary, rec->get, rec->stat, rec->digest};
    for (int w = 0; w < 10; w++)
        strcpy(cmdfields[w], cmdf[w]);
    close(fp->hfile);
    Fclose(fp);
    return rc;
}

void ml_init2mlit(const ml_initrec *rec, MLIT *mlit)
{
    const char *words[10] = {rec->help, rec->subscribe, rec->unsubscribe, rec->member, rec->off,
                             rec->on, rec->summary, rec->get, rec->stat, rec->digest};
    for (int w = 0; w < 10; w++) {
        // Bit w follows the word order: help is bit 0 and unsubscribe bit 2, so "on" for
        // unsubscribe sets 4. An empty or unknown word leaves the bit as it was.
        if (strcasecmp(words[w], "on") == 0)
            mlit->command |= 1 << w;
        else if (strcasecmp(words[w], "off") == 0)
            mlit->command &= ~(1 << w);
    }
    if (strcasecmp(rec->subject, "edit") == 0)
        mlit->subject = 0;
    else if (strcasecmp(rec->subject, "noedit") == 0)
        mlit->subject = 1;
    static const char *const prec[] = {"junk", "bulk", "list"};
    for (int i = 0; i < 3; i++)
        if (strcasecmp(rec->precedence, prec[i]) == 0)
            mlit->precedence = i;
    // A file that lacks the line keeps the archive depth: only a written
    // journal=0 empties the archive.
    if (rec->seen & ML_SEEN_JOURNAL)
        mlit->journal = rec->journal;
    if (strcasecmp(rec->vstrml, "grant") == 0)
        mlit->vstrml = 1;
    else if (strcasecmp(rec->vstrml, "deny") == 0)
        mlit->vstrml = 0;
    if (strcasecmp(rec->vtrcmt, "grant") == 0)
        mlit->visitor = ML_CMD_ALL;
    else if (strcasecmp(rec->vtrcmt, "deny") == 0)
        mlit->visitor = ML_VISITOR_DENY;
    else if (strcasecmp(rec->vtrcmt, "part") == 0)
        mlit->visitor = ML_VISITOR_PART;
    mlit->maxsmry = rec->maxsmry;
    if (const char *colon = strchr(rec->dgttime, ':')) {
        // The time becomes minutes after midnight, wrapped into 0 to 1439: 25:30 gives 1530 and
        // then 90, -1:00 gives -60 and then 1380. The added 1440 is needed because % keeps the
        // sign of a negative number.
        long t = static_cast<long>(init_number(rec->dgttime)) * 60 + init_number(colon + 1);
        mlit->dgttime = static_cast<int>(((t % 1440) + 1440) % 1440);
    }
    // A format too long for its field keeps the built-in prefix.
    if (!(rec->seen & ML_SEEN_SUBJECTF_LONG) && strlen(rec->subjectfmt) < 64)
        strcpy(mlit->subjectfmt, rec->subjectfmt);
    if (strlen(rec->replyto) < 128)
        strcpy(mlit->replyto, rec->replyto);
    if (rec->defstatus >= 1 && rec->defstatus <= 3)
        mlit->defstatus = rec->defstatus;
    if (strncasecmp(rec->replytoedit, "add", 3) == 0)
        mlit->replytoedit = 0;
    else if (strncasecmp(rec->replytoedit, "change", 6) == 0)
        mlit->replytoedit = 1;
    else if (strncasecmp(rec->replytoedit, "no", 2) == 0)
        mlit->replytoedit = 2;
    // Copied without a test, so a zeroed record from a file without these lines gives 0, the same
    // as the defaults.
    mlit->confirm = rec->confirm;
    mlit->maxmsgsize = rec->maxmsgsize;
    if (strlen(rec->webpasswd) < 68)
        strcpy(mlit->webpasswd, rec->webpasswd);
}

// mlit is changed only after init was read without error. Settings the file leaves open keep what
// the caller put there.
int get_mlini(MCT *m, MLIT *mlit)
{
    ml_initrec rec;
    memset(&rec, 0, sizeof rec);
    int r = read_list_init(m, &rec);
    if (r != 0) {
        trace_sys(&g_logh, 1, 141, "zad_ml_mlini_search  errval = %x do=%s ml=%s",
                  static_cast<unsigned>(r), m->domain, m->mlname);
        return -1;
    }
    ml_init2mlit(&rec, mlit);
    return 0;
}

// A folder that already exists is no error, so the call can be repeated. A null list counts as
// success.
int check_directory(MCT *m)
{
    if (m == nullptr)
        return 0;
    for (const char *name : {"msg", "jnl"}) {
        char path[1024];
        if (ml_ctlpath(m, name, path, sizeof path) != 0 ||
            (mkdir(path, 0777) != 0 && errno != EEXIST)) {
            ml_errline("470 mkdir %s", path);
            ml_tempfail();
            return -1;
        }
    }
    return 0;
}

int notexist_active(MCT *m)
{
    return notexist_file(m, "active", 243);
}

int notexist_digest(MCT *m)
{
    return notexist_file(m, "digest", 247);
}

} // extern "C"
