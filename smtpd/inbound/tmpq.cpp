/*
 * tmpq.cpp - a transaction of smtp-inboundd on its way into the queue.
 *
 * MAIL creates <queue root>/qrcv.tmp/<queue name> and writes the envelope
 * head, RCPT appends recipient blocks (envelope.cpp), DATA appends the
 * header as H lines, the B line and the body without dot-stuffing, applies
 * the size and hop limits and the filter rules, forces the file to disk,
 * renames it into qrcv and forces that folder to disk; only then the
 * client hears "250".  The message is never held in memory: lines go
 * straight to the file, only the current header is kept for the checks.
 *
 * Runs on the session thread; memory from the thread's arena.
 */
#include "inbound.h"
#include "qfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

enum {
    DATA_LINE = 4095,       // a message line holds at most 4094 bytes
    HEADER_KEEP = 65536,    // the unfolded header kept for the checks
    EOD_TIMEOUT = 15000     // receive time-out after the end of data, ms
};

bool has_prefix(const char *s, size_t len, const char *prefix)
{
    size_t n = strlen(prefix);
    return len >= n && strncasecmp(s, prefix, n) == 0;
}

std::string sender_text(const envelope_from_t *f)
{
    if (f == nullptr || f->from == nullptr)
        return "<>";
    return std::string(f->from) + "@" + (f->domain != nullptr ? f->domain : "");
}

void remove_temp(tmpq_t *tq)
{
    if (tq->fp != nullptr) {
        fclose(tq->fp);
        tq->fp = nullptr;
    }
    if (tq->path[0] != '\0')
        unlink(tq->path);
}

/* A refusal after the end of data: reply, recipient log lines. */
int refuse(tmpq_t *tq, int code, int msgno, const char *text)
{
    smtp_reply("%s", text);
    logput(msgno, tq, text);
    return code;
}

/* "552 storage error" to the client; the transaction log gets the system's
 * reason after it ("552 storage error %m"). */
int storage_error(tmpq_t *tq, int code, int msgno, int err)
{
    smtp_reply("552 storage error");
    char text[300];
    snprintf(text, sizeof text, "552 storage error %s", strerror(err));
    logput(msgno, tq, text);
    return code;
}

struct reception {
    tmpq_t *tq = nullptr;
    LPTCB tp = nullptr;
    bool trusted = false;
    bool in_header = true;
    bool first_line = true;
    bool skipping = false;      // a dropped header and its continuation
    bool skip_filter = false;
    bool oversize = false;
    bool herr = false;
    unsigned hops = 0;
    unsigned long size = 0;
    bool receipt_logged = false;  // the sender's line (862) is written
    std::string pending;        // the current header, unfolded
    int werr = 0;               // first write error

    void put(const char *p, size_t n)
    {
        if (!oversize && fwrite(p, 1, n, tq->fp) != n && werr == 0)
            werr = errno;
    }

    void finish_pending()
    {
        if (pending.empty())
            return;
        if (check_header(pending.c_str()) == 0 || filter_header(tq->fltr, pending.data()) == 0)
            herr = true;
        pending.clear();
    }

    void start_body()
    {
        put("B\r\n", 3);
        fflush(tq->fp);
        tq->body = ftell(tq->fp);
        if (tq->fltr != nullptr) {
            tq->fltr->quefp = tq->fp;
            tq->fltr->quebase = tq->body;
        }
        tp->hsize = static_cast<uint32_t>(size);
        in_header = false;
    }

