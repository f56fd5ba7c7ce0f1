/*
 * route_fuzz.cpp - routing of one recipient line into a queue file's
 * recipient block (addresstype_add): the lines come from outside, from the
 * recipient files of mail modules (list member files) and the senders of
 * vacation replies.  A few delivery rules of each kind are loaded; the
 * block written must be whole lines that cannot start a record of another
 * kind.
 */
#include "conf.h"
#include "deliver.h"
#include "fuzz_rt.h"

#include <cstdlib>
#include <cstring>

namespace {

void add_rule(const char *pattern, int type, const char *param)
{
    auto r = static_cast<deliver_rule_t *>(calloc(1, sizeof(deliver_rule_t)));
    r->pattern = strdup(pattern);
    r->type = type;
    r->param = param != nullptr ? strdup(param) : nullptr;
    list_append(g_deliver_top, g_deliver_last, r);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzrt::setup();
    static char domain[] = "example.test";
    g_fqdn = domain;
    add_rule("example.test", DELIVER_LOCAL, "group1");
    add_rule("*.relay.test", DELIVER_STATIC, "mx.relay.test");
    add_rule("!*.test", DELIVER_DNS, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line = fuzzrt::text(data, size);
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    addresstype_add(out, line.data());
    fclose(out);
    // Only "R" and route lines, each ended by CR LF, no bare CR or LF.
    for (size_t i = 0; i < len;) {
        const char *nl = static_cast<const char *>(memchr(buf + i, '\n', len - i));
        if (nl == nullptr || nl == buf + i || nl[-1] != '\r' || strchr("Rsdj", buf[i]) == nullptr)
            abort();
        if (memchr(buf + i, '\r', nl - 1 - (buf + i)) != nullptr)
            abort();
        i = nl - buf + 1;
    }
    free(buf);
    return 0;
}
