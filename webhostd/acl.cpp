/*
 * acl.cpp - the client access list of webhostd: up to 128 IPv4 networks,
 * filled from the directory at start-up and read-only afterwards.  An empty
 * list admits everyone.
 */
#include "httpd.h"

#include <arpa/inet.h>
#include <cstring>

extern "C" {

uint32_t g_ACL_ipa[128], g_ACL_mask[128];
int g_ACL_cnt = 0;

int acl_add(const char *addr, const char *mask)
{
    in_addr a{}, m{};
    if (g_ACL_cnt >= 128 || addr == nullptr || mask == nullptr)
        return 0;
    if (inet_pton(AF_INET, addr, &a) != 1 || a.s_addr == 0xffffffffu)
        return 0;
    if (inet_pton(AF_INET, mask, &m) != 1)
        return 0;
    // All ones only when written so (255.255.255.255 doubles as the error
    // value of the old address parsers).
    if (m.s_addr == 0xffffffffu && strcmp(mask, "255.255.255.255") != 0)
        return 0;
    g_ACL_ipa[g_ACL_cnt] = a.s_addr & m.s_addr;
    g_ACL_mask[g_ACL_cnt] = m.s_addr;
    g_ACL_cnt++;
    return 1;
}

int acl_check(uint32_t addr)
{
    if (g_ACL_cnt == 0)
        return 1;
    for (int i = 0; i < g_ACL_cnt; i++) {
        if ((addr & g_ACL_mask[i]) == g_ACL_ipa[i])
            return 1;
    }
    return 0;
}

} // extern "C"
