/*
 * domains.h - the two faces of console-domains: the console program
 * (domains.cpp) and the background deletion job it starts as domain-purge
 * (domain_purge.cpp); main picks one by the name it was started under.
 */
#ifndef MNG_DOMAINS_H
#define MNG_DOMAINS_H

#include "mgframe.h"

#define DOM_LOG(level, num, ...) svclog_nr(&g_svclogh, level, num, __VA_ARGS__)

int domains_main(int argc, char **argv);
int domain_purge_main(int argc, char **argv);

#endif
