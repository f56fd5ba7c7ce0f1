/*
 * dns_fuzz.cpp - the resolver's readers of name-server answers: the input
 * is one DNS message, read as an MX answer (next hops with glue), as an A
 * answer (host entry) and as its own question section.
 */
#include "dns.h"
#include "fuzz_rt.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzrt::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > DNS_QUERYBUF)
        return 0;
    // A copy of exactly the input's length, so reads past it are caught.
    std::vector<u_char> msg(data, data + size);
    const u_char *m = msg.data();
    int len = int(size);
    char *out[DNS_MAXMX + 1], *names[DNS_MAXMX + 1];
    dns_mxanswer(m, len, "fuzz.test", out, names);
    if (len >= 12)
        dns_getanswer(m, len, 1);
    dns_queriesmatch(m, m + len, m, m + len);
    char name[DNS_MAXDNAME];
    if (len > 12)
        dns_expand(m, m + len, m + 12, name, sizeof name);
    return 0;
}
