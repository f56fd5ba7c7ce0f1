/*
 * retry_conf.cpp - the settings of mq-retryd from the directory: the
 * services entry (deliverer count, log level; the host identity must be
 * readable) and the queue times (retry interval and windows).  Called once
 * from main before anything else runs.
 */
#include "retry.h"
#include "dirlink.h"
#include "smtp.h"

#include <cstring>

extern "C" int retry_conf_load(retry_conf_t *conf)
{
    memset(conf, 0, sizeof *conf);
    conf->interval = 60;
    snprintf(conf->active, sizeof conf->active, "%s", "0:00-24:00");

    char host[256];
    if (zad_gethostname(host, sizeof host) < 0) {
        trace_sys(&g_svclogh, 1, 53, "services zad_gethostname (%m)");
        return -1;
    }
    u_long port, tsend, trecv, maxsize, rcvproc, rcvthr, sndproc, sndq, sndmail, loglevel;
    char auth[256];
    unsigned long rc = zad_smtp_servicesconf_search(&port, &tsend, &trecv, auth, &maxsize,
                                                    &rcvproc, &rcvthr, &sndproc, &sndq,
                                                    &sndmail, &loglevel);
    if (rc != ZAD_OK) {
        trace(&g_svclogh, 1, 54, "services info get failed LDAP 0x%08lx", rc);
        return -1;
    }
    conf->loglevel = static_cast<int>(loglevel);
    if (loglevel != 0)
        svclog_set_loglevel(&g_svclogh, static_cast<int>(loglevel));
    conf->deliverers = static_cast<int>(sndproc);

    u_long timeout = 0, interval = 0;
    char active[RETRY_ACTIVE_SIZE];
    rc = zad_smtp_queueconf_search(&timeout, &interval, active);
    if (rc != ZAD_OK) {
        trace(&g_svclogh, 1, 56, "queue get failed  LDAP 0x%08lx", rc);
        return 0;
    }
    if (interval != 0)
        conf->interval = static_cast<int>(interval);
    if (active[0] != '\0')
        snprintf(conf->active, sizeof conf->active, "%s", active);
    return 0;
}
