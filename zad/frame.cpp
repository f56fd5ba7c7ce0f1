/*
 * frame.cpp - the frame of the directory library: zad.conf and
 * zad_conf_init, one connection per call (get_ld/free_ld), the search, add,
 * modify and delete wrappers with their log lines and retries, and the
 * modification-list builder.
 *
 * Reads /opt/valmora/mail/zad.conf; logs on facility 9 through
 * g_zad_svclogh.  The bind password never reaches a log line.  Connect,
 * bind and every operation wait at most the configured time limit; a
 * time-out counts as the server being down.
 */
#include "zad_internal.h"
#include "vmpath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

char init_uri[ZAD_CONF_TEXT];
char base_dn[ZAD_CONF_TEXT];
char bind_dn[ZAD_CONF_TEXT];
char bind_pw[ZAD_CONF_SHORT];
int init_timelimit;
char init_host[ZAD_CONF_TEXT];
int init_port;
int init_sizelimit;
char init_deref[ZAD_CONF_DEREF];
char zad_userid[ZAD_CONF_SHORT];
char zad_groupid[ZAD_CONF_SHORT];

int system_digest;
int system_quota;
int system_expire;
char pdomain[256];
int ldapconf_virtualtype;
svclog_hdl_t g_zad_svclogh;

namespace {

constexpr int server_down_retries = 10;

struct conf_key {
    const char *key;
    char *text;     // text setting, or
    size_t size;
    int *number;    // number setting
};

const conf_key conf_keys[] = {
    {"uri", init_uri, sizeof init_uri, nullptr},
    {"basedn", base_dn, sizeof base_dn, nullptr},
    {"binddn", bind_dn, sizeof bind_dn, nullptr},
    {"bindpw", bind_pw, sizeof bind_pw, nullptr},
    {"timelimit", nullptr, 0, &init_timelimit},
    {"host", init_host, sizeof init_host, nullptr},
    {"port", nullptr, 0, &init_port},
    {"sizelimit", nullptr, 0, &init_sizelimit},
    {"deref", init_deref, sizeof init_deref, nullptr},
    {"userid", zad_userid, sizeof zad_userid, nullptr},
    {"groupid", zad_groupid, sizeof zad_groupid, nullptr},
};

/* The value of a zad.conf line: after the first '="', or after the '=';
 * up to the first CR (else LF), then up to the next double quote. */
std::string_view conf_value(std::string_view rest)
{
    if (auto q = rest.find('"'); q != std::string_view::npos)
        rest.remove_prefix(q + 1);
    auto end = rest.find('\r');
    if (end == std::string_view::npos)
        end = rest.find('\n');
    rest = rest.substr(0, end);
    return rest.substr(0, rest.find('"'));
}

void conf_line(std::string_view line)
{
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return;
    std::string_view key = line.substr(0, eq);
    std::string_view value = conf_value(line.substr(eq + 1));
    for (const conf_key &k : conf_keys) {
        if (key != k.key)
            continue;
        if (k.text)
            zad_copy(k.text, k.size, value);
        else
            *k.number = (int)zad_atol(value);
    }
}

void init_log_handle()
{
    static bool done = false;   // the handle is prepared once per process
    if (done)
        return;
    done = true;
#ifdef ZAD_NR
    svclog_init_nr(9, &g_zad_svclogh, 1);
#else
    svclog_init(9, &g_zad_svclogh, 1);
#endif
}

/* A result that counts as the directory being down: no answer at all, or
 * none within the time limit (a server that is stopped or hangs accepts
 * the connection and then never answers). */
bool server_down(int rc)
{
    return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT;
}

/* The bind credentials are shared by the threads of a daemon; they change
 * only under this lock. */
std::mutex bind_lock;

int bind_once(LDAP **ldp)
{
    std::string dn, pw;
    {
        std::lock_guard<std::mutex> g(bind_lock);
        dn = bind_dn;
        pw = bind_pw;
    }
    berval cred{pw.size(), pw.data()};
    return ldap_sasl_bind_s(*ldp, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &cred,
                            nullptr, nullptr, nullptr);
}

/* The console can change the directory's administrator while a daemon
 * runs: a refused bind takes zad.conf's bind lines again.  true when they
 * differ from those in use (now replaced). */
bool bind_reloaded()
{
    std::string path = vm_path("/opt/valmora/mail/zad.conf");
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    char dn[ZAD_CONF_TEXT] = "", pw[ZAD_CONF_SHORT] = "", line[256];
    bool has_dn = false, has_pw = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string_view l(line);
        if (l.rfind("binddn=", 0) == 0) {
            zad_copy(dn, sizeof dn, conf_value(l.substr(7)));
            has_dn = true;
        } else if (l.rfind("bindpw=", 0) == 0) {
            zad_copy(pw, sizeof pw, conf_value(l.substr(7)));
            has_pw = true;
        }
    }
    fclose(f);
    std::lock_guard<std::mutex> g(bind_lock);
    if (!has_dn || !has_pw || (strcmp(dn, bind_dn) == 0 && strcmp(pw, bind_pw) == 0))
        return false;
    memcpy(bind_dn, dn, sizeof dn);
    memcpy(bind_pw, pw, sizeof pw);
    return true;
}

