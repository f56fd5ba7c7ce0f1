/*
 * util.cpp - string and file helpers of the mail daemons, and the three
 * functions mq-deliverd exports to the mail modules it loads
 * (disk2memory, disk2stdout, sncat, with the switch g_debug).  The
 * exported ones use the calling thread's control block and arena, so a
 * module calls them on the daemon thread that invoked it.
 */
#include "smtp.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

// These helpers copy a stretch of an open file into memory or onto the session's stream, edit C
// strings in place or within a fixed buffer, and answer small file system questions. New memory
// comes from the calling thread's arena, except that strtoupper uses malloc on a thread without a
// control block. chop, findstr, skip_space_tab and adget return pointers into their argument, so
// those results live only as long as that text. Apart from this switch, no state is kept between
// calls.
__attribute__((visibility("default"))) int g_debug = 0;

__attribute__((visibility("default"))) char *disk2memory(int fd, unsigned offset, unsigned size)
{
    if (lseek(fd, offset, SEEK_SET) < 0)
        return nullptr;
    // size is widened before the byte for the NUL is added, so 0xFFFFFFFF cannot wrap to a request
    // of 0 bytes.
    auto *buf = static_cast<char *>(ThrMemAlloc(static_cast<size_t>(size) + 1));
    if (buf == nullptr)
        return nullptr;
    size_t got = 0;
    while (got < size) {
        ssize_t r = read(fd, buf + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        // End of file and a read error both end the loop quietly: 100 bytes asked of a 60-byte
        // file give 60 bytes and a NUL, and the caller is not told.
        if (r <= 0)
            break;
        got += r;
    }
    buf[got] = '\0';
    return buf;
}

// Returns the last nt_fputs result, 0 for a size of 0, or -1 when the seek fails. After the first
// short read the file is not read again: 3000 bytes asked of a 1500-byte file go out as 1024 and
// 476 bytes of data, then 1024 and 476 blanks.
__attribute__((visibility("default"))) int disk2stdout(int fd, unsigned offset, unsigned size)
{
    off_t sk = lseek(fd, offset, SEEK_SET);
    if (sk < 0)
        return static_cast<int>(sk);
    LPTCB tp = thr_tcb();
    NTFILE *net = tp != nullptr ? tp->net : nullptr;
    char buf[1025];
    unsigned left = size;
    int r = 0;
    bool short_file = false;
    while (left > 0) {
        unsigned want = left < 1024 ? left : 1024;
        ssize_t got = 0;
        if (!short_file) {
            got = read(fd, buf, want);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                if (got == 0)
                    trace_sys(&g_svclogh, 1, 1, "disk2stdout: EOF");
                else
                    trace_sys(&g_svclogh, 1, 1, "disk2stdout: %m");
                short_file = true;
                got = 0;
            }
        }
        if (short_file) {
            // Keep the receiver's byte count: blanks for what the file lacks.
            memset(buf, ' ', want);
            got = want;
        }
        buf[got] = '\0';
        // A NUL in the file would cut the text short; send it as a blank.
        for (ssize_t i = 0; i < got; i++) {
            if (buf[i] == '\0')
                buf[i] = ' ';
        }
        r = nt_fputs(buf, net);
        left -= static_cast<unsigned>(got);
    }
    return r;
}

// n is the size of the whole buffer, not the room left. With n = 8, "abcde" plus "xyz" has room
// for 2 more bytes and gives "abcdexy". A dst without a NUL in its first n bytes is cut to n - 1.
__attribute__((visibility("default"))) char *sncat(char *dst, const char *src, int n)
{
    if (n <= 0)
        return dst;
    size_t have = strnlen(dst, n);
    if (have >= static_cast<size_t>(n) - 1) {
        dst[n - 1] = '\0';
        return dst;
    }
    size_t room = n - 1 - have;
    size_t len = strnlen(src, room);
    memcpy(dst + have, src, len);
    dst[have + len] = '\0';
    dst[n - 1] = '\0';
    return dst;
}

char *sncpy(char *dst, const char *src, int n)
{
    if (n <= 0)
        return dst;
    size_t len = strnlen(src, n - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
    // The last byte is written even for a short text, so dst must really have n bytes.
    dst[n - 1] = '\0';
    return dst;
}

char *chop(char *s)
{
    s[strcspn(s, "\r\n")] = '\0';
    return s;
}

char *findstr(const char *s, const char *key)
{
    size_t klen = strlen(key);
    for (const char *p = s; *p != '\0'; p++) {
        if (strncasecmp(p, key, klen) == 0)
            return const_cast<char *>(p);
    }
    return klen == 0 ? const_cast<char *>(s) : nullptr;
}

char *skip_space_tab(char *s)
{
    if (s == nullptr)
        return nullptr;
    while (*s == ' ' || *s == '\t')
        s++;
    return s;
}

// The last byte is returned as unsigned, so bytes above 127 stay positive and 0 means an empty
// string.
int tail(const char *s)
{
    size_t len = strlen(s);
    return len == 0 ? 0 : static_cast<unsigned char>(s[len - 1]);
}

// Overwrites the '>' in the caller's text; null or a text without a leading '<' gives null.
char *adget(char *s)
{
    if (s == nullptr || s[0] != '<')
        return nullptr;
    if (char *end = strchr(s, '>'))
        *end = '\0';
    return s + 1;
}

char *get_postmaster(const char *line)
{
    char *copy = ThrStrdup(line);
    if (copy == nullptr)
        return const_cast<char *>(line);
    if (char *at = strrchr(copy, '@'))
        *at = '\0';
    if ((copy[0] == 'R' || copy[0] == 'F') && copy[1] == '<')
        return copy + 2;
    if (copy[0] == '<')
        return copy + 1;
    return copy;
}

// No length is checked: dst needs three bytes for each source byte plus the NUL, since "a b"
// becomes "a+20b".
void plus_add(const char *src, char *dst)
{
    static const char hex[] = "0123456789ABCDEF";
    for (; *src != '\0'; src++) {
        auto c = static_cast<unsigned char>(*src);
        if (c == '+' || c == '=' || c < 33 || c > 126) {
            *dst++ = '+';
            *dst++ = hex[c >> 4];
            *dst++ = hex[c & 15];
        } else {
            *dst++ = static_cast<char>(c);
        }
    }
    *dst = '\0';
}

char *strtoupper(const char *s)
{
    size_t len = strlen(s) + 1;
    auto *d = static_cast<char *>(thr_tcb() != nullptr ? ThrMemAlloc(len) : malloc(len));
    if (d == nullptr)
        return nullptr;
    for (size_t i = 0; i < len; i++)
        d[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
    return d;
}

time_t stat_mtime(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mtime : -1;
}

off_t stat_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Goes one level deep, because remove takes files and empty directories only. A directory that
// cannot be opened is skipped, but an entry that cannot be removed ends the whole call.
void rmdir_recursive(const char *pathtmp, const char *path)
{
    for (const char *dir : {pathtmp, path}) {
        DIR *d = opendir(dir);
        if (d == nullptr) {
            trace_sys(&g_svclogh, 1, 1, "rmdir_recursive(): opendir failed %s: %m", dir);
            continue;
        }
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string entry = std::string(dir) + "/" + e->d_name;
            if (remove(entry.c_str()) != 0) {
                // Logged before closedir, which could change the errno that "%m" prints.
                trace_sys(&g_svclogh, 1, 1, "rmdir_recursive(): remove failed %s: %m",
                          entry.c_str());
                closedir(d);
                return;
            }
        }
        closedir(d);
        remove(dir);
    }
}

}
