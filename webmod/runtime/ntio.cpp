/*
 * ntio.cpp - buffered streams on non-blocking sockets, plain or through a
 * TLS session, with a total time limit per line read and per wait for
 * writability.  A failure marks the stream dead once and keeps its errno;
 * every later call fails at once with it.
 */
#include "ntio.h"
#include "rtlog.h"
#include "webrt.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

/* The result of an SSL_read or SSL_write as recv and send give it: the
 * count, 0 at the end, -1 with errno (EAGAIN when it would block). */
ssize_t ssl_result(SSL *ssl, int r)
{
    if (r > 0)
        return r;
    int e = SSL_get_error(ssl, r);
    // TLS may need the socket in either direction for one call. Both cases become EAGAIN, so the
    // callers poll and try again as they do on a plain socket.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    if (e == SSL_ERROR_ZERO_RETURN)
        return 0;
    // Callers store errno in the stream, so a failure must not leave it at 0.
    if (e != SSL_ERROR_SYSCALL || errno == 0)
        errno = EPROTO;
    return -1;
}

ssize_t stream_recv(NTFILE *fp, char *buf, size_t n)
{
    if (!fp->ssl)
        return recv(fp->fd, buf, n, 0);
    return ssl_result(fp->ssl, SSL_read(fp->ssl, buf, static_cast<int>(n)));
}

ssize_t stream_send(NTFILE *fp, const char *buf, size_t n)
{
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process.
    if (!fp->ssl)
        return send(fp->fd, buf, n, MSG_NOSIGNAL);
    ssize_t r = ssl_result(fp->ssl, SSL_write(fp->ssl, buf, static_cast<int>(n)));
    // For a write, the end of the TLS session is a failure. It needs an errno of its own because
    // nt_fflush hands errno to kill_stream.
    if (r == 0) {
        errno = EPIPE;
        return -1;
    }
    return r;
}

unsigned long long now_ms()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<unsigned long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void kill_stream(NTFILE *fp, int err)
{
    fp->flag |= NT_ERR;
    fp->sv_errno = err;
}

/* Copies up to room bytes of the buffered line (through its LF when one
 * is there) to dst. */
char *take_line(NTFILE *fp, char *dst, int room, const char *lf)
{
    // icnt counts from the start of ibuf, not from ip, so the unread part is icnt less what ip has
    // passed. What does not fit stays buffered for the next call, and dst must hold room + 1
    // bytes.
    int have = fp->icnt - static_cast<int>(fp->ip - fp->ibuf);
    int n = lf ? static_cast<int>(lf - fp->ip) + 1 : have;
    if (n > room)
        n = room;
    memcpy(dst, fp->ip, static_cast<size_t>(n));
    dst[n] = '\0';
    fp->ip += n;
    return dst;
}

}  // namespace

extern "C" {

unsigned nt_gettimer(void)
{
    web_tcb *t = tcbget();
    unsigned long long base = t ? static_cast<unsigned long long>(t->reqtime) * 1000 : 0;
    // Milliseconds since the request began, cut to unsigned. Callers subtract two readings, which
    // stays right across a wrap as long as the span itself fits.
    return static_cast<unsigned>(now_ms() - base);
}

int nt_readable(int fd, unsigned ms)
{
    pollfd p = {fd, POLLIN, 0};
    // An ms of 0 becomes -1, a wait without limit. The result is that of poll: above 0 when ready,
    // 0 on time-out, -1 with errno.
    return poll(&p, 1, ms ? static_cast<int>(ms) : -1);
}

int nt_writable(int fd, unsigned ms)
{
    pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, ms ? static_cast<int>(ms) : -1);
}

// On failure fd is left open and still belongs to the caller; on success nt_fclose closes it. The
// defaults are an hour for reading a line and half an hour for one wait to write.
NTFILE *nt_fdopenex(int fd, int flags)
{
    if (fd < 0)
        return nullptr;
    if (!(flags & (NT_IBUF | NT_OBUF))) {
        errno = EINVAL;
        return nullptr;
    }
    NTFILE *fp = static_cast<NTFILE *>(wrt_alloc(sizeof(NTFILE)));
    if (!fp)
        return nullptr;
    memset(fp, 0, sizeof *fp);
    fp->fd = fd;
    fp->read_timeout = 3600000;
    fp->write_timeout = 1800000;
    if (flags & NT_IBUF) {
        fp->ibuf = static_cast<char *>(wrt_alloc(NT_BUFSIZE + 1));
        if (!fp->ibuf) {
            wrt_free(fp);
            return nullptr;
        }
        fp->ibuf[0] = '\0';
        fp->ip = fp->ibuf;
        fp->flag |= NT_IBUF;
    }
    if (flags & NT_OBUF) {
        fp->obuf = static_cast<char *>(wrt_alloc(NT_BUFSIZE + 1));
        if (!fp->obuf) {
            wrt_free(fp->ibuf);
            wrt_free(fp);
            return nullptr;
        }
        fp->flag |= NT_OBUF;
    }
    return fp;
}

