/*
 * unix_io.cpp - the buffered socket streams (NTFILE) of the mail daemons.
 *
 * The reader never blocks in a system call: sockets are non-blocking and
 * every wait is a poll bounded by the time left of the line's time-out.
 * Pending replies are flushed before the reader waits, so pipelined
 * replies leave in few packets.  Errors are sticky.  Under TLS the OpenSSL
 * session replaces recv/send.  Also the protocol trace lines and the
 * per-thread trace buffer (file <queue root>/log/trc<pid>).
 */
#include "smtp.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Without NT_SOCKET the stored fd is not used for I/O: input comes from descriptor 0 and output
// goes to 1, as out_fd shows. Waits must use these two helpers so that they poll the descriptor
// the transfer really uses.
int in_fd(const NTFILE *fp)
{
    return (fp->flag & NT_SOCKET) ? fp->fd : 0;
}

int out_fd(const NTFILE *fp)
{
    return (fp->flag & NT_SOCKET) ? fp->fd : 1;
}

/* Puts the stream into error with err; returns -1. */
int set_error(NTFILE *fp, int err)
{
    // NT_ERR makes later reads, writes and flushes refuse at once and return sv_errno again, until
    // nt_clearerr. An err of 0 is allowed: it marks TLS failures that have no system error behind
    // them.
    fp->flag |= NT_ERR;
    fp->sv_errno = err;
    errno = err;
    return -1;
}

// An ms of 0 means wait without limit, not a plain check. Callers with a computed time left must
// therefore rule out 0 first, as the read paths do with their remaining <= 0 tests. Returns above
// 0 when ready, 0 on time-out, -1 with errno set on failure.
int poll_one(int fd, short events, unsigned int ms)
{
    struct pollfd p = {fd, events, 0};
    int r;
    do {
        r = poll(&p, 1, ms == 0 ? -1 : static_cast<int>(ms));
    } while (r < 0 && errno == EINTR);
    return r;
}

void warn(int msgno, const char *text)
{
    trace_sys(&g_svclogh, 3, msgno, "%s", text);
}

/* Copies up to max bytes of the buffered input (through the first line
 * feed when there is one) into str; the count copied. */
size_t take_line(NTFILE *fp, char *str, size_t max, size_t len)
{
    // A line longer than max is handed out in pieces: with max 4 and "abcdef\n" buffered, this
    // call gives "abcd" and leaves "ef\n" for the next one. str needs room for max + 1 bytes
    // because of the NUL.
    len = std::min(len, max);
    memcpy(str, fp->ip, len);
    str[len] = '\0';
    fp->ip += len;
    return len;
}

// When failed is returned, the stream already carries NT_EOF or NT_ERR, so the caller only has to
// stop.
enum class wait_result { again, failed };

