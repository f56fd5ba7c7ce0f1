/*
 * syncho.cpp - the propagation calls of the library (zad_syncho.h): the
 * bulk run zad_syncho_server over the shared engine, and the per-change
 * pushes that the user and alias operations call after each change.
 *
 * The directory-driven pushes run `cmdgate` children against every
 * component server of the directory; the _put2/_put3/_del3 forms use the
 * built-in client against the hosts of /opt/valmora/mail/cservers.conf.  A
 * deletion that a server did not take is kept (sync_owe) and sent again by
 * the next bulk run, since the directory no longer holds what it removed.
 */
#include "cache_files.h"
#include "sync_engine.h"
#include "sync_internal.h"
#include "vmpath.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Carries account changes to the mail servers and keeps deletions that did not get through. The
// calls for one account first test domain and name, because both end up in command lines and in a
// path given to rm -rf. Alias puts and plain deletions then hand one argument line to xargs_all,
// while the calls driven by cservers.conf use gate_checked, which takes output from the remote
// command as failure. List aliases can also go in bulk: zad_syncdata_open, one put per entry,
// zad_syncdata_close, then the file goes to zad_syncho_aliasml_put2 or zad_syncho_aliasml_del2.
bool names_ok(const char *domain, const char *name)
{
    if (zad_syncho_name_ok(domain) && zad_syncho_name_ok(name))
        return true;
    zad_log(1, 12, "CACHE : %.64s@%.255s cannot be sent: bad name", name ? name : "",
            domain ? domain : "");
    return false;
}

/* The hosts of cservers.conf; false when it cannot be read. */
bool cservers(std::vector<std::string> &hosts)
{
    std::ifstream in(vm_path("/opt/valmora/mail/cservers.conf"));
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        // Everything from the first CR on is dropped, so a file with CRLF endings gives "mx1" and
        // not "mx1" plus a CR. Without a CR, find returns npos and the whole line stays, up to
        // 1019 characters.
        line = line.substr(0, line.find('\r')).substr(0, 1019);
        if (!line.empty())
            hosts.push_back(line);
    }
    return true;
}

/* One argument line through an `xargs` of every component server.  With
 * owed (the address of a deletion), a server that does not take it owes
 * the deletion to the next bulk run. */
void xargs_all(const char *prog, const std::string &argline, const std::string &owed = "")
{
    std::vector<std::string> servers;
    sync_servers(servers);
    if (servers.empty())
        return;
    sync_file f;
    if (!f.make("/tmp", "zadarg")) {
        zad_log(1, 12, "CACHE : cannot make temporary file(tmp)");
        return;
    }
    // One file serves all servers, so argline must be complete here, final newline included.
    // finish has to succeed first, because the loop passes the file on by name.
    fputs(argline.c_str(), f.fp);
    if (!f.finish())
        return;
    for (const auto &s : servers) {
        if (!zad_syncho_name_ok(s.c_str()))
            continue;
        bool ok = sync_remote(sync_log{}, s,
                              {std::string(sync_mcmd) + "xargs", std::string(sync_mcmd) + prog},
                              f.suite.c_str());
        // The address passed the name rule: it is kept as a plain argument.
        if (!ok && !owed.empty())
            sync_owe(s, {std::string(sync_mcmd) + prog, "-u", owed});
    }
}

void delete_all(const char *prog, const char *domain, const char *name)
{
    std::string addr = std::string(name) + "@" + domain;
    xargs_all(prog, "-u " + sync_arg(addr) + "\n", addr);
}

/* Runs one command through the built-in client with an output file of its
 * own; 0 ok, 1 the client failed, 2 output unreadable, 3 the command
 * answered (its lines logged after the head line). */
