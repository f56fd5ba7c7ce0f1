/*
 * oxt.cpp - users of a domain kept in an external directory (the domain's
 * link): the reader the bulk propagation uses for such a domain.  Not read
 * yet: such a domain is reported as failed, so its watermark stays.
 */
#include "sync_internal.h"

u_order_t *zad_user_search_filter_oxt2(char *domain, char *, user_t **uinfo, bool *failed)
{
    *uinfo = nullptr;
    *failed = true;
    zad_log(1, 12, "CACHE : %s: external directory not read", domain);
    return nullptr;
}