/* A fresh connection object with one bind on it.  0 or the LDAP result;
 * -2 when the object cannot be made (logged). */
int connect_once(LDAP **ldp)
{
    *ldp = nullptr;
    if (ldap_initialize(ldp, init_uri) != LDAP_SUCCESS || *ldp == nullptr) {
        zad_log(1, 0, "INIT  : uri=%s", init_uri);
        *ldp = nullptr;
        return -2;
    }
    // Version 3 is what the server speaks; controls (sorting) need it.
    int version = LDAP_VERSION3;
    ldap_set_option(*ldp, LDAP_OPT_PROTOCOL_VERSION, &version);
    // Connecting and every synchronous operation (the bind, the writes)
    // wait at most the time limit, as a search does.
    if (init_timelimit > 0) {
        timeval limit{init_timelimit, 0};
        ldap_set_option(*ldp, LDAP_OPT_NETWORK_TIMEOUT, &limit);
        ldap_set_option(*ldp, LDAP_OPT_TIMEOUT, &limit);
    }
    int rc = bind_once(ldp);
    if (rc == LDAP_INVALID_CREDENTIALS && bind_reloaded())
        rc = bind_once(ldp);
    if (rc != LDAP_SUCCESS) {
        ldap_unbind_ext_s(*ldp, nullptr, nullptr);
        *ldp = nullptr;
    }
    return rc;
}

timeval *search_timeout(timeval &tv)
{
    // A missing or 0 time limit means no limit, not an immediate time-out.
    if (init_timelimit <= 0)
        return nullptr;
    tv = {init_timelimit, 0};
    return &tv;
}

/* The end of a write: the modification list is released; a refusal is
 * logged with the operation's tag and releases the connection. */
int put_result(LDAP **ldp, const char *tag, int rc, LDAPMod **pmods)
{
    freepmods(pmods);
    if (rc == LDAP_SUCCESS)
        return 0;
    zad_log(1, 3, "%s: %s(0x%x)", tag, ldap_err2string(rc), (unsigned)rc);
    free_ld(ldp);
    return -1;
}

} // namespace

