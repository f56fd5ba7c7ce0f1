/*
 * sync_engine.cpp - the bulk propagation: for one domain or every domain,
 * the users, aliases and list aliases changed since the domain's watermark
 * are pushed to one component server or to all of them, and the watermark
 * moves on only when every server took them.  zad_syncho_server and
 * acctcache-build both run this (sync_engine.h).
 *
 * Work files (mode 0600, names of their own per call) in /home/mail/#cache:
 * tmp, mkdir, altmp, mltmp, dirwk; on a server the copies alcsv and mlcsv.
 * Only this run's files are removed.
 *
 * The new watermark is the later of the old one (or the requested time)
 * and the latest change found, but never later than the clock time at
 * which the searches began: a change made while the run searched is then
 * sent again by the next run.  It is not stored when a search failed.
 *
 * On a replica the mark is also held at the time up to which the server
 * says it is complete (its contextCSN, read before the searches): while a
 * replica catches up it may hold a newer change and still lack an older
 * one, and a mark past the older one would skip it for good.
 */
#include "sync_engine.h"
#include "sync_internal.h"
#include "cache_files.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::string clock_now()
{
    char buf[32];
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return buf;
}

/* The later of two directory times (compared as texts of one length). */
void keep_later(std::string &kept, const char *t)
{
    if (t && *t && strcmp(t, kept.c_str()) > 0)
        kept = t;
}

/* Is a search result that came back empty really empty?  The cursor calls
 * read a failure as no result; a second search that counts tells them apart. */
bool really_empty(const std::string &base, const std::string &filter)
{
    zad_conn c;
    if (!c.open())
        return false;
    char attr11[] = "1.1";
    char *attrs[] = {attr11, nullptr};
    zad_result res;
    if (put_search_st(&c.ld, const_cast<char *>(base.c_str()), LDAP_SCOPE_SUBTREE,
                      const_cast<char *>(filter.c_str()), attrs, 1, &res.msg) != 0)
        return false;
    return ldap_count_entries(c.ld, res.msg) == 0;
}

/* The time up to which the directory server holds every change, from the
 * contextCSN of the base entry (several values, one per writing server,
 * when providers mirror each other: the earliest).  Empty when the server
 * keeps none, as one that takes no part in replication; false when it
 * cannot be read. */
bool settled_time(std::string &out)
{
    out.clear();
    zad_conn c;
    if (!c.open())
        return false;
    char ctx[] = "contextCSN";
    char *attrs[] = {ctx, nullptr};
    zad_result res;
    if (zad_search_ctrl(&c.ld, base_dn, LDAP_SCOPE_BASE, nullptr, attrs, nullptr, &res.msg) != 0)
        return false;
    LDAPMessage *e = ldap_first_entry(c.ld, res.msg);
    if (e == nullptr)
        return false;
    berval **vals = ldap_get_values_len(c.ld, e, ctx);
    for (int i = 0; vals && vals[i]; i++) {
        /* "YYYYmmddHHMMSS.ffffffZ#count#sid#mod" */
        std::string_view v(vals[i]->bv_val, vals[i]->bv_len);
        if (v.size() < 14 || v.substr(0, 14).find_first_not_of("0123456789") != v.npos)
            continue;
        std::string t = std::string(v.substr(0, 14)) + "Z";
        if (out.empty() || t < out)
            out = t;
    }
    ldap_value_free_len(vals);
    return true;
}

struct domain_job {
    const sync_run &run;
    sync_log log;
    const char *domain;
    std::string pidtext;
    sync_file tmp, mkdir, altmp, mltmp;
    int users = 0, aliases = 0, lists = 0;
    bool search_failed = false;
    std::string latest;

    domain_job(const sync_run &r, const char *d) : run(r), domain(d)
    {
        log.tag = r.tag;
        log.run_msg = r.run_msg;
        log.fail_msg = r.fail_msg;
    }

