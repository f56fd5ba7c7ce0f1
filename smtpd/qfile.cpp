/*
 * qfile.cpp - the queue-file line writer and the head slots shared by the
 * queue-file writers, and the folder sync that makes a rename into qrcv durable.
 * Callers own the stream and the paths.
 */
#include "qfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

int qf_line(FILE *fp, char tag, const char *fmt, ...)
{
    char text[QF_LINE_MAX];
    text[0] = tag;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text + 1, sizeof text - 3, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    size_t len = 1 + std::min(static_cast<size_t>(n), sizeof text - 4);
    for (size_t i = 1; i < len; i++)
        if (text[i] == '\r' || text[i] == '\n')
            text[i] = ' ';
    text[len++] = '\r';
    text[len++] = '\n';
    return fwrite(text, 1, len, fp) == len ? 0 : -1;
}

int qf_head_slots(FILE *fp)
{
    if (fputs("h0     \r\n", fp) == EOF)
        return -1;
    return fprintf(fp, "wprocessing%243s\r\n", " ") < 0 ? -1 : 0;
}

int qf_filter_slots(FILE *fp)
{
    return fprintf(fp, "u%64s\r\ny%10s\r\n", " ", " ") < 0 ? -1 : 0;
}

int qf_set_hops(FILE *fp, unsigned hops)
{
    if (fflush(fp) != 0)
        return -1;
    long at = ftell(fp);
    char text[16];
    int n = snprintf(text, sizeof text, "h%u", hops);
    // the slot holds six characters after the tag
    if (n > 7 || fseek(fp, 0, SEEK_SET) != 0)
        return -1;
    if (fwrite(text, 1, n, fp) != static_cast<size_t>(n) || fflush(fp) != 0)
        return -1;
    return fseek(fp, at, SEEK_SET);
}

uint32_t qf_le32(uint32_t v)
{
    unsigned char b[4];
    memcpy(b, &v, 4);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

uint16_t qf_le16(uint16_t v)
{
    unsigned char b[2];
    memcpy(b, &v, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

int qf_sync_dir(const char *folder)
{
    int dfd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    int r = fsync(dfd);
    int err = errno;
    close(dfd);
    errno = err;
    return r;
}

int qf_hold(FILE *fp)
{
    return fcntl(fileno(fp), F_DUPFD_CLOEXEC, 0);
}

int qf_create_locked(const char *path, int fd)
{
    if (fd < 0) {
        std::string folder(path);
        size_t slash = folder.rfind('/');
        folder.resize(slash == std::string::npos ? 0 : slash);
        fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    }
    if (fd >= 0) {
        char self[40];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (flock(fd, LOCK_EX) == 0 && linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0)
            return fd;
        int err = errno;
        close(fd);
        if (err != EOPNOTSUPP && err != EISDIR && err != ENOENT) {
            errno = err;
            return -1;
        }
    }
    // Without unnamed files the name shows before the lock is taken; a
    // clean-up that removed it in between leaves the name to another inode
    // or none, and the file is given up.
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    struct stat mine, named;
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &mine) == 0 && stat(path, &named) == 0) {
        if (mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
            return fd;
        errno = ENOENT;
    }
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

}