void zad_copy(char *dst, size_t size, std::string_view src)
{
    if (size == 0)
        return;
    size_t n = std::min(src.size(), size - 1);
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

long zad_atol(std::string_view text)
{
    std::string s(text);
    return strtol(s.c_str(), nullptr, 10);
}

extern "C" {

char *zad_conf_init(char *ip)
{
    init_log_handle();
    ldapconf_virtualtype = ip ? atoi(ip) : 0;

    std::string path = vm_path("/opt/valmora/mail/zad.conf");
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return nullptr;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr)
        conf_line(line);
    fclose(f);

    long digest = 0, quota = 0, expire = 0;
    if (zad_serverconf_search(&digest, &quota, &expire) != ZAD_OK)
        return nullptr;
    system_digest = (int)digest;
    system_quota = (int)quota;
    system_expire = (int)expire;

    if (zad_domain_search_default(pdomain) != ZAD_OK)
        return nullptr;
    return pdomain;
}

int get_ld(LDAP **ldp)
{
    int rc = LDAP_SERVER_DOWN;
    for (int attempt = 0; attempt <= server_down_retries; attempt++) {
        if (attempt > 0)
            sleep(1);
        rc = connect_once(ldp);
        if (rc == -2)
            return -1;
        if (!server_down(rc))
            break;
    }
    if (rc == LDAP_SUCCESS)
        return 0;
    zad_log(1, 1, "BIND  : %s(0x%x)", ldap_err2string(rc), (unsigned)rc);
    return -1;
}

int zad_getld(LDAP **ldp) { return get_ld(ldp); }

void free_ld(LDAP **ldp)
{
    if (ldp && *ldp) {
        ldap_unbind_ext_s(*ldp, nullptr, nullptr);
        *ldp = nullptr;
    }
}

void zad_freeld(LDAP **ldp) { free_ld(ldp); }

int put_search_st(LDAP **ldp, char *dn, int /*scope*/, char *filter, char **attrs,
                  int /*attrsonly*/, LDAPMessage **resp)
{
    return zad_search_ctrl(ldp, dn, LDAP_SCOPE_SUBTREE, filter, attrs, nullptr, resp);
}

int put_add(LDAP **ldp, char *dn, LDAPMod **pmods)
{
    zad_log(5, 100, "ADD   : base=\"%s\"", dn);
    return put_result(ldp, "ADD   ", ldap_add_ext_s(*ldp, dn, pmods, nullptr, nullptr), pmods);
}

int put_modify(LDAP **ldp, char *dn, LDAPMod **pmods)
{
    zad_log(5, 100, "MODIFY: base=\"%s\"", dn);
    return put_result(ldp, "MODIFY", ldap_modify_ext_s(*ldp, dn, pmods, nullptr, nullptr), pmods);
}

int put_delete(LDAP **ldp, char *dn)
{
    zad_log(5, 100, "DEL   : base=\"%s\"", dn);
    return put_result(ldp, "DEL   ", ldap_delete_ext_s(*ldp, dn, nullptr, nullptr), nullptr);
}

int makemod(LDAPMod ***pmodsp, int modop, char *attr, char *value, int vlen)
{
    int op = modop | LDAP_MOD_BVALUES;
    LDAPMod **mods = *pmodsp;
    size_t n = 0;
    LDAPMod *mod = nullptr;
    for (; mods && mods[n]; n++) {
        if (mods[n]->mod_op == op && strcasecmp(mods[n]->mod_type, attr) == 0)
            mod = mods[n];
    }
    auto fail = [&]() {
        zad_log(1, 6, "makemod: malloc failure (%m)");
        freepmods(*pmodsp);
        *pmodsp = nullptr;
        return 1;
    };
    if (mod == nullptr) {
        auto grown = static_cast<LDAPMod **>(realloc(mods, sizeof(LDAPMod *) * (n + 2)));
        if (grown == nullptr)
            return fail();
        *pmodsp = mods = grown;
        mods[n] = mods[n + 1] = nullptr;
        mod = static_cast<LDAPMod *>(calloc(1, sizeof(LDAPMod)));
        if (mod == nullptr || (mod->mod_type = strdup(attr)) == nullptr) {
            free(mod);
            return fail();
        }
        mod->mod_op = op;
        mods[n] = mod;
    }
    if (value == nullptr)
        return 0;

    size_t nv = 0;
    while (mod->mod_bvalues && mod->mod_bvalues[nv])
        nv++;
    auto vals = static_cast<berval **>(realloc(mod->mod_bvalues, sizeof(berval *) * (nv + 2)));
    if (vals == nullptr)
        return fail();
    mod->mod_bvalues = vals;
    vals[nv] = vals[nv + 1] = nullptr;
    size_t len = vlen < 0 ? 0 : (size_t)vlen;
    auto bv = static_cast<berval *>(malloc(sizeof(berval)));
    char *copy = static_cast<char *>(malloc(len + 1));
    if (bv == nullptr || copy == nullptr) {
        free(bv);
        free(copy);
        return fail();
    }
    memcpy(copy, value, len);
    copy[len] = '\0';
    bv->bv_len = len;
    bv->bv_val = copy;
    vals[nv] = bv;
    return 0;
}

void freepmods(LDAPMod **pmods)
{
    if (pmods == nullptr)
        return;
    for (size_t i = 0; pmods[i]; i++) {
        LDAPMod *m = pmods[i];
        for (size_t v = 0; m->mod_bvalues && m->mod_bvalues[v]; v++) {
            free(m->mod_bvalues[v]->bv_val);
            free(m->mod_bvalues[v]);
        }
        free(m->mod_bvalues);
        free(m->mod_type);
        free(m);
    }
    free(pmods);
}

} // extern "C"

