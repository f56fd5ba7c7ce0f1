/*
 * domain_purge.cpp - domain-purge: the background job console-domains
 * starts for a domain marked for deletion (the same program, started as
 * /opt/valmora/mail/mgcon/bin/domain-purge with the domain as argument).
 * It detaches, takes the job lock /opt/valmora/mail/mgcon/lock/domain-purge.lk,
 * runs domain-remove on every component server through `cmdgate` and then
 * deletes the domain's directory subtree over one connection; only a run
 * in which every server and every directory step succeeded removes the
 * domain's settings entry, else the domain stays marked and the next
 * showing of the domain list starts the job again.  Reports go to the log
 * of channel 7 alone, numbers 800-856.
 */
#include "domains.h"

#include "dirlink.h"
#include "vmpath.h"
#include "zad_escape.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr const char *lock_file = "/opt/valmora/mail/mgcon/lock/domain-purge.lk";

bool detach()
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid > 0)
        _exit(0);
    if (setsid() < 0)
        return false;
    int null = open("/dev/null", O_RDWR);
    if (null < 0)
        return false;
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2)
        close(null);
    return true;
}

/* Delete: noSuchObject counts as done. */
bool ldap_del(LDAP *ld, const std::string &dn)
{
    DOM_LOG(5, 853, "LDAP del: %s", dn.c_str());
    int rc = ldap_delete_ext_s(ld, dn.c_str(), nullptr, nullptr);
    if (rc == LDAP_SUCCESS || rc == LDAP_NO_SUCH_OBJECT)
        return true;
    DOM_LOG(1, 854, "ERR: %s(0x%x)", ldap_err2string(rc), rc);
    return false;
}

bool ldap_rename(LDAP *ld, const std::string &dn, const std::string &rdn)
{
    DOM_LOG(5, 855, "LDAP modrdn: '%s' -> '%s'", dn.c_str(), rdn.c_str());
    int rc = ldap_rename_s(ld, dn.c_str(), rdn.c_str(), nullptr, 0, nullptr, nullptr);
    if (rc == LDAP_SUCCESS || rc == LDAP_NO_SUCH_OBJECT)
        return true;
    DOM_LOG(1, 856, "ERR: %s(0x%x)", ldap_err2string(rc), rc);
    return false;
}

/* Deletes the entries of one class one level below dn, one a second. */
bool delete_children(LDAP *ld, const std::string &dn, const char *filter)
{
    char *attrs[] = {const_cast<char *>("objectClass"), nullptr};
    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_ONELEVEL, filter, attrs, 1, nullptr,
                               nullptr, nullptr, 0, &res);
    if (rc == LDAP_NO_SUCH_OBJECT) {
        ldap_msgfree(res);
        return true;
    }
    if (rc != LDAP_SUCCESS) {
        DOM_LOG(1, 852, "ldap_search err");
        ldap_msgfree(res);
        return false;
    }
    bool ok = true;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        char *child = ldap_get_dn(ld, e);
        if (child == nullptr)
            continue;
        ok = ldap_del(ld, child) && ok;
        ldap_memfree(child);
        sleep(1);
    }
    ldap_msgfree(res);
    return ok;
}

/* The directory part; false sets the error flag.  The settings entry goes
 * last, and only when clean (nothing failed before) and nothing failed here. */
bool purge_directory(const std::string &domain, const std::string &suffix, bool clean)
{
    LDAP *ld = nullptr;
    if (zad_getld(&ld) != 0 || ld == nullptr) {
        DOM_LOG(5, 844, "zad_getld failed");
        return false;
    }
    DOM_LOG(41, 845, "LDAP connect ok");
    DOM_LOG(41, 999, "do search and delete child entry");
    std::string d = zad_dn_escape(domain);
    std::string top = "ou=" + d + ", " + base_dn;
    bool ok = ldap_del(ld, "uid=" + d + ", ou=Ldap Config, " + base_dn);
    bool reuse = false;
    static const struct {
        const char *ou, *filter;
    } containers[] = {{"People", "(objectClass=postwickServerUser)"},
                      {"Group", "(objectClass=postwickServerAlias)"},
                      {"helpmsg for ml", "(objectClass=postwickServerMlHelpMessage)"},
                      {"welcomemsg for ml", "(objectClass=postwickServerMlWelcomeMessage)"},
                      {"mlini for ml", nullptr}};
    for (const auto &c : containers) {
        std::string dn = std::string("ou=") + c.ou + ", " + top;
        if (c.filter && !delete_children(ld, dn, c.filter))
            ok = false;
        if (!ldap_del(ld, dn) && !ldap_rename(ld, dn, std::string("ou=") + c.ou + " " + suffix))
            reuse = true;
    }
    if (!ldap_del(ld, top))
        reuse = true;
    if (reuse)
        DOM_LOG(5, 846, "CAUTION: reuse domain entry (%s)", domain.c_str());
    if (clean && ok && !ldap_del(ld, "cn=" + d + ", ou=domainconfig, " + base_dn))
        ok = false;
    zad_freeld(&ld);
    DOM_LOG(41, 847, "LDAP disconnect");
    return ok;
}

