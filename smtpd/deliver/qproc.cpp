/*
 * qproc.cpp - the queue thread: one per handed-off queue name.
 *
 * It locks qrcv/<q> (non-blocking; a busy or vanished file is left alone),
 * reads the envelope, routes every recipient into the envelope files of
 * qsnd.tmp/<q>/, prepares the message #rfc822 there, forces it all to disk
 * and renames the folder to qsnd/<q>/ (phase 1).  A folder that already
 * holds #rfc822 and envelope files is delivered as it stands (phase 2);
 * one that holds #rfc822 and no envelope file was delivered completely.
 * Then deliver runs the delivery threads, check_response writes the
 * notifications, and the queue file is removed, before its lock is
 * released, when nothing is left to deliver.
 *
 * Files: qrcv/<q> (locked, read, status line rewritten), qsnd.tmp/<q>/,
 * qsnd/<q>/, /home/mail/#tmp/.log_<q> and .qfile_<q>.
 */
#include "deliver.h"
#include "conf.h"
#include "deliver_int.h"
#include "rewrite.h"
#include "routes.h"
#include "vmpath.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { FLAG_E = 1, FLAG_I = 2, FLAG_S = 4 };

bool starts_nocase(const std::string &s, const char *prefix)
{
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

/* Whether a folder holds an entry whose name begins with '@'. */
bool has_envelope_files(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] == '@') {
            found = true;
            break;
        }
    closedir(d);
    return found;
}

/* Removes the plain files of a folder (and the folder when rmdir_self). */
void empty_folder(const std::string &dir, bool rmdir_self)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    if (rmdir_self)
        rmdir(dir.c_str());
}

/* Forces every file of a folder, then the folder, to disk. */
bool sync_folder(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = open((dir + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0)
            ok = false;
        if (fd >= 0)
            close(fd);
    }
    closedir(d);
    return qf_sync_dir(dir.c_str()) == 0 && ok;
}

/* The sync of a queue folder (qrcv, qsnd) after a removal or rename in it,
 * shared by the queue threads: a thread waits for a sync that began after
 * its change, and one sync covers every change made before it began. */
struct SharedSync {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t asked = 0, covered = 0;
    bool running = false;
    int result = 0, err = 0;
};

int sync_dir_shared(const std::string &dir)
{
    static std::mutex map_mu;
    static std::map<std::string, SharedSync> folders;
    SharedSync *s;
    {
        std::lock_guard<std::mutex> g(map_mu);
        s = &folders[dir];
    }
    std::unique_lock<std::mutex> lk(s->mu);
    uint64_t ticket = ++s->asked;
    while (s->covered < ticket) {
        if (s->running) {
            s->cv.wait(lk);
            continue;
        }
        s->running = true;
        uint64_t upto = s->asked;
        lk.unlock();
        int r = qf_sync_dir(dir.c_str());
        int err = errno;
        lk.lock();
        s->running = false;
        s->covered = upto;
        s->result = r;
        s->err = err;
        s->cv.notify_all();
    }
    errno = s->err;
    return s->result;
}

/* The line without its CR LF (or LF, or CR). */
std::string cut_end(const std::string &s)
{
    return s.substr(0, s.find_first_of("\r\n"));
}

struct run {
    LPTCB tp;
    std::string q, qfile, tmpdir, snddir;
    bool phase2 = false;
    std::string sender = "@";
    std::string helo, authid, filters;
    int flags = 0;
    unsigned hops = 0;
    bool hops_over = false;     // the hop limit is passed: fails once the arrival time is read
    std::string first_rcpt;
    int routed = 0, counted = 0;
    FILE *fp = nullptr;
    char *buf = nullptr;
    size_t cap = 0;
    std::string line;           // the current line, line end kept
    bool eof = false;

    ~run() { free(buf); }

    bool next()
    {
        ssize_t n = getline(&buf, &cap, fp);
        if (n < 0) {
            eof = true;
            line.clear();
            return false;
        }
        line.assign(buf, static_cast<size_t>(n));
        return true;
    }
    const char *workdir() const { return phase2 ? snddir.c_str() : tmpdir.c_str(); }
    char *arena(const std::string &s) { return HeapStrdup(s.c_str(), tp->heap); }
};