    void header_piece(const char *buf, size_t len, bool starts)
    {
        if (!starts || buf[0] == ' ' || buf[0] == '\t') {
            if (skipping)
                return;
            if (pending.size() < HEADER_KEEP) {
                std::string_view v(buf, len);
                if (starts) {
                    // unfold: the continuation joins with one blank
                    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r'))
                        pending.pop_back();
                    size_t k = v.find_first_not_of(" \t");
                    pending += ' ';
                    v = k == std::string_view::npos ? std::string_view() : v.substr(k);
                }
                pending.append(v.substr(0, HEADER_KEEP - pending.size()));
            }
            if (starts)
                put("H", 1);
            put(buf, len);
            return;
        }
        if ((len == 2 && buf[0] == '\r' && buf[1] == '\n') || (len == 1 && buf[0] == '\n')) {
            finish_pending();
            if (tp->h_msgid == nullptr) {
                std::string id = std::string("<") + tq->name + "@" + g_fqdn + ">";
                std::string line = "HMessage-Id: " + id + "\r\n";
                put(line.data(), line.size());
                tp->h_msgid = ThrStrdup(id.c_str());
            }
            start_body();
            return;
        }
        finish_pending();
        skipping = false;
        if (has_prefix(buf, len, "Return-Path:") || has_prefix(buf, len, "Bcc:")) {
            skipping = true;
            return;
        }
        if (has_prefix(buf, len, "X-ovix: filterend")) {
            skipping = true;
            if (trusted)
                skip_filter = true;
            return;
        }
        if (has_prefix(buf, len, "Received:"))
            hops++;
        if (has_prefix(buf, len, "X-Filter:") && trusted)
            skip_filter = true;
        pending.assign(buf, std::min(len, static_cast<size_t>(HEADER_KEEP)));
        put("H", 1);
        put(buf, len);
    }

    void body_piece(const char *buf, size_t len, bool starts)
    {
        if (starts && len >= 2 && buf[0] == '.' && buf[1] == '.')
            put(buf + 1, len - 1);
        else
            put(buf, len);
    }
};

/* The connection failed before the end of data. */
int data_lost(tmpq_t *tq, bool any_line)
{
    LPTCB tp = thr_tcb();
    NTFILE *net = tp->net;
    int err = static_cast<int>(net->sv_errno);
    const char *ca = client_addr();
    int base = any_line ? 849 : 846;
    if (net->flag & NT_EOF) {
        trace(&g_svclogh, any_line ? 5 : 11, any_line ? 373 : 370, "%s: disconnected by peer", ca);
        logput(base, tq, "550 disconnected by peer");
    } else if (err == ETIMEDOUT) {
        nt_clearerr(net);
        smtp_reply("550 disconnected by timeout");
        nt_fflush(net);
        trace(&g_svclogh, 1, any_line ? 374 : 371, "%s: disconnected by timeout", ca);
        logput(base + 1, tq, "550 disconnected by timeout");
    } else {
        nt_clearerr(net);
        smtp_reply("550 disconnected by error");
        nt_fflush(net);
        errno = err;
        trace_sys(&g_svclogh, 1, any_line ? 374 : 372, "%s: disconnected by error: %m", ca);
        logput(base + 2, tq, "550 disconnected by error");
    }
    tp->disconlog = 1;
    debug_dump();
    return 550;
}

/* A session thread's spare queue file: an unnamed file in qrcv.tmp, made
 * after its session ended, that the next MAIL on the thread names instead
 * of creating a file while the client waits (a new inode right after a
 * sync costs as much as a tenth of a millisecond or more).  -1 while the
 * thread has none. */
thread_local int spare_fd = -1;

/* Creates qrcv.tmp/<name> for reading and writing, locked until it is
 * closed (the retry daemon's clean-up passes by a held file): the thread's
 * spare file under that name, else a new file. */
FILE *create_queue_file(const char *path)
{
    int fd = qf_create_locked(path, spare_fd);
    spare_fd = -1;
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, "w+");
    if (fp == nullptr) {
        unlink(path);
        close(fd);
    }
    return fp;
}

/* The qrcv folder, opened once per process (-1 while it cannot be opened;
 * the next message tries again).  Messages are renamed into it through
 * this descriptor, so the folder forced to disk is the one that holds them. */
int qrcv_folder()
{
    static std::atomic<int> fd{-1};
    static pthread_mutex_t mut = PTHREAD_MUTEX_INITIALIZER;
    int f = fd.load(std::memory_order_acquire);
    if (f >= 0)
        return f;
    pthread_mutex_lock(&mut);
    f = fd.load(std::memory_order_relaxed);
    if (f < 0) {
        std::string folder = std::string(g_PathQueue) + "/qrcv";
        f = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (f >= 0)
            fd.store(f, std::memory_order_release);
    }
    pthread_mutex_unlock(&mut);
    return f;
}

/* Flush, sync, close and rename into qrcv, then sync qrcv.  resync is
 * false when nothing was written since the file was last forced to disk. */