/* One TLS read failure: wait and retry, or fail. */
wait_result tls_read_failed(NTFILE *fp, int r, long remaining)
{
    // The result must be classified before anything else runs, since the flush below makes TLS
    // calls of its own on the same session.
    int e = SSL_get_error(fp->ssl, r);
    int fd = in_fd(fp);
    switch (e) {
    case SSL_ERROR_WANT_READ: {
        // Sends queued replies before sleeping; a peer that waits for them would otherwise never
        // send the input this read needs. A failed flush has already recorded its error, hence the
        // bare flag test after it.
        nt_fflush(fp);
        if (fp->flag & NT_ERR)
            return wait_result::failed;
        if (remaining <= 0) {
            warn(460, "SSL_read: timeout");
            set_error(fp, ETIMEDOUT);
            return wait_result::failed;
        }
        int p = nt_readable(fd, remaining);
        if (p > 0)
            return wait_result::again;
        if (p == 0) {
            warn(461, "SSL_read: timeeout");
            set_error(fp, ETIMEDOUT);
        } else {
            trace_sys(&g_svclogh, 3, 462, "SSL_read: poll err: %m");
            // errno still holds the poll failure here, because the trace wrappers restore it after
            // logging.
            set_error(fp, errno);
        }
        return wait_result::failed;
    }
    // The TLS layer has protocol bytes of its own to send before it can go on reading, so this
    // wait is for writability although the call was a read. It is still charged to the time left
    // for the line.
    case SSL_ERROR_WANT_WRITE: {
        warn(463, "SSL_read: SSL_ERROR_WANT_WRITE");
        if (remaining <= 0) {
            warn(464, "SSL_read: timeout");
            set_error(fp, ETIMEDOUT);
            return wait_result::failed;
        }
        int p = nt_writable(fd, remaining);
        if (p > 0)
            return wait_result::again;
        if (p == 0) {
            warn(465, "SSL_read: poll timeout");
            set_error(fp, ETIMEDOUT);
        } else {
            warn(466, "SSL_read: poll err");
            set_error(fp, errno);
        }
        return wait_result::failed;
    }
    // A close notification from the peer ends up as NT_ERR with errno 0, not as NT_EOF, so callers
    // see nt_ferror and not nt_feof.
    case SSL_ERROR_ZERO_RETURN:
        warn(467, "SSL_read: SSL_ERROR_ZERO_RETURN");
        set_error(fp, 0);
        return wait_result::failed;
    case SSL_ERROR_WANT_X509_LOOKUP:
        warn(468, "SSL_read: SSL_ERROR_WANT_X509_LOOKUP");
        set_error(fp, 0);
        return wait_result::failed;
    case SSL_ERROR_SSL:
        // The reason code belongs to this read because refill empties the error queue before each
        // SSL_read. The case is treated as a normal end of input, like a plain recv that returns
        // 0.
        if (r == 0 && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            // The peer closed the connection without a close notification.
            ERR_clear_error();
            fp->flag |= NT_EOF;
            fp->sv_errno = 0;
            errno = 0;
            return wait_result::failed;
        }
        warn(469, "SSL_read: SSL_ERROR_SSL");
        ERR_clear_error();
        set_error(fp, 0);
        return wait_result::failed;
    case SSL_ERROR_SYSCALL:
        // refill sets errno to 0 before SSL_read, so a 0 here means that no system call failed and
        // the connection simply ended.
        if (r == 0 && errno == 0) {
            fp->flag |= NT_EOF;
            fp->sv_errno = 0;
            return wait_result::failed;
        }
        trace_sys(&g_svclogh, 3, 470, "SSL_read: SSL_ERROR_SYSCALL: %m");
        set_error(fp, errno);
        return wait_result::failed;
    default:
        warn(471, "SSL_read: SSL_ERROR_ xxx");
        set_error(fp, 0);
        return wait_result::failed;
    }
}

/* One plain read failure (r < 0): wait and retry, or fail. */
wait_result plain_read_failed(NTFILE *fp, long remaining)
{
    // Only EINTR and "no data yet" can lead to a retry. errno has to be examined before the flush
    // below, which may change it.
    if (errno == EINTR)
        return wait_result::again;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        set_error(fp, errno);
        return wait_result::failed;
    }
    nt_fflush(fp);
    if (fp->flag & NT_ERR)
        return wait_result::failed;
    if (remaining <= 0) {
        set_error(fp, ETIMEDOUT);
        return wait_result::failed;
    }
    int p = nt_readable(in_fd(fp), remaining);
    if (p > 0)
        return wait_result::again;
    // nt_readable returns 0 without setting errno, so a time-out has to be given its own code.
    set_error(fp, p == 0 ? ETIMEDOUT : errno);
    return wait_result::failed;
}

/* Refills the input buffer; false once the stream reached its end or an error. */
bool refill(NTFILE *fp, long start)
{
    // Moves the unread bytes to the front to make room. nt_fgetsn calls this only with fewer than
    // NT_BUFSIZ bytes unread, so want is at least 1. The NUL after a full buffer lands at index
    // 4096, inside the 4100 bytes of the region.
    size_t avail = fp->ibuf + fp->icnt - fp->ip;
    memmove(fp->ibuf, fp->ip, avail);
    fp->icnt = static_cast<int>(avail);
    fp->ip = fp->ibuf;
    fp->ibuf[fp->icnt] = '\0';
    for (;;) {
        char *room = fp->ibuf + fp->icnt;
        int want = NT_BUFSIZ - fp->icnt;
        ssize_t r;
        if (fp->ssl != nullptr) {
            // SSL_get_error looks at the thread's error queue as well as the return value, so an
            // old entry left there would make this read look failed. Clearing errno serves the
            // end-of-input test in tls_read_failed.
            ERR_clear_error();
            errno = 0;
            r = SSL_read(fp->ssl, room, want);
        } else if (fp->flag & NT_SOCKET) {
            r = recv(fp->fd, room, want, 0);
        } else {
            r = read(0, room, want);
        }
        if (r > 0) {
            fp->icnt += static_cast<int>(r);
            fp->ibuf[fp->icnt] = '\0';
            return true;
        }
        // Under TLS a 0 is not yet proof of end of input; tls_read_failed has to ask the library
        // for the cause.
        if (r == 0 && fp->ssl == nullptr) {
            fp->flag |= NT_EOF;
            fp->sv_errno = 0;
            errno = 0;
            return false;
        }
        // start is the moment nt_fgetsn was entered, so bytes that trickle in do not extend the
        // limit. With a time-out of 3600000, a start of 1000 and a timer of 61000, 3540000 ms are
        // left. The limit is looked at only when a read brings nothing.
        long remaining = static_cast<long>(fp->read_timeout) - (nt_gettimer() - start);
        wait_result w = fp->ssl != nullptr ? tls_read_failed(fp, static_cast<int>(r), remaining)
                                           : plain_read_failed(fp, remaining);
        if (w == wait_result::failed)
            return false;
    }
}