    bool make_files();
    void read_users(const std::string &since);
    void read_aliases(const std::string &since);
    void read_lists(const std::string &since);
    bool push(const std::string &server);
    bool folders_for(const std::string &server, sync_file &dirwk, int &count);
    bool copy_and_load(const std::string &server, sync_file &src, const char *prefix,
                       const char *loader);
};

bool domain_job::make_files()
{
    bool ok = true;
    const struct {
        sync_file *f;
        const char *name;
    } files[] = {{&tmp, "tmp"}, {&mkdir, "mkdir"}, {&altmp, "altmp"}, {&mltmp, "mltmp"}};
    for (const auto &w : files)
        if (!w.f->make(zad_cache_dir, w.name)) {
            zad_log(1, 12, "%s : cannot make temporary file(%s)", run.tag, w.name);
            ok = false;
        }
    return ok;
}

void domain_job::read_users(const std::string &since)
{
    std::string filter = "(&(objectClass=postwickServerUser)(modifyTimestamp>=" + since + "))";
    user_t *u = nullptr;
    u_order_t *cur = nullptr;
    char ip[256], binddn[256], bindpw[256], dn[256];
    int port = 0, ssl = 0;
    bool external = zad_ldapconf_search(const_cast<char *>(domain), ip, &port, binddn, bindpw,
                                        &ssl, dn) == 0;
    OPENSSL_cleanse(bindpw, sizeof bindpw);
    if (external) {
        std::string xf = "(&(uid=*)(modifyTimestamp>=" + since + "))";
        bool failed = false;
        cur = zad_user_search_filter_oxt2(const_cast<char *>(domain), xf.data(), &u, &failed);
        if (failed)
            search_failed = true;
    } else {
        cur = zad_user_search_filter(const_cast<char *>(domain), filter.data(), &u);
        if (cur == nullptr &&
            !really_empty(zad_dn("ou=People, ou=%s, %s", {domain}), filter))
            search_failed = true;
    }
    for (; u != nullptr; u = zad_user_next_mng(cur)) {
        std::string line, shown;
        if (!sync_user_line(domain, *u, line, shown))
            continue;
        fputs(line.c_str(), tmp.fp);
        OPENSSL_cleanse(line.data(), line.size());
        zad_log(5, 101, "%s : %s", run.tag, shown.c_str());
        if (run.folders) {
            std::string user = sync_lower(u->name), s = u->stsvr;
            fprintf(mkdir.fp, "mkdir -p -m 760 /home/mail/%s/%s stsvr=%s\n", domain, user.c_str(),
                    s.c_str());
            fprintf(mkdir.fp, "chown %s:%s /home/mail/%s stsvr=%s\n", zad_userid, zad_groupid,
                    domain, s.c_str());
            fprintf(mkdir.fp, "chown %s:%s /home/mail/%s/%s stsvr=%s\n", zad_userid, zad_groupid,
                    domain, user.c_str(), s.c_str());
        }
        keep_later(latest, u->modifyt);
        users++;
    }
    if (cur)
        zad_user_close(cur);
}

/* Aliases or list aliases changed since the start time into their work
 * file, through the family's cursor calls. */
template <class Rec>
void read_kind(domain_job &job, const char *what, const std::string &filter,
               u_order_t *(*search)(char *, const char *, Rec **), Rec *(*next)(u_order_t *),
               int (*close)(u_order_t *), std::string (*line_of)(const char *, const Rec &),
               sync_file &out, int &count)
{
    Rec *a = nullptr;
    u_order_t *cur = search(const_cast<char *>(job.domain), filter.c_str(), &a);
    if (cur == nullptr && !really_empty(zad_dn("ou=Group, ou=%s, %s", {job.domain}), filter))
        job.search_failed = true;
    for (; a != nullptr; a = next(cur)) {
        if (!zad_syncho_name_ok(a->alias)) {
            zad_log(1, 12, "%s : %s %.32s@%s cannot be sent: bad name", job.run.tag, what,
                    a->alias, job.domain);
            continue;
        }
        std::string line = line_of(job.domain, *a);
        if (line.empty()) {
            zad_log(1, 12, "%s : %s %.32s@%s cannot be sent: bad setting, mail host or owner",
                    job.run.tag, what, a->alias, job.domain);
            continue;
        }
        fputs(line.c_str(), out.fp);
        line.pop_back();
        zad_log(5, 101, "%s : %s", job.run.tag, line.c_str());
        keep_later(job.latest, a->modifyt);
        count++;
    }
    if (cur)
        close(cur);
}

