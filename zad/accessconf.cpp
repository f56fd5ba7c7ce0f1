/*
 * accessconf.cpp - the client access lists of the POP and IMAP servers and
 * of the web server ("cn=pop|imap|http, ou=Access Config"): one allowed
 * network per pwkClient value, read one value per call.  An empty list
 * admits every client.
 *
 * Read by the services at start-up; written by the console.
 */
#include "settings_util.h"

namespace {

constexpr size_t client_size = 512;

std::string list_dn(const char *service)
{
    return zad_dn("cn=%s, ou=Access Config, %s", {service});
}

unsigned long access_search(const char *service, const char *lastclient, char *client,
                            long *lastinfo)
{
    // The key is taken before client is emptied: callers may pass the
    // previous value in the same buffer.
    std::optional<std::string> key;
    if (lastclient != nullptr)
        key = zad_continue_key(lastclient, client_size - 1);
    client[0] = '\0';
    std::vector<std::string> values;
    unsigned long rc =
        zad_read_entries(list_dn(service), nullptr, [&](std::string_view a, berval **v) {
            if (a != "pwkClient")
                return;
            for (size_t i = 0; v[i]; i++)
                values.emplace_back(zad_bv(v[i]));
        });
    if (rc == ZAD_LDAPERR)
        return rc;
    if (values.empty())
        return ZAD_NOTFOUND;
    size_t next = 0;
    if (key) {
        size_t i = 0;
        while (i < values.size() && std::string_view(values[i]).substr(0, client_size - 1) != *key)
            i++;
        if (i == values.size())
            return ZAD_NOTFOUND;
        next = i + 1;
        if (next == values.size())
            return ZAD_OK;   // the key was the last value: client stays empty
    }
    zad_copy(client, client_size, values[next]);
    *lastinfo = next + 1 < values.size() ? 1 : 0;
    return ZAD_OK;
}

unsigned long access_modify(const char *service, const char *client)
{
    // An empty text empties the list in place: the entry keeps its classes
    // and cn, and a refused change loses nothing (deleting the entry and
    // adding it again would lose the list when the addition failed).
    zad_mods mods;
    if (client == nullptr || client[0] == '\0')
        mods.add(LDAP_MOD_REPLACE, "pwkClient");
    else
        zad_mods_values(mods, LDAP_MOD_REPLACE, "pwkClient",
                        zad_list_values(client, zad_last::newline));
    return zad_write_modify(list_dn(service), mods);
}

} // namespace

extern "C" {

unsigned long zad_access_pop_search(char *lastclient, char *client, long *lastinfo)
{
    return access_search("pop", lastclient, client, lastinfo);
}
unsigned long zad_access_imap_search(char *lastclient, char *client, long *lastinfo)
{
    return access_search("imap", lastclient, client, lastinfo);
}
unsigned long zad_access_http_search(char *lastclient, char *client, long *lastinfo)
{
    return access_search("http", lastclient, client, lastinfo);
}
unsigned long zad_access_pop_modify(char *client, long /*modop*/)
{
    return access_modify("pop", client);
}
unsigned long zad_access_imap_modify(char *client, long /*modop*/)
{
    return access_modify("imap", client);
}
unsigned long zad_access_http_modify(char *client, long /*modop*/)
{
    return access_modify("http", client);
}

} // extern "C"
