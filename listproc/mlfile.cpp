/*
 * mlfile.cpp - the list engine's file stream F_FILE, the open-and-lock
 * helpers of the archive store, the turns of the list commands at the list
 * lock, the logging wrappers, the reader of local.conf and the small text
 * helpers.
 *
 * Streams belong to one call on one thread; their memory comes from the
 * user's allocator (the engine: the delivery thread's arena).  Fgets hands
 * every complete line back with CR LF, whatever the file holds, and never
 * cuts a line inside its line end.
 */
#include "mlfile.h"

#include "vmpath.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

struct ml_mbxtls;
struct ml_mbxtls *ml_default_mbxtls();

svclog_hdl_t g_logh = {-1, 8, PTHREAD_MUTEX_INITIALIZER, 10, 0, 0, 0};

// Defaults until a program installs its own hooks: the malloc family, a tempfail that does nothing
// and an errline that returns nullptr, which turns ml_errline into a no-op.
ml_hooks g_mlhooks = {
    malloc, realloc, free, strdup, [] {}, [] { return static_cast<char *>(nullptr); },
    ml_default_mbxtls,
};

namespace {

void vtrace(bool sys, svclog_hdl_t *h, int level, int msgno, const char *fmt, va_list ap)
{
    // errno is put back at the end because callers still use it after logging. %m is expanded
    // here, and the finished text passes through "%s" so that a percent sign in a file name is not
    // read as a format.
    int saved = errno;
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    if (sys)
        svclog_sys(h, level, msgno, "%s", text);
    else
        svclog(h, level, msgno, "%s", text);
    errno = saved;
}

// Returns len, a smaller count when write takes nothing more, or -1 with errno set. The callers
// turn a short count into ENOSPC.
ssize_t write_all(int fd, const char *p, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t r = write(fd, p + done, len - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += r;
    }
    return static_cast<ssize_t>(done);
}

bool lock_retry_errno(int e)
{
    return e == ENOMEM || e == ENFILE || e == EMFILE;
}

} // namespace

// Copies from the current position of both descriptors until the source ends; neither is rewound
// or closed.
int ml_copyfd(int from, int to)
{
    char block[8192];
    for (;;) {
        ssize_t r = read(from, block, sizeof block);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            return 0;
        ssize_t w = write_all(to, block, static_cast<size_t>(r));
        if (w < 0)
            return -1;
        if (w < r) {
            errno = ENOSPC;
            return -1;
        }
    }
}

