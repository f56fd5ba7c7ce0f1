/*
 * resolve.cpp - what the queue thread records while it resolves the
 * recipients of a queue file: result entries in the work folder being built
 * (make_response_qproc: response.f/envelope.f, response.s/envelope.s and the
 * transient envelope.log consumed by the transaction log), and the
 * resolution of plain users of a local domain (user_local) against the local
 * account cache.  Result files are written under /home/mail/#tmp/.log_<q>.
 */
#include "deliver.h"
#include "conf.h"
#include "dirlink.h"
#include "deliver_int.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

/* A recipient line "RCPT TO:<a> NOTIFY=.. ORCPT=.." (line feed only). */
std::string rcpt_line(const std::string &addr, const char *notify, const char *orcpt)
{
    std::string s = "RCPT TO:<" + addr + ">";
    if (notify != nullptr && notify[0] != '\0')
        s += std::string(" NOTIFY=") + notify;
    if (orcpt != nullptr && orcpt[0] != '\0')
        s += std::string(" ORCPT=") + orcpt;
    return s + "\n";
}

// Owns the streams of one record_results call. The destructor closes whatever is still open, so a
// stream closed earlier must be set to null first or it would be closed twice.
struct result_files {
    FILE *log = nullptr, *rsp = nullptr, *env = nullptr;
    std::string logpath;
    ~result_files()
    {
        for (FILE *f : {log, rsp, env})
            if (f != nullptr)
                fclose(f);
    }
};

FILE *open_append(const std::string &path, int msgno, const char *q)
{
    // Append mode keeps the entries of earlier calls. A failed open is traced and yields null;
    // record_results then carries on without that file.
    FILE *fp = fopen(path.c_str(), "ae");
    if (fp == nullptr)
        trace_sys(&g_svclogh, 1, msgno, "%s: make_response_qproc file open error: %s: %m", q,
                  path.c_str());
    return fp;
}

/* The C value and the sender of the queue file's head; the read position
 * is kept. */
void scan_head(FILE *qfp, LPTCB tp)
{
    long at = ftell(qfp);
    rewind(qfp);
    char line[4096];
    while (fgets(line, sizeof line, qfp) != nullptr) {
        if (line[0] == 'B' || (line[0] == 'H' && strncasecmp(line + 1, "Message-Id:", 11) == 0))
            break;
        if (line[0] == 'C') {
            // The value is hexadecimal, and zero or unreadable digits leave the stored address
            // alone. "C0100007F" gives 0x0100007F, which qf_from_le32 lays out in memory as the
            // bytes 7F 00 00 01. The loop goes on after a match, so the last non-zero C line wins.
            uint32_t v = static_cast<uint32_t>(strtoul(line + 1, nullptr, 16));
            if (v != 0)
                tp->smtp_client_ip = qf_from_le32(v);
        }
    }
    fseek(qfp, at, SEEK_SET);
}

/* The status text of the w line up to its first run of three blanks. */
std::string status_text(FILE *qfp)
{
    long at = ftell(qfp);
    rewind(qfp);
    char line[4096];
    std::string s;
    while (fgets(line, sizeof line, qfp) != nullptr) {
        if (line[0] == 'w') {
            s = line + 1;
            s.resize(s.find_first_of("\r\n") == std::string::npos ? s.size() : s.find_first_of("\r\n"));
            // The status line is padded with blanks to a fixed width, so the first run of three
            // marks the end of the text. One or two blanks in a row inside the text are kept: "451
            // try  later" followed by padding comes back whole.
            size_t gap = s.find("   ");
            if (gap != std::string::npos)
                s.resize(gap);
            break;
        }
        if (line[0] == 'H' || line[0] == 'B')
            break;
    }
    fseek(qfp, at, SEEK_SET);
    return s;
}

// The flags tell an absent parameter from an empty one; record_results passes null for an absent
// one.
struct pending_rcpt {
    std::string addr;
    std::string notify, orcpt;
    bool has_notify = false, has_orcpt = false;
};

/* Every recipient of the queue file with its NOTIFY and ORCPT values. */
std::vector<pending_rcpt> queue_rcpts(FILE *qfp)
{
    long at = ftell(qfp);
    rewind(qfp);
    std::vector<pending_rcpt> out;
    char line[4096];
    while (fgets(line, sizeof line, qfp) != nullptr) {
        if (line[0] == 'H' || line[0] == 'B')
            break;
        line[strcspn(line, "\r\n")] = '\0';
        // An R line opens a new recipient, and the n and o lines after it belong to that recipient
        // until the next R line. Those before the first R line are ignored.
        if (line[0] == 'R' && line[1] == '<') {
            pending_rcpt r;
            r.addr.assign(line + 2, strcspn(line + 2, ">"));
            out.push_back(r);
        } else if (!out.empty() && line[0] == 'n') {
            out.back().notify = line + 1;
            out.back().has_notify = true;
        } else if (!out.empty() && line[0] == 'o') {
            out.back().orcpt = line + 1;
            out.back().has_orcpt = true;
        }
    }
    fseek(qfp, at, SEEK_SET);
    return out;
}