/* Waits until a TLS write may be retried; false (logged) when it may not. */
bool tls_write_wait(NTFILE *fp, int r)
{
    int e = SSL_get_error(fp->ssl, r);
    int fd = out_fd(fp);
    // A TLS write may need input from the peer first. That wait gets the full write time-out, as
    // does each later one, so a flush of several waits can last longer than write_timeout.
    if (e == SSL_ERROR_WANT_READ) {
        int p = nt_readable(fd, fp->write_timeout);
        if (p > 0)
            return true;
        warn(p == 0 ? 473 : 474, p == 0 ? "SSL_write: timeout" : "SSL_write: poll err");
        errno = p == 0 ? ETIMEDOUT : errno;
        return false;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
        int p = nt_writable(fd, fp->write_timeout);
        if (p > 0)
            return true;
        if (p == 0) {
            warn(475, "SSL_write: timeout");
            errno = ETIMEDOUT;
        } else {
            trace_sys(&g_svclogh, 3, 476, "SSL_write: poll err: %m");
        }
        return false;
    }
    // These cases end the write. errno tells nt_fflush what to record: the system error for
    // SSL_ERROR_SYSCALL, 0 for the others.
    switch (e) {
    case SSL_ERROR_SYSCALL:
        trace_sys(&g_svclogh, 3, 481, "SSL_write: SSL_ERROR_SYSCALL:%m");
        break;
    case SSL_ERROR_ZERO_RETURN:
        warn(478, "SSL_write: SSL_ERROR_ZERO_RETURN");
        errno = 0;
        break;
    case SSL_ERROR_WANT_X509_LOOKUP:
        warn(479, "SSL_write: SSL_ERROR_WANT_X509_LOOKUP");
        errno = 0;
        break;
    case SSL_ERROR_SSL:
        warn(480, "SSL_write: SSL_ERROR_SSL");
        errno = 0;
        break;
    default:
        warn(482, "SSL_write: SSL_ERROR xxxx");
        errno = 0;
        break;
    }
    ERR_clear_error();
    return false;
}

/* Waits until a plain write may be retried; false when it may not. */
bool plain_write_wait(NTFILE *fp)
{
    if (errno == EINTR)
        return true;
    // Returns with errno untouched, so that nt_fflush can store the real cause in the stream.
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return false;
    int p = nt_writable(out_fd(fp), fp->write_timeout);
    if (p > 0)
        return true;
    if (p == 0)
        errno = ETIMEDOUT;
    return false;
}

/* Queues len bytes, flushing whenever the buffer fills; -1 on a failed flush. */
int queue_bytes(NTFILE *fp, const char *s, size_t len)
{
    while (len > 0) {
        // With 4000 bytes pending and 200 to add, the first round copies 96 and flushes the full
        // 4096, and the second leaves 104 pending. Text therefore stays queued until the buffer
        // fills, someone flushes, or the reader has to wait.
        size_t n = std::min(len, static_cast<size_t>(NT_BUFSIZ - fp->ocnt));
        memcpy(fp->obuf + fp->ocnt, s, n);
        fp->ocnt += static_cast<int>(n);
        s += n;
        len -= n;
        if (fp->ocnt >= NT_BUFSIZ && nt_fflush(fp) != 0)
            return -1;
    }
    return 0;
}