extern "C" {

void trace(svclog_hdl_t *h, int level, int msgno, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vtrace(false, h, level, msgno, fmt, ap);
    va_end(ap);
}

void trace_sys(svclog_hdl_t *h, int level, int msgno, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vtrace(true, h, level, msgno, fmt, ap);
    va_end(ap);
}

void ml_tempfail(void)
{
    g_mlhooks.tempfail();
}

// The buffer from the hook must hold 128 bytes; longer text is cut.
void ml_errline(const char *fmt, ...)
{
    char *eb = g_mlhooks.errline();
    if (eb == nullptr)
        return;
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(eb, 128, fmt, ap);
    va_end(ap);
    errno = saved;
}

// On failure fd stays open and remains the caller's to close, as f_open does. Descriptor 0 is
// refused along with -1.
F_FILE *Fopen(int fd)
{
    if (fd == 0 || fd == -1) {
        trace_sys(&g_logh, 1, 700, "illegal argument (Fopen)");
        errno = EINVAL;
        return nullptr;
    }
    auto *fp = static_cast<F_FILE *>(g_mlhooks.alloc(sizeof(F_FILE)));
    if (fp == nullptr) {
        trace_sys(&g_logh, 1, 701, "LocalAlloc error %d (fp)", errno);
        return nullptr;
    }
    fp->buf = static_cast<char *>(g_mlhooks.alloc(F_BUFSIZE));
    if (fp->buf == nullptr) {
        trace_sys(&g_logh, 1, 702, "LocalAlloc error %d (fp->buf)", errno);
        g_mlhooks.free(fp);
        return nullptr;
    }
    fp->hfile = fd;
    fp->buf[0] = '\0';
    fp->off = 0;
    fp->err = 0;
    fp->size = 0;
    fp->len = 0;
    errno = 0;
    return fp;
}

// Only "w" creates a file. "a" fails on a missing one, so add_cnfrmdb has to copy the store before
// it appends. Returns nullptr with errno set on failure.
F_FILE *f_open(const char *path, const char *type)
{
    int flags;
    if (strcmp(type, "r") == 0)
        flags = O_RDONLY;
    else if (strcmp(type, "w") == 0)
        flags = O_RDWR | O_CREAT | O_TRUNC;
    else if (strcmp(type, "r+") == 0)
        flags = O_RDWR;
    else if (strcmp(type, "a") == 0)
        flags = O_RDWR | O_APPEND;
    else if (strcmp(type, "rx") == 0)
        flags = O_RDONLY | O_EXCL;
    else {
        trace_sys(&g_logh, 1, 715, "f_open error invalid type [%s]", type);
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(path, flags | O_CLOEXEC, 0660);
    if (fd < 0)
        return nullptr;
    F_FILE *fp = Fopen(fd);
    if (fp == nullptr) {
        int e = errno;
        trace_sys(&g_logh, 1, 718, "fopen error %d", e);
        close(fd);
        errno = e;
        return nullptr;
    }
    errno = 0;
    return fp;
}

void Fclose(F_FILE *fp)
{
    if (fp == nullptr)
        return;
    g_mlhooks.free(fp->buf);
    g_mlhooks.free(fp);
}

// Returns 1 for success, also for nullptr, and 0 with the first errno when the sync or the close
// fails. The stream is freed either way, so fp must not be used again.
int f_close(F_FILE *fp)
{
    if (fp == nullptr)
        return 1;
    int first = 0;
    if (fp->hfile >= 0) {
        if (fsync(fp->hfile) != 0)
            first = errno;
        if (close(fp->hfile) != 0 && first == 0)
            first = errno;
        fp->hfile = -1;
    }
    Fclose(fp);
    if (first != 0)
        ml_tempfail();   // a file that did not reach the disk: try again later
    errno = first;
    return first == 0 ? 1 : 0;
}

// err carries state between calls: 1 is an error, -1 means the last piece was handed out and the
// next call returns nullptr. A nullptr comes with errno 0 at the end of the file and nonzero on an
// error. A line too long for buf arrives in pieces, the line end with the last.
char *Fgets(char *buf, int n, F_FILE *fp)
{
    if (buf == nullptr || fp == nullptr || n < 2) {
        trace_sys(&g_logh, 1, 703, "illegal argument (Fgets)");
        if (fp != nullptr)
            fp->err = 1;
        errno = EINVAL;
        return nullptr;
    }
    if (fp->err == -1) {
        fp->err = 0;
        errno = 0;
        return nullptr;
    }
    int room = n - 1;   // bytes the caller's buffer still takes before its NUL
    int put = 0;
    for (;;) {
        char *start = fp->buf + fp->off;
        int unread = fp->len - fp->off;
        auto *lf = static_cast<char *>(memchr(start, '\n', unread));
        if (lf != nullptr) {
            int c = static_cast<int>(lf - start);
            bool cr = c > 0 && start[c - 1] == '\r';
            if (cr)
                c--;
            // With n = 6, room is 5: abc and its line end just fit. abcd would need 6 bytes, so it
            // comes back alone and the next call returns only CR LF.
            if (c + 2 <= room) {
                memcpy(buf + put, start, c);
                memcpy(buf + put + c, "\r\n", 2);
                buf[put + c + 2] = '\0';
                fp->off += static_cast<int>(lf - start) + 1;
                errno = 0;
                return buf;
            }
            // The line does not fit with its line end: hand back what fits
            // of its text; the line end never gets split.
            int k = c < room ? c : room;
            if (k == 0 && put == 0) {
                // A buffer of two bytes cannot take CR LF: the line end
                // comes a byte at a time, as the file holds it.
                k = 1;
            }
            memcpy(buf + put, start, k);
            buf[put + k] = '\0';
            fp->off += k;
            errno = 0;
            return buf;
        }
        // No line end in the buffer.  A CR at its end may start a CR LF:
        // keep it back for the next read.
        int movable = unread;
        if (movable > 0 && start[movable - 1] == '\r')
            movable--;
        if (movable > room) {
            memcpy(buf + put, start, room);
            buf[put + room] = '\0';
            fp->off += room;
            errno = 0;
            return buf;
        }
        memcpy(buf + put, start, movable);
        put += movable;
        room -= movable;
        buf[put] = '\0';
        int held = unread - movable;
        // The held CR moves to the front so that the bytes read next follow it directly.
        if (held > 0)
            fp->buf[0] = '\r';
        fp->off = 0;
        fp->len = held;
        ssize_t r;
        do {
            // F_BUFSIZE must exceed F_READSIZE by at least one byte, for the NUL written at
            // buf[len] after a full read.
            r = read(fp->hfile, fp->buf + held, F_READSIZE - held);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            int e = errno;
            trace_sys(&g_logh, 1, 705, "ReadFile error %d", e);
            fp->err = 1;
            errno = e;
            return nullptr;
        }
        fp->len = held + static_cast<int>(r);
        fp->buf[fp->len] = '\0';
        if (r == 0) {
            if (held > 0 && room > 0) {   // a lone CR ends the file
                buf[put++] = '\r';
                buf[put] = '\0';
                fp->off = fp->len;
            }
            if (put > 0) {
                // A held CR that found no room is still unread; err then stays 0 and the next call
                // delivers it.
                if (fp->off == fp->len)
                    fp->err = -1;
                errno = 0;
                return buf;
            }
            errno = 0;
            return nullptr;
        }
    }
}

// Writes straight to the descriptor without buffering. After reads the descriptor stands ahead of
// the caller by the bytes read in advance, so Fflush or Fseek has to come first. Returns the
// length, or -1, -2 or -3, so callers test for a value below zero.
int Fwrite(const char *data, size_t len, F_FILE *fp)
{
    if (data == nullptr || fp == nullptr) {
        trace_sys(&g_logh, 1, 706, "illegal argument (Fputs)");
        errno = EINVAL;
        return -1;
    }
    ssize_t r = write_all(fp->hfile, data, len);
    if (r < 0) {
        int e = errno;
        trace_sys(&g_logh, 1, 707, "WriteFile:1 error %d", e);
        fp->err = 1;
        ml_tempfail();
        errno = e;
        return -2;
    }
    if (static_cast<size_t>(r) != len) {
        trace_sys(&g_logh, 1, 708, "WriteFile:1 error (length)");
        fp->err = 1;
        ml_tempfail();
        errno = ENOSPC;
        return -3;
    }
    fp->err = 0;
    errno = 0;
    return static_cast<int>(r);
}

int Fputs(const char *text, F_FILE *fp)
{
    return Fwrite(text, text != nullptr ? strlen(text) : 0, fp);
}

// The end mark -1 is no error and is cleared, so the next Fgets reads the file again instead of
// returning nullptr at once. A null stream counts as an error.
int Ferror(F_FILE *fp)
{
    if (fp == nullptr)
        return 1;
    if (fp->err == -1) {
        fp->err = 0;
        return 0;
    }
    return fp->err;
}

// Drops the bytes read ahead and moves the descriptor back to where the caller stands: with len
// 100 and off 40 it goes back 60 bytes. No data is written, since writes are not buffered.
int Fflush(F_FILE *fp)
{
    int back = fp->len - fp->off;
    if (back > 0 && lseek(fp->hfile, -static_cast<off_t>(back), SEEK_CUR) < 0) {
        trace_sys(&g_logh, 1, 712, "SetFilePointer error %d", errno);
        return -1;
    }
    fp->off = fp->len = 0;
    fp->buf[0] = '\0';
    return 0;
}

// Without the Fflush, SEEK_CUR would count from the end of the bytes read ahead. The end mark is
// cleared so reading can go on, while an error of 1 stays.
int Fseek(F_FILE *fp, off_t offset, int whence)
{
    if (Fflush(fp) != 0) {
        trace_sys(&g_logh, 1, 713, "Fflush error %d", errno);
        return -1;
    }
    if (lseek(fp->hfile, offset, whence) < 0) {
        trace_sys(&g_logh, 1, 714, "SetFilePointer error %d", errno);
        return -1;
    }
    if (fp->err == -1)
        fp->err = 0;
    return 0;
}

// Bytes read ahead do not count: a descriptor at 8000 with len 8000 and off 120 gives 120.
off_t Ftell(F_FILE *fp)
{
    off_t cur = lseek(fp->hfile, 0, SEEK_CUR);
    return cur < 0 ? -1 : cur - (fp->len - fp->off);
}

// Waits for the lock without a time limit, and retries the open once a second while memory or
// descriptors run short. Other errors return -1 with errno set.
int mllk_open(const char *path, int flags, int mode)
{
    int fd;
    for (;;) {
        fd = open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0)
            break;
        if (!lock_retry_errno(errno))
            return -1;
        sleep(1);
    }
    int r;
    do {
        r = flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

namespace {

/* The record of the turn mark: the lock file's first byte. */
struct flock first_byte(short type)
{
    // The braces also zero l_pid, which the F_OFD commands require to be 0.
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    return l;
}

int turn_lock(int fd, int cmd, short type)
{
    struct flock l = first_byte(type);
    return fcntl(fd, cmd, &l);
}

} // namespace

// The mark belongs to the open file description and goes away when its last descriptor is closed.
// fd must be open for writing. A signal can end the wait with EINTR, which is left to the caller.
int ml_turn_take(int fd)
{
    return turn_lock(fd, F_OFD_SETLKW, F_WRLCK);
}

// Waits until no other description holds the mark, then lets go at once, so nothing is held on
// return. The read lock lets several waiters pass together.
int ml_turn_wait(int fd)
{
    int r;
    while ((r = turn_lock(fd, F_OFD_SETLKW, F_RDLCK)) != 0 && errno == EINTR)
        ;
    if (r != 0)
        return -1;
    return turn_lock(fd, F_OFD_SETLK, F_UNLCK);
}

// A read-lock probe conflicts only with a write lock, so waiters in ml_turn_wait do not count as a
// mark, nor does a lock held through this same description. If fcntl fails, the answer is 0.
int ml_turn_marked(int fd)
{
    struct flock l = first_byte(F_RDLCK);
    return fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

int mllk_close(int fd)
{
    if (flock(fd, LOCK_UN) != 0)
        trace_sys(&g_logh, 1, 854, "mllk_close, flock failed (fds %d) errno=%d: %m", fd, errno);
    return close(fd);
}

// Everything is zeroed first, so a missing file or key reads as 0. A key ignores case but must
// start the line and be followed directly by the equals sign. A later line overrides an earlier
// one.
void local_conf2(local_conf *lc)
{
    if (lc == nullptr)
        return;
    memset(lc, 0, sizeof *lc);
    static const struct {
        const char *key;
        size_t field;
    } keys[] = {
        {"smtp_port", offsetof(local_conf, smtp_port)},
        {"pop_port", offsetof(local_conf, pop_port)},
        {"pops_port", offsetof(local_conf, pops_port)},
        {"imap_port", offsetof(local_conf, imap_port)},
        {"imaps_port", offsetof(local_conf, imaps_port)},
        {"http_port", offsetof(local_conf, http_port)},
        {"https_port", offsetof(local_conf, https_port)},
        {"force_auth", offsetof(local_conf, force_auth)},
        {"ml_resent_header", offsetof(local_conf, ml_resent_header)},
        {"ml_remove_bracket", offsetof(local_conf, ml_remove_bracket)},
        {"ml_maxmsgsize", offsetof(local_conf, ml_maxmsgsize)},
        {"ml_webpasswd", offsetof(local_conf, ml_webpasswd)},
    };
    std::string path = vm_path("/opt/valmora/mail/local.conf");
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return;
    char line[128];
    while (fgets(line, sizeof line, f) != nullptr) {
        // A longer line arrives in pieces; a piece that is not a line
        // start is never taken for a key.
        bool whole = strchr(line, '\n') != nullptr;
        for (const auto &k : keys) {
            size_t kl = strlen(k.key);
            if (strncasecmp(line, k.key, kl) == 0 && line[kl] == '=') {
                *reinterpret_cast<int *>(reinterpret_cast<char *>(lc) + k.field) =
                    atoi(line + kl + 1);
                break;
            }
        }
        while (!whole && fgets(line, sizeof line, f) != nullptr)
            whole = strchr(line, '\n') != nullptr;
    }
    fclose(f);
}

// Returns the number of characters stored, not the length wanted. One byte of the buffer stays
// unused: size 10 stores and returns at most 8.
int snprintf_(char *buf, size_t size, const char *fmt, ...)
{
    if (size < 2) {
        if (size == 1)
            buf[0] = '\0';
        return 0;
    }
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(buf, size - 1, fmt, ap);
    va_end(ap);
    if (r < 0) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(r) < size - 2 ? r : static_cast<int>(size - 2);
}

// n covers the added characters and the NUL, so at most n - 1 are added and text needs room for
// strlen(text) + n bytes.
char *strncat_(char *text, const char *add, size_t n)
{
    if (n == 0)
        return text;
    size_t tl = strlen(text);
    size_t al = strnlen(add, n - 1);
    memcpy(text + tl, add, al);
    text[tl + al] = '\0';
    return text;
}

// Cuts to n - 1 characters and ends with a NUL whenever n is not 0; unlike strncpy it does not pad
// the rest.
char *strncpy_(char *dst, const char *src, size_t n)
{
    if (n == 0)
        return dst;
    size_t l = strnlen(src, n - 1);
    memcpy(dst, src, l);
    dst[l] = '\0';
    return dst;
}

char *sncpy(char *dst, const char *src, int n)
{
    return n <= 0 ? dst : strncpy_(dst, src, static_cast<size_t>(n));
}

// Cuts at the first CR or LF wherever it stands, while strip_endchar works back from the end.
char *chop(char *text)
{
    text[strcspn(text, "\r\n")] = '\0';
    return text;
}

void strip_endchar(char *text)
{
    size_t l = strlen(text);
    while (l > 0 && strchr(" \t\r\n", text[l - 1]) != nullptr)
        text[--l] = '\0';
}

char *skipdigit(char *text)
{
    while (*text >= '0' && *text <= '9')
        text++;
    return text;
}

// A sign is not accepted, so -5 gives 0. Values beyond 32 bits wrap: 4294967296 gives 0.
uint32_t atodw(const char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    uint32_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        v = v * 10 + static_cast<uint32_t>(*text - '0');
    return v;
}

char *skip_space_tab(char *text)
{
    // Shared by all calls with a null pointer, so callers must not write to it.
    static char empty[1] = "";
    if (text == nullptr)
        return empty;
    while (*text == ' ' || *text == '\t')
        text++;
    return text;
}

} // extern "C"
