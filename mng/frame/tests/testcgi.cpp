/*
 * testcgi.cpp - a console program made only of the frame, for the frame's
 * tests: reads its form with the reader given as the first argument
 * ("users": heap buffer, 20 records of 20 / 8192; "fixed": a 1036-byte
 * buffer, 16 records of 16 / 8192) and prints the records, the token's
 * verdict and the audit name, or the failure page.
 */
#include "mgframe.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    bool fixed = argc > 1 && strcmp(argv[1], "fixed") == 0;
    mg_form_spec spec = fixed ? mg_form_spec{1036, 16, 16, 8192, true}
                              : mg_form_spec{0, 20, 20, 8192, true};
    std::vector<DATA> data;
    std::string token;
    mg_read_result r = mg_getform(spec, data, &token);
    if (r != mg_read_ok) {
        mg_err(fixed);
        printf("reason=%d\n", (int)r);
        return 0;
    }
    printf("content-type: text/plain\n\n");
    for (size_t i = 0; i < data.size(); i++)
        if (!data[i].name.empty() || !data[i].value.empty())
            printf("%zu[%s]=[%s]\n", i, data[i].name.c_str(), data[i].value.c_str());
    printf("token=%s\n", token.empty() ? "none" : mg_token_ok(token) ? "ok" : "bad");
    printf("audit=%s\n", mg_audit_name().c_str());
    return 0;
}