/* check_response: notifications for the result files of dir, then the
 * folder removed when that left it empty. */
void check_response(const char *from, const std::string &dir)
{
    if (from != nullptr && !exists(dir) && rename(from, dir.c_str()) != 0)
        trace_sys(&g_svclogh, 1, 187, "%s: check_response rename erro %m", thr_tcb()->user);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    bool success = false, failure = false;
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (n[0] == '#' || n[0] == '.')
            continue;
        if (strncmp(n, "envelope.s", 10) == 0 || strncmp(n, "response.s", 10) == 0) {
            success = true;
        } else if ((strncmp(n, "response", 8) == 0 || strncmp(n, "envelope", 8) == 0) &&
                   strcmp(n, "envelope.log") != 0) {
            failure = true;
            break;
        }
    }
    closedir(d);
    if (failure)
        sendmail(2);
    else if (success)
        sendmail(3);
    rmdir(dir.c_str());
}

void remove_lockfiles(const std::string &q)
{
    for (const char *kind : {".log_", ".qfile_"}) {
        char path[4096];
        std::string rel = std::string("/home/mail/#tmp/") + kind + q;
        if (vm_pathbuf(rel.c_str(), path, sizeof path) == 0)
            unlink(path);
    }
}

/* End of every run that got the queue file open.  With done_ok the queue
 * file is removed when nothing is left to deliver; it goes before its lock
 * is released, so a hand-off in between never finds it undone. */
[[noreturn]] void rline_check(run &r, bool done_ok)
{
    LPTCB tp = r.tp;
    rmdir(r.tmpdir.c_str());
    check_response(nullptr, r.snddir);
    std::string rfc = r.snddir + "/#rfc822";
    bool done = tp->sendmailerr == -1 ||
                (done_ok && (!exists(rfc) || !has_envelope_files(r.snddir)));
    if (tp->queue_fp != nullptr)
        rewind(tp->queue_fp);
    if (done) {
        if (unlink(r.qfile.c_str()) == 0)
            sync_dir_shared(std::string(g_PathQueue) + "/qrcv");
        unlink(rfc.c_str());
        rmdir(r.snddir.c_str());
        empty_folder(r.tmpdir, true);
    }
    if (tp->queue_fp == nullptr && tp->queue_fd < 0)
        trace_sys(&g_svclogh, 1, 160, "%s: rline_check fdopen %m", r.q.c_str());
    q_finalclose();
    remove_lockfiles(r.q);
    thr_fin(nullptr);
}

/* The hop or age limit: every recipient fails, one notification, and the
 * queue file and work folders go. */
[[noreturn]] void limit_return(run &r, int msgno, const std::string &text)
{
    LPTCB tp = r.tp;
    if (r.phase2)
        make_response_all(msgno, tp->queue_fp, r.snddir.c_str(), text.c_str(), 1, r.snddir.c_str());
    else
        make_response_qproc(msgno, tp->queue_fp, r.tmpdir.c_str(), nullptr, nullptr, nullptr,
                            text.c_str(), 1);
    sendmail(4);
    if (unlink(r.qfile.c_str()) == 0)
        sync_dir_shared(std::string(g_PathQueue) + "/qrcv");
    empty_folder(r.tmpdir, true);
    empty_folder(r.snddir, true);
    q_finalclose();
    remove_lockfiles(r.q);
    thr_fin(nullptr);
}

/* A run that cannot go on: the reason in the status line, nothing
 * delivered, the queue file kept. */
[[noreturn]] void defer_run(run &r, const std::string &reason, int msgno)
{
    std::string text = reason;
    queue_deferd(text.data(), msgno);
    empty_folder(r.tmpdir, true);
    rline_check(r, false);
}

[[noreturn]] void defer_write(run &r, int msgno)
{
    defer_run(r, std::string("Deferred: qfile make ") + strerror(errno), msgno);
}

