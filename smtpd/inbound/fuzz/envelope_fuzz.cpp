/*
 * envelope_fuzz.cpp - the MAIL and RCPT argument parsers of the receiver
 * under a few rewrite and delivery rules: byte 0 picks the sender or the
 * recipient parser; the rest is the argument.  The session and transaction
 * log of the daemon are stood in for by the small definitions below.
 */
#include "fuzz_rt.h"
#include "inbound.h"
#include "rewrite.h"

#include <cstdlib>
#include <cstring>

/* What envelope.cpp takes from the rest of the daemon. */
char g_fqdn[256] = "mx.example";
int g_force_auth;
extern "C" const char *client_addr(void)
{
    return "127.0.0.1";
}
extern "C" void smtp_reply(const char *, ...) {}
extern "C" void maillog_pro(int, tmpq_t *, const char *, const char *, const char *) {}

namespace {

void add_deliver(const char *pattern, int type, const char *param)
{
    auto *r = static_cast<deliver_rule_t *>(calloc(1, sizeof(deliver_rule_t)));
    r->pattern = strdup(pattern);
    r->type = type;
    r->param = strdup(param);
    list_append(g_deliver_top, g_deliver_last, r);
}

void release(char *&p)
{
    if (p != nullptr)
        ThrMemFree(p);
    p = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzrt::setup();
    smtptest::add_rewrite_rule("*@old.example", "*@new.example", 1, 3, 3);
    add_deliver("local.example", DELIVER_LOCAL, "group");
    add_deliver("relay.example", DELIVER_STATIC, "127.0.0.1");
    add_deliver("*", DELIVER_DNS, "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string arg = fuzzrt::text(data + 1, size - 1);
    static tmpq_t tq;
    LPTCB tp = thr_tcb();
    if (data[0] & 1) {
        envelope_from_t *f = parse_envelope_from(&tq, arg.c_str());
        if (f == nullptr)
            f = tp->from;
        if (f != nullptr) {
            release(f->from);
            release(f->domain);
            release(f->ret);
            release(f->id);
            release(f->auth);
        }
    } else {
        parse_envelope_to(&tq, arg.c_str());
        envelope_to_t *t = tp->eto;
        if (t != nullptr) {
            release(t->user);
            release(t->domain);
            release(t->ntfy);
            release(t->orcpt);
        }
    }
    return 0;
}
