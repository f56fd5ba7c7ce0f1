/*
 * conf.cpp - the SMTP daemons' process-wide settings and rule lists, the
 * per-host switches of /opt/valmora/mail/local.conf, the host's own IPv4
 * addresses and the lookups over the local domains.  The lists are filled
 * by the directory loader (conf_ldap.cpp) in the main thread before any
 * worker starts and are read without locks afterwards.
 */
#include "conf.h"
#include "smtp.h"
#include "vmpath.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <string>
#include <string_view>

extern "C" {
u_short g_SmtpPort = 25;
int g_stimeout = 600, g_timeout = 180;
u_int g_maxmessagesize;
int g_auth;
int g_max_process = 2;
int g_max_deliver_proc;
u_int g_max_recv_rcpt, g_max_send_rcpt, g_hopcount, g_etrn, g_greethost, g_receiveh;
char g_errmaillist[ERRMAILLIST_SIZE];
int g_proccesstype;
static char default_windows[] = "0:00-24:00";
queue_time_t queue_time = {7, 60, default_windows};
internal_servers *g_store_servers, *g_internal_servers;
vd_t *g_vdt_top;
deliver_rule_t *g_deliver_top, *g_deliver_last;
dns_server *g_dsp_top;
rewrite_rule_t *g_rwp_top, *g_rwp_last;
filter_rule_t *g_flp_top, *g_flp_last;
char *blacklist_dom[BLACKLIST_DOM_MAX];
char *g_default_domain;
int g_conf_daemon;
}

namespace {

/* The keys of local.conf and the fields they set. */
struct local_key {
    const char *key;
    int local_conf::*field;
};

const local_key local_keys[] = {
    {"smtp_port=", &local_conf::smtp_port},   {"pop_port=", &local_conf::pop_port},
    {"pops_port=", &local_conf::pops_port},   {"imap_port=", &local_conf::imap_port},
    {"imaps_port=", &local_conf::imaps_port}, {"http_port=", &local_conf::http_port},
    {"https_port=", &local_conf::https_port}, {"force_auth=", &local_conf::force_auth},
    {"shallow_forward=", &local_conf::shallow_forward},
    {"smtp_runroot=", &local_conf::smtp_runroot},
};

/* Leading blanks, then decimal digits up to the first other character. */
int local_number(const char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    long v = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); s++) {
        v = v * 10 + (*s - '0');
        if (v > 0x7fffffff)
            v = 0x7fffffff;
    }
    return static_cast<int>(v);
}

bool is_group_name(const char *name)
{
    return strncmp(name, "group", 5) == 0 && isdigit(static_cast<unsigned char>(name[5]));
}

} // namespace

extern "C" {

int local_conf(struct local_conf *lp)
{
    if (lp == nullptr)
        return 0;
    memset(lp, 0, sizeof *lp);
    std::string path = vm_path("/opt/valmora/mail/local.conf");
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr)
        return 0;
    char line[127];
    bool continued = false;
    while (fgets(line, sizeof line, fp) != nullptr) {
        /* the rest of an overlong line is not a line of its own */
        bool start = !continued;
        continued = strchr(line, '\n') == nullptr;
        if (!start)
            continue;
        for (const auto &k : local_keys) {
            size_t n = strlen(k.key);
            if (strncasecmp(line, k.key, n) == 0) {
                lp->*k.field = local_number(line + n);
                break;
            }
        }
    }
    fclose(fp);
    return 1;
}

int conf_isspecial_addr(const char *local)
{
    if (local == nullptr)
        return 0;
    return strcasecmp(local, "postmaster") == 0 || strcasecmp(local, "MAILER-DAEMON") == 0;
}

char *conf_get_vdtbygroup(const char *name)
{
    if (name == nullptr)
        return nullptr;
    bool group = is_group_name(name);
    for (vd_t *v = g_vdt_top; v != nullptr; v = v->next) {
        if (group) {
            if (v->group != nullptr && strcasecmp(v->group, name) == 0)
                return v->domain;
            continue;
        }
        if (v->domain != nullptr && strcasecmp(v->domain, name) == 0)
            return v->domain;
        for (recvdn_t *r = v->recvdn; r != nullptr; r = r->next)
            if (r->rcvname != nullptr && strcasecmp(r->rcvname, name) == 0)
                return v->domain;
    }
    return nullptr;
}

int trus_domin(char *domain)
{
    auto *t = static_cast<trus_dom_t *>(calloc(1, sizeof(trus_dom_t)));
    if (t == nullptr) {
        trace_sys(&g_svclogh, 1, 51, "ldap_conf_security malloc %m");
        return 0;
    }
    t->domain = domain;
    list_append(g_trusdom_top, g_trusdom_last, t);
    return 1;
}

/* The addresses of the host's interfaces that are up, as the interface
 * list reports them; no outside command is run. */
char *exec_config(char *out)
{
    out[0] = '\0';
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        trace_sys(&g_svclogh, 3, 60, "getifaddrs %m");
        return out;
    }
    size_t used = 0;
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN];
        auto *sin = reinterpret_cast<struct sockaddr_in *>(i->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr)
            continue;
        size_t len = strlen(text);
        if (used + len + 1 >= 1020)
            break;
        memcpy(out + used, text, len);
        out[used + len] = ',';
        used += len + 1;
        out[used] = '\0';
    }
    freeifaddrs(list);
    return out;
}

} // extern "C"