int gate_checked(const std::string &host, int timeout, const std::string &input,
                 const char *outprefix, const std::string &cmd, const std::string &head)
{
    sync_file out;
    if (!out.make("/tmp", outprefix) || !out.finish())
        return 2;
    // Empty input becomes a null pointer, so deletions, which have no input line, can share this
    // call with the puts.
    if (zad_cmdgate_text(host.c_str(), timeout, input.empty() ? nullptr : input.c_str(),
                         out.suite.c_str(), cmd.c_str()) != 0)
        return 1;
    FILE *f = fopen(out.real.c_str(), "r");
    if (f == nullptr) {
        zad_log_sys(5, 101, "CACHE FAILURE3(%s): fopen: %m", host.c_str());
        return 2;
    }
    char line[1024];
    bool any = false;
    // Success is judged by silence: no output gives 0, and a single line is enough for 3. A line
    // longer than 1023 characters arrives in pieces and is logged as several lines.
    while (fgets(line, sizeof line, f)) {
        if (!any)
            zad_log(5, 101, "%s", head.c_str());
        any = true;
        line[strcspn(line, "\n")] = '\0';
        zad_log(5, 101, "%s", line);
    }
    fclose(f);
    return any ? 3 : 0;
}

} // namespace

extern "C" {

// The caller's pid buffer must hold 20 bytes. It is filled before any check, so the caller has the
// process id even when 101 or 12 comes back.
int zad_syncho_server(char *server, char *domain, char *reqtime, char *pid)
{
    snprintf(pid, 20, "%d", (int)getpid());
    if (reqtime && !zad_sync_time_ok(reqtime))
        return 101;
    std::string path = vm_path(std::string(zad_cache_dir) + "/" + pid + "result");
    FILE *result = fopen(path.c_str(), "w");
    if (result == nullptr) {
        zad_log(1, 12, "CACHE : cannot make temporary file(result)");
        return 12;
    }
    sync_run run;
    int rc = zad_sync_run(run, server, domain, reqtime, result);
    fclose(result);
    return rc;
}

// A bad name and a user missing from the directory both return 0, so 0 does not prove that
// anything was sent.
int zad_syncho_user_put(char *domain, char *name)
{
    if (!names_ok(domain, name))
        return 0;
    std::string filter = zad_filter("(mail=%s@%s)", {name, domain});
    user_t *u = nullptr;
    u_order_t *cur = zad_user_search_filter(domain, filter.data(), &u);
    if (u == nullptr)
        return 0;
    user_t rec = *u;
    zad_user_close(cur);
    return sync_put_user(domain, rec, "tmp");
}

// Goes through the hosts in file order and stops at the first failure; hosts after it are not
// contacted. Returns 4007 when cservers.conf cannot be read, 4008 for refused input, an encoding
// error or a failed client, 4009 for an unusable output file and 4010 when the command answered.
int zad_syncho_user_put2(char *domain, char *name, char *newpasswd, int timeout)
{
    if (!names_ok(domain, name))
        return 4008;
    std::string addr = std::string(name) + "@" + domain;
    std::string pw = newpasswd ? newpasswd : "";
    if (!zad_field_ok(pw)) {
        OPENSSL_cleanse(pw.data(), pw.size());
        zad_log(1, 12, "CACHE : %.64s@%.255s cannot be sent: control character in the password",
                name, domain);
        return 4008;
    }
    // Up to ZAD_DIGEST_PLAIN the password is encoded before it is sent; above that it goes out as
    // given. A null newpasswd counts as empty, and an empty password is sent as an empty field,
    // not encoded.
    if (system_digest <= ZAD_DIGEST_PLAIN && !pw.empty()) {
        char enc[ZAD_ENCODE_SIZE];
        if (zad_encode(pw.c_str(), enc) != 0)
            return 4008;
        pw = enc;
    }
    std::string line = sync_quote(addr) + "," + sync_quote(pw) + "\n";
    OPENSSL_cleanse(pw.data(), pw.size());
    std::vector<std::string> hosts;
    if (!cservers(hosts)) {
        zad_log_sys(5, 101, "CACHE FAILURE: fopen: %m (%s)", addr.c_str());
        return 4007;
    }
    int rc = 0;
    for (const auto &h : hosts) {
        int r = gate_checked(h, timeout, line, "mailpasswdchg.out.",
                             std::string(sync_mcmd) + "mailpasswdchg -d " + domain,
                             "cmdgate " + h + " mailpasswdchg failed");
        if (r != 0) {
            zad_log(5, 101, r == 1 ? "CACHE FAILURE2(%s): %s" : "CACHE FAILURE4(%s): %s",
                    h.c_str(), addr.c_str());
            rc = r == 1 ? 4008 : r == 2 ? 4009 : 4010;
            break;
        }
    }
    OPENSSL_cleanse(line.data(), line.size());
    if (rc == 0)
        zad_log(5, 101, "CACHE : %s", addr.c_str());
    return rc;
}

int zad_syncho_user_put3(char *domain, char *name, int timeout)
{
    if (!names_ok(domain, name))
        return (int)ZAD_LDAPERR;
    std::string filter = zad_filter("(mail=%s@%s)", {name, domain});
    user_t *u = nullptr;
    u_order_t *cur = zad_user_search_filter(domain, filter.data(), &u);
    if (u == nullptr)
        return (int)ZAD_LDAPERR;
    std::string line, shown;
    // The line is built while the cursor is open because it reads *u. The close comes before the
    // test of ok so that both outcomes release the cursor.
    bool ok = sync_user_line(domain, *u, line, shown);
    zad_user_close(cur);
    if (!ok)
        return (int)ZAD_LDAPERR;
    std::vector<std::string> hosts;
    if (!cservers(hosts)) {
        zad_log_sys(5, 220, "fopen(cservers.conf): %m");
        return (int)ZAD_LDAPERR;
    }
    int rc = 0;
    for (const auto &h : hosts) {
        zad_log(5, 221, "CACHE : cmdgate %s mailusersadd", h.c_str());
        if (gate_checked(h, timeout, line, "mailusersadd.tmp.",
                         std::string(sync_mcmd) + "mailusersadd -d " + domain,
                         "cmdgate failed : " + h) != 0) {
            zad_log(5, 222, "cmdgate failed : %s", h.c_str());
            rc = (int)ZAD_LDAPERR;
            break;
        }
    }
    OPENSSL_cleanse(line.data(), line.size());
    if (rc == 0)
        zad_log(5, 224, "CACHE : %s@%s", name, domain);
    return rc;
}

// Returns 0 on every path, so a caller cannot tell a sent alias from a skipped one. No owed
// address is passed, so a server that fails owes nothing.
int zad_syncho_alias_put(char *domain, char *name)
{
    if (!names_ok(domain, name))
        return 0;
    long type = 0;
    char config[2048] = "", host[256] = "";
    if (zad_alias_search_mng(domain, name, &type, config, host) != ZAD_OK)
        return 0;
    if (!zad_lines_ok(config) || !zad_mailhost_ok(host)) {
        zad_log(1, 12, "CACHE : alias %.64s@%.255s cannot be sent: bad setting or mail host", name,
                domain);
        return 0;
    }
    // The setting can hold several targets on separate lines, so sync_one_line runs before
    // sync_arg: this must stay a single line. For an alias of type 0 it ends in "-t 0".
    std::string line = "-d " + sync_arg(domain) + " -u " +
                       sync_arg(std::string(name) + "@" + domain) + " -h " +
                       sync_arg(host) + " -c " + sync_arg(sync_one_line(config)) + " -t " +
                       std::to_string(type) + "\n";
    xargs_all("mailaliasadd", line);
    return 0;
}

int zad_syncho_aliasml_put(char *domain, char *name)
{
    if (!names_ok(domain, name))
        return 0;
    long type = 0, expire = 0, logread = 0;
    char owner[256] = "", config[512] = "", host[256] = "";
    if (zad_alias_ml_search_mng(domain, name, owner, &type, config, host, &expire, &logread) !=
        ZAD_OK)
        return 0;
    if (!zad_lines_ok(config) || !zad_mailhost_ok(host) || !zad_owner_ok(owner)) {
        zad_log(1, 12, "CACHE : list %.64s@%.255s cannot be sent: bad setting, mail host or owner",
                name, domain);
        return 0;
    }
    std::string line = "-d " + sync_arg(domain) + " -u " +
                       sync_arg(std::string(name) + "@" + domain) + " -h " +
                       sync_arg(host) + " -c " + sync_arg(sync_one_line(config)) + " -o " +
                       sync_arg(owner) + " -t " + std::to_string(type) + " -e " +
                       std::to_string(expire) + "\n";
    xargs_all("mailaliasmladd", line);
    return 0;
}

// Does not read the directory entry, so it also works once the entry is gone. Returns 0 even when
// servers failed; those are owed the deletion.
int zad_syncho_user_del(char *domain, char *name)
{
    if (names_ok(domain, name))
        delete_all("mailuserdel", domain, name);
    return 0;
}

int zad_syncho_alias_del(char *domain, char *name)
{
    if (names_ok(domain, name))
        delete_all("mailaliasdel", domain, name);
    return 0;
}

int zad_syncho_aliasml_del(char *domain, char *name)
{
    if (names_ok(domain, name))
        delete_all("mailaliasmldel", domain, name);
    return 0;
}

int zad_syncho_user_del2(char *domain, char *name, char *stsvr)
{
    if (!names_ok(domain, name))
        return 0;
    std::vector<std::string> servers;
    sync_servers(servers);
    if (servers.empty())
        return 0;
    zad_syncho_user_del(domain, name);
    // The account deletion is already out here, so a bad or null storage server name stops only
    // the folder removal.
    if (!zad_syncho_name_ok(stsvr)) {
        zad_log(1, 12, "CACHE : storage server %.255s cannot be reached: bad name",
                stsvr ? stsvr : "");
        return 0;
    }
    // This path relies on names_ok above: no slash, no empty name and no "." or "..", so rm -rf
    // gets one domain part and one user part below /home/mail. A looser rule would let it reach
    // other folders.
    std::vector<std::string> rm{std::string(sync_mcmd) + "rm", "-rf",
                                "/home/mail/" + std::string(domain) + "/" + sync_lower(name)};
    if (!sync_remote(sync_log{}, stsvr, rm, nullptr))
        sync_owe(stsvr, rm);
    return 0;
}

// Unlike the puts for one user, a failing host does not end the loop: it is logged and owed the
// deletion, and the next one is tried. Returns -1 only when cservers.conf cannot be read.
int zad_syncho_user_del3(char *domain, char *name, char *stsvr, int timeout, int timeout_long)
{
    if (!names_ok(domain, name))
        return 0;
    std::vector<std::string> hosts;
    if (!cservers(hosts)) {
        zad_log_sys(5, 211, "fopen(cservers.conf): %m");
        return -1;
    }
    std::string addr = std::string(name) + "@" + domain;
    std::string cmd = std::string(sync_mcmd) + "mailuserdel -u " + addr;
    for (const auto &h : hosts)
        if (gate_checked(h, timeout, "", "mailuserdel.out.", cmd, "cmdgate " + h + " mailuserdel failed") !=
            0) {
            zad_log(5, 212, "zad_cmdgate_text(%s,%s): failed", h.c_str(), cmd.c_str());
            sync_owe(h, {std::string(sync_mcmd) + "mailuserdel", "-u", addr});
        }
    if (!zad_syncho_name_ok(stsvr))
        return 0;
    std::string folder = "/home/mail/" + std::string(domain) + "/" + sync_lower(name).substr(0, 255);
    std::string rm = std::string(sync_mcmd) + "rm -rf " + folder;
    if (gate_checked(stsvr, timeout_long, "", "rm.out.", rm, "cmdgate " + std::string(stsvr) + " rm failed") !=
        0) {
        zad_log(5, 213, "zad_cmdgate_text(%s,%s): failed", stsvr, rm.c_str());
        sync_owe(stsvr, {std::string(sync_mcmd) + "rm", "-rf", folder});
    }
    return 0;
}

/* The batch file of list alias changes sent to every host of cservers.conf
 * (mailaliasmladds or mailaliasmldels). */
static int batch_to_hosts(const char *fname, int timeout, const char *prog, int msg)
{
    // Returns 1 for a null name, 2 when stat fails, 3 when cservers.conf cannot be read, 4 for a
    // failed client, 5 for an unusable output file, 6 for a command that answered, and otherwise
    // 0. The caller must leave five log numbers free, msg to msg + 4.
    if (fname == nullptr)
        return 1;
    struct stat st;
    if (stat(vm_path(fname).c_str(), &st) != 0) {
        zad_log_sys(5, msg, "stat(%s): %m", fname);
        return 2;
    }
    if (st.st_size == 0)
        return 0;
    std::vector<std::string> hosts;
    if (!cservers(hosts)) {
        zad_log_sys(5, msg + 1, "fopen(cservers.conf): %m");
        return 3;
    }
    int rc = 0;
    std::string cmd = std::string(sync_mcmd) + prog;
    // A failing host does not stop the others. rc keeps the last failure and a success does not
    // reset it: 4, then 6, then a silent third host give 6.
    for (const auto &h : hosts) {
        sync_file out;
        if (!out.make("/tmp", "ovix.zad.sync.tmp.") || !out.finish()) {
            rc = 5;
            continue;
        }
        if (zad_cmdgate_file(h.c_str(), timeout, fname, out.suite.c_str(), cmd.c_str()) != 0) {
            zad_log(5, msg + 2, "zad_cmdgate_file(%s,%s): failed", h.c_str(), cmd.c_str());
            rc = 4;
            continue;
        }
        FILE *f = fopen(out.real.c_str(), "r");
        if (f == nullptr) {
            zad_log_sys(5, msg + 3, "fopen(%s): %m", out.suite.c_str());
            rc = 5;
            continue;
        }
        char line[1024];
        bool any = false;
        while (fgets(line, sizeof line, f)) {
            if (!any)
                zad_log(5, msg + 4, "cmdgate %s %s err", h.c_str(), prog);
            any = true;
            line[strcspn(line, "\n")] = '\0';
            zad_log(5, msg + 4, "%s", line);
        }
        fclose(f);
        if (any)
            rc = 6;
    }
    return rc;
}

int zad_syncho_aliasml_put2(char *fname, int timeout)
{
    return batch_to_hosts(fname, timeout, "mailaliasmladds", 200);
}

int zad_syncho_aliasml_del2(char *fname, int timeout)
{
    return batch_to_hosts(fname, timeout, "mailaliasmldels", 205);
}

int zad_syncdata_open(FILE **fpp, char *syncdata)
{
    if (fpp == nullptr || syncdata == nullptr)
        return -1;
    std::string path = vm_path(syncdata);
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The mode given to open
    // counts only for a new file, so fchmod is needed to bring one that already existed to 0600.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || fchmod(fd, 0600) != 0 || (*fpp = fdopen(fd, "w")) == nullptr) {
        zad_log_sys(5, 210, "fopen(%s): %m", syncdata);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return 0;
}

int zad_syncdata_aliasmladd_put(FILE **fpp, char *domain, char *name, char *owner,
                                unsigned long type, char *config, char *mailhost,
                                unsigned long expire)
{
    if (fpp == nullptr || *fpp == nullptr || owner == nullptr || config == nullptr ||
        mailhost == nullptr || !names_ok(domain, name) || !zad_lines_ok(config) ||
        !zad_mailhost_ok(mailhost) || !zad_owner_ok(owner))
        return -1;
    // Fields in order: address, setting, mail host, owner, type, expiry. The setting is brought to
    // one line because each line of the batch is one list alias.
    std::string line = sync_quote(std::string(name) + "@" + domain) + "," +
                       sync_quote(sync_one_line(config)) + "," + sync_quote(mailhost) + "," +
                       sync_quote(owner) + "," + std::to_string(type) + "," +
                       std::to_string(expire) + "\n";
    // fputs may only fill the stream's buffer, so a full disk can show as late as
    // zad_syncdata_close; its result matters too.
    return fputs(line.c_str(), *fpp) < 0 ? -1 : (int)line.size();
}

int zad_syncdata_aliasmldel_put(FILE **fpp, char *domain, char *name)
{
    if (fpp == nullptr || *fpp == nullptr || !names_ok(domain, name))
        return -1;
    std::string line = std::string(name) + "@" + domain + "\n";
    return fputs(line.c_str(), *fpp) < 0 ? -1 : (int)line.size();
}

int zad_syncdata_close(FILE **fpp)
{
    if (fpp == nullptr || *fpp == nullptr)
        return 0;
    // The caller's pointer is cleared before anything can fail, so a second close finds null and
    // returns 0, and a later put returns -1.
    FILE *f = *fpp;
    *fpp = nullptr;
    // fflush must come before fsync, which only reaches data already handed to the kernel. fclose
    // stands first in the return expression so that the stream is released even after a failed
    // flush.
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    return fclose(f) == 0 && ok ? 0 : EOF;
}

} // extern "C"
