/*
 * domains_main.cpp - main of console-domains: started under a name that
 * holds "domain-purge" it is the background deletion job, otherwise the
 * console program.
 */
#include "domains.h"

#include <cstring>

int main(int argc, char **argv)
{
    if (strstr(argv[0], "domain-purge") != nullptr)
        return domain_purge_main(argc, argv);
    return domains_main(argc, argv);
}
