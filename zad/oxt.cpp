/*
 * oxt.cpp - users of a domain kept in an external directory, named by the
 * domain's link: the reader the bulk propagation uses for such a domain,
 * the push of one imported user, and the two requests an external entry
 * may carry: pwkDeleteDn (remove the user everywhere and delete that
 * external entry) and pwkNewMailHost (move the mailbox folder).
 *
 * Safety: a deletion request is carried out only for an entry below the
 * link's base; a move only between storage servers the directory knows; a
 * move that finished is noted in /home/mail/#cache/moves-done and never run
 * again.  Connections to the external directory have bounded waits.
 */
#include "sync_internal.h"
#include "vmpath.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace {

/* The service words of pwkAllowedServiceAccess, in their fixed order; a
 * word out of order is not recognised. */
unsigned long service_bits(std::string_view value)
{
    // Bit i stands for words[i], and pos moves on only past a word that matched, so absent words
    // are skipped: "smtp imap" gives 1 + 4 = 5, while "imap smtp" gives only 4.
    static const char *const words[] = {"smtp",   "pop3",    "imap",    "webmail",
                                        "passwd", "forward", "vacation"};
    // The added blank lets the last word match as "word plus blank" like the others, and keeps a
    // longer word such as "smtpx" from passing as "smtp".
    std::string v = std::string(value) + " ";
    size_t pos = 0;
    unsigned long bits = 0;
    for (int i = 0; i < 7; i++) {
        std::string w = std::string(words[i]) + " ";
        if (v.compare(pos, w.size(), w) == 0) {
            bits |= 1UL << i;
            pos += w.size();
        }
    }
    return bits;
}

// Brings a DN to one spelling, in lower case and with uniform separators, so that two DNs can be
// compared as text. A null or unparsable DN gives an empty string, which below() takes as "no".
std::string normalized_dn(const char *dn)
{
    char *out = nullptr;
    if (dn == nullptr || ldap_dn_normalize(dn, LDAP_DN_FORMAT_LDAP, &out, LDAP_DN_FORMAT_LDAPV3) !=
                             LDAP_SUCCESS)
        return {};
    std::string s = sync_lower(out ? out : "");
    ldap_memfree(out);
    return s;
}

/* Is dn the base itself or below it? */
bool below(const std::string &dn, const std::string &base)
{
    std::string d = normalized_dn(dn.c_str()), b = normalized_dn(base.c_str());
    if (d.empty() || b.empty())
        return false;
    // The base must be a proper suffix that starts right after a comma; the base itself gives
    // false. With base "ou=a,o=b" (8 characters), "uid=x,ou=a,o=b" (14) passes: the tail matches
    // and d[5] is the comma.
    return d.size() > b.size() + 1 && d.compare(d.size() - b.size(), b.size(), b) == 0 &&
           d[d.size() - b.size() - 1] == ',';
}

// The name must pass the syntax check before it is looked up. Only the outcome of the lookup
// counts; ip is scratch space.
bool known_storage(const char *name)
{
    char ip[16];
    return zad_syncho_name_ok(name) && zad_stsvrconf_search(const_cast<char *>(name), ip) == 0;
}

constexpr const char *moves_file = "/home/mail/#cache/moves-done";

// One line of the moves file, for example "dom anna st1 st2". It holds the server the user is on
// now, so it must be built before u.stsvr is overwritten.
std::string move_key(const char *domain, const user_t &u, const char *newhost)
{
    return std::string(domain) + " " + sync_lower(u.name) + " " + u.stsvr + " " + newhost;
}

// Compares whole lines; a file that cannot be opened counts as holding no moves.
bool move_done(const std::string &key)
{
    std::ifstream in(vm_path(moves_file));
    for (std::string l; std::getline(in, l);)
        if (l == key)
            return true;
    return false;
}

// Appends under an exclusive lock, so that lines of processes noting moves at the same time do not
// mix, and syncs so that the note outlasts a crash. Closing the descriptor drops the lock.
void note_move(const std::string &key)
{
    std::string path = vm_path(moves_file);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    flock(fd, LOCK_EX);
    std::string line = key + "\n";
    if (write(fd, line.data(), line.size()) != (ssize_t)line.size() || fsync(fd) != 0)
        zad_log_sys(1, 12, "CACHE : cannot note the move %s: %m", key.c_str());
    close(fd);
}