int commit(tmpq_t *tq, bool resync)
{
    const char *ca = client_addr();
    if (fflush(tq->fp) != 0) {
        int err = errno;
        trace_sys(&g_svclogh, 1, 383, "%s: fatal error: write queue: %m", ca);
        return storage_error(tq, -1, 858, err);
    }
    if (resync && fsync(fileno(tq->fp)) != 0) {
        int err = errno;
        trace_sys(&g_svclogh, 1, 384, "%s: fatal error: sync queue: %m", ca);
        return storage_error(tq, -2, 859, err);
    }
    // A second descriptor keeps the file's lock until it is in qrcv, out of
    // reach of the retry daemon's clean-up of qrcv.tmp.
    int hold = qf_hold(tq->fp);
    int r = fclose(tq->fp);
    tq->fp = nullptr;
    if (r != 0) {
        int err = errno;
        trace_sys(&g_svclogh, 1, 385, "%s: fatal error: close queue: %m", ca);
        unlink(tq->path);
        if (hold >= 0)
            close(hold);
        return storage_error(tq, -2, 860, err);
    }
    int dir = qrcv_folder();
    if (dir < 0 || renameat(AT_FDCWD, tq->path, dir, tq->name) != 0 || fsync(dir) != 0) {
        int err = errno;
        trace_sys(&g_svclogh, 1, 386, "%s: rename queue=%s %m", ca, tq->path);
        trace(&g_svclogh, 1, 386, "pathqueue=%s q=%s", g_PathQueue, tq->name);
        if (hold >= 0)
            close(hold);
        return storage_error(tq, -2, 861, err);
    }
    if (hold >= 0)
        close(hold);
    tq->path[0] = '\0';     // committed: nothing to remove at release
    return 0;
}

/* One filter copy: a new queue file from the address list, with the head
 * of a local message, the original header (an X-Filter line naming the
 * rules before the B line) and, for a forward, the body.  Handed off at
 * once.  1 when done, 0 when it failed (the message itself goes on). */