/* One recipient block: the R line is current.  Leaves the first line after
 * the block current (dispatched anew by the caller). */
void route_rcpt(run &r)
{
    LPTCB tp = r.tp;
    std::string rl = cut_end(r.line);
    if (rl.size() < 2 || rl[1] != '<') {
        r.next();
        return;
    }
    std::string rcpt = rl.substr(2, rl.find('>') == std::string::npos ? std::string::npos : rl.find('>') - 2);
    memset(tp->eto, 0, sizeof *tp->eto);
    tp->eto->user = r.arena(rcpt);
    if (r.first_rcpt.empty())
        r.first_rcpt = rcpt;
    const char *dir = r.tmpdir.c_str();
    const char *sender = r.sender.c_str();
    while (r.next()) {
        std::string v = cut_end(r.line.substr(1));
        switch (r.line[0]) {
        case 'n':
            tp->eto->ntfy = r.arena(v);
            continue;
        case 'o':
            tp->eto->orcpt = r.arena(v);
            continue;
        case 'l':
            if (qproc_local(dir, v.c_str(), rcpt.c_str()) != 0)
                defer_write(r, 885);
            break;
        case 'g': {
            const char *cut = strcasestr(rcpt.c_str(), "-agent@");
            std::string user = cut != nullptr ? rcpt.substr(0, cut - rcpt.c_str()) : rcpt;
            std::string prog = "| " + user + " rovel.dll";
            if (qproc_local(dir, v.c_str(), prog.c_str()) != 0)
                defer_write(r, 886);
            break;
        }
        case 's':
            if (qproc_static(dir, sender, v.c_str(), rcpt.c_str()) != 0)
                defer_write(r, 887);
            break;
        case 'd':
            if (qproc_dns(dir, sender, v.c_str(), rcpt.c_str()) != 0)
                defer_write(r, 888);
            break;
        case 'j': {
            std::string lookup = "Deferred: 451 <" + rcpt + ">... account lookup failed";
            int a = expand_alias(dir, v.c_str(), sender, rcpt.c_str(), 0, &r.routed);
            if (a == -1)
                defer_write(r, 885);
            if (a == -2)
                defer_run(r, lookup, 885);
            if (a == -4) {
                // deferred by the alias code, its reason already written
                empty_folder(r.tmpdir, true);
                rline_check(r, false);
            }
            if (a == 0) {
                int u = user_local(dir, v.c_str(), sender, rcpt.c_str());
                if (u == -3)
                    defer_write(r, 885);
                if (u == -2)
                    defer_run(r, lookup, 885);
                if (u == 0) {
                    r.routed++;
                    r.counted++;
                }
            }
            r.next();
            return;
        }
        default:
            return;     // no route: the recipient is dropped
        }
        r.routed++;
        r.counted++;
        r.next();
        return;
    }
}