/* A parameter value of an envelope line, empty when absent. */
bool env_param(const char *line, const char *key, std::string &out)
{
    // Callers pass the key with its leading blank and the equals sign, so the match starts at a
    // parameter and not inside a longer word. When the key is absent, out is left as it was.
    const char *p = strstr(line, key);
    if (p == nullptr)
        return false;
    p += strlen(key);
    out.assign(p, strcspn(p, " \t\r\n"));
    return true;
}

/* The recipients still waiting in the envelope files of a work folder. */
std::vector<pending_rcpt> folder_rcpts(const std::string &dir)
{
    // A folder that cannot be opened gives an empty list, and an envelope file that cannot be
    // opened is skipped, so neither stops the caller. Only names starting with @ are read.
    std::vector<pending_rcpt> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] == '@')
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string &n : names) {
        FILE *fp = fopen((dir + "/" + n).c_str(), "re");
        if (fp == nullptr)
            continue;
        char line[4096];
        while (fgets(line, sizeof line, fp) != nullptr) {
            pending_rcpt r;
            if (strncasecmp(line, "RCPT To:<", 9) == 0) {
                r.addr.assign(line + 9, strcspn(line + 9, ">"));
            } else if (line[0] == '|') {
                // A line starting with | holds a program delivery instead of an address, so
                // prog_rcpt supplies the recipient. NOTIFY is still read from such a line, ORCPT
                // is not.
                r.addr = prog_rcpt(line);
            } else {
                continue;
            }
            r.has_notify = env_param(line, " NOTIFY=", r.notify);
            r.has_orcpt = line[0] != '|' && env_param(line, " ORCPT=", r.orcpt);
            out.push_back(r);
        }
        fclose(fp);
    }
    return out;
}

} // namespace

uint32_t qf_from_le32(uint32_t v)
{
    // Taking the bytes out by shifts, lowest first, gives the same memory layout on hosts of
    // either byte order.
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    uint32_t out;
    memcpy(&out, b, 4);
    return out;
}

namespace {

/* Writes the result entries of rcpts under .log_<q> and logs them.  With
 * single, the response is the text alone (one recipient resolved); else
 * "<addr>... text" or, for the age limit, "text(status)". */
int record_results(int msgno, FILE *qfp, const char *dir, const char *text, int type,
                   const std::vector<pending_rcpt> &rcpts, bool single)
{
    LPTCB tp = thr_tcb();
    const char *q = tp->user;
    char lockpath[4096];
    // The lock is held until the results are logged, because calls for one queue entry share
    // envelope.log: another call could otherwise append to it or remove it halfway.
    int lk = deliver_lockfile(".log_", q, lockpath, sizeof lockpath);
    if (lk < 0) {
        if (lk == -1)
            trace_sys(&g_svclogh, 1, 182, "%s: open lockfile (%m) file=%s", q, lockpath);
        else
            trace_sys(&g_svclogh, 1, 183, "%s: flock(%m) file=%s", q, lockpath);
        return -1;
    }
    std::string d = dir;
    if (d.empty() || d.back() != '/')
        d += '/';
    result_files rf;
    rf.logpath = d + "envelope.log";
    // Type 1 writes the .f pair and envelope.log, type 2 the .s pair without the log, and any
    // other type envelope.log alone, so it leaves no result file behind.
    if (type != 2)
        rf.log = open_append(rf.logpath, 184, q);
    if (type == 1 || type == 2) {
        rf.rsp = open_append(d + (type == 1 ? "response.f" : "response.s"), 185, q);
        rf.env = open_append(d + (type == 1 ? "envelope.f" : "envelope.s"), 186, q);
    }
    scan_head(qfp, tp);
    // The queue file's status line is looked up only for a 563 text covering several recipients.
    // If none is found, the response falls back to the "<addr>... text" form.
    std::string status = !single && strncmp(text, "563", 3) == 0 ? status_text(qfp) : "";
    std::string lines;
    for (const pending_rcpt &r : rcpts) {
        std::string line = rcpt_line(r.addr, r.has_notify ? r.notify.c_str() : nullptr,
                                     r.has_orcpt ? r.orcpt.c_str() : nullptr);
        std::string response = single            ? std::string(text) + "\r\n"
                               : !status.empty() ? std::string(text) + "(" + status + ")\r\n"
                                                 : "<" + r.addr + ">... " + text + "\r\n";
        if (rf.rsp != nullptr)
            fputs(response.c_str(), rf.rsp);
        if (rf.log != nullptr)
            fputs(line.c_str(), rf.log);
        if (rf.env != nullptr)
            fputs(line.c_str(), rf.env);
        lines += line;
    }
    // The streams must be closed before the log is read back by path, or lines still in the stdio
    // buffers would be missing from it.
    for (FILE **f : {&rf.log, &rf.rsp, &rf.env}) {
        if (*f != nullptr)
            fclose(*f);
        *f = nullptr;
    }
    time_t now = time(nullptr);
    // The start time is set once per thread and kept by later calls, while the end time moves
    // forward with each call.
    if (tp->xdelays == 0)
        tp->xdelays = now;
    tp->xdelaye = now;
    if (type != 2) {
        maillog_filepath(msgno, rf.logpath.c_str(), text, "local", 0);
        // The file is opened for appending, so leaving it would make the next call log these
        // recipients again.
        unlink(rf.logpath.c_str());
    } else {
        // the lines of this call only: envelope.s may hold earlier ones
        for (size_t from = 0; from < lines.size();) {
            // rcpt_line ends its result with a line feed, so the search finds one for the last
            // recipient too.
            size_t nl = lines.find('\n', from);
            maillog_charp(msgno, lines.substr(from, nl - from).c_str(), text, "local", 0);
            from = nl + 1;
        }
    }
    close(lk);
    return 0;
}

} // namespace