int copy_to(tmpq_t *tq, const char *addrs, const char *names, bool forward)
{
    LPTCB tp = thr_tcb();
    char name[QNAME_SIZE];
    make_qname(name);
    std::string tmp = std::string(g_PathQueue) + "/qrcv.tmp/" + name;
    int fd = lk_open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
    if (fd < 0) {
        trace_sys(&g_svclogh, 1, forward ? 396 : 397, "%s: mailtofile open queue file: %m", name);
        return 0;
    }
    FILE *out = fdopen(fd, "w+");
    if (out == nullptr) {
        lk_close(fd);
        unlink(tmp.c_str());
        return 0;
    }
    auto fail = [&](int msgno, const char *text) {
        size_t n = strlen(text);
        if (msgno != 0 && n > 4 && strcmp(text + n - 4, ": %m") == 0)
            trace_sys(&g_svclogh, 1, msgno, "%s: %.*s: %m", name, static_cast<int>(n - 4), text);
        else if (msgno != 0)
            trace(&g_svclogh, 1, msgno, "%s: %s", name, text);
        lk_fclose(out);
        unlink(tmp.c_str());
        return 0;
    };
    FILE *in = tq->fp;
    if (in == nullptr)
        return fail(398, "mailtofile open original file: %m");
    if (fflush(in) != 0 || fseek(in, 0, SEEK_SET) != 0)
        return fail(399, "mailtofile read original file: %m");
    // Lines of the original are read whole, their lengths from the read:
    // a body line may hold NUL bytes.
    char *line = nullptr;
    size_t cap = 0;
    struct line_owner {
        char *&p;
        ~line_owner() { free(p); }
    } owner{line};
    ssize_t got = getline(&line, &cap, in);
    if (got <= 0)
        return fail(403, "mailtofile read original file: EOF");
    fwrite(line, 1, static_cast<size_t>(got), out);
    fprintf(out, "wprocessing%243s\r\n", " ");
    qf_line(out, 'i', "%x", static_cast<unsigned>(time(nullptr)));
    qf_line(out, 'D', "localhost");
    qf_line(out, 'f', "I");
    qf_line(out, 'S', "%08x %04x", qf_le32(tp->smtp_server_ip),
            qf_le16(static_cast<uint16_t>(tp->smtp_server_port)));
    qf_line(out, 'C', "0100007F");
    qf_line(out, 'G', "localhost");
    qf_line(out, 'F', "<>");
    qf_line(out, 'm', "0");

    int nrcpt = 0;
    std::string list(addrs);
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? list.size() + 1 : comma + 1;
        size_t b = item.find_first_not_of(" \t\r\n");
        if (b == std::string::npos)
            continue;
        item = item.substr(b, 511);
        item.resize(item.find_first_of("\r\n") == std::string::npos ? item.size() : item.find_first_of("\r\n"));
        size_t sep = item.find('@');
        std::string user = item.substr(0, sep);
        std::string dom = sep == std::string::npos ? std::string(g_fqdn) : item.substr(sep + 1);
        deliver_rule_t *r = parse_domain(dom.c_str());
        if (r != nullptr && r->type == DELIVER_STATIC && r->param != nullptr) {
            qf_line(out, 'R', "<%s@%s>", user.c_str(), dom.c_str());
            qf_line(out, 's', "%s", r->param);
        } else if (r != nullptr && r->type == DELIVER_DNS) {
            qf_line(out, 'R', "<%s@%s>", user.c_str(), dom.c_str());
            qf_line(out, 'd', "%s", dom.c_str());
        } else if (r != nullptr && r->type == DELIVER_LOCAL) {
            const char *vd = conf_get_vdtbygroup(dom.c_str());
            qf_line(out, 'R', "<%s@%s>", user.c_str(),
                    r->r_domain != nullptr ? r->r_domain : vd != nullptr ? vd : dom.c_str());
            qf_line(out, 'j', "%s", r->param != nullptr ? r->param : "");
        } else {
            trace(&g_svclogh, 1, forward ? 401 : 402, "%s: mailtofile No route for deliver: <%s>", name,
                  user.c_str());
            continue;
        }
        nrcpt++;
    }
    if (nrcpt == 0)
        return fail(0, "");

    // The original's header (without its X-Filter lines) and body.
    bool in_body = false, seen = false;
    unsigned long size = 0;
    while ((got = getline(&line, &cap, in)) > 0) {
        size_t len = static_cast<size_t>(got);
        if (in_body) {
            fwrite(line, 1, len, out);
            size += len;
            continue;
        }
        if (line[0] == 'H' || line[0] == 'B')
            seen = true;
        if (!seen)
            continue;
        if (line[0] == 'B') {
            qf_line(out, 'H', "X-Filter: %s", names);
            size += strlen(names) + 10;
            fputs("B\r\n", out);
            if (!forward)
                break;
            in_body = true;
            continue;
        }
        if (strncasecmp(line, "HX-Filter:", 10) == 0)
            continue;
        fwrite(line, 1, len, out);
        size += len - 1;
    }
    if (ferror(in))
        return fail(404, "mailtofile(): read original file: %m");
    if (!seen)
        return fail(403, "mailtofile read original file: EOF");
    if (fflush(out) != 0 || fsync(fileno(out)) != 0)
        return fail(405, "mailtofile(): write queue file: %m");
    std::string dest = std::string(g_PathQueue) + "/qrcv/" + name;
    if (rename(tmp.c_str(), dest.c_str()) != 0)
        return fail(406, "mailtofile(): write queue file: %m");
    qf_sync_dir((std::string(g_PathQueue) + "/qrcv").c_str());
    if (lk_fclose(out) != 0)
        trace_sys(&g_svclogh, 1, 407, "%s: mailtofile(): close queue file: %m", name);
    fseek(in, 0, SEEK_END);
    tmpq_t copy{};
    sncpy(copy.name, name, sizeof copy.name);
    maillog_r(863, &copy, "<>", static_cast<int>(size), nrcpt, tp->h_msgid, "SMTP", 0);
    if (qname_to_deliveryd(nullptr, name) != 250) {
        errno = EIO;
        trace_sys(&g_svclogh, 1, 572, "%s: mailtoaddress %m", name);
    }
    return 1;
}

/* Filter rules after the message is on disk; 0 to go on, else the reply
 * code.  wrote tells whether a slot of the file was filled. */
