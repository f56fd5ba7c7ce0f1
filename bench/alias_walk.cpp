// The walk of one domain's aliases through this host's account cache, as
// the console's alias search makes it (zad_alias_first, zad_alias_next),
// and nothing else: no directory, no page.  alias_bench.py sets it beside
// the search page.
//
//   alias-walk DOMAIN     prints "<aliases> <seconds of the walk>"
//
// VALMORA_ROOT names the host's root, as for every program of the suite.
#include "dirlink.h"

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: alias-walk DOMAIN\n");
        return 2;
    }
    std::string domain = argv[1];
    auto t0 = std::chrono::steady_clock::now();
    long n = 0;
    alias_t *a = nullptr;
    u_order_t *cur = zad_alias_first(domain.data(), &a);
    for (; cur && a; a = zad_alias_next(cur))
        n++;
    if (cur)
        zad_alias_close(cur);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%ld %.6f\n", n, s);
    return cur ? 0 : 1;
}