/* domain-remove on one server; false when it failed or printed anything. */
bool remove_on(const std::string &server, const std::string &domain)
{
    mg_gate_cmd cmd{server, {"domain-remove"}};
    DOM_LOG(5, 839, "exec(%s)", cmd.shown().c_str());
    std::string line = domain + "@\n", out;
    mg_gate_input in;
    in.text = line.c_str();
    int rc = mg_gate_run(cmd, in, &out);
    bool ok = true;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t lf = out.find('\n', pos);
        std::string l = out.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        DOM_LOG(5, 843, "%s", l.substr(0, 1023).c_str());
        ok = false;
        pos = lf == std::string::npos ? out.size() : lf + 1;
    }
    // A client that could not reach the server, timed out or was refused
    // leaves the domain there just as surely as a line of output.
    if (rc != 0) {
        DOM_LOG(5, 840, "popen(%s): exit status %d", cmd.shown().c_str(), rc);
        ok = false;
    }
    return ok;
}

bool purge(const std::string &domain)
{
    std::string lk = vm_path(lock_file);
    int fd = open(lk.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        DOM_LOG(5, 848, "open(%s): %m", lock_file);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        DOM_LOG(5, 836, "domain delete lock err (processing)");
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool ok = true;
    [&] {
        if (zad_conf_init(nullptr) == nullptr) {
            DOM_LOG(5, 837, "zad_conf_init failed");
            ok = false;
            return;
        }
        char recvdn[1024], synctime[16];
        unsigned long status = 0, more = 0;
        std::string d = domain;
        if (zad_domain_search_mng(d.data(), nullptr, recvdn, synctime, &status, &more) ==
            ZAD_NOTFOUND) {
            DOM_LOG(5, 838, "domain (%s) not found", domain.c_str());
            return;
        }
        std::vector<std::string> servers;
        bool list_ok = true;
        structsvr_t *s = nullptr;
        u_order_t *cur = zad_structsvr_first(&s);
        if (cur == nullptr) {
            DOM_LOG(5, 892, "zad_structsvr_first() failed");
            list_ok = false;
        }
        for (bool first = true; cur && s; s = zad_structsvr_next(cur), first = false) {
            if (s->server[0] == '\0') {
                if (first)
                    DOM_LOG(5, 887, "zad_structsvr_first() return empty server");
                else
                    DOM_LOG(5, 891, "zad_structsvr_next() return empty server");
                continue;
            }
            if (servers.size() == 256) {
                DOM_LOG(5, 888, "err: internal server max over");
                list_ok = false;
                break;
            }
            servers.emplace_back(s->server);
            DOM_LOG(41, first ? 886 : 890, "g_internal_server[%u]: %s", (unsigned)servers.size() - 1,
                    s->server);
        }
        if (cur)
            zad_structsvr_close(cur);
        if (!list_ok) {
            ok = false;
            return;
        }
        for (const auto &srv : servers)
            if (!remove_on(srv, domain))
                ok = false;
        char suffix[64] = "20041216124946";
        timeval tv;
        if (gettimeofday(&tv, nullptr) == 0)
            snprintf(suffix, sizeof suffix, "%ld.%ld", (long)tv.tv_sec, (long)tv.tv_usec);
        else
            DOM_LOG(5, 851, "gettimeofday failed: %m");
        if (!purge_directory(domain, suffix, ok))
            ok = false;
    }();
    if (flock(fd, LOCK_UN) != 0)
        DOM_LOG(5, 849, "flock(%s): %m", lock_file);
    if (close(fd) != 0)
        DOM_LOG(5, 850, "close(%s): %m", lock_file);
    return ok;
}

} // namespace

int domain_purge_main(int argc, char **argv)
{
    svclog_init_nr(7, &g_svclogh, 0);
    if (!detach()) {
        DOM_LOG(5, 800, "daemon failed: %m");
        return 255;
    }
    DOM_LOG(41, 801, "%s start", argv[0]);
    if (getuid() != 0) {
        DOM_LOG(5, 802, "invalid exec uid (%u)", (unsigned)getuid());
        return 255;
    }
    struct stat st;
    if (stat(vm_path("/home/mail/#hostname").c_str(), &st) != 0) {
        DOM_LOG(5, 803, "stat(%s) failed: %m", "/home/mail/#hostname");
        return 255;
    }
    if (argc < 2) {
        DOM_LOG(5, 804, "invalid argument");
        return 255;
    }
    std::string domain(argv[1], strnlen(argv[1], 511));
    str_tolower(domain.data());
    // The name becomes a folder on every server and a DN value: a name
    // the console would not have made is refused before anything is done.
    if (!mg_host_name_ok(domain)) {
        DOM_LOG(5, 804, "invalid argument");
        return 255;
    }
    if (setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + 20) != 0) {
    }
    if (!purge(domain)) {
        DOM_LOG(5, 805, "%s ERR", argv[0]);
        return 255;
    }
    DOM_LOG(5, 806, "%s Success", argv[0]);
    return 0;
}