/* The envelope section.  Returns with the first message line current. */
void read_envelope(run &r)
{
    LPTCB tp = r.tp;
    bool have = true;   // r.line holds a line not yet dispatched
    while (have && !r.eof) {
        const std::string &l = r.line;
        char tag = l.empty() ? '\0' : l[0];
        if (tag == '\0' || tag == '\r' || tag == '\n' || tag == 'H' || tag == 'B')
            return;
        std::string v = cut_end(l.substr(1));
        // The hop limit's failure waits for the arrival time (the 'i' line
        // after the status line), which its delay counts from.
        if (r.hops_over && tag != 'w' && tag != 'i')
            limit_return(r, 907, "562 hop count over");
        switch (tag) {
        case 'h': {
            unsigned long h = strtoul(v.c_str(), nullptr, 10);
            r.hops = static_cast<unsigned>(h & 0xffff);
            // A hop limit of 0 (unset) means none, as in the receiver.
            if (g_hopcount > 0 && r.hops > g_hopcount) {
                trace(&g_svclogh, 3, 138, "%s: hop count over c=%d", r.q.c_str(), static_cast<int>(r.hops));
                r.hops_over = true;
            }
            break;
        }
        case 'i': {
            tp->receivetime = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 16));
            if (r.hops_over)
                limit_return(r, 907, "562 hop count over");
            time_t now = time(nullptr);
            // An arrival in the future (clock set back) is age 0.
            unsigned long age = now > static_cast<time_t>(tp->receivetime) ? now - tp->receivetime : 0;
            trace(&g_svclogh, 11, 139, "%s: qproc %x through sec, max %d days", r.q.c_str(),
                  static_cast<unsigned>(age), static_cast<int>(queue_time.timeout));
            if (queue_time.timeout > 0 && age >= static_cast<unsigned long>(queue_time.timeout) * 86400) {
                trace(&g_svclogh, 3, 140, "%s: queue timeout: max %d days", r.q.c_str(),
                      static_cast<int>(queue_time.timeout));
                char text[128];
                snprintf(text, sizeof text, "563 Message could not be delivered for %d days",
                         static_cast<int>(queue_time.timeout));
                limit_return(r, 897, text);
            }
            break;
        }
        case 'q':
            tp->oldqid = r.arena(v);
            break;
        case 'f':
            for (char c : v)
                r.flags |= c == 'E' ? FLAG_E : c == 'I' ? FLAG_I : c == 'S' ? FLAG_S : 0;
            break;
        case 'u':
            if (!v.empty() && v[0] != ' ')
                r.filters = l.substr(1, l.find_first_of("\r\n") - 1);
            break;
        case 'y':
            if (!v.empty() && v[0] != ' ')
                tp->filterend = 1;
            break;
        case 'S':
        case 'C': {
            uint32_t a = qf_from_le32(static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 16)));
            if (a != 0)
                (tag == 'S' ? tp->smtp_server_ip : tp->smtp_client_ip) = a;
            break;
        }
        case 'G':
            r.helo = v;
            break;
        case 'A':
            r.authid = v;
            break;
        case 'F':
            if (v.rfind("<>", 0) == 0)
                r.sender = "@";
            else
                r.sender = v.substr(v[0] == '<' ? 1 : 0, v.find('>') == std::string::npos
                                                             ? std::string::npos
                                                             : v.find('>') - (v[0] == '<' ? 1 : 0));
            while (r.next()) {
                std::string pv = cut_end(r.line.substr(1));
                if (r.line[0] == 'r')
                    tp->from->ret = r.arena(pv);
                else if (r.line[0] == 'e')
                    tp->from->id = r.arena(pv);
                else if (r.line[0] == 'a')
                    tp->from->auth = r.arena(pv);
                else
                    break;
            }
            continue;   // the line after them is dispatched anew
        case 'R':
            if (r.phase2) {
                // the recipients were resolved by an earlier run
                while (r.next() && r.line[0] != 'H' && r.line[0] != 'B')
                    ;
                return;
            }
            route_rcpt(r);
            continue;
        default:
            break;      // w, D, m, # and unknown tags
        }
        have = r.next();
    }
}