/* Checks a stream for writing; 1 ready, 0 NULL stream, -1 refused. */
int writable_stream(NTFILE *fp)
{
    // The 0 is passed on by the writers as their own result, so writing to a NULL stream does
    // nothing and is not reported as an error.
    if (fp == nullptr)
        return 0;
    if (fp->obuf == nullptr || !(fp->flag & NT_WR)) {
        errno = EINVAL;
        return -1;
    }
    if (fp->flag & NT_ERR) {
        errno = static_cast<int>(fp->sv_errno);
        return -1;
    }
    return 1;
}

int write_text(NTFILE *fp, const char *s, size_t len)
{
    if (queue_bytes(fp, s, len) != 0)
        return -1;
    if ((fp->flag & NT_AUTOFLUSH) && nt_fflush(fp) != 0)
        return -1;
    // The count is of bytes accepted, not bytes sent: without NT_AUTOFLUSH a send failure may show
    // up only at a later write or flush.
    return static_cast<int>(len);
}

} // namespace

extern "C" {

NTFILE *nt_fdopenex2(int fd, int flag, mem_ext *arena)
{
    if (fd == -1)
        return nullptr;
    if ((flag & (NT_RD | NT_WR)) == 0) {
        errno = EINVAL;
        return nullptr;
    }
    // The structure and both buffer regions are one allocation, which lets nt_fclose release
    // everything with a single free. Both regions are reserved even for a one-way stream; the
    // pointer of the unused direction stays NULL, and the reader and writers refuse on it with
    // EINVAL.
    auto *block = static_cast<char *>(HeapMemMalloc(sizeof(NTFILE) + 2 * NT_BUFREGION, arena));
    if (block == nullptr)
        return nullptr;
    memset(block, 0, sizeof(NTFILE) + 2 * NT_BUFREGION);
    auto *fp = reinterpret_cast<NTFILE *>(block);
    if (flag & NT_RD) {
        fp->ibuf = block + sizeof(NTFILE);
        fp->ip = fp->ibuf;
    }
    if (flag & NT_WR)
        fp->obuf = block + sizeof(NTFILE) + NT_BUFREGION;
    fp->fd = fd;
    fp->flag = flag;
    fp->read_timeout = NT_READ_TIMEOUT;
    // Until the caller sets a write time-out, waits for writability have no limit.
    fp->write_timeout = 0;
    return fp;
}

NTFILE *nt_fdopenex(int fd, int flag)
{
    LPTCB tp = thr_tcb();
    if (tp == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    return nt_fdopenex2(fd, flag, tp->heap);
}

char *nt_fgetsn(char *str, int n, NTFILE *fp, size_t *len)
{
    *len = 0;
    if (fp == nullptr)
        return nullptr;
    // An n below 2 leaves no room for one byte and the NUL.
    if (fp->ibuf == nullptr || n < 2) {
        errno = EINVAL;
        return nullptr;
    }
    if (fp->flag & (NT_EOF | NT_ERR)) {
        errno = static_cast<int>(fp->sv_errno);
        return nullptr;
    }
    str[0] = '\0';
    long start = nt_gettimer();
    size_t max = static_cast<size_t>(n) - 1;
    for (;;) {
        size_t avail = fp->ibuf + fp->icnt - fp->ip;
        if (auto *nl = static_cast<char *>(memchr(fp->ip, '\n', avail))) {
            *len = take_line(fp, str, max, nl - fp->ip + 1);
            return str;
        }
        // No line feed yet: a piece is handed out only when more than max bytes are waiting or the
        // buffer is full. With n 5, "abcd" still waits for more input, while "abcde" returns
        // "abcd".
        if (avail > max || avail >= NT_BUFSIZ) {
            *len = take_line(fp, str, max, avail);
            return str;
        }
        if (!refill(fp, start))
            break;
    }
    // End of input, error or time-out: hand out what is left as a last piece.
    int saved = errno;
    // An unfinished last line is returned as a success. The flag set by refill stays on the
    // stream, so the failure normally shows at the next call, which returns NULL with the saved
    // errno.
    size_t avail = fp->ibuf + fp->icnt - fp->ip;
    if (avail == 0) {
        errno = saved;
        return nullptr;
    }
    *len = take_line(fp, str, max, avail);
    fp->ip = fp->ibuf;
    fp->icnt = 0;
    fp->ibuf[0] = '\0';
    return str;
}

char *nt_fgets(char *str, int n, NTFILE *fp)
{
    size_t len;
    return nt_fgetsn(str, n, fp, &len);
}

int nt_fprintf(NTFILE *fp, const char *fmt, ...)
{
    int ok = writable_stream(fp);
    if (ok <= 0)
        return ok;
    char text[NT_PRINTF_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (len < 0)
        return -1;
    // vsnprintf returns the length the whole text would have had, so it is capped at what the
    // buffer holds: a 5000-byte result queues, and returns, 4094.
    return write_text(fp, text, std::min(static_cast<size_t>(len), static_cast<size_t>(NT_PRINTF_MAX)));
}

int nt_fputs(const char *s, NTFILE *fp)
{
    int ok = writable_stream(fp);
    if (ok <= 0)
        return ok;
    return write_text(fp, s, strlen(s));
}

int nt_fflush(NTFILE *fp)
{
    if (fp == nullptr)
        return 0;
    if (fp->fd == -1 || (fp->flag & NT_ERR)) {
        errno = static_cast<int>(fp->sv_errno);
        return -1;
    }
    // After a flush the next read tries the descriptor again instead of returning NULL on a
    // remembered end of input.
    fp->flag &= ~NT_EOF;
    if (fp->obuf == nullptr)
        return 0;
    int sent = 0;
    while (sent < fp->ocnt) {
        const char *p = fp->obuf + sent;
        int left = fp->ocnt - sent;
        ssize_t r;
        bool retry;
        if (fp->ssl != nullptr) {
            ERR_clear_error();
            // A TLS write that has to be retried must be repeated with the same data. That holds
            // here because sent, and with it p and left, moves only after a successful write.
            r = SSL_write(fp->ssl, p, left);
            retry = r <= 0 && tls_write_wait(fp, static_cast<int>(r));
        } else {
            r = (fp->flag & NT_SOCKET) ? send(fp->fd, p, left, MSG_NOSIGNAL) : write(1, p, left);
            retry = r < 0 && plain_write_wait(fp);
        }
        if (r > 0) {
            sent += static_cast<int>(r);
        } else if (!retry) {
            // A write that returned 0 with no error code is recorded as a broken pipe, so the
            // stream gets a meaningful errno.
            if (r == 0 && errno == 0)
                errno = EPIPE;
            return set_error(fp, errno);
        }
    }
    fp->ocnt = 0;
    return 0;
}

void nt_shutdown(NTFILE *fp)
{
    if (fp == nullptr)
        return;
    nt_fflush(fp);
    if (fp->ssl != nullptr)
        SSL_shutdown(fp->ssl);
    if (!(fp->flag & NT_SOCKET) || fp->fd < 0)
        return;
    // Ends only the sending side, then reads and discards what the peer still sends. Closing a
    // socket with unread input can make TCP reset the connection and lose the last replies on
    // their way.
    shutdown(fp->fd, SHUT_WR);
    char scratch[NT_BUFSIZ];
    char *sink = fp->ibuf != nullptr ? fp->ibuf : scratch;
    // Bounded to 10 reads of up to 4096 bytes, each after a wait of at most 3 seconds, so a peer
    // that keeps sending cannot hold the thread for good. After a wait that times out, the
    // non-blocking recv fails and ends the loop.
    for (int i = 0; i < 10; i++) {
        nt_readable(fp->fd, 3000);
        if (recv(fp->fd, sink, NT_BUFSIZ, 0) <= 0)
            break;
    }
    if (fp->ibuf != nullptr) {
        fp->icnt = 0;
        fp->ip = fp->ibuf;
        fp->ibuf[0] = '\0';
    }
    shutdown(fp->fd, SHUT_RD);
}

// Pending output is not sent here; call nt_fflush or nt_shutdown first. The stream pointer and
// both of its buffers are gone afterwards.
int nt_fclose(NTFILE *fp)
{
    if (fp == nullptr)
        return 0;
    if (fp->fd >= 0)
        close(fp->fd);
    if (fp->ssl != nullptr)
        SSL_free(fp->ssl);
    ThrMemFree(fp);
    return 0;
}

int nt_feof(NTFILE *fp)
{
    return fp != nullptr && (fp->flag & NT_EOF) ? 1 : 0;
}

// Also loads errno with the stream's saved error, even when the answer is 0, so a caller that
// needs the old errno must save it first.
int nt_ferror(NTFILE *fp)
{
    if (fp == nullptr)
        return 0;
    errno = static_cast<int>(fp->sv_errno);
    return (fp->flag & NT_ERR) ? 1 : 0;
}

void nt_clearerr(NTFILE *fp)
{
    if (fp == nullptr)
        return;
    fp->flag &= ~NT_ERR;
    fp->sv_errno = 0;
}

int nt_readable(int fd, unsigned int ms)
{
    return poll_one(fd, POLLIN, ms);
}

int nt_writable(int fd, unsigned int ms)
{
    return poll_one(fd, POLLOUT, ms);
}

long nt_gettimer(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    LPTCB tp = thr_tcb();
    long base = tp != nullptr ? static_cast<long>(tp->tls_started) : 0;
    // Milliseconds of wall-clock time since the second held in tls_started, or since the epoch
    // without a control block: 2.5 seconds after that second gives 2500. Only differences between
    // values taken on the same thread are meaningful.
    return (static_cast<long>(tv.tv_sec) - base) * 1000 + tv.tv_usec / 1000;
}

void TrcRecvMsg(const char *line)
{
    if (g_command == 1)
        return;
    // Room for the 3-byte prefix, at most 1028 bytes of the line and the NUL. The line is cut at
    // its first CR or LF, so one call logs one line.
    char text[3 + 1028 + 1] = ">> ";
    size_t len = strcspn(line, "\r\n");
    len = std::min(len, static_cast<size_t>(1028));
    memcpy(text + 3, line, len);
    text[3 + len] = '\0';
    if (LPTCB tp = thr_tcb())
        stack_push(text, tp->debug_data);
    trace_sys(&g_svclogh, 11, 1, "%s", text);
}

void TrcSendMsg(const char *text)
{
    LPTCB tp = thr_tcb();
    if (g_command == 1 || tp == nullptr)
        return;
    constexpr size_t bufsize = 1032;
    // Replies may be written in pieces, so the text is collected in the control block until a line
    // end arrives: "250 " logs nothing, and a following "OK\r\n" produces one record with both.
    if (tp->trcsend == nullptr) {
        tp->trcsend = static_cast<char *>(ThrMemAlloc(bufsize));
        if (tp->trcsend == nullptr)
            return;
        sncpy(tp->trcsend, "<< ", bufsize);
    }
    size_t have = strlen(tp->trcsend);
    size_t len = strlen(text);
    size_t fits = std::min(len, bufsize - 1 - have);
    memcpy(tp->trcsend + have, text, fits);
    tp->trcsend[have + fits] = '\0';
    // Text that does not fit also forces the record out, and the bytes beyond the 1032-byte buffer
    // are dropped from the trace. Cutting at index 3 afterwards keeps the "<< " prefix for the
    // next line.
    if (fits < len || strpbrk(tp->trcsend + 3, "\r\n") != nullptr) {
        chop(tp->trcsend);
        stack_push(tp->trcsend, tp->debug_data);
        trace_sys(&g_svclogh, 11, 1, "%s", tp->trcsend);
        tp->trcsend[3] = '\0';
    }
}

void write_trc(const char *text, int len)
{
    LPTCB tp = thr_tcb();
    if (tp == nullptr || len <= 0)
        return;
    size_t n = std::min(static_cast<size_t>(len), sizeof tp->trcbuf);
    // When the text would overflow, writing starts again at the front and the earlier contents no
    // longer count, since close_trc writes only the first trclen bytes. A text larger than the
    // buffer is cut to its size.
    if (tp->trclen + n > sizeof tp->trcbuf)
        tp->trclen = 0;
    memcpy(tp->trcbuf + tp->trclen, text, n);
    tp->trclen += static_cast<int>(n);
}

int open_trc(void)
{
    LPTCB tp = thr_tcb();
    if (tp == nullptr)
        return -1;
    // "trc" and a 10-digit process id take 13 characters, and 48 bytes beyond the queue root cover
    // "/log/", the name and the NUL.
    char name[32], path[sizeof g_PathQueue + 48];
    snprintf(name, sizeof name, "trc%u", static_cast<unsigned>(getpid()));
    snprintf(path, sizeof path, "%s/log/%s", g_PathQueue, name);
    tp->trcfd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    return tp->trcfd;
}

int close_trc(void)
{
    LPTCB tp = thr_tcb();
    if (tp == nullptr || tp->trcfd < 0)
        return -1;
    [[maybe_unused]] ssize_t w = write(tp->trcfd, tp->trcbuf, tp->trclen);
    int r = close(tp->trcfd);
    // Marks the trace file as closed, so a second call returns -1 instead of closing a descriptor
    // number that may have been reused.
    tp->trcfd = -1;
    return r;
}

}
