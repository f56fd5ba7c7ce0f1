/*
 * sync_engine.h - the bulk propagation run shared by zad_syncho_server and
 * the cache tool acctcache-build (sync_engine.cpp).  The two differ only in
 * what this record says.
 */
#ifndef SYNC_ENGINE_H
#define SYNC_ENGINE_H

#include <cstdio>

struct sync_run {
    const char *tag = "CACHE";   /* log prefix: "CACHE" library, "MKDB" tool */
    int run_msg = 101;           /* message number of a command run (level 5) */
    int fail_msg = 4;            /* message number of a failed run (level 1) */
    bool log_cleanup = false;    /* log a work file that could not be removed */
    bool folders = true;         /* send the folder lines (acctcache-build -m clears it) */
};

/* One run over one domain or all (domain NULL), to one component server or
 * all (server NULL), from reqtime (15 characters, NULL: each domain's
 * watermark).  Result lines go to result.  0 all pushed; 1 a server or a
 * domain failed; 12 a work file could not be made; 100 server unknown;
 * 101 domain unknown or no domain. */
int zad_sync_run(const sync_run &run, const char *server, const char *domain, const char *reqtime,
                 FILE *result);

/* 1 when t is a directory time of exactly 14 digits and "Z". */
bool zad_sync_time_ok(const char *t);

#endif
