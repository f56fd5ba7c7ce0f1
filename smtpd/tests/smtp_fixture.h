/*
 * smtp_fixture.h - what the unit tests of the mail runtime need around
 * them: a control block with an arena for the test's thread (the code
 * under test allocates from it) and the daemon log handle opened under a
 * fresh VALMORA_ROOT.
 */
#ifndef SMTP_FIXTURE_H
#define SMTP_FIXTURE_H

#include "conf.h"
#include "smtp.h"
#include "testdir.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace smtptest {

/* The whole content of a file. */
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* Gives the calling thread a control block, once. */
inline LPTCB thread_tcb()
{
    static thread_local LPTCB tp = [] {
        LPTCB t = get_tcb(nullptr);
        thr_ini(t);
        return t;
    }();
    return tp;
}

/* A new root with the log handle opened in it; returns the root. */
inline std::string root_with_log()
{
    std::string root = testdir::make_root("smtpd");
    svclog_init(1, &g_svclogh, 0);
    svclog_open(&g_svclogh);
    thread_tcb();
    return root;
}

/* Appends a rewrite rule to the configured list (g_rwp_top). */
inline void add_rewrite_rule(const char *pattern, const char *map, int cases, int target, int type)
{
    auto *r = static_cast<rewrite_rule_t *>(calloc(1, sizeof(rewrite_rule_t)));
    r->pattern = strdup(pattern);
    r->map = strdup(map);
    r->cases = cases;
    r->target = target;
    r->type = type;
    list_append(g_rwp_top, g_rwp_last, r);
}

} // namespace smtptest

#endif