/* "Received:" of the prepared message. */
std::string received_header(run &r)
{
    LPTCB tp = r.tp;
    bool local = !r.authid.empty() || (r.hops == 0 && (r.flags & FLAG_I) != 0);
    const char *proto = (r.flags & FLAG_E) != 0 ? "ESMTP" : "SMTP";
    bool product = (g_receiveh & 1) != 0, with = (g_receiveh & 4) != 0;
    const char *role = local ? "MSA" : "MTA";
    char buf[2048];
    std::string h;
    if (tp->smtp_client_ip != 0) {
        std::string addr = dotted(tp->smtp_client_ip);
        std::string name = (g_receiveh & 2) != 0 && !r.helo.empty() ? r.helo : addr;
        std::string br = addr + ((r.flags & FLAG_S) != 0 ? "/ssl" : "");
        if (local && !r.authid.empty())
            snprintf(buf, sizeof buf, "Received: from %s (%s [%s])\r\n", name.c_str(), r.authid.c_str(), br.c_str());
        else
            snprintf(buf, sizeof buf, "Received: from %s ([%s])\r\n", name.c_str(), br.c_str());
        h = buf;
        if (with && product)
            snprintf(buf, sizeof buf, "\tby %s (%s %s %s) with %s\r\n", g_hname, "ovix", role, "1.12", proto);
        else if (with)
            snprintf(buf, sizeof buf, "\tby %s (%s) with %s\r\n", g_hname, role, proto);
        else if (product)
            snprintf(buf, sizeof buf, "\tby %s (%s %s %s)\r\n", g_hname, "ovix", role, "1.12");
        else
            snprintf(buf, sizeof buf, "\tby %s (%s)\r\n", g_hname, role);
        h += buf;
    } else {
        std::string from = r.sender == "@" ? "<>" : r.sender;
        snprintf(buf, sizeof buf, "Received: (from %s)\r\n", from.c_str());
        h = buf;
        if (local)
            snprintf(buf, sizeof buf, "\tby %s (%s MUA %s) with internal\r\n", g_hname, "ovix", "1.12");
        else
            snprintf(buf, sizeof buf, "\tby %s (%s MTA %s)\r\n", g_hname, "ovix", "1.12");
        h += buf;
    }
    if (r.counted == 1)
        snprintf(buf, sizeof buf, "\tid %s for <%s>\r\n", r.q.c_str(), r.first_rcpt.c_str());
    else
        snprintf(buf, sizeof buf, "\tid %s\r\n", r.q.c_str());
    h += buf;
    char date[64];
    snprintf(buf, sizeof buf, "\t; %s\r\n", maildate(date));
    return h + buf;
}

/* Writes one address header ("From:", "To:", "Cc:") rewritten. */
bool write_address_header(FILE *out, const std::string &name, const std::string &value)
{
    int who = strcasecmp(name.c_str(), "From:") == 0 ? 1 : 2;
    char *rw = rewrite(value.c_str(), who, 1);
    if (rw == nullptr)
        return false;
    bool ok = fprintf(out, "%s%s\r\n", name.c_str(), rw) >= 0;
    ThrMemFree(rw);
    return ok;
}

/* #rfc822 from the message lines of the queue file (the first is current).
 * false when it cannot be written or an address cannot be rewritten. */
bool prepare_message(run &r, FILE *out)
{
    LPTCB tp = r.tp;
    bool ok = (r.sender == "@" ? fputs("Return-Path: <>\r\n", out)
                               : fprintf(out, "Return-Path: %s\r\n", r.sender.c_str())) >= 0;
    ok = ok && fputs(received_header(r).c_str(), out) != EOF;
    bool had_date = false, had_msgid = false;
    std::string addr_name, addr_value;   // an address header being collected
    auto flush_addr = [&]() {
        bool w = addr_name.empty() || write_address_header(out, addr_name, addr_value);
        addr_name.clear();
        addr_value.clear();
        return w;
    };
    // headers written unchanged and remembered for the delivery threads
    static const struct {
        const char *name;
        char *TCB::*field;
    } kept[] = {{"Message-Id:", &TCB::h_msgid},
                {"Content-Type:", &TCB::h_contype},
                {"Content-Transfer-Encoding:", &TCB::h_contenc},
                {"Content-Disposition:", &TCB::h_condisp}};
    bool body = false;
    while (ok && !r.eof && !body) {
        const std::string &l = r.line;
        if (l.empty() || l[0] != 'H') {
            body = l.empty() || l[0] == 'B' || l[0] == '\r' || l[0] == '\n';
            if (!body)
                r.next();
            continue;
        }
        std::string h = cut_end(l.substr(1));
        bool cont = !h.empty() && (h[0] == ' ' || h[0] == '\t');
        if (cont && !addr_name.empty()) {
            addr_value += "\r\n" + h;
            r.next();
            continue;
        }
        ok = flush_addr();
        const char *names[] = {"From:", "To:", "Cc:"};
        bool is_addr = false;
        for (const char *n : names)
            if (!cont && starts_nocase(h, n)) {
                addr_name = n;
                addr_value = h.substr(strlen(n));
                is_addr = true;
            }
        if (!is_addr) {
            if (!cont && starts_nocase(h, "Date:"))
                had_date = true;
            for (const auto &k : kept)
                if (!cont && starts_nocase(h, k.name))
                    tp->*k.field = r.arena(h.substr(strlen(k.name)));
            if (!cont && starts_nocase(h, "Message-Id:"))
                had_msgid = true;
            ok = ok && fprintf(out, "%s\r\n", h.c_str()) >= 0;
        }
        r.next();
    }
    ok = ok && flush_addr();
    bool local = !r.authid.empty() || (r.hops == 0 && (r.flags & FLAG_I) != 0);
    char date[64];
    if (ok && local && !had_date)
        ok = fprintf(out, "Date: %s\r\n", maildate(date)) >= 0;
    if (ok && !r.filters.empty())
        ok = fprintf(out, "X-Filter: %s\r\n", r.filters.c_str()) >= 0;
    if (ok && !had_msgid)
        ok = fprintf(out, "Message-Id: <%s@%s>\r\n", r.q.c_str(), g_hname) >= 0;
    ok = ok && fputs("\r\n", out) != EOF;
    // the body: every line ended with CR LF
    while (ok && body && r.next()) {
        std::string b = cut_end(r.line);
        ok = fwrite(b.data(), 1, b.size(), out) == b.size() && fputs("\r\n", out) != EOF;
    }
    return ok && fflush(out) == 0;
}

