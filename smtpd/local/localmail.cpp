/*
 * localmail.cpp - the local route thread (deliver_local), started by the
 * dispatcher for an "@L<group>" envelope file of a work folder: module
 * program lines go to the module host, local addresses through the user's
 * #forward, the quota, #vacation and finally the append to
 * /home/mail/<domain>/<user>/INBOX.  Each outcome is recorded in the work
 * folder's result files (under .log_<q>) and the transaction log; a
 * temporary failure also goes into the queue file's status line and keeps
 * the recipient in the envelope file for the next attempt.
 */
#include "local.h"

#include "conf.h"
#include "deliver.h"
#include "dirlink.h"
#include "inbox.h"
#include "mbx.h"
#include "modhost.h"
#include "netacl.h"
#include "vmpath.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int PROG_ARGS = 16;   // the account and up to 15 arguments

/* A reason as one line of a result file: a trailing CR LF, and any line
 * end inside, would break the pairing of response and envelope lines. */
std::string one_line(const char *reason)
{
    std::string r(reason != nullptr ? reason : "");
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r'))
        r.pop_back();
    for (char &c : r)
        if (c == '\r' || c == '\n')
            c = ' ';
    return r;
}

/* A line added to a result file, on disk on return.  No stream: opening
 * and closing one takes a lock that every thread of the process shares. */
bool append_line(const std::string &path, const std::string &line, int msgno)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        trace_sys(&g_svclogh, 1, msgno, "%s: make_response_local(): file open error. %s: %m", thr_qname(),
                  path.c_str());
        return false;
    }
    bool ok = write_all(fd, line) && fsync(fd) == 0;
    close(fd);
    return ok;
}

/* A deferral of one local address: status line, transaction log, -1. */
int defer(const std::string &text, int msgno, const std::string &user, const std::string &domain)
{
    std::string status = text;
    queue_deferd(status.data(), 0);
    LPTCB tp = thr_tcb();
    if (tp != nullptr)
        tp->xdelaye = time(nullptr);
    std::string rcpt = "RCPT TO:<" + user + "@" + domain + ">";
    maillog_charp(msgno, rcpt.c_str(), text.c_str(), "local", 0);
    return -1;
}


/* 932 (reported) when a parameter word asks for a success report. */
bool success_wanted(const char *params)
{
    if (params == nullptr)
        return false;
    std::string p(params);
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find(' ', i);
        std::string w = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (w.find("NOTIFY") != std::string::npos && w.find("NEVER") == std::string::npos &&
            w.find("SUCCESS") != std::string::npos)
            return true;
        if (j == std::string::npos)
            break;
        i = j + 1;
    }
    return false;
}

/* The INBOX append: the message file linked (or copied) as #msg/<uid>, on
 * disk with its folder entry before the index commit names it.  Appends of
 * the process's threads to one folder share an update (inbox.h); the
 * outcome comes back here and is logged under this thread's queue name. */
int inbox_append(char *msgpath, const std::string &userdir, const std::string &user, const std::string &domain,
                 uint32_t hsize, uint32_t size)
{
    inbox_req req;
    req.msgpath = msgpath;
    req.hsize = hsize;
    req.size = size;
    inbox_append_shared(userdir + "/INBOX", req);
    if (req.result == INBOX_OK)
        return 0;
    const char *u = user.c_str(), *d = domain.c_str();
    std::string who = "<" + user + "@" + domain + ">";
    std::string why = strerror(req.err);
    errno = req.err;
    switch (req.result) {
    case INBOX_OPEN:
        trace(&g_svclogh, 1, 77, "%s: cannot open mailbox(%s@%s): %s", thr_qname(), u, d, why.c_str());
        return defer("Deferred: 442 " + who + "... cannot open mailbox " + why, 911, user, domain);
    case INBOX_READ:
        trace_sys(&g_svclogh, 11, 78, "%s: cannot read mailbox(%s@%s): %m", thr_qname(), u, d);
        return defer("Deferred: 442 " + who + "... cannot read mailbox " + why, 912, user, domain);
    case INBOX_LINK:
        switch (req.copy_step) {
        case INBOX_COPY_OPEN_SRC:
            trace_sys(&g_svclogh, 1, 79, "%s: deliver local open(%s): %m", thr_qname(), msgpath);
            break;
        case INBOX_COPY_OPEN_DST:
            trace_sys(&g_svclogh, 1, 80, "%s: deliver local open(%s): %m", thr_qname(), req.target.c_str());
            break;
        case INBOX_COPY_DATA:
            trace_sys(&g_svclogh, 1, 81, "%s: deliver local copy(%s, %s): %m", thr_qname(), msgpath,
                      req.target.c_str());
            break;
        case INBOX_COPY_SYNC:
            trace_sys(&g_svclogh, 1, 82, "%s: deliver local fsync(%s): %m", thr_qname(), req.target.c_str());
            break;
        case INBOX_COPY_CLOSE:
            trace_sys(&g_svclogh, 1, 83, "%s: deliver local close(%s): %m", thr_qname(), req.target.c_str());
            break;
        }
        trace(&g_svclogh, 1, 84, "%s: deliver local cannot link mailbox(%s@%s): %s", thr_qname(), u, d, why.c_str());
        return defer("Deferred: 442 " + who + "... cannot link mailbox " + why, 913, user, domain);
    case INBOX_WRITE:
        trace(&g_svclogh, 1, 85, "%s: deliver local cannot write mailbox(%s@%s): %s", thr_qname(), u, d, why.c_str());
        return defer("Deferred: 442 " + who + "... cannot write mailbox " + why, 914, user, domain);
    default:
        trace(&g_svclogh, 1, 86, "%s: deliver local cannot update mailbox(%s@%s): %s", thr_qname(), u, d, why.c_str());
        return defer("Deferred: 442 " + who + "... cannot update mailbox " + why, 915, user, domain);
    }
}

