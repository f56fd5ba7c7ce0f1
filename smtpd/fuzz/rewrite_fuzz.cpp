/*
 * rewrite_fuzz.cpp - address rewriting of header and envelope lines under
 * a few rules of each kind: byte 0 picks the function, sender or
 * recipient, header or envelope; the rest is the line.
 */
#include "conf.h"
#include "fuzz_rt.h"
#include "rewrite.h"

using smtptest::add_rewrite_rule;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzrt::setup();
    add_rewrite_rule("*@old.example", "*@new.example", 1, 3, 3);
    add_rewrite_rule("joe@whole.example", "ann@other.example", 1, 3, 3);
    add_rewrite_rule("*@*.case.example", "*@*.case.example", 2, 3, 3);
    add_rewrite_rule("*", "*", 3, 3, 3);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int fn = data[0] % 3;
    int sr = (data[0] >> 2 & 1) + 1;
    int he = (data[0] >> 3 & 1) + 1;
    std::string line = fuzzrt::text(data + 1, size - 1);
    char *out = fn == 0   ? rewrite(line.c_str(), sr, he)
                : fn == 1 ? rewrite_header(line.c_str(), sr, he)
                          : rewrite_address(line.c_str(), sr, he);
    if (out != nullptr)
        ThrMemFree(out);
    return 0;
}