int make_response_all(int msgno, FILE *qfp, const char *dir, const char *text, int type,
                      const char *workdir)
{
    // With a work folder the recipients come from its envelope files, so those no longer listed
    // there get no result; without one, all recipients of the queue file are taken.
    return record_results(msgno, qfp, dir, text, type,
                          workdir != nullptr ? folder_rcpts(workdir) : queue_rcpts(qfp), false);
}

extern "C" {

int make_response_qproc(int msgno, FILE *qfp, const char *dir, const char *rcpt,
                        const char *orcpt, const char *notify, const char *text, int type)
{
    // Without a recipient the result applies to the whole queue file, and orcpt and notify are
    // ignored in favour of the values stored there.
    if (rcpt == nullptr)
        return make_response_all(msgno, qfp, dir, text, type, nullptr);
    pending_rcpt r;
    r.addr = rcpt;
    r.has_notify = notify != nullptr;
    r.notify = notify != nullptr ? notify : "";
    r.has_orcpt = orcpt != nullptr;
    r.orcpt = orcpt != nullptr ? orcpt : "";
    return record_results(msgno, qfp, dir, text, type, {r}, true);
}

int user_local(const char *dir, const char *group, const char *sender, const char *rcpt)
{
    // Returns 0 when the recipient was routed, -1 when the user is unknown and that result was
    // handed on for recording, -2 when the account lookup failed, and -3 when routing failed.
    LPTCB tp = thr_tcb();
    std::string r = rcpt;
    size_t at = r.rfind('@');
    std::string user = r.substr(0, at), domain = at == std::string::npos ? "" : r.substr(at + 1);
    if (deliver_rule_t *rule = parse_domain(domain.c_str()); rule != nullptr && rule->type == DELIVER_LOCAL) {
        // The rule's own r_domain comes first, then the domain found for its param, or for the
        // recipient's domain when param is null. If that lookup finds nothing, the domain stays as
        // given.
        const char *ld = rule->r_domain != nullptr && rule->r_domain[0] != '\0'
                             ? rule->r_domain
                             : conf_get_vdtbygroup(rule->param != nullptr ? rule->param : domain.c_str());
        if (ld != nullptr)
            domain = ld;
    }
    char passwd[ZAD_PASSWD_SIZE], mail[512], mailhost[256];
    unsigned long quota, status, allowsvc;
    unsigned long rc = zad_user_search_smtp(domain.data(), user.data(), passwd, mail, mailhost,
                                            &quota, &status, &allowsvc);
    memset(passwd, 0, sizeof passwd);
    if (rc == ZAD_NOTFOUND) {
        const char *ntfy = tp->eto != nullptr ? tp->eto->ntfy : nullptr;
        const char *orcpt = tp->eto != nullptr ? tp->eto->orcpt : nullptr;
        int msgno = 895, type = 1;
        if (ntfy != nullptr) {
            // NEVER overrides FAILURE. "FAILURE,DELAY" gives 893 and type 1, "SUCCESS" or "NEVER"
            // gives 894 and type 5, which is logged without a failure entry. With no NOTIFY at
            // all, 895 and type 1 stand.
            bool report = strcasestr(ntfy, "FAILURE") != nullptr && strcasestr(ntfy, "NEVER") == nullptr;
            msgno = report ? 893 : 894;
            type = report ? 1 : 5;
        }
        std::string text = "550 " + r + " ... User unknown";
        make_response_qproc(msgno, tp->queue_fp, dir, rcpt, orcpt, ntfy, text.c_str(), type);
        return -1;
    }
    if (rc != ZAD_OK) {
        trace(&g_svclogh, 1, 152, "%s: get user: errno=%lx <%s>", tp->user, rc, rcpt);
        return -2;
    }
    // An empty storage server means this host.
    if (mailhost[0] != '\0' && strcasecmp(mailhost, g_hname) != 0)
        return qproc_static(dir, sender, mailhost, rcpt) == 0 ? 0 : -3;
    std::string local = user + "@" + domain;
    return qproc_local(dir, group, local.c_str()) == 0 ? 0 : -3;
}

}