bool quota_exceeded(const std::string &userdir, const std::string &user, const std::string &domain, uint32_t size)
{
    char passwd[ZAD_PASSWD_SIZE], mail[512], host[256];
    unsigned long quota = 0, status, allow;
    if (zad_user_search_smtp(const_cast<char *>(domain.c_str()), const_cast<char *>(user.c_str()), passwd, mail,
                             host, &quota, &status, &allow) != ZAD_OK)
        quota = 0;
    memset(passwd, 0, sizeof passwd);
    trace(&g_svclogh, 21, 75, "%s: localmail user =%s domain=%s quota size = %d Kbyte", thr_qname(), user.c_str(),
          domain.c_str(), static_cast<int>(quota));
    unsigned long kb = (static_cast<unsigned long>(size) + 1023) / 1024;
    if (quota == 0 || kb == 0)
        return false;
    int usage = 0;
    return quota < kb || check_quota_dir(userdir.c_str(), &usage, static_cast<int>(quota - kb)) == -1;
}

/* The words of a program line after its '|': an optional NOTIFY word, the
 * account, the module path and up to 15 arguments. */
struct ProgLine {
    std::string notify;
    std::vector<std::string> words;   // account, module, arguments
};

ProgLine parse_prog(const char *line)
{
    ProgLine p;
    std::string l(line + 1, strcspn(line + 1, "\r\n"));
    size_t i = 0;
    bool first = true;
    while (i < l.size()) {
        i = l.find_first_not_of(" \t", i);
        if (i == std::string::npos)
            break;
        size_t j = l.find_first_of(" \t", i);
        std::string w = l.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (first && w.find("NOTIFY=") != std::string::npos)
            p.notify = w;
        else if (p.words.size() < PROG_ARGS + 1)
            p.words.push_back(w);
        first = false;
        i = j == std::string::npos ? l.size() : j;
    }
    return p;
}

/* One program line; true when it is done (leaves the envelope file). */
bool deliver_prog(LPTCB tp, const char *line, const std::string &group, const std::string &dir, char *msgpath,
                  uint32_t hsize, uint32_t size, stacks_t *done)
{
    ProgLine p = parse_prog(line);
    const char *domain = conf_get_vdtbygroup(group.c_str());
    std::string acct_addr = p.words.empty() ? "" : p.words[0];
    std::string acct = acct_addr.substr(0, acct_addr.rfind('@'));
    if (domain == nullptr) {
        std::string status = "Deferred: invalid domain name";
        queue_deferd(status.data(), 0);
        make_response_local(918, nullptr, dir.c_str(), "invalid domain name", acct.c_str(), group.c_str(), 5,
                            "prog", 0);
        return false;
    }
    std::vector<char *> argv;
    argv.push_back(acct.data());
    for (size_t i = 2; i < p.words.size(); i++)
        argv.push_back(p.words[i].data());
    argv.push_back(nullptr);
    char errbuf[SMAPI_ERRBUF_SIZE] = "", newqid[SMAPI_QNAME_SIZE] = "";
    // A line without a module path fails like a module that cannot load.
    std::string module = p.words.size() >= 2 ? p.words[1] : "";
    int r = api_prog(module.c_str(), static_cast<int>(argv.size() - 2), argv.data(), acct.c_str(),
                     group.c_str(), msgpath, hsize, size, errbuf, newqid);
    if (char *q = ThrStrdup(newqid[0] ? newqid : "EOF"))
        tp->newqid = q;
    const char *ntfy = p.notify.empty() ? nullptr : p.notify.c_str();
    std::string ok = "<" + acct + "@" + domain + ">... Successfully delivered to program";
    if (r == 0) {
        bool report = ntfy != nullptr && strcasestr(ntfy, "SUCCESS") != nullptr;
        make_response_local(report ? 916 : 917, ntfy, dir.c_str(), ok.c_str(), acct.c_str(), domain,
                            report ? 2 : 5, "prog", 0);
    } else if (r == SMAPI_TEMPFAIL) {
        std::string status = "Deferred:" + one_line(errbuf);
        queue_deferd(status.data(), 0);
        make_response_local(918, ntfy, dir.c_str(), errbuf, acct.c_str(), domain, 5, "prog", 0);
        return false;
    } else {
        bool report = ntfy == nullptr || strcasestr(ntfy, "FAILURE") != nullptr;
        make_response_local(report ? 919 : 920, ntfy, dir.c_str(), errbuf, acct.c_str(), domain, report ? 1 : 5,
                            "prog", 0);
    }
    stack_push(acct_addr.c_str(), done);
    return true;
}

} // namespace