int zad_search_ctrl(LDAP **ldp, const char *dn, int scope, const char *filter, char **attrs,
                    LDAPControl **sctrls, LDAPMessage **resp)
{
    return zad_search_sized(ldp, dn, scope, filter, attrs, sctrls, LDAP_NO_LIMIT, resp);
}

int zad_search_sized(LDAP **ldp, const char *dn, int scope, const char *filter, char **attrs,
                     LDAPControl **sctrls, int sizelimit, LDAPMessage **resp)
{
    zad_log(5, 100, "SEARCH: base=\"%s\" filter=\"%s\"", dn, filter ? filter : "");
    const char *f = (filter && *filter) ? filter : "(objectClass=*)";
    int rc = LDAP_SERVER_DOWN;
    for (int attempt = 0; attempt <= server_down_retries; attempt++) {
        if (attempt > 0) {
            // The server went away: the old handle would reconnect without
            // binding and search anonymously.  Connect and bind anew.
            sleep(1);
            free_ld(ldp);
            rc = connect_once(ldp);
            if (rc == -2)
                return -1;
            if (server_down(rc))
                continue;
            if (rc != LDAP_SUCCESS)
                break;
        }
        LDAPMessage *res = nullptr;
        timeval tv;
        rc = ldap_search_ext_s(*ldp, dn, scope, f, attrs, 0, sctrls, nullptr, search_timeout(tv),
                               sizelimit, &res);
        if (rc == LDAP_SUCCESS) {
            *resp = res;
            return 0;
        }
        if (res)
            ldap_msgfree(res);
        if (rc == LDAP_SIZELIMIT_EXCEEDED && sizelimit != LDAP_NO_LIMIT)
            return 1;   // the caller's answer, not a failure: the handle stays
        if (!server_down(rc))
            break;
    }
    zad_log(1, 3, "SEARCH: %s(0x%x)", ldap_err2string(rc), (unsigned)rc);
    free_ld(ldp);
    return -1;
}

void zad_mods::add(int op, const char *attr, std::string_view value)
{
    if (failed)
        return;
    std::string copy(value);
    if (makemod(&mods, op, const_cast<char *>(attr), copy.data(), (int)copy.size()) != 0)
        failed = true;
}

void zad_mods::add(int op, const char *attr)
{
    if (!failed && makemod(&mods, op, const_cast<char *>(attr), nullptr, 0) != 0)
        failed = true;
}

unsigned long zad_write_own(bool add, const std::string &dn, zad_mods &mods)
{
    if (mods.failed)
        return ZAD_LDAPERR;
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    char *d = const_cast<char *>(dn.c_str());
    int rc = add ? put_add(&c.ld, d, mods.release()) : put_modify(&c.ld, d, mods.release());
    return rc == 0 ? ZAD_OK : ZAD_LDAPERR;
}

unsigned long zad_delete_own(const std::string &dn)
{
    zad_conn c;
    if (!c.open())
        return ZAD_LDAPERR;
    return put_delete(&c.ld, const_cast<char *>(dn.c_str())) == 0 ? ZAD_OK : ZAD_LDAPERR;
}
