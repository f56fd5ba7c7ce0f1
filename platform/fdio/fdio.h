/*
 * fdio.h - the write loop of every file the suite writes whole: the console
 * frame's gate inputs, the webmail's files and downloads, the cache
 * maintenance commands, the deliverer's vacation and log lines; and the read
 * loop and the errno-keeping close of the mailbox core and the settings
 * module's files.
 *
 * Header only, of internal linkage, so that a loaded module carries its own
 * copy and binds nothing of the program that loads it.
 */
#ifndef FDIO_H
#define FDIO_H

#include <cerrno>
#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

/* Writes all n bytes of p, a write cut by a signal taken up again; false on
 * a failed write (errno kept) or one that wrote nothing. */
static inline bool fdio_write_all(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

/* Hands the file from its start to piece(data, n, offset) a bounded piece
 * at a time, a read cut by a signal taken up again; false with errno on a
 * read error, or when piece returns false. */
template <class Piece>
static inline bool fdio_each_piece(int fd, Piece piece)
{
    char buf[65536];
    off_t off = 0;
    for (;;) {
        ssize_t r = pread(fd, buf, sizeof buf, off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            return true;
        if (!piece(buf, static_cast<size_t>(r), off))
            return false;
        off += r;
    }
}

/* The whole file from its start into out (a std::string or a
 * std::vector<char>); false with errno on a read error. */
template <class Bytes>
static inline bool fdio_read_all(int fd, Bytes &out)
{
    out.clear();
    return fdio_each_piece(fd, [&](const char *p, size_t n, off_t) {
        out.insert(out.end(), p, p + n);
        return true;
    });
}

/* Closes fd (nothing when it is negative), errno kept for the caller. */
static inline void fdio_close_keep_errno(int fd)
{
    if (fd >= 0) {
        int err = errno;
        close(fd);
        errno = err;
    }
}

#endif