char *nt_fgets(char *dst, int n, NTFILE *fp)
{
    if (!fp || n < 2)
        return nullptr;
    if (!(fp->flag & NT_IBUF)) {
        errno = EINVAL;
        return nullptr;
    }
    if (fp->flag & (NT_EOF | NT_ERR)) {
        // After a plain end of input sv_errno is still 0, so a repeated call tells the end from a
        // failure by errno.
        errno = fp->sv_errno;
        return nullptr;
    }
    int room = n - 1;
    // Taken once, before the loop, so that a peer sending a few bytes at a time cannot stretch the
    // limit for the line.
    unsigned start = nt_gettimer();
    for (;;) {
        int have = fp->icnt - static_cast<int>(fp->ip - fp->ibuf);
        const char *lf = static_cast<const char *>(memchr(fp->ip, '\n', static_cast<size_t>(have)));
        /* a full buffer without LF goes out as a piece of a longer line */
        if (lf || have > room || have == NT_BUFSIZE)
            return take_line(fp, dst, room, lf);
        // Moving the unread part to the front makes room behind it. have is below NT_BUFSIZE here,
        // so at least one byte is asked for; a request for none would return 0 and look like the
        // end of input.
        memmove(fp->ibuf, fp->ip, static_cast<size_t>(have));
        fp->ip = fp->ibuf;
        fp->icnt = have;
        ssize_t r = stream_recv(fp, fp->ibuf + have, static_cast<size_t>(NT_BUFSIZE - have));
        if (r > 0) {
            if (fp->ibuf[have] == '\0') {
                webrt_log(5, 812, "SECURITY: zero-byte-stream detected");
                fp->flag |= NT_EOF;
                return nullptr;
            }
            fp->icnt += static_cast<int>(r);
            fp->ibuf[fp->icnt] = '\0';
            continue;
        }
        if (r == 0) {
            fp->flag |= NT_EOF;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The peer may be waiting for what is still in obuf before it answers, so output goes
            // out before the wait for input.
            if (fp->ocnt > 0 && nt_fflush(fp) < 0) {
                errno = fp->sv_errno;
                return nullptr;
            }
            unsigned spent = nt_gettimer() - start;
            if (spent < fp->read_timeout) {
                int w = nt_readable(fp->fd, fp->read_timeout - spent);
                if (w > 0)
                    continue;
                kill_stream(fp, w == 0 ? ETIMEDOUT : errno);
            } else {
                kill_stream(fp, ETIMEDOUT);
            }
            errno = ETIMEDOUT;
        } else {
            kill_stream(fp, errno);
        }
        /* input ended: the last line without LF, if any */
        if (have > 0)
            return take_line(fp, dst, room, nullptr);
        return nullptr;
    }
}

int nt_fflush(NTFILE *fp)
{
    if (fp->fd < 0 || (fp->flag & NT_ERR)) {
        errno = fp->sv_errno;
        return -1;
    }
    // Lets nt_fgets ask the socket again after an end of input. NT_ERR is never cleared.
    fp->flag &= ~NT_EOF;
    if (!(fp->flag & NT_OBUF))
        return 0;
    int sent = 0;
    while (sent < fp->ocnt) {
        ssize_t r = stream_send(fp, fp->obuf + sent, static_cast<size_t>(fp->ocnt - sent));
        if (r > 0) {
            sent += static_cast<int>(r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int w = nt_writable(fp->fd, fp->write_timeout);
            if (w > 0)
                continue;
            if (w == 0)
                errno = ETIMEDOUT;
        }
        kill_stream(fp, errno);
        return -1;
    }
    fp->ocnt = 0;
    return 0;
}

int nt_fputs(const char *s, NTFILE *fp)
{
    if (!fp)
        return 0;
    if (!(fp->flag & NT_OBUF)) {
        errno = EINVAL;
        return -1;
    }
    if (fp->flag & NT_ERR) {
        errno = fp->sv_errno;
        return -1;
    }
    int len = static_cast<int>(strlen(s));
    for (int done = 0; done < len;) {
        // A full buffer is flushed before more is added. For 10000 characters into an empty
        // stream, 4096 go out twice and 1808 stay buffered until the next flush or nt_fclose.
        if (fp->ocnt == NT_BUFSIZE && nt_fflush(fp) < 0)
            return -1;
        int n = std::min(len - done, NT_BUFSIZE - fp->ocnt);
        memcpy(fp->obuf + fp->ocnt, s + done, static_cast<size_t>(n));
        fp->ocnt += n;
        done += n;
    }
    if (fp->ocnt == NT_BUFSIZE && nt_fflush(fp) < 0)
        return -1;
    return len;
}

int nt_fprintf(NTFILE *fp, const char *fmt, ...)
{
    if (!fp)
        return 0;
    // Text longer than 4094 characters is cut there, and the result counts what was put into the
    // stream.
    char buf[4095];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return nt_fputs(buf, fp);
}

int nt_fclose(NTFILE *fp)
{
    if (!fp)
        return 0;
    if (fp->fd > 0) {
        // Short limits keep a silent peer from holding up the request while the stream closes.
        fp->write_timeout = 3000;
        nt_fflush(fp);
        if (fp->ssl)
            SSL_shutdown(fp->ssl);
        shutdown(fp->fd, SHUT_WR);
        fp->read_timeout = 1000;
        char drop[1024];
        // Input is read to its end before close, because closing a TCP socket with unread data can
        // send a reset that costs the peer the last output. A dead stream leaves the loop at once.
        if (fp->flag & NT_IBUF)
            while (nt_fgets(drop, sizeof drop, fp))
                ;
        shutdown(fp->fd, SHUT_RD);
        close(fp->fd);
    }
    // The stream owns the TLS session put into it, so the caller must not free it again.
    if (fp->ssl)
        SSL_free(fp->ssl);
    wrt_free(fp->ibuf);
    wrt_free(fp->obuf);
    wrt_free(fp);
    return 0;
}

}  // extern "C"