void domain_job::read_aliases(const std::string &since)
{
    read_kind<alias_t>(*this, "alias",
                       "(&(objectClass=postwickServerAlias)(cn=alias)(modifyTimestamp>=" + since +
                           "))",
                       zad_alias_search_filter, zad_alias_next_mng, zad_alias_close,
                       sync_alias_line, altmp, aliases);
}

void domain_job::read_lists(const std::string &since)
{
    read_kind<alias_ml_t>(*this, "list",
                          "(&(objectClass=postwickServerAlias)(cn=ml)(modifyTimestamp>=" + since +
                              "))",
                          zad_alias_ml_search_filter, zad_alias_ml_next_mng, zad_alias_ml_close,
                          sync_aliasml_line, mltmp, lists);
}

/* The folder lines whose marker names exactly this server. */
bool domain_job::folders_for(const std::string &server, sync_file &dirwk, int &count)
{
    count = 0;
    if (!dirwk.make(zad_cache_dir, "dirwk")) {
        zad_log(1, 12, "%s : cannot make temporary file(wkfile)", run.tag);
        return false;
    }
    FILE *in = fopen(mkdir.real.c_str(), "r");
    if (in == nullptr) {
        zad_log(1, 12, "%s : cannot make temporary file(mkdir_r)", run.tag);
        return false;
    }
    std::string marker = " stsvr=" + server;
    char line[2048];
    while (fgets(line, sizeof line, in)) {
        std::string_view l(line);
        if (l.ends_with('\n'))
            l.remove_suffix(1);
        if (l.size() > marker.size() && l.ends_with(marker)) {
            fputs(line, dirwk.fp);
            count++;
        }
    }
    fclose(in);
    return dirwk.finish();
}

bool domain_job::copy_and_load(const std::string &server, sync_file &src, const char *prefix,
                               const char *loader)
{
    // The copy on the server takes this work file's unique name.
    std::string base = src.suite.substr(src.suite.rfind('/') + 1);
    std::string remote = std::string(zad_cache_dir) + "/" + prefix +
                         base.substr(base.find_first_of("0123456789"));
    bool ok = sync_remote(log, server, {std::string(sync_mcmd) + "mgcon_ssh_mkf", remote},
                          src.suite.c_str()) &&
              sync_remote(log, server, {std::string(sync_mcmd) + loader, "-d", domain, "-f", remote},
                          nullptr);
    bool removed = sync_remote(log, server, {std::string(sync_mcmd) + "rm", "-f", remote}, nullptr);
    return ok && removed;
}

bool domain_job::push(const std::string &server)
{
    if (!zad_syncho_name_ok(server.c_str())) {
        zad_log(1, 12, "%s : server %.255s cannot be reached: bad name", run.tag, server.c_str());
        return false;
    }
    if (users > 0) {
        if (!sync_remote(log, server, {std::string(sync_mcmd) + "mailusersadd", "-d", domain},
                         tmp.suite.c_str()))
            return false;
        if (run.folders) {
            sync_file dirwk;
            int count = 0;
            if (!folders_for(server, dirwk, count))
                return false;
            if (count > 0 &&
                !sync_remote(log, server, {std::string(sync_mcmd) + "cmdexec"}, dirwk.suite.c_str()))
                return false;
        }
    }
    if (aliases > 0 && !copy_and_load(server, altmp, "alcsv", "mailaliasadd"))
        return false;
    if (lists > 0 && !copy_and_load(server, mltmp, "mlcsv", "mailaliasmladd"))
        return false;
    return true;
}

