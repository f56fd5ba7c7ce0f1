/*
 * servers.cpp - the installation's storage servers, read once from the
 * directory when the module starts, and the address lookup that consults
 * them before the resolver (so that a storage server is reached by the
 * address the directory gives, without DNS).
 */
#include "ntio.h"
#include "rtlog.h"

#include "dirlink.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

namespace {

struct server_entry {
    server_entry *next;
    char *host;
    in_addr_t addr;
};

server_entry *g_internal_servers;

}  // namespace

extern "C" {

int get_server_list(void)
{
    stsvrconf_t *r = nullptr;
    u_order_t *cur = zad_stsvrconf_first(&r);
    if (!cur)
        return -1;
    server_entry **tail = &g_internal_servers;
    while (*tail)
        tail = &(*tail)->next;
    int n = 0;
    for (; r; r = zad_stsvrconf_next(cur)) {
        in_addr a{};
        inet_aton(r->ip, &a);
        auto *e = static_cast<server_entry *>(calloc(1, sizeof(server_entry)));
        if (!e || !(e->host = strdup(r->server))) {
            free(e);
            break;
        }
        e->addr = a.s_addr;
        *tail = e;
        tail = &e->next;
        if (n++ == 0)
            webrt_log(11, 841, "get_serverlist: %s %08x", e->host, e->addr);
        else
            webrt_log(5, 842, "get_serverlist: %s %08x", e->host, e->addr);
    }
    zad_stsvrconf_close(cur);
    return n ? 0 : -1;
}

int nt_getaddr(const char *host, in_addr_t *addr)
{
    for (server_entry *e = g_internal_servers; e; e = e->next)
        if (strcmp(e->host, host) == 0) {
            *addr = e->addr;
            return 0;
        }
    hostent he, *res = nullptr;
    char work[1024];
    int err;
    if (gethostbyname_r(host, &he, work, sizeof work, &res, &err) != 0 || !res ||
        res->h_addrtype != AF_INET || !res->h_addr_list[0])
        return -1;
    memcpy(addr, res->h_addr_list[0], sizeof *addr);
    return 0;
}

int nt_isserver(in_addr_t addr)
{
    for (server_entry *e = g_internal_servers; e; e = e->next)
        if (e->addr == addr)
            return 1;
    return 0;
}

}  // extern "C"