int apply_filter(tmpq_t *tq, bool &wrote)
{
    const char *ca = client_addr();
    if (filter_attach(tq->fltr) == 0) {
        trace(&g_svclogh, 1, 378, "%s: filter_attch fatal error: filter attach: no memory", ca);
        return refuse(tq, 451, 856, "451 no memory");
    }
    // filter_action appends the mark texts to what the buffer holds: it
    // starts empty, or stack bytes would reach the X-Filter header.
    char names[1024], mails[1024], mark[1024] = "";
    int action = filter_action(tq->fltr, names, sizeof names, mails, sizeof mails, mark, sizeof mark);
    trace(&g_svclogh, 11, 379, "%s: filter action=%x", ca, action);
    if ((action & FILTER_MARK) && mark[0] != '\0') {
        setheader_name(tq->fp, mark, 0);
        wrote = true;
    }
    if (action != 0) {
        setheader_name(tq->fp, const_cast<char *>("filterend"), 1);
        wrote = true;
    }
    if (action & (FILTER_FORWARD | FILTER_NOTIFY)) {
        bool forward = (action & FILTER_FORWARD) != 0;
        if (copy_to(tq, mails, names, forward) == 0)
            trace_sys(&g_svclogh, 1, forward ? 380 : 381, "%s: %s: mailto failed: %m", tq->name, ca);
    }
    if (action & FILTER_RETURN) {
        trace(&g_svclogh, 1, 382, "%s: mail rejected by filter: %s", ca, names);
        refuse(tq, 553, 857, "553 mail rejected by filter");
        remove_temp(tq);
        tq->path[0] = '\0';
        return 553;
    }
    // Back to the end only after a header slot was written; otherwise the
    // stream never moved, and the seek would read the file's last block back.
    if (wrote)
        fseek(tq->fp, 0, SEEK_END);
    return 0;
}

int after_data(tmpq_t *tq, reception &rc)
{
    const char *ca = client_addr();
    if (rc.herr) {
        trace(&g_svclogh, 1, 375, "%s: hderr fatal error: no memory", ca);
        return refuse(tq, 451, 852, "451 no memory");
    }
    if (rc.oversize) {
        trace(&g_svclogh, 1, 376, "%s: max message size over (%d)", ca, static_cast<int>(g_maxmessagesize));
        char text[80];
        snprintf(text, sizeof text, "550 Max message size over (%d)", static_cast<int>(g_maxmessagesize));
        return refuse(tq, 550, 853, text);
    }
    bool ok = rc.werr == 0;
    if (ok && rc.hops > 0) {
        ok = qf_set_hops(tq->fp, rc.hops) == 0;
        // a hop limit of 0 is no limit
        if (ok && g_hopcount != 0 && rc.hops > g_hopcount) {
            char text[80];
            snprintf(text, sizeof text, "550 Hop count over hop = %u", rc.hops);
            return refuse(tq, 550, 854, text);
        }
    }
    if (ok)
        ok = fflush(tq->fp) == 0 && fsync(fileno(tq->fp)) == 0;
    if (!ok) {
        if (rc.werr != 0)
            errno = rc.werr;
        int err = errno;
        trace_sys(&g_svclogh, 1, 377, "%s: FlushFile %m", ca);
        return storage_error(tq, 552, 855, err);
    }
    bool wrote = false;
    if (!rc.skip_filter) {
        int r = apply_filter(tq, wrote);
        if (r != 0)
            return r;
    }
    int c = commit(tq, wrote);
    if (c != 0)
        return c == -1 ? -552 : 552;
    // The sender's line goes before the reply: a receiver killed between
    // the two must not leave an accepted message without its receipt.
    LPTCB tp = thr_tcb();
    maillog_r(862, tq, tq->sender, static_cast<int>(rc.size), tq->nrcpt, tp->h_msgid, "SMTP", tq->ssl);
    rc.receipt_logged = true;
    smtp_reply("250  %s  Message accepted for delivery", tq->name);
    nt_fflush(tp->net);
    return 250;
}

} // namespace

