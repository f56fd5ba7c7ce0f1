/*
 * acctcache_build.cpp - acctcache-build, the account cache tool of a mail
 * server.  With -i it creates the three local account cache files
 * (/home/mail/#cache/user, alias, aliasml: "<name>.db" and "<name>.lk",
 * owned by the mail folder owner of zad.conf, mode 0640) and exits.
 * Otherwise it pushes the accounts changed since each domain's watermark to
 * the component servers through the command gate (the library's bulk run,
 * sync_engine.h), writes one line per domain and server to
 * /home/mail/#cache/result and copies it to standard output.
 *
 *   -s server  only this component server (the watermark is then kept)
 *   -d domain  only this domain
 *   -t time    from this time (14 digits and "Z") instead of the watermarks
 *   -L         forget an earlier -t
 *   -m         no folder commands
 *   -r         accepted, no effect
 *
 * Run by the mail administrator or a scheduled job; reads zad.conf and the
 * directory (zad_conf_init) and logs on the library's channel ("MKDB").
 */
#include "cache_files.h"
#include "dirlink.h"
#include "sync_engine.h"
#include "vmpath.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace {

int usage(const char *prog)
{
    fprintf(stderr, "usage: %s [option]\n", prog);
    fputs("       -s server\n", stderr);
    fputs("       -d domain\n", stderr);
    fputs("       -t synctime\n", stderr);
    fputs("       -L latest\n", stderr);
    return 255;
}

int create_caches()
{
    for (const char *base : {zad_cache_user, zad_cache_alias, zad_cache_aliasml}) {
        ZAD_DBH *h = zad_db_open2(base);
        if (h == nullptr) {
            fputs("cache initialize error\n", stderr);
            return 11;
        }
        zad_db_close(h);
    }
    return 0;
}

int propagate(const sync_run &run, const char *server, const char *domain, const char *synctime)
{
    std::string path = vm_path(std::string(zad_cache_dir) + "/result");
    FILE *result = fopen(path.c_str(), "w");
    if (result == nullptr) {
        svclog_nr(&g_zad_svclogh, 1, 12, "MKDB : cannot make temporary file(result)");
        return 12;
    }
    int rc = zad_sync_run(run, server, domain, synctime, result);
    fclose(result);
    if (FILE *in = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0)
            fwrite(buf, 1, n, stdout);
        fclose(in);
    }
    fflush(stdout);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    bool init = false;
    const char *synctime = nullptr, *server = nullptr, *domain = nullptr;
    sync_run run;
    run.tag = "MKDB";
    run.run_msg = 102;
    run.fail_msg = 5;
    run.log_cleanup = true;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "+s:d:t:Li:rm")) != -1) {
        switch (c) {
        case 't':
            if (!zad_sync_time_ok(optarg)) {
                fprintf(stderr, "format error %s\n", optarg);
                return 255;
            }
            synctime = optarg;
            break;
        case 'L':
            synctime = nullptr;
            break;
        case 'i':
            init = true;
            break;
        case 's':
            server = optarg;
            break;
        case 'd':
            domain = optarg;
            break;
        case 'm':
            run.folders = false;
            break;
        case 'r':
            break;
        default:
            return usage(argv[0]);
        }
    }
    if (optind != argc)
        return usage(argv[0]);
    if (zad_conf_init(nullptr) == nullptr) {
        fputs("cannot connect LDAP server\n", stderr);
        return 10;
    }
    if (init)
        return create_caches();
    return propagate(run, server, domain, synctime);
}