extern "C" {

int make_response_local(int msgno, const char *params, const char *dir, const char *reason, const char *user,
                        const char *domain, int type, const char *mailer, int err)
{
    std::string d(dir);
    if (d.empty() || d.back() != '/')
        d += '/';
    std::string addr = std::string(user) + "@" + domain;
    addr.resize(strcspn(addr.c_str(), "\r\n"));
    std::string rline = "RCPT TO:<" + addr + ">" + (params != nullptr && params[0] ? std::string(" ") + params : "") +
                        "\r\n";
    std::string text = one_line(reason);
    if (err != 0)
        text += std::string(" : ") + strerror(err);
    // The result files are written under the work folder's lock; an outcome
    // that is only logged (type 5) touches no file and takes no lock.  The
    // transaction log gets the recipient line directly: envelope.log would
    // only hand it over, and it is made, read and removed again under the
    // lock, seen by nobody else.
    int lk = -3;
    if (type != 5) {
        char lockpath[PATH_MAX];
        lk = deliver_lockfile(".log_", thr_qname(), lockpath, sizeof lockpath);
        if (lk == -1)
            trace_sys(&g_svclogh, 1, 94, "%s: open lockfile (%m) file=%s", thr_qname(), lockpath);
        else if (lk == -2)
            trace_sys(&g_svclogh, 1, 95, "%s: flock(%m) file=%s", thr_qname(), lockpath);
    }
    if (lk >= 0) {
        const char *sfx = type == 1 ? "f" : "s";
        append_line(d + "envelope." + sfx, rline, 97);
        append_line(d + "response." + sfx, text + "\r\n", 98);
    }
    LPTCB tp = thr_tcb();
    if (tp != nullptr)
        tp->xdelaye = time(nullptr);
    maillog_charp(msgno, rline.substr(0, rline.size() - 2).c_str(), text.c_str(), mailer, err);
    if (lk >= 0)
        close(lk);
    return 0;
}

int check_quota_dir(const char *folder, int *usage, int limit)
{
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return 0;
    }
    int result = 0;
    while (struct dirent *e = readdir(d)) {
        std::string path = std::string(folder) + "/" + e->d_name;
        if (e->d_name[0] == '.')
            continue;
        if (e->d_name[0] == '#') {
            if (strcasecmp(e->d_name + 1, "mix") != 0)
                continue;
            *usage += mbx_calc_sz(path.c_str());
            if (*usage >= limit) {
                result = -1;
                break;
            }
            continue;
        }
        if (check_quota_dir(path.c_str(), usage, limit) == -1) {
            result = -1;
            break;
        }
    }
    closedir(d);
    return result;
}