/* Sizes of the prepared message into the thread's block: 1, or 0. */
int rfc822size(FILE *fp)
{
    LPTCB tp = thr_tcb();
    if (fflush(fp) != 0)
        return 0;
    struct stat st;
    if (fstat(fileno(fp), &st) != 0)
        return 0;
    rewind(fp);
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, fp);
    uint32_t first = n > 0 ? static_cast<uint32_t>(n) : 0;
    uint32_t header = 0;
    while ((n = getline(&buf, &cap, fp)) > 0) {
        header += static_cast<uint32_t>(n);
        if (n == 2 && buf[0] == '\r' && buf[1] == '\n')
            break;
    }
    free(buf);
    tp->rsize = first;
    tp->size = static_cast<uint32_t>(st.st_size) - first;
    tp->hsize = header;
    return 1;
}

/* Ends a phase: sizes of the message, delivery, results. */
[[noreturn]] void deliver_and_finish(run &r, FILE *msg)
{
    bool sized = msg != nullptr && rfc822size(msg) == 1;
    if (msg != nullptr && fclose(msg) != 0) {
        trace_sys(&g_svclogh, 1, 144, "%s: rfc822 fclose file=%s %m", r.q.c_str(),
                  (r.snddir + "/#rfc822").c_str());
        rline_check(r, false);
    }
    if (sized || msg == nullptr)
        deliver(r.q.c_str(), r.sender.c_str());
    rline_check(r, true);
}

} // namespace

