/*
 * hostid.cpp - this host's identity: the first line of /home/mail/#hostname,
 * read under an exclusive flock so that a writer that locks the same way is
 * never seen half-done.  Called by the daemons, the CGI runner, the command
 * gate and the domain removal at start-up; nothing in the suite writes the
 * file.
 */
#include "zad_internal.h"
#include "vmpath.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

/* The file descriptor, closed on every path. */
struct fd_owner {
    int fd;
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

extern "C" int zad_gethostname(char *buf, int len)
{
    std::string path = vm_path("/home/mail/#hostname");
    fd_owner f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0)
        return -1;
    if (flock(f.fd, LOCK_EX) != 0)
        return -1;
    char text[1024];
    ssize_t n = read(f.fd, text, sizeof text);
    flock(f.fd, LOCK_UN);
    if (n < 0)
        return -1;
    text[n < (ssize_t)sizeof text ? n : sizeof text - 1] = '\0';

    if (len <= 0)
        return 0;   // no room even for the terminator: nothing is written
    int copied = 0;
    for (const char *p = text; *p && *p != '\r' && *p != '\n' && copied < len - 1; p++)
        buf[copied++] = *p;
    buf[copied] = '\0';
    return 0;
}