int localmail(char *msgpath, const char *addr, const char *params, uint32_t hsize, uint32_t size,
              const char *envpath, const char *qname, const char *sender)
{
    (void)qname;
    const char *at = strchr(addr, '@');
    std::string user = at != nullptr ? std::string(addr, static_cast<size_t>(at - addr)) : addr;
    std::string domain = at != nullptr ? at + 1 : "";
    if (deliver_rule_t *r = parse_domain(path_safe(domain).c_str()); r != nullptr && r->r_domain != nullptr)
        domain = r->r_domain;
    std::string dir(envpath);
    dir.resize(dir.rfind('/') + 1);
    std::string userdir = vm_path("/home/mail/" + path_safe(domain) + "/" + path_safe(user));
    std::string own = path_safe(user) + "@" + path_safe(domain);

    std::string fwd = userdir + "/#forward";
    struct stat st;
    if (stat(fwd.c_str(), &st) == 0 && (sender[0] != '@' || g_shallow_forward == 1)) {
        char newq[QNAME_SIZE] = "";
        make_qname(newq);
        int bits = st.st_size > 0 ? read_forward(fwd.c_str(), user.c_str(), domain.c_str(), msgpath, sender,
                                                 thr_qname(), newq)
                                  : 0;
        if (!(bits & FWD_IGNORED)) {
            if (bits & FWD_FAILED) {
                // A passing cause (the file busy or unreadable, the copy not
                // queued): try again later rather than lose the mail.
                return defer("Deferred: 451 <" + user + "@" + domain + ">... forward mail failed", 932, user,
                             domain);
            }
            if (bits & FWD_SENT) {
                std::string text = std::string("Successfully forward queue:") + newq;
                make_response_local(931, params, dir.c_str(), text.c_str(), user.c_str(), domain.c_str(), 5,
                                    "forward", 0);
            } else if (bits & FWD_LOOP) {
                make_response_local(934, params, dir.c_str(), "Forwarding loop detected", user.c_str(),
                                    domain.c_str(), 5, "forward", 0);
            }
            if (bits != 0 && !(bits & FWD_KEEP))
                return 0;
        }
    }

    if (quota_exceeded(userdir, user, domain, size)) {
        trace(&g_svclogh, 1, 76, "%s: disk quota exceeded: %s@%s", thr_qname(), user.c_str(), domain.c_str());
        return defer("Deferred: 431 <" + user + "@" + domain + ">...disk quota exceeded", 910, user, domain);
    }

    if (sender[0] != '@' && strncasecmp(sender, "postmaster@", 11) != 0)
        vacation_step(userdir, own, sender, msgpath);

    if (inbox_append(msgpath, userdir, user, domain, hsize, size) != 0)
        return -1;
    bool report = success_wanted(params);
    std::string text = std::string(report ? "" : "250 ") + "<" + user + "@" + domain + ">... Successfully deliverd";
    make_response_local(report ? 932 : 933, params, dir.c_str(), text.c_str(), user.c_str(), domain.c_str(),
                        report ? 2 : 5, "local", 0);
    trace(&g_svclogh, 11, 87, "%s: local mail OK %s@%s", thr_qname(), user.c_str(), domain.c_str());
    return 0;
}

void *deliver_local(void *arg)
{
    auto tp = static_cast<LPTCB>(arg);
    thr_ini(tp);
    debug_init();
    mbx_setlog(&g_svclogh);
    tp->xdelays = time(nullptr);
    uint32_t hsize = tp->rsize + tp->hsize, size = tp->rsize + tp->size;
    std::string dir = tp->path, envname = tp->hname;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    char msgpath[PATH_MAX];
    snprintf(msgpath, sizeof msgpath, "%s#rfc822", dir.c_str());
    std::string envpath = dir + envname, group = envname.substr(2);
    const char *sender = tp->e_from != nullptr ? tp->e_from : "@";
    stacks_t *done = stack_new(0);
    if (done == nullptr) {
        trace_sys(&g_svclogh, 1, 61, "%s: deliver_local %m", thr_qname());
        deliver_cleanup(tp);
    }
    FILE *fp = fopen(envpath.c_str(), "r+");
    if (fp == nullptr) {
        trace_sys(&g_svclogh, 1, 62, "%s: envelope(local) info open %s %m", thr_qname(), envpath.c_str());
        deliver_cleanup(tp);
    }
    int handled = 0, ndone = 0;
    char line[4096];
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (line[0] == '|') {
            handled++;
            if (deliver_prog(tp, line, group, dir, msgpath, hsize, size, done))
                ndone++;
            continue;
        }
        if (strncasecmp(line, "RCPT To:<", 9) != 0)
            continue;
        char *a = line + 9;
        if (*a == '\0' || *a == '\r' || *a == '\n' || *a == '#' || *a == '/')
            continue;
        char *gt = strchr(a, '>');
        if (gt == nullptr)
            continue;
        std::string addr(a, static_cast<size_t>(gt - a));
        if (addr.size() > 511)
            addr.resize(511);
        const char *pp = gt + 1;
        pp += strspn(pp, " \t");
        std::string params(pp, strcspn(pp, "\r\n"));
        handled++;
        trace(&g_svclogh, 11, 63, "%s: local deliver address=%s", thr_qname(), addr.c_str());
        if (localmail(msgpath, addr.c_str(), params.empty() ? nullptr : params.c_str(), hsize, size,
                      envpath.c_str(), thr_qname(), sender) == 0) {
            stack_push(addr.c_str(), done);
            ndone++;
        }
    }
    if (ndone == handled) {
        fclose(fp);
        unlink(envpath.c_str());
    } else {
        if (ndone > 0)
            qfile_procx(envpath.c_str(), fp, done);
        fclose(fp);
    }
    deliver_cleanup(tp);
}

}
