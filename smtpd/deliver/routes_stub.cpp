/*
 * routes_stub.cpp - weak defaults of the functions routes.h names, for a
 * deliverer built without local or remote delivery (and for tests of the
 * core).  A default route thread only runs the common clean-up, so the
 * envelope files, #rfc822 and the queue file stay for a later run.
 */
#include "deliver.h"
#include "routes.h"

namespace {

[[noreturn]] void *idle_route(void *arg)
{
    auto tp = static_cast<LPTCB>(arg);
    thr_ini(tp);
    deliver_cleanup(tp);
}

} // namespace

extern "C" {

__attribute__((weak)) void *deliver_local(void *arg)
{
    return idle_route(arg);
}

__attribute__((weak)) void *deliver_static(void *arg)
{
    return idle_route(arg);
}

__attribute__((weak)) void *deliver_dns(void *arg)
{
    return idle_route(arg);
}

__attribute__((weak)) void *deliver_clone(void *arg)
{
    return idle_route(arg);
}

__attribute__((weak)) int expand_alias(const char *, const char *, const char *, const char *, int,
                                       int *)
{
    return 0;
}

__attribute__((weak)) int sendmail(int)
{
    return 0;
}

}
