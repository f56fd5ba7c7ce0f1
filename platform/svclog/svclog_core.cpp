/*
 * svclog_core.cpp - formatting and appending of log records for both builds.
 *
 * Records go to /opt/valmora/mail/log/svclog.log (through vm_path), opened
 * with O_APPEND; each record is one write(2), so lines of several processes
 * and threads never mix.  Control characters in a record become blanks so
 * that outside text cannot start a line of its own.
 */
#include "svclog_core.h"
#include "vmpath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int default_level = 41;
constexpr size_t max_record = 4096;

/* Path of the log file, worked out once per process before any signal
 * handler can need it. */
struct LogPaths {
    char file[4096];
    char dir[4096];
};

LogPaths &paths()
{
    static LogPaths p = [] {
        LogPaths lp{};
        vm_pathbuf("/opt/valmora/mail/log/svclog.log", lp.file, sizeof lp.file);
        vm_pathbuf("/opt/valmora/mail/log", lp.dir, sizeof lp.dir);
        return lp;
    }();
    return p;
}

/* The program's name, copied when the library is loaded: daemons write
 * their service name over their argument area, where the C library's
 * program_invocation_short_name points, before they prepare a log handle. */
char program_name[64];

void keep_program_name()
{
    if (program_name[0] == '\0')
        snprintf(program_name, sizeof program_name, "%s", program_invocation_short_name);
}

__attribute__((constructor)) void keep_program_name_at_load()
{
    keep_program_name();
}

int configured_level()
{
    std::string conf = vm_path("/opt/valmora/mail/svclog.conf");
    FILE *f = fopen(conf.c_str(), "re");
    if (f == nullptr)
        return default_level;
    int level = default_level;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "loglevel=", 9) == 0)
            level = atoi(line + 9);
    }
    fclose(f);
    return level;
}

/* mkdir -p of the log folder; async-signal-safe. */
void make_log_dir(const char *dir)
{
    char buf[4096];
    size_t n = strlen(dir);
    if (n >= sizeof buf)
        return;
    memcpy(buf, dir, n + 1);
    for (size_t i = 1; i <= n; i++) {
        if (buf[i] == '/' || buf[i] == '\0') {
            char c = buf[i];
            buf[i] = '\0';
            mkdir(buf, 0755);
            buf[i] = c;
        }
    }
}

/* UTC date and time without the time-zone machinery, which is not safe in a
 * signal handler. */
void format_time(char *out, size_t size)
{
    long long t = time(nullptr);
    long long days = t / 86400, secs = t % 86400;
    // civil-from-days (proleptic Gregorian)
    days += 719468;
    long long era = days / 146097;
    long long doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        y++;
    snprintf(out, size, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, m, d, secs / 3600,
             secs / 60 % 60, secs % 60);
}

} // namespace

void svclog_core_init(svclog_hdl_t *h, int facility)
{
    paths();
    keep_program_name();
    h->sock = -1;
    h->type = facility;
    pthread_mutex_init(&h->lock, nullptr);
    h->loglevel = configured_level();
    h->watch_tid = pthread_self();
    h->pid = getpid();
    h->watch_err = 0;
}

void svclog_core_open(svclog_hdl_t *h)
{
    if (h->sock >= 0)
        return;
    const LogPaths &p = paths();
    int fd = open(p.file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 && errno == ENOENT) {
        make_log_dir(p.dir);
        fd = open(p.file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    }
    if (fd < 0)
        h->watch_err = errno;
    h->sock = fd;
}

void svclog_core_write(svclog_hdl_t *h, svclog_kind kind, bool locked, int level, int number,
                       const char *fmt, va_list ap)
{
    if (h == nullptr || level > h->loglevel)
        return;
    int saved = errno;   // "%m" must show the caller's errno

    char rec[max_record];
    char stamp[64];
    format_time(stamp, sizeof stamp);
    const char *tag = kind == svclog_kind::sys ? " sys" : kind == svclog_kind::fatal ? " fatal" : "";
    int head = snprintf(rec, sizeof rec, "%s %s[%d] fac=%d lvl=%d num=%d%s: ", stamp,
                        program_name, (int)getpid(), h->type, level, number, tag);
    if (head < 0 || (size_t)head >= sizeof rec - 2)
        return;
    errno = saved;
    int body = vsnprintf(rec + head, sizeof rec - head - 1, fmt, ap);
    size_t len = head + (body < 0 ? 0 : std::min<size_t>(body, sizeof rec - head - 2));
    for (size_t i = head; i < len; i++) {
        if ((unsigned char)rec[i] < 0x20 || rec[i] == 0x7f)
            rec[i] = ' ';
    }
    rec[len++] = '\n';

    if (h->sock < 0) {
        if (locked)
            pthread_mutex_lock(&h->lock);
        svclog_core_open(h);
        if (locked)
            pthread_mutex_unlock(&h->lock);
    }
    if (h->sock < 0 || write(h->sock, rec, len) != (ssize_t)len)
        h->watch_err = errno;
    errno = saved;
}

void svclog_core_close(svclog_hdl_t *h)
{
    if (h->sock >= 0)
        close(h->sock);
    h->sock = -1;
}