extern "C" {

int check_header(const char *header)
{
    LPTCB tp = thr_tcb();
    static const struct {
        const char *name;
        char *TCB::*slot;
    } kept[] = {{"Message-Id:", &TCB::h_msgid},
                {"Content-Type:", &TCB::h_contype},
                {"Content-Transfer-Encoding:", &TCB::h_contenc},
                {"Content-Disposition:", &TCB::h_condisp}};
    for (const auto &k : kept) {
        size_t n = strlen(k.name);
        if (strncasecmp(header, k.name, n) != 0)
            continue;
        std::string v(header + n);
        size_t b = v.find_first_not_of(" \t");
        v = b == std::string::npos ? "" : v.substr(b);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
            v.pop_back();
        if (tp->*k.slot != nullptr)
            ThrMemFree(tp->*k.slot);
        tp->*k.slot = ThrStrdup(v.c_str());
        return tp->*k.slot != nullptr ? 1 : 0;
    }
    return 1;
}

tmpq_t *tmpq_new(const sess_info_t *si, const char *arg)
{
    LPTCB tp = thr_tcb();
    const char *ca = client_addr();
    auto *tq = static_cast<tmpq_t *>(ThrMemAlloc(sizeof(tmpq_t)));
    if (tq == nullptr) {
        trace(&g_svclogh, 1, 367, "%s: tmpq_new fatal error: no memory", ca);
        smtp_reply("451 no memory");
        return nullptr;
    }
    memset(tq, 0, sizeof *tq);
    tq->ssl = tp->net->ssl != nullptr ? 1 : 0;
    tq->fltr = filter();
    if (tq->fltr == nullptr) {
        trace(&g_svclogh, 1, 368, "%s: filter fatal error: no memory", ca);
        smtp_reply("451 no memory");
        ThrMemFree(tq);
        return nullptr;
    }
    envelope_from_t *f = parse_envelope_from(tq, arg);
    if (f == nullptr) {
        const char *text = envelope_from_unread(arg) ? "501 bad arg" : "553 parse err";
        smtp_reply("%s", text);
        maillog_pro(834, nullptr, nullptr, nullptr, text);
        filter_free(tq->fltr);
        ThrMemFree(tq);
        return nullptr;
    }
    // RFC 4954: an AUTH= value counts only from a client we trust.
    if (f->auth != nullptr && !si->trusted) {
        ThrMemFree(f->auth);
        f->auth = ThrStrdup("<>");
    }
    sncpy(tq->sender, sender_text(f).c_str(), sizeof tq->sender);

    make_qname(tq->name);
    std::string tmp = std::string(g_PathQueue) + "/qrcv.tmp/" + tq->name;
    sncpy(tq->path, tmp.c_str(), sizeof tq->path);
    tq->fp = create_queue_file(tq->path);
    if (tq->fp == nullptr) {
        smtp_reply("552 storage err");
        char text[4200];
        snprintf(text, sizeof text, "%s 552 storage err", tq->path);
        maillog_pro(835, nullptr, nullptr, nullptr, text);
        tq->path[0] = '\0';
        tmpq_free(tq);
        return nullptr;
    }
    FILE *fp = tq->fp;
    int w = qf_head_slots(fp);
    w |= qf_line(fp, 'i', "%x", static_cast<unsigned>(time(nullptr)));
    w |= qf_line(fp, 'D', "%s", g_fqdn);
    char flags[4];
    int nf = 0;
    if (si->ehlo)
        flags[nf++] = 'E';
    if (si->trusted)
        flags[nf++] = 'I';
    if (tq->ssl)
        flags[nf++] = 'S';
    flags[nf] = '\0';
    if (nf > 0)
        w |= qf_line(fp, 'f', "%s", flags);
    w |= qf_filter_slots(fp);
    w |= qf_line(fp, 'S', "%08x %04x", qf_le32(tp->smtp_server_ip),
                 qf_le16(static_cast<uint16_t>(tp->smtp_server_port)));
    w |= qf_line(fp, 'C', "%08x", qf_le32(tp->smtp_client_ip));
    if (si->helo != nullptr)
        w |= qf_line(fp, 'G', "%s", si->helo);
    if (si->auth_user != nullptr)
        w |= qf_line(fp, 'A', "<%s@%s>", si->auth_user, si->auth_domain);
    if (f->from == nullptr)
        w |= qf_line(fp, 'F', "<>");
    else
        w |= qf_line(fp, 'F', "<%s@%s>", f->from, f->domain);
    if (f->ret != nullptr)
        w |= qf_line(fp, 'r', "%s", f->ret);
    if (f->id != nullptr)
        w |= qf_line(fp, 'e', "%s", f->id);
    if (f->auth != nullptr)
        w |= qf_line(fp, 'a', "%s", f->auth);
    w |= qf_line(fp, 'm', "0");
    if (w != 0) {
        smtp_reply("552 storage err");
        tmpq_free(tq);
        return nullptr;
    }
    tp->nrcpt = 0;
    if (f->from == nullptr)
        smtp_reply("250 <> ... Sender ok");
    else
        smtp_reply("250 <%s@%s> ... Sender ok", f->from, f->domain);
    return tq;
}

int tmpq_data(tmpq_t *tq, int trusted)
{
    LPTCB tp = thr_tcb();
    tq->data_done = 1;
    for (char *TCB::*slot : {&TCB::h_msgid, &TCB::h_contype, &TCB::h_contenc, &TCB::h_condisp}) {
        if (tp->*slot != nullptr)
            ThrMemFree(tp->*slot);
        tp->*slot = nullptr;
    }
    reception rc;
    rc.tq = tq;
    rc.tp = tp;
    rc.trusted = trusted != 0;
    tp->size = tp->hsize = 0;

    auto *buf = static_cast<char *>(ThrMemAlloc(DATA_LINE));
    if (buf == nullptr) {
        trace(&g_svclogh, 1, 375, "%s: hderr fatal error: no memory", client_addr());
        return refuse(tq, 451, 852, "451 no memory");
    }
    data_reader_t dr;
    data_reader_init(&dr, tp->net, buf, DATA_LINE);
    bool any_line = false;
    for (;;) {
        int r = data_read(&dr);
        if (r < 0) {
            ThrMemFree(buf);
            return data_lost(tq, any_line);
        }
        if (r == 0)
            break;
        any_line = true;
        size_t len = dr.len;
        bool starts = dr.starts != 0;
        rc.size += len - (starts && buf[0] == '.' ? 1 : 0);
        if (g_maxmessagesize != 0 && rc.size > g_maxmessagesize)
            rc.oversize = true;
        if (rc.in_header && rc.first_line) {
            rc.first_line = false;
            if (memchr(buf, ':', len) == nullptr)
                rc.start_body();
        }
        if (rc.in_header)
            rc.header_piece(buf, len, starts);
        else
            rc.body_piece(buf, len, starts);
    }
    ThrMemFree(buf);
    tq->endcmd = 1;
    tp->net->read_timeout = EOD_TIMEOUT;
    if (rc.in_header) {
        rc.finish_pending();
        rc.start_body();
    }
    tp->size = static_cast<uint32_t>(rc.size);
    int code = after_data(tq, rc);
    bool commit_flush_failed = code == -552;
    if (code < 0)
        code = -code;
    if (tq->nrcpt > 0 && !commit_flush_failed && !rc.receipt_logged)
        maillog_r(862, tq, tq->sender, static_cast<int>(rc.size), tq->nrcpt, tp->h_msgid, "SMTP", tq->ssl);
    return code;
}

void tmpq_free(tmpq_t *tq)
{
    if (tq == nullptr)
        return;
    if (tq->nrcpt == 0)
        maillog_r(836, tq, tq->sender, 0, 0, nullptr, "SMTP", tq->ssl);
    remove_temp(tq);
    if (tq->fltr != nullptr) {
        tq->fltr->quefp = nullptr;
        filter_free(tq->fltr);
    }
    ThrMemFree(tq);
}

/* Called by a session thread between sessions: makes its spare queue file
 * when it has none (without one, MAIL creates the file itself). */
void tmpq_spare(void)
{
    static std::atomic<bool> unsupported{false};   // by the kernel or the file system
    if (spare_fd >= 0 || unsupported.load(std::memory_order_relaxed))
        return;
    std::string folder = std::string(g_PathQueue) + "/qrcv.tmp";
    spare_fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (spare_fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR))
        unsupported.store(true, std::memory_order_relaxed);
}

}
