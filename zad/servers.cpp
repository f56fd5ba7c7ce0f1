/*
 * servers.cpp - the storage servers ("ou=Stsvr Config") that hold the
 * mailboxes and the component servers ("ou=Struct Server") that receive
 * account changes, one entry per host named by its host name.
 *
 * Edited by the console's server pages; loaded by the SMTP daemons, the
 * web modules and the account propagation.
 */
#include "settings_util.h"

namespace {

/* One of the two server families. */
struct server_kind {
    // The container is the base for listing and lookup; the entry pattern takes the host name in
    // its first slot and is used for add, modify and delete.
    const char *container;
    const char *entry;
    const char *objectclass;
    bool synctime;      /* component servers carry a sync time */
};

const server_kind storage = {"ou=Stsvr Config, %s", "uid=%s, ou=Stsvr Config, %s",
                           "postwickServerStsvrConfig", false};
const server_kind component = {"ou=Struct Server, %s", "uid=%s, ou=Struct Server, %s",
                               "postwickServerStructServer", true};

// Fifteen characters, which with the terminator exactly fill the 16 bytes that server_search
// allows for a sync time.
const char initial_synctime[] = "20020101000000Z";

std::string text(const char *s) { return s ? s : ""; }

// The host name is stored as uid and as cn, and both are needed: the entry is named by uid, while
// lookup and listing filter on cn. An empty or null ip leaves the attribute out.
int server_add(const server_kind &k, const char *server, const char *ip)
{
    std::string name = text(server);
    zad_mods mods;
    mods.add(LDAP_MOD_ADD, "objectClass", "uidobject");
    mods.add(LDAP_MOD_ADD, "objectClass", "organizationalRole");
    mods.add(LDAP_MOD_ADD, "objectClass", k.objectclass);
    mods.add(LDAP_MOD_ADD, "uid", name);
    mods.add(LDAP_MOD_ADD, "cn", name);
    if (!text(ip).empty())
        mods.add(LDAP_MOD_ADD, "pwkIp", ip);
    if (k.synctime)
        mods.add(LDAP_MOD_ADD, "pwkSyncTime", initial_synctime);
    return (int)zad_write_add(zad_dn(k.entry, {name}), mods);
}

// Neither uid nor cn is touched, so a host cannot be renamed here. synctime is looked at only for
// the component family, which is why the storage wrapper can pass null.
int server_modify(const server_kind &k, const char *server, const char *ip, const char *synctime)
{
    zad_mods mods;
    zad_mods_optional(mods, "pwkIp", text(ip));
    if (k.synctime)
        zad_mods_optional(mods, "pwkSyncTime", text(synctime));
    return (int)zad_write_modify(zad_dn(k.entry, {text(server)}), mods);
}

/* Looks the server up by name; ip and synctime (when given) 16 bytes. */
int server_search(const server_kind &k, const char *server, char *ip, char *synctime)
{
    // Cleared before the read, so a host that is not found leaves empty strings rather than old
    // contents. ip must not be null; synctime may be.
    ip[0] = '\0';
    if (synctime)
        synctime[0] = '\0';
    std::string filter = zad_filter("(cn=%s)", {text(server)});
    return (int)zad_read_entries(zad_dn(k.container, {}), filter.c_str(),
                                 [&](std::string_view a, berval **v) {
                                     // Sixteen bytes hold the longest dotted IPv4 address, 15
                                     // characters, and its terminator.
                                     if (a == "pwkIp")
                                         zad_copy(ip, 16, zad_bv(v[0]));
                                     else if (synctime && a == "pwkSyncTime")
                                         zad_copy(synctime, 16, zad_bv(v[0]));
                                 });
}

/* Both records begin with the same server and ip fields. */
template <class T>
void fill_server(void *p, std::string_view a, berval **v)
{
    // The cast is unchecked: p must point to the T this function was instantiated for.
    // server_first ensures that by taking T from the caller's record pointer.
    auto *r = static_cast<T *>(p);
    std::string_view x = zad_bv(v[0]);
    if (a == "cn")
        zad_copy(r->server, sizeof r->server, x);
    else if (a == "pwkIp")
        zad_copy(r->ip, sizeof r->ip, x);
    // Decided at compile time for each record type. For a T without a synctime member the block is
    // discarded, so the member access inside it does not have to compile.
    if constexpr (requires { r->synctime; }) {
        if (a == "pwkSyncTime")
            zad_copy(r->synctime, sizeof r->synctime, x);
    }
}

template <class T>
u_order_t *server_first(const server_kind &k, T **uinfo)
{
    // Adapts a server family to the shared rule listing, with no management numbers. The
    // description is a local that ends with this call, so nothing may keep a pointer to it.
    const zad_rule_kind list = {k.container, k.entry, "(cn=%s)", false};
    return zad_rules_first(list, fill_server<T>, uinfo);
}

} // namespace

extern "C" {

int zad_stsvrconf_add(char *server, char *ip) { return server_add(storage, server, ip); }
int zad_stsvrconf_modify(char *server, char *ip)
{
    return server_modify(storage, server, ip, nullptr);
}
int zad_stsvrconf_delete(char *server)
{
    return (int)zad_write_delete(zad_dn(storage.entry, {text(server)}));
}
int zad_stsvrconf_search(char *server, char *ip)
{
    return server_search(storage, server, ip, nullptr);
}
u_order_t *zad_stsvrconf_first(stsvrconf_t **uinfo) { return server_first(storage, uinfo); }
// The cursor type is the same for both families, so the compiler does not notice a cursor from
// zad_structsvr_first passed here. Each cursor belongs with the next function of its own family.
stsvrconf_t *zad_stsvrconf_next(u_order_t *uorder) { return zad_rules_next<stsvrconf_t>(uorder); }
int zad_stsvrconf_close(u_order_t *uorder) { return zad_records_close(uorder); }

int zad_structsvr_add(char *server, char *ip) { return server_add(component, server, ip); }
int zad_structsvr_modify(char *server, char *ip, char *synctime)
{
    return server_modify(component, server, ip, synctime);
}
int zad_structsvr_delete(char *server)
{
    return (int)zad_write_delete(zad_dn(component.entry, {text(server)}));
}
int zad_structsvr_search(char *server, char *ip, char *synctime)
{
    // Both buffers must hold 16 bytes.
    return server_search(component, server, ip, synctime);
}
u_order_t *zad_structsvr_first(structsvr_t **uinfo) { return server_first(component, uinfo); }
structsvr_t *zad_structsvr_next(u_order_t *uorder) { return zad_rules_next<structsvr_t>(uorder); }
int zad_structsvr_close(u_order_t *uorder) { return zad_records_close(uorder); }

} // extern "C"