extern "C" {

void *qproc(void *arg)
{
    auto tp = static_cast<LPTCB>(arg);
    thr_ini(tp);
    debug_init();
    tp->queue_fd = -1;
    run r;
    r.tp = tp;
    r.q = tp->user != nullptr ? tp->user : "";
    r.qfile = std::string(g_PathQueue) + "/qrcv/" + r.q;
    r.tmpdir = std::string(g_PathQueue) + "/qsnd.tmp/" + r.q;
    r.snddir = std::string(g_PathQueue) + "/qsnd/" + r.q;

    // A name is one path component: anything else names no queue file.
    bool valid = !r.q.empty() && r.q[0] != '.' && r.q.find('/') == std::string::npos;
    int fd = valid ? lks_open(r.qfile.c_str(), O_RDWR, 0) : -1;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_nlink == 0) {
        // removed by the run that held it before us: nothing left to do
        lk_close(fd);
        fd = -1;
        errno = ENOENT;
    }
    if (fd < 0) {
        if (!valid)
            errno = ENOENT;
        trace_sys(&g_svclogh, 21, 134, "%s: qproc qfile=%s %m", r.q.c_str(), r.qfile.c_str());
        thr_fin(nullptr);
    }
    bool prepared = exists(r.snddir + "/#rfc822");
    bool pending = prepared && has_envelope_files(r.snddir);
    r.phase2 = pending;
    FILE *fp = fdopen(fd, "r+");
    if (fp == nullptr) {
        trace_sys(&g_svclogh, 1, 136, "%s: qproc qfile fopen file=%s %m", r.q.c_str(), r.qfile.c_str());
        lk_close(fd);
        thr_fin(nullptr);
    }
    tp->queue_fd = fd;
    tp->queue_fp = fp;
    r.fp = fp;
    if (tp->from == nullptr) {
        tp->from = static_cast<envelope_from_t *>(HeapMemMalloc(sizeof(envelope_from_t), tp->heap));
        memset(tp->from, 0, sizeof *tp->from);
    }
    if (tp->eto == nullptr) {
        tp->eto = static_cast<envelope_to_t *>(HeapMemMalloc(sizeof(envelope_to_t), tp->heap));
        memset(tp->eto, 0, sizeof *tp->eto);
    }
    tp->oldqid = r.arena("EOF");
    tp->newqid = r.arena("EOF");
    // envelope.log holds one outcome's lines only while that outcome is
    // logged; one left by a killed run is none of this run's and would be
    // logged again, as this run's, with the next outcome added to it.
    unlink((r.snddir + "/envelope.log").c_str());
    if (prepared && !pending) {
        // delivered completely by a run that ended before it could remove
        // the queue file: report what is left and finish
        rline_check(r, true);
    }
    // qsnd/<q> exists in phase 2; phase 1 makes it by renaming its finished
    // folder, so an empty one made here would only be replaced (and its
    // inode freed) at once.
    // What an interrupted run left in qsnd.tmp (a half-built folder, the
    // working copies of envelope-file rewrites) is made again from the
    // queue file or the finished folder.
    empty_folder(r.tmpdir, false);
    if (!r.phase2)
        mkdir(r.tmpdir.c_str(), 0777);
    else
        rmdir(r.tmpdir.c_str());
    if (!r.next()) {
        trace_sys(&g_svclogh, 1, 137, "%s: qfile null :%m", r.q.c_str());
        rline_check(r, false);
    }
    read_envelope(r);

    if (r.phase2) {
        FILE *msg = fopen((r.snddir + "/#rfc822").c_str(), "re");
        if (msg == nullptr) {
            trace_sys(&g_svclogh, 1, 142, "%s: rfc822 fopen file=%s %m", r.q.c_str(),
                      (r.snddir + "/#rfc822").c_str());
            rline_check(r, false);
        }
        deliver_and_finish(r, msg);
    }

    FILE *msg = nullptr;
    if (r.routed > 0) {
        std::string path = r.tmpdir + "/#rfc822";
        msg = fopen(path.c_str(), "w+e");
        if (msg == nullptr) {
            trace_sys(&g_svclogh, 1, 141, "%s: #rfc822 fopen file=%s %m", r.q.c_str(), path.c_str());
            empty_folder(r.tmpdir, true);
            rline_check(r, false);
        }
        if (!prepare_message(r, msg)) {
            fclose(msg);
            empty_folder(r.tmpdir, true);
            rline_check(r, false);
        }
    }
    // Everything is on disk before the folder becomes work for delivery.
    bool synced = sync_folder(r.tmpdir);
    if (!has_envelope_files(r.snddir))
        empty_folder(r.snddir, false);
    if (!synced || rename(r.tmpdir.c_str(), r.snddir.c_str()) != 0) {
        trace_sys(&g_svclogh, 1, 145, "%s: qproc rename error %m", r.q.c_str());
        if (msg != nullptr)
            fclose(msg);
        empty_folder(r.tmpdir, true);
        rline_check(r, false);
    }
    sync_dir_shared(std::string(g_PathQueue) + "/qsnd");
    deliver_and_finish(r, msg);
}

}
