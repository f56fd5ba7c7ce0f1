/*
 * acctcache_build.cpp - acctcache-build, the account cache tool of a mail
 * server.  With -i it creates the three local account cache files
 * (/home/mail/#cache/user, alias, aliasml: "<name>.db" and "<name>.lk",
 * owned by the mail folder owner of zad.conf, mode 0640) and exits.  The
 * propagation of changed accounts to the component servers is not part of
 * this build: a run without -i checks its options and the directory
 * configuration and then says so.
 *
 * Run by the mail administrator or a scheduled job; reads zad.conf and the
 * directory (zad_conf_init).
 */
#include "cache_files.h"
#include "dirlink.h"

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

} // namespace

int main(int argc, char **argv)
{
    bool init = false;
    const char *synctime = nullptr;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "+s:d:t:Li:rm")) != -1) {
        switch (c) {
        case 't':
            if (strlen(optarg) != 15) {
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
        case 'd':
        case 'r':
        case 'm':
            break;
        default:
            return usage(argv[0]);
        }
    }
    (void)synctime;
    if (zad_conf_init(nullptr) == nullptr) {
        fputs("cannot connect LDAP server\n", stderr);
        return 10;
    }
    if (init)
        return create_caches();
    fprintf(stderr, "%s: propagation to the component servers is not available\n", argv[0]);
    return 1;
}
