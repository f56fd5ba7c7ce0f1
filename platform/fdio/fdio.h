/*
 * fdio.h - the write loop of every file the suite writes whole: the console
 * frame's gate inputs, the webmail's files and downloads, the cache
 * maintenance commands, the deliverer's vacation and log lines.
 *
 * Header only, of internal linkage, so that a loaded module carries its own
 * copy and binds nothing of the program that loads it.
 */
#ifndef FDIO_H
#define FDIO_H

#include <cerrno>
#include <cstddef>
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

#endif
