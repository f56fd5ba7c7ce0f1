/*
 * retryd.cpp - main of mq-retryd, started by the service launcher as
 * "mq-retryd <service>[n] <mode> <unused>".  A mode beginning with "-r" is a
 * reload while the other daemons run: nothing is cleaned up or repaired.
 * Works in /home/mail, writes the pid marker /var/run/mail/<pid>, and stops
 * at once on SIGHUP or SIGTERM (marker removed, exit 0).
 */
#include "conf.h"
#include "dirlink.h"
#include "retry.h"
#include "smtp.h"
#include "vmpath.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

time_t now_seconds()
{
    return time(nullptr);
}

/* Ends the process when a stop signal has arrived. */
void stop_if_asked()
{
    if (service_stop_check() != 0)
        exit(0);
}

/* Sleeps, waking at once for a stop signal. */
int wait_seconds(long seconds)
{
    time_t end = time(nullptr) + seconds;
    for (;;) {
        stop_if_asked();
        long left = static_cast<long>(end - time(nullptr));
        if (left <= 0)
            return 0;
        struct pollfd p = {service_stop_fd(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left > 3600 ? 3600000 : left * 1000));
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string home = vm_path("/home/mail");
    if (chdir(home.c_str()) != 0) {
        // The checks below still run; paths are absolute.
    }
    service_args_t sa;
    service_args(argc, argv, &sa);
    g_reload = strncmp(sa.arg2, "-r", 2) == 0;

    svclog_init(1, &g_svclogh, 1);
    char *domain = zad_conf_init(nullptr);
    if (domain == nullptr) {
        trace(&g_svclogh, 1, 242, "mq-retryd  zad_conf_init error");
        exit(-1);
    }
    g_default_domain = domain;
    g_conf_daemon = CONF_RETRY;
    conf_init(1);
    retry_conf_t conf = {g_max_deliver_proc, queue_time.interval, queue_time.active};

    umask(017);
    service_stop_msgno(763);
    service_signals();
    daemon_status(1);

    retry_set_root(domain);
    makedir();
    svclog_open(&g_svclogh);
    select_deliverd_init(sa.procno, conf.deliverers);
    trace(&g_svclogh, 5, 243, "mq-retryd service started %s", "1.12");
    if (!g_reload)
        qrcvsndtmp_del();

    time_t last = time(nullptr);
    for (;;) {
        stop_if_asked();
        retry_pass();
        if (retry_wait(&conf, &last, now_seconds, wait_seconds) == 0)
            break;
    }
    return 0;
}
