// rt-testd: a small daemon built on the runtime, for the tests only.  It is
// started by the launcher like the SMTP daemons, writes its pid marker,
// answers each connection on its plain listener with a greeting and echoes
// lines until QUIT, and stops on SIGHUP (after its connections end) and on
// SIGTERM (at once).
#include "smtp.h"

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char greeting[256];

void *session(void *arg)
{
    auto tp = static_cast<LPTCB>(arg);
    thr_ini(tp);
    nt_fputs(greeting, tp->net);
    char line[1024];
    while (nt_fgets(line, sizeof line, tp->net) != nullptr) {
        TrcRecvMsg(line);
        if (strncasecmp(line, "QUIT", 4) == 0) {
            nt_fputs("221 bye\r\n", tp->net);
            break;
        }
        nt_fprintf(tp->net, "250 %s\r\n", chop(line));
    }
    thr_fin(nullptr);
}

void start_session(int fd)
{
    LPTCB tp = get_tcb(nullptr);
    tp->net = nt_fdopenex2(fd, NT_SOCKET | NT_RD | NT_WR, tp->heap);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    while (pthread_create(&t, &attr, session, tp) != 0)
        sleep(1);
    pthread_attr_destroy(&attr);
}

} // namespace

int main(int argc, char **argv)
{
    service_args_t sa;
    service_args(argc, argv, &sa);
    snprintf(greeting, sizeof greeting, "220 %s %d pid=%d plain=%s tls=%s ready\r\n", sa.name,
             sa.procno, static_cast<int>(getpid()), sa.arg2, sa.arg3);
    umask(017);
    svclog_init(1, &g_svclogh, 1);
    int lfd = atoi(sa.arg2), tfd = atoi(sa.arg3);
    g_max_thread = 8;
    service_signals();
    if (getenv("RT_TESTD_DEAF") != nullptr)   // a daemon that hangs on to life
        signal(SIGTERM, SIG_IGN);
    daemon_status(1);
    while (service_stop_check() == 0) {
        struct pollfd fds[2] = {{service_stop_fd(), POLLIN, 0}, {lfd > 0 ? lfd : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0)
                start_session(fd);
        }
    }
    // Graceful stop: no new connections, the running ones finish.
    if (lfd > 0)
        close(lfd);
    if (tfd > 0)
        close(tfd);
    wait_all_thr_fin(0);
    return 0;
}
