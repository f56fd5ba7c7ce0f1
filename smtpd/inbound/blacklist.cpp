/*
 * blacklist.cpp - the DNS blacklist lookup of smtp-inboundd, made by the
 * session (session.cpp) when a client connects that is neither trusted nor
 * exempt: the client's address, octets reversed, is looked up under each
 * configured zone through the system resolver.  No files, no locks; the
 * zone list (blacklist_dom) is read-only after the configuration load.
 */
#include "inbound.h"

#include <cstring>
#include <netdb.h>

extern "C" {

int bl_checkhost(const char *name)
{
    struct hostent he, *res = nullptr;
    char buf[8192];
    int herr = 0;
    if (gethostbyname_r(name, &he, buf, sizeof buf, &res, &herr) != 0 || res == nullptr)
        return -1;
    return 0;
}

const char *blacklist_check(uint32_t ip)
{
    unsigned char b[4];
    memcpy(b, &ip, 4);      // network order: b[0] is the first octet
    for (int i = 0; i < BLACKLIST_DOM_MAX; i++) {
        const char *zone = blacklist_dom[i];
        if (zone == nullptr || zone[0] == '\0')
            break;
        char name[512];
        int n = snprintf(name, sizeof name, "%d.%d.%d.%d.%s.", b[3], b[2], b[1], b[0], zone);
        if (n < 0 || n >= static_cast<int>(sizeof name))
            continue;
        if (bl_checkhost(name) == 0)
            return zone;
    }
    return nullptr;
}

}
