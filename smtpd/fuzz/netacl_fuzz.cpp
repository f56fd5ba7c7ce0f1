/*
 * netacl_fuzz.cpp - the wildcard matchers and the delivery rule choice:
 * the input is "<text>\n<pattern>"; the pattern is also tried as the first
 * delivery rule.
 */
#include "conf.h"
#include "fuzz_rt.h"
#include "netacl.h"

#include <cstdlib>
#include <cstring>

namespace {

// The pattern is a heap copy, so the rule and its pattern are freed separately; calloc leaves the
// other fields zero.
deliver_rule_t *new_rule(const char *pattern)
{
    auto *r = static_cast<deliver_rule_t *>(calloc(1, sizeof(deliver_rule_t)));
    r->pattern = strdup(pattern);
    return r;
}

} // namespace

// Sets up the fixed rules once; they stay in the list for the whole run.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzrt::setup();
    const char *pats[] = {"!*example.com", "*.example.org", "a.example", "*"};
    for (const char *p : pats)
        list_append(g_deliver_top, g_deliver_last, new_rule(p));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in = fuzzrt::text(data, size);
    size_t nl = in.find('\n');
    std::string str = in.substr(0, nl);
    // Without a newline the whole input is the text and the pattern is "*".
    std::string pat = nl == std::string::npos ? std::string("*") : in.substr(nl + 1);
    match_domain(str.c_str(), pat.c_str());
    match_nocase(str.c_str(), pat.c_str());
    parse_domain(str.c_str());
    deliver_rule_t *first = new_rule(pat.c_str());
    deliver_rule_t *rest = g_deliver_top;
    // The input's rule goes ahead of the fixed ones for a second parse_domain call.
    first->next = rest;
    g_deliver_top = first;
    parse_domain(str.c_str());
    // The old head must be back before the frees, or the global list would point to freed memory.
    g_deliver_top = rest;
    free(first->pattern);
    free(first);
    return 0;
}