// One external entry: the user data plus the requests it carries. An empty delete_dn or new_host
// means no such request.
struct ext_user {
    user_t u;
    std::string delete_dn, new_host, entry_dn;
};

// Unbinds at the end of the scope, also after a failed bind. Pass it by reference: a copy would
// unbind the same handle twice.
struct ldap_owner {
    LDAP *ld = nullptr;
    ~ldap_owner()
    {
        if (ld)
            ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
};

/* Connects and binds to the link's directory; false logged. */
bool ext_connect(ldap_owner &c, const char *ip, int port, int ssl, const char *binddn,
                 const char *bindpw)
{
    char uri[600];
    snprintf(uri, sizeof uri, ssl ? "ldaps://%s:%d" : "ldap://%s:%d", ip, port);
    // This only prepares the handle. The connection is opened by the first operation, the bind
    // below, so the options set in between still apply to it.
    if (ldap_initialize(&c.ld, uri) != LDAP_SUCCESS) {
        zad_log(1, 0, "INIT  : uri=%s", uri);
        return false;
    }
    int v3 = LDAP_VERSION3;
    ldap_set_option(c.ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    // 10 seconds bound the connecting, 60 the wait for the answer to a synchronous call that
    // brings no timeout of its own.
    timeval tv{10, 0};
    ldap_set_option(c.ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    timeval op{60, 0};
    ldap_set_option(c.ld, LDAP_OPT_TIMEOUT, &op);
    berval cred{(ber_len_t)strlen(bindpw), const_cast<char *>(bindpw)};
    int rc = LDAP_SERVER_DOWN;
    // Only an unreachable server is tried again, up to 11 attempts with 10 pauses of one second;
    // any other result, such as a wrong password, ends the loop at once.
    for (int tries = 0; tries <= 10; tries++) {
        rc = ldap_sasl_bind_s(c.ld, binddn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
        if (rc != LDAP_SERVER_DOWN || tries == 10)
            break;
        sleep(1);
    }
    if (rc != LDAP_SUCCESS) {
        zad_log(1, 1, "BIND  : %s(0x%x)", ldap_err2string(rc), rc);
        return false;
    }
    return true;
}

ext_user read_entry(LDAP *ld, LDAPMessage *e)
{
    ext_user x;
    // Attributes the entry lacks stay zero or empty; the caller relies on this to drop entries
    // without a uid.
    memset(&x.u, 0, sizeof x.u);
    // This preset survives only if pwkAllowedServiceAccess is absent; a value without a recognised
    // word sets 0 instead.
    x.u.allowsvc = 111;
    zad_each_attr(ld, e, [&](std::string_view a, berval **v) {
        std::string_view val = zad_bv(v[0]);
        if (a == "uid")
            zad_copy(x.u.name, sizeof x.u.name, val);
        else if (a == "cn")
            zad_copy(x.u.fullname, sizeof x.u.fullname, zad_from_dir(val));
        else if (a == "mailHost")
            zad_copy(x.u.stsvr, sizeof x.u.stsvr, val);
        else if (a == "mailQuota")
            x.u.quota = zad_atol(val);
        else if (a == "pwkExpire")
            x.u.expire = zad_atol(val);
        else if (a == "pwkStatus")
            x.u.status = zad_atol(val);
        else if (a == "userPassword")
            zad_copy(x.u.passwd, sizeof x.u.passwd, val);
        else if (a == "pwkPasswd" && system_digest <= ZAD_DIGEST_PLAIN) {
            std::string enc(val);
            char plain[ZAD_ENCODE_SIZE];
            if (zad_decode(enc.c_str(), plain) == 0)
                zad_copy(x.u.passwd, sizeof x.u.passwd, plain);
            // Wipes the clear password from the stack in a way the compiler does not optimise out,
            // whether or not the decoding worked.
            OPENSSL_cleanse(plain, sizeof plain);
        } else if (a == "modifyTimestamp")
            zad_copy(x.u.modifyt, sizeof x.u.modifyt, val);
        else if (a == "pwkAllowedServiceAccess")
            x.u.allowsvc = service_bits(val);
        else if (a == "pwkDeleteDn")
            x.delete_dn.assign(val);
        else if (a == "pwkNewMailHost")
            x.new_host.assign(val);
    });
    return x;
}

} // namespace

// Works in two passes: first all entries are read into memory, then their deletion and move
// requests are carried out, and the users that remain go into the cursor. *failed stays true until
// the search has fully succeeded, so a caller can tell a broken link from an empty result.
u_order_t *zad_user_search_filter_oxt2(char *domain, char *ufilter, user_t **uinfo, bool *failed)
{
    *uinfo = nullptr;
    *failed = true;
    // Each buffer must hold the 256 bytes that zad_ldapconf_search may write.
    char ip[256], binddn[256], bindpw[256], base[256];
    // Preset because the search sets them only when the link's entry has the attributes.
    int port = 0, ssl = 0;
    if (zad_ldapconf_search(domain, ip, &port, binddn, bindpw, &ssl, base) != 0)
        return nullptr;
    ldap_owner c;
    bool bound = ext_connect(c, ip, port, ssl, binddn, bindpw);
    // Wiped before the result is looked at, so that both outcomes clear it.
    OPENSSL_cleanse(bindpw, sizeof bindpw);
    if (!bound)
        return nullptr;
    const char *names[] = {"uid",       "cn",        "mailHost",    "mailQuota",
                           "pwkExpire", "pwkStatus", "userPassword", "pwkPasswd",
                           "modifyTimestamp", "pwkAllowedServiceAccess", "mail",
                           "pwkDeleteDn", "pwkNewMailHost", nullptr};
    std::string filter = std::string(ufilter ? ufilter : "").substr(0, 377);
    LDAPMessage *res = nullptr;
    timeval tv{120, 0};
    int rc = ldap_search_ext_s(c.ld, base, LDAP_SCOPE_SUBTREE, filter.c_str(),
                               const_cast<char **>(names), 0, nullptr, nullptr, &tv, 0, &res);
    // A search cut short by a limit can return some entries along with an error; they are freed,
    // not used, so a partial list never passes for the whole.
    if (rc != LDAP_SUCCESS) {
        zad_log(1, 2, "SEARCH: %s(0x%x)", ldap_err2string(rc), rc);
        if (res)
            ldap_msgfree(res);
        return nullptr;
    }
    std::vector<ext_user> found;
    for (LDAPMessage *e = ldap_first_entry(c.ld, res); e; e = ldap_next_entry(c.ld, e)) {
        ext_user x = read_entry(c.ld, e);
        char *dn = ldap_get_dn(c.ld, e);
        x.entry_dn = dn ? dn : "";
        ldap_memfree(dn);
        if (x.u.name[0] != '\0')
            found.push_back(x);
    }
    ldap_msgfree(res);
    *failed = false;

    user_t *array = nullptr;
    int count = 0;
    for (auto &x : found) {
        if (!x.delete_dn.empty()) {
            // A refused deletion is only logged: the user goes on to the move check and stays in
            // the result.
            if (!below(x.delete_dn, base)) {
                zad_log(1, 12, "CACHE : %s@%s: deletion of %s refused: not below %s", x.u.name,
                        domain, x.delete_dn.c_str(), base);
            } else {
                // The external entry is deleted last: if the run stops before that, the request is
                // still there for the next run.
                x.u.status = 1;
                zad_syncho_user_put_oxt(domain, &x.u);
                zad_syncho_user_del2(domain, x.u.name, x.u.stsvr);
                int d = ldap_delete_ext_s(c.ld, x.delete_dn.c_str(), nullptr, nullptr);
                if (d != LDAP_SUCCESS)
                    zad_log(1, 3, "DEL   : %s(0x%x)", ldap_err2string(d), d);
                continue;
            }
        }
        if (!x.new_host.empty() && x.new_host != x.u.stsvr) {
            std::string key = move_key(domain, x.u, x.new_host.c_str());
            // The external entry is not updated after a move, so it keeps asking for it. For a
            // noted move only the server name in the result is corrected.
            if (move_done(key)) {
                zad_copy(x.u.stsvr, sizeof x.u.stsvr, x.new_host);
            } else if (zad_syncho_stsvr_move_oxt(domain, &x.u, x.new_host.data()) == 0) {
                note_move(key);
                // The move leaves status 1 in the record; the user is listed as active again, on
                // the new server.
                x.u.status = 0;
                zad_copy(x.u.stsvr, sizeof x.u.stsvr, x.new_host);
            } else {
                continue;   // left active on its old server; not in this run
            }
        }
        zad_array_push(array, count, x.u);
    }
    u_order_t *cur = zad_cursor_make(array, count);
    if (cur)
        *uinfo = static_cast<user_t *>(cur->uptr);
    return cur;
}

extern "C" {

u_order_t *zad_user_search_filter_oxt(char *domain, char *ufilter, user_t **uinfo)
{
    bool failed;
    return zad_user_search_filter_oxt2(domain, ufilter, uinfo, &failed);
}

int zad_syncho_user_put_oxt(char *domain, user_t *uinfo)
{
    return sync_put_user(domain, *uinfo, "oxt");
}

// Moves a mailbox folder by way of an archive: packed on the old server, piped to the new one,
// unpacked there. The original folder is removed only after the unpacking succeeded, so a failure
// in any earlier step leaves the mail where it was.
int zad_syncho_stsvr_move_oxt(char *domain, user_t *uinfo, char *newstsvr)
{
    if (!zad_syncho_name_ok(domain) || !zad_syncho_name_ok(uinfo->name) ||
        !known_storage(uinfo->stsvr) || !known_storage(newstsvr)) {
        zad_log(1, 12, "CACHE : move of %.64s@%.255s from %.255s to %.255s refused", uinfo->name,
                domain, uinfo->stsvr, newstsvr);
        return -1;
    }
    std::string oldh = uinfo->stsvr, newh = newstsvr, m = sync_mcmd;
    std::string dir = "/home/mail/" + std::string(domain);
    std::string folder = dir + "/" + sync_lower(uinfo->name), arch = folder + ".tgz";
    std::string owner = std::string(zad_userid) + ":" + zad_groupid;
    sync_log log;
    // For failures after the status was set to 1: makes the user active again, in the record and
    // by a new push, and yields the -1 to return.
    auto restore = [&] {
        uinfo->status = 0;
        zad_syncho_user_put_oxt(domain, uinfo);
        return -1;
    };
    // Done before the status changes, so a failure here has nothing to undo.
    if (!sync_remote(log, newh, {m + "mkdir", "-p", dir}, nullptr) ||
        !sync_remote(log, newh, {m + "chown", owner, dir}, nullptr))
        return -1;
    uinfo->status = 1;
    if (zad_syncho_user_put_oxt(domain, uinfo) != 0)
        return -1;
    if (!sync_remote(log, oldh, {m + "tar", "zcvf", arch, folder}, nullptr))
        return restore();
    // The user is reactivated before the leftover archive is cleaned up, so a slow or failing
    // cleanup does not prolong the outage.
    if (!sync_remote_pipe(log, oldh, {m + "cat", arch}, newh, {m + "mgcon_ssh_mkf", arch})) {
        restore();
        sync_remote(log, oldh, {m + "rm", "-rf", arch}, nullptr, false);
        return -1;
    }
    // The archive's member names lack the leading slash, which tar strips when packing, so
    // unpacking below "/" restores the same absolute path.
    if (!sync_remote(log, oldh, {m + "rm", "-rf", arch}, nullptr) ||
        !sync_remote(log, newh, {m + "tar", "zxv", "-C", "/", "-f", arch}, nullptr) ||
        !sync_remote(log, newh, {m + "rm", "-rf", arch}, nullptr))
        return restore();
    // The new copy is already in place, so the result of this removal does not change the outcome.
    sync_remote(log, oldh, {m + "rm", "-rf", folder}, nullptr, false);
    return 0;
}

} // extern "C"