/* One domain: 0, 1 or 12. */
int domain_put(const sync_run &run, const char *domain, const char *server, const char *reqtime,
               const char *watermark, FILE *result)
{
    domain_job job(run, domain);
    if (!zad_syncho_name_ok(domain)) {
        zad_log(1, 12, "%s : domain %.255s cannot be sent: bad name", run.tag, domain);
        return 1;
    }
    if (!job.make_files())
        return 12;
    std::string since = reqtime ? reqtime : watermark;
    if (!zad_sync_time_ok(since.c_str()))
        since = ZAD_DOMAIN_FIRST_SYNC;
    std::string began = clock_now();
    std::string settled;
    if (!settled_time(settled))
        job.search_failed = true;
    job.latest = since;
    job.read_users(since);
    job.read_aliases(since);
    job.read_lists(since);
    if (!job.tmp.finish() || !job.mkdir.finish() || !job.altmp.finish() || !job.mltmp.finish()) {
        zad_log_sys(1, 12, "%s : cannot write the work files: %m", run.tag);
        return 12;
    }
    std::vector<std::string> servers;
    if (server)
        servers.emplace_back(server);
    else
        sync_servers(servers);
    bool all = true;
    for (const auto &s : servers) {
        bool ok = job.push(s);
        fprintf(result, "%s %s %s\n", domain, s.c_str(), ok ? "succeed" : "failed");
        fflush(result);
        all = all && ok;
    }
    if (!server && all && !servers.empty() && !job.search_failed) {
        std::string mark = job.latest < began ? job.latest : began;
        if (!settled.empty() && settled < mark)
            mark = settled;
        zad_domain_modify_synctime(const_cast<char *>(domain), mark.data());
    }
    if (job.search_failed)
        zad_log(1, 12, "%s : %s: a search failed; the watermark stays", run.tag, domain);
    sync_file *files[] = {&job.tmp, &job.mkdir, &job.altmp, &job.mltmp};
    for (sync_file *f : files) {
        std::string name = f->real;
        if (!f->remove() && run.log_cleanup)
            zad_log_sys(1, 5, "%s: unlink(%s): %m", run.tag, name.c_str());
    }
    return all && !job.search_failed ? 0 : 1;
}

} // namespace

bool zad_sync_time_ok(const char *t)
{
    if (t == nullptr || strlen(t) != 15 || t[14] != 'Z')
        return false;
    for (int i = 0; i < 14; i++)
        if (t[i] < '0' || t[i] > '9')
            return false;
    return true;
}

int zad_sync_run(const sync_run &run, const char *server, const char *domain, const char *reqtime,
                 FILE *result)
{
    if (server) {
        char ip[16], st[16];
        if (zad_structsvr_search(const_cast<char *>(server), ip, st) != 0)
            return 100;
    }
    sync_log log{run.tag, run.run_msg, run.fail_msg};
    sync_pay_debts(log, server);
    int rc = 0;
    auto worst = [&](int r) {
        if (r == 12 || (r == 1 && rc == 0))
            rc = r;
    };
    if (domain) {
        char recvdn[8192], synctime[16];
        unsigned long more = 0;
        if (zad_domain_search(const_cast<char *>(domain), nullptr, recvdn, synctime, &more) !=
            ZAD_OK)
            return 101;
        worst(domain_put(run, domain, server, reqtime, synctime, result));
        return rc;
    }
    domain_t *d = nullptr;
    u_order_t *cur = zad_domain_first(&d);
    int n = 0;
    for (; d != nullptr; d = zad_domain_next(cur), n++)
        worst(domain_put(run, d->domain, server, reqtime, d->synctime, result));
    if (cur)
        zad_domain_close(cur);
    return n == 0 ? 101 : rc;
}
