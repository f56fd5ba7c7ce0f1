/*
 * qname.cpp - queue names: "%02d%02d%02d%02d%02d%02d%03d%02d.%05u" of the
 * local time, the milliseconds, a two-digit counter and the process id.
 * A name names a queue file, its work folder and its lock files, so it
 * must never repeat.  The counter is shared by the threads of the process;
 * when a hundred names were made within one millisecond the name's clock
 * moves on to the next millisecond, so the counter never wraps inside one.
 */
#include "smtp.h"

#include <mutex>
#include <sys/time.h>
#include <unistd.h>

namespace {

std::mutex qname_mut;
long long last_ms = 0;      // the millisecond of the last name
int used_in_ms = 0;         // names made in that millisecond
unsigned counter = 0;       // shared counter, written modulo 100

} // namespace

extern "C" {

int make_qname(char *buf)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    long long now = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    long long ms;
    unsigned cnt;
    {
        std::lock_guard<std::mutex> lk(qname_mut);
        if (now > last_ms) {
            last_ms = now;
            used_in_ms = 0;
        } else if (used_in_ms >= 100) {
            last_ms++;
            used_in_ms = 0;
        }
        ms = last_ms;
        used_in_ms++;
        cnt = counter++ % 100;
    }
    if (LPTCB tp = thr_tcb())
        tp->qcnt++;
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm;
    if (localtime_r(&secs, &tm) == nullptr)
        return -1;
    int millis = static_cast<int>(ms % 1000);
    char name[64];
    snprintf(name, sizeof name, "%02d%02d%02d%02d%02d%02d%03d%02u.%05u", tm.tm_year % 100,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, cnt,
             static_cast<unsigned>(getpid()));
    sncpy(buf, name, QNAME_SIZE);
    return 0;
}

}
