/*
 * inject.cpp - queue files the deliverer makes itself: mail of the mail
 * modules and vacation replies (mailfile), forwarded copies (forwardmail),
 * list mail re-queued with the owner as sender (clonefile), and the routing
 * of one address into a recipient block.
 *
 * Each new file is written in qrcv.tmp/<new q>, forced to disk, renamed
 * into qrcv (folder synced) and only then handed off, like the receiver's.
 * A failed injection removes its own file from qrcv.tmp.
 */
#include "deliver.h"
#include "conf.h"
#include "qfile.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool starts_nocase(const char *s, const char *prefix)
{
    return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

/* The local domain a local rule delivers to: its own, else the domain of
 * its group, else the written one. */
const char *local_domain_of(const deliver_rule_t *rule, const char *domain)
{
    // An r_domain that is NULL or empty is passed over. Next the rule's param is looked up as a
    // group name, or the written domain when the rule has no param. If both lookups find nothing,
    // the written domain itself is returned, so the result is NULL only if the domain passed in
    // is.
    if (rule->r_domain != nullptr && rule->r_domain[0] != '\0')
        return rule->r_domain;
    const char *vd = conf_get_vdtbygroup(rule->param != nullptr ? rule->param : domain);
    if (vd == nullptr)
        vd = conf_get_vdtbygroup(domain);
    return vd != nullptr ? vd : domain;
}

std::string path_of(const char *folder, const char *q)
{
    return std::string(g_PathQueue) + "/" + folder + "/" + q;
}

/* One line of the message file, line end removed, with getline's memory. */
struct line_reader {
    // The reader borrows the stream and the destructor frees just the line buffer, so whoever
    // opened the file still closes it.
    FILE *fp;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t len = 0;
    explicit line_reader(FILE *f) : fp(f) {}
    ~line_reader() { free(buf); }
    bool next()
    {
        // getline gives -1 at end of file and on a read error alike; copy_message tells the two
        // apart with ferror afterwards.
        len = getline(&buf, &cap, fp);
        return len >= 0;
    }
    std::string_view text() const
    {
        // Valid only after next() returned true: a len of -1 would turn into a huge size here. The
        // view points into buf, which the following next() overwrites or moves, so callers copy it
        // into a std::string first.
        size_t n = static_cast<size_t>(len);
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
            n--;
        return {buf, n};
    }
};

/* The entries of an X-Forward value, blanks around each removed. */
std::vector<std::string> forward_entries(const std::string &value)
{
    std::vector<std::string> out;
    size_t from = 0;
    // The test is <= so that the piece after the last comma is looked at too. For "a@x, b@y," from
    // goes 0, 4, 9: the first two pieces give "a@x" and "b@y", the third is empty and is dropped,
    // and from = 10 ends the loop.
    while (from <= value.size()) {
        size_t comma = value.find(',', from);
        if (comma == std::string::npos)
            comma = value.size();
        std::string e = value.substr(from, comma - from);
        size_t a = e.find_first_not_of(" \t\r\n");
        size_t b = e.find_last_not_of(" \t\r\n");
        if (a != std::string::npos)
            out.push_back(e.substr(a, b - a + 1));
        from = comma + 1;
    }
    return out;
}

/* Frees the texts parse_envelope_to2 made for one recipient (a list of
 * thousands is routed on one thread's arena). */
struct route_release {
    // tparam is left out of the freeing because parse_envelope_to2 copies just the pointer from
    // the delivery rule, which still owns the text. Fields still NULL are skipped, so the guard
    // may be set up on a zeroed struct before parsing, and a failed parse frees nothing.
    envelope_to_t *to;
    ~route_release()
    {
        bool arena = thr_tcb() != nullptr;
        for (char *p : {to->user, to->domain, to->ntfy, to->orcpt}) {
            if (p == nullptr)
                continue;
            if (arena)
                ThrMemFree(p);
            else
                free(p);
        }
    }
};

// The kind picks the differences between the two injections: forward gets an 'm' line and the
// X-Forward loop check, mail gets a 'u' line. It also selects the message numbers used in the log.
enum class kind { mail, forward };

struct inject_args {
    kind k;
    const char *msgpath;
    const char *sender;         /* NULL: the null sender */
    // A NULL-terminated array. When it is given, rcptfile is not looked at.
    char **rcpts;
    const char *rcptfile;
    const char *qname;
    // Stays NULL for kind::mail, which is harmless as long as X-Forward lines are collected and
    // written for kind::forward alone.
    const char *fwd_sender;     /* forwardmail: the X-Forward entry */
};

/* Writes the recipient blocks; the count, or -1 when the file cannot be read. */
int write_rcpts(FILE *out, const inject_args &a)
{
    int n = 0;
    if (a.rcpts != nullptr) {
        for (char **r = a.rcpts; *r != nullptr; r++) {
            // addresstype_add cuts the line in place, so it works on a copy and the caller's
            // strings stay as they were.
            std::string line = *r;
            addresstype_add(out, line.data());
            n++;
        }
        return n;
    }
    if (a.rcptfile == nullptr)
        return 0;
    FILE *rf = fopen(a.rcptfile, "re");
    if (rf == nullptr)
        return -1;
    line_reader lr(rf);
    while (lr.next()) {
        std::string line(lr.text());
        addresstype_add(out, line.data());
        n++;
    }
    fclose(rf);
    return n;
}

/* The header and body of the message file as queue-file lines.  Returns
 * 0, 2 for a forwarding loop, -1 on a read or write failure; *received
 * counts Received headers, msgid gets the Message-Id value. */
int copy_message(FILE *in, FILE *out, const inject_args &a, int *received, std::string &msgid)
{
    line_reader lr(in);
    bool dropping = false;          // inside a dropped header
    bool had_msgid = false;
    std::vector<std::string> xfwd;  // the X-Forward header, kept back
    bool in_xfwd = false, had_xfwd = false;
    // Judges and writes the X-Forward header once all its folded lines are in. It has to wait
    // because an entry may stand on any of them, and because the new entry goes at the end of the
    // last line. It returns 2 when fwd_sender is already listed, which means this forwarder has
    // handled the message before.
    auto flush_xfwd = [&]() -> int {
        if (xfwd.empty())
            return 0;
        std::string value;
        // The name with its colon is 10 characters, so 11 also passes the blank after it. The min
        // keeps substr from throwing on a line that ends at the colon.
        for (size_t i = 0; i < xfwd.size(); i++)
            value += i == 0 ? xfwd[i].substr(std::min<size_t>(11, xfwd[i].size())) : xfwd[i];
        for (const std::string &e : forward_entries(value))
            if (strcasecmp(e.c_str(), a.fwd_sender) == 0)
                return 2;
        for (size_t i = 0; i < xfwd.size(); i++) {
            bool last = i + 1 == xfwd.size();
            // Only the last line gets the new entry. With fwd_sender "c@z", the lines "X-Forward:
            // a@x," and " b@y" become "HX-Forward: a@x," and "H b@y,c@z".
            if (fprintf(out, last ? "H%s,%s\r\n" : "H%s\r\n", xfwd[i].c_str(), a.fwd_sender) < 0)
                return -1;
        }
        xfwd.clear();
        in_xfwd = false;
        return 0;
    };
    bool body = false;
    while (lr.next()) {
        if (body) {
            if (fwrite(lr.buf, 1, lr.len, out) != static_cast<size_t>(lr.len))
                return -1;
            continue;
        }
        std::string line(lr.text());
        // The first empty line ends the header. It is not copied, as the "B" line written below
        // takes its place.
        if (lr.buf[0] == '\r' || lr.buf[0] == '\n') {
            body = true;
            break;
        }
        bool cont = line[0] == ' ' || line[0] == '\t';
        // Continuation lines share the fate of the header they belong to, so a folded Bcc goes as
        // a whole and leaves no recipient behind.
        if (cont && dropping)
            continue;
        if (cont && in_xfwd) {
            xfwd.push_back(line);
            continue;
        }
        if (!cont) {
            // A line that is no continuation closes a pending X-Forward header. It must be written
            // out before this line is, or the headers would change order.
            if (int r = flush_xfwd(); r != 0)
                return r;
            dropping = false;
        }
        if (!cont && (starts_nocase(line.c_str(), "Return-Path:") || starts_nocase(line.c_str(), "Bcc:"))) {
            dropping = true;
            continue;
        }
        if (!cont && starts_nocase(line.c_str(), "Received:"))
            (*received)++;
        if (!cont && starts_nocase(line.c_str(), "Message-Id:")) {
            had_msgid = true;
            // "Message-Id:" has 11 characters, so offset 12 also passes the blank after the colon.
            // The value goes to the hand-off; the header line itself is written unchanged further
            // down.
            msgid = line.size() > 12 ? line.substr(12) : "";
        }
        if (!cont && a.k == kind::forward && starts_nocase(line.c_str(), "X-Forward:")) {
            had_xfwd = in_xfwd = true;
            xfwd.push_back(line);
            continue;
        }
        if (fprintf(out, "H%s\r\n", line.c_str()) < 0)
            return -1;
    }
    // The loop flushes when a following header starts, so an X-Forward that is the last header is
    // still held back here.
    if (int r = flush_xfwd(); r != 0)
        return r;
    // A message without a Message-Id gets one built from its queue name and the host's domain, and
    // the same text is handed back to the caller.
    if (!had_msgid) {
        char id[512];
        snprintf(id, sizeof id, "<%s@%s>", a.qname, g_fqdn != nullptr ? g_fqdn : "");
        msgid = id;
        if (fprintf(out, "HMessage-Id: %s\r\n", id) < 0)
            return -1;
    }
    // The first forward has no X-Forward header to extend, so one is started. A later pass through
    // the same forwarder then finds its own entry and stops.
    if (a.k == kind::forward && !had_xfwd && fprintf(out, "HX-Forward: %s\r\n", a.fwd_sender) < 0)
        return -1;
    if (fputs("B\r\n", out) == EOF)
        return -1;
    // The body goes through byte for byte by length, so NUL bytes and its own line ends survive.
    // If the header ran to the end of the file, body is false and nothing follows the "B" line.
    while (body && lr.next())
        if (fwrite(lr.buf, 1, lr.len, out) != static_cast<size_t>(lr.len))
            return -1;
    return ferror(in) ? -1 : 0;
}

// Results are OR-ed together, so a failure in any line leaves r non-zero while the code stays
// straight. inject checks it once, before the recipient blocks are written.
int write_head(FILE *out, const inject_args &a, int filterend)
{
    int r = qf_head_slots(out);
    if (filterend)
        r |= qf_line(out, 'y', "filterend");
    r |= qf_line(out, 'i', "%x", static_cast<unsigned>(time(nullptr)));
    r |= qf_line(out, 'D', "localhost");
    r |= qf_line(out, 'f', "I");
    if (a.k == kind::mail)
        r |= fprintf(out, "u%64s\r\n", " ") < 0 ? -1 : 0;
    r |= qf_line(out, 'S', "0100007F 0019");
    r |= qf_line(out, 'C', "0100007F");
    r |= a.sender != nullptr ? qf_line(out, 'F', "<%s>", a.sender) : qf_line(out, 'F', "<>");
    if (a.k == kind::forward)
        r |= qf_line(out, 'm', "0");
    return r;
}

/* fsync, close, rename into qrcv, sync the folder.  0, or -1 (the file in
 * qrcv.tmp removed; errno kept). */
int commit_file(FILE *out, const std::string &tmp, const std::string &dst, int &stage)
{
    // Takes over the stream: out is closed on every path, and the caller must not touch it again.
    // stage tells how far it came, 0 before the rename and 1 from the rename on, so that inject
    // logs a move failure only when the move was tried.
    stage = 0;
    if (fflush(out) != 0 || fsync(fileno(out)) != 0) {
        // fclose and unlink may change errno, so the value of the real failure is kept and put
        // back.
        int err = errno;
        fclose(out);
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    // The lock stays (the retry daemon's clean-up passes the file by)
    // until the file is in qrcv.
    int hold = qf_hold(out);
    if (fclose(out) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        if (hold >= 0)
            close(hold);
        errno = err;
        return -1;
    }
    // The data was forced to disk before this point, so a name that appears in qrcv stands for a
    // complete file even after a crash. Renaming before the fsync would lose that.
    stage = 1;
    int r = rename(tmp.c_str(), dst.c_str());
    int err = errno;
    if (hold >= 0)
        close(hold);
    if (r != 0) {
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    qf_sync_dir((std::string(g_PathQueue) + "/qrcv").c_str());
    return 0;
}

// Builds, commits and hands off one queue file in the order head, recipients, message. Returns 1
// when queued, 2 when copy_message found a forwarding loop, and 0 on any other failure. Until
// commit_file takes over, each early return has to close the stream and remove the file from
// qrcv.tmp itself.
int inject(const inject_args &a)
{
    LPTCB tp = thr_tcb();
    std::string tmp = path_of("qrcv.tmp", a.qname), dst = path_of("qrcv", a.qname);
    int ofd = qf_create_locked(tmp.c_str(), -1);
    FILE *out = ofd >= 0 ? fdopen(ofd, "w") : nullptr;
    if (out == nullptr) {
        // Without a FILE the bare descriptor is still ours to close. Had fdopen worked, fclose
        // would do it.
        if (ofd >= 0) {
            unlink(tmp.c_str());
            close(ofd);
        }
        return 0;
    }
    FILE *in = fopen(a.msgpath, "re");
    if (in == nullptr) {
        fclose(out);
        unlink(tmp.c_str());
        return 0;
    }
    int received = 0;
    std::string msgid;
    // Starts as a failure, so that a head that could not be written and a recipient file that
    // could not be opened both end in the same test below.
    int nrcpt = -1;
    int r = write_head(out, a, tp != nullptr ? tp->filterend : 0);
    if (r == 0)
        nrcpt = write_rcpts(out, a);
    if (r == 0 && nrcpt >= 0)
        r = copy_message(in, out, a, &received, msgid);
    struct stat st;
    // The size passed on is that of the message file, not of the queue file with its envelope
    // lines. It falls back to 0 if fstat fails.
    long size = fstat(fileno(in), &st) == 0 ? static_cast<long>(st.st_size) : 0;
    fclose(in);
    if (r == 2) {
        trace(&g_svclogh, 1, 170, "%s: forward stop", a.qname);
        fclose(out);
        unlink(tmp.c_str());
        return 2;
    }
    // The hop count is known only after the whole header was copied, so it is set after the
    // message has been written and before the commit. With no Received header the head stays as it
    // was written.
    if (r != 0 || nrcpt < 0 || (received > 0 && qf_set_hops(out, received) != 0)) {
        fclose(out);
        unlink(tmp.c_str());
        return 0;
    }
    int stage;
    if (commit_file(out, tmp, dst, stage) != 0) {
        if (stage == 1)
            trace_sys(&g_svclogh, 1, a.k == kind::mail ? 163 : 171,
                      "%s: mailfile move old=%s new=%s %m", a.qname, tmp.c_str(), dst.c_str());
        return 0;
    }
    if (tp != nullptr)
        tp->smtp_client_ip = htonl(INADDR_LOOPBACK);
    int msgno = a.k == kind::forward ? 900 : a.sender != nullptr ? 898 : 899;
    const char *who = a.sender != nullptr ? a.sender : "MAILER-DAEMON";
    // The file is already in qrcv at this point. A failed hand-off is logged and returns 0, but
    // the file is not removed.
    if (qname_send(msgno, a.qname, who, msgid.c_str(), static_cast<int>(size), nrcpt) != 0) {
        if (a.k == kind::forward)
            trace_sys(&g_svclogh, 1, 172, "%s: forwardmail %m", a.qname);
        else
            trace_sys(&g_svclogh, 1, a.sender != nullptr ? 164 : 166, "%s: mailfile %m", a.qname);
        return 0;
    }
    return 1;
}

} // namespace

extern "C" {

// Parses "<user@domain> NOTIFY=... ORCPT=..." and looks up the delivery rule for the domain. On
// success user, domain, ntfy and orcpt are copies the caller frees, here through route_release,
// while tparam still belongs to the rule. Returns NULL for text without brackets or a domain no
// rule matches, and then leaves *to untouched.
envelope_to_t *parse_envelope_to2(const char *text, envelope_to_t *to)
{
    if (text == nullptr || to == nullptr || text[0] != '<')
        return nullptr;
    const char *gt = strchr(text, '>');
    if (gt == nullptr)
        return nullptr;
    LPTCB tp = thr_tcb();
    mem_ext *arena = tp != nullptr ? tp->heap : nullptr;
    auto dup = [&](std::string_view s) -> char * {
        std::string c(s);
        return arena != nullptr ? HeapStrdup(c.c_str(), arena) : strdup(c.c_str());
    };
    std::string_view addr(text + 1, gt - text - 1);
    size_t at = addr.rfind('@');
    std::string user(addr.substr(0, at)), domain;
    if (at == std::string_view::npos)
        domain = g_fqdn != nullptr ? g_fqdn : "";
    else
        domain = std::string(addr.substr(at + 1));
    deliver_rule_t *rule = parse_domain(domain.c_str());
    if (rule == nullptr)
        return nullptr;
    memset(to, 0, sizeof *to);
    to->user = dup(user);
    to->type = rule->type;
    to->tparam = rule->param;
    // A local rule may stand for several written domains, so the domain it delivers to is stored.
    // For the other types the written domain stays.
    to->domain = dup(rule->type == DELIVER_LOCAL ? local_domain_of(rule, domain.c_str()) : domain);
    for (const char *p = gt + 1; *p != '\0';) {
        while (*p == ' ' || *p == '\t')
            p++;
        size_t n = strcspn(p, " \t\r\n");
        if (n == 0)
            break;
        std::string_view word(p, n);
        auto value = [&](size_t skip) -> char * {
            std::string_view v = word.substr(skip);
            // An empty value, as in a bare "NOTIFY=", or one starting with a control character is
            // treated as not given and stays NULL.
            return v.empty() || static_cast<unsigned char>(v[0]) < '!' ? nullptr : dup(v);
        };
        if (strncasecmp(p, "NOTIFY=", 7) == 0)
            to->ntfy = value(7);
        else if (strncasecmp(p, "ORCPT=", 6) == 0)
            to->orcpt = value(6);
        p += n;
    }
    return to;
}

// Writes an "R" line and one route line for a recipient and returns 1, or 0 when nothing could be
// routed or a write failed. The line is changed in place: it is cut at the first CR or LF, so text
// behind it cannot become a queue-file line of its own.
int addresstype_add(FILE *fp, char *line)
{
    line[strcspn(line, "\r\n")] = '\0';
    // A bare address (list member files, vacation senders) is routed in
    // angle brackets like the others.
    const char *s = line;
    while (*s == ' ' || *s == '\t')
        s++;
    std::string text = s;
    if (text.empty())
        return 0;
    if (text[0] != '<') {
        size_t end = text.find_first_of(" \t");
        text = "<" + text.substr(0, end) + ">" + (end == std::string::npos ? "" : text.substr(end));
    }
    envelope_to_t to{};
    route_release guard{&to};
    if (parse_envelope_to2(text.c_str(), &to) == nullptr) {
        std::string addr = text.substr(1, text.find('>') == std::string::npos ? std::string::npos
                                                                              : text.find('>') - 1);
        size_t at = addr.find('@');
        if (at == std::string::npos)
            return 0;
        qf_line(fp, 'R', "<%s>", addr.c_str());
        return qf_line(fp, 'd', "%s", addr.substr(at + 1).c_str()) == 0 ? 1 : 0;
    }
    int r;
    // The letter of the second line tells the route: 's' with the rule's param for a static route,
    // 'd' with the domain for DNS, 'j' with the rule's param for local delivery.
    // make_envelope_to_parameter writes the same pairs, so a new type has to be added in both.
    switch (to.type) {
    case DELIVER_STATIC:
        r = qf_line(fp, 'R', "<%s@%s>", to.user, to.domain);
        r |= qf_line(fp, 's', "%s", to.tparam != nullptr ? to.tparam : "");
        break;
    case DELIVER_DNS:
        r = qf_line(fp, 'R', "<%s@%s>", to.user, to.domain);
        r |= qf_line(fp, 'd', "%s", to.domain);
        break;
    case DELIVER_LOCAL:
        r = qf_line(fp, 'R', "<%s@%s>", to.user, to.domain);
        r |= qf_line(fp, 'j', "%s", to.tparam != nullptr ? to.tparam : "");
        break;
    default:
        return 0;
    }
    return r == 0 ? 1 : 0;
}

// Takes a bare address, as the brackets are added here. Unlike addresstype_add it has no fallback:
// an address that matches no rule writes nothing and returns 0.
int make_envelope_to_parameter(const char *addr, FILE *fp)
{
    std::string text = std::string("<") + addr + ">";
    envelope_to_t to{};
    route_release guard{&to};
    if (parse_envelope_to2(text.c_str(), &to) == nullptr)
        return 0;
    const char *param = to.tparam != nullptr ? to.tparam : "";
    char line[1024];
    const char *q = thr_tcb() != nullptr && thr_tcb()->user != nullptr ? thr_tcb()->user : "";
    switch (to.type) {
    case DELIVER_STATIC:
        snprintf(line, sizeof line, "R<%s@%s>\r\ns%s\r\n", to.user, to.domain, param);
        break;
    case DELIVER_DNS:
        snprintf(line, sizeof line, "R<%s@%s>\r\nd%s\r\n", to.user, to.domain, to.domain);
        break;
    case DELIVER_LOCAL:
        snprintf(line, sizeof line, "R<%s@%s>\r\nj%s\r\n", to.user, to.domain, param);
        break;
    default:
        trace(&g_svclogh, 1, 181, "%s: make_envelove_to_parameter invalid type = %d(domain = %s)", q,
              to.type, to.domain);
        return 0;
    }
    return fputs(line, fp) == EOF ? 0 : 1;
}

int mailfile(const char *msgpath, const char *sender, char **rcpts, const char *rcptfile,
             char *qname)
{
    char q[QNAME_SIZE];
    if (make_qname(q) != 0)
        return 0;
    // The name is given out before the injection runs, so the caller has it even when the result
    // is 0. The buffer must hold QNAME_SIZE bytes.
    if (qname != nullptr)
        sncpy(qname, q, QNAME_SIZE);
    inject_args a{kind::mail, msgpath, sender, rcpts, rcptfile, q, nullptr};
    return inject(a) == 1 ? 1 : 0;
}

int forwardmail(const char *msgpath, const char *sender, char **rcpts, const char *qname,
                const char *rcptfile)
{
    // A sender that is NULL or starts with '@' counts as the null sender. The envelope then gets
    // "F<>" and the X-Forward entry is "<>", so the loop check still has something to compare.
    bool null_sender = sender == nullptr || sender[0] == '@';
    inject_args a{kind::forward, msgpath, null_sender ? nullptr : sender, rcpts, rcptfile, qname,
                  null_sender ? "<>" : sender};
    // Passed on unreduced: the caller can see 2 for a forwarding loop besides 1 and 0.
    return inject(a);
}

// Copies the queue file this thread is working on (tp->user) under a new name, with owner as
// sender and rcpt as the single recipient. Returns 1 once the copy is in qrcv, 0 on failure. It
// needs a control block with a queue name and does nothing without one.
int clonefile(const char *envname, const char *owner, const char *rcpt, long size)
{
    LPTCB tp = thr_tcb();
    if (tp == nullptr || tp->user == nullptr)
        return 0;
    const char *cur = tp->user;
    char q[QNAME_SIZE];
    if (make_qname(q) != 0)
        return 0;
    std::string tmp = path_of("qrcv.tmp", q), dst = path_of("qrcv", q);
    int fd = lk_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
    if (fd < 0) {
        trace_sys(&g_svclogh, 1, 173, "%s clonefile(): open queue file: %m", cur);
        return 0;
    }
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        trace_sys(&g_svclogh, 1, 174, "%s: clonefile(): open queue file: %m", cur);
        close(fd);
        unlink(tmp.c_str());
        return 0;
    }
    FILE *in = fopen(path_of("qrcv", cur).c_str(), "re");
    if (in == nullptr) {
        trace_sys(&g_svclogh, 1, 175, "%s: clonefile(): read original file: %m", cur);
        fclose(out);
        unlink(tmp.c_str());
        return 0;
    }
    // A leading "@C" is cut off, so "@Clist1" is written as the route line "jlist1". Other names
    // are used as they are.
    const char *group = strncmp(envname, "@C", 2) == 0 ? envname + 2 : envname;
    line_reader lr(in);
    // The states follow the order of a queue file: head lines up to 'F', then the first 'R', then
    // the first 'H' or 'B', then the remainder. Moving only forward matters, because body lines
    // may begin with any letter and must not be taken for records.
    enum { head, skip_to_r, skip_to_h, rest } state = head;
    bool had_y = false, ok = true;
    while (ok && lr.next()) {
        char tag = lr.buf[0];
        switch (state) {
        case head:
            if (tag == 'F') {
                // The filterend mark goes in just ahead of the sender line, unless the head
                // already carried a 'y' line that was copied along.
                if (!had_y)
                    ok = fputs("yfilterend\r\n", out) != EOF;
                ok = ok && fprintf(out, "F<%s>\r\n", owner) >= 0;
                state = skip_to_r;
                continue;
            }
            if (tag == 'y')
                had_y = true;
            ok = fwrite(lr.buf, 1, lr.len, out) == static_cast<size_t>(lr.len);
            break;
        case skip_to_r:
            if (tag == 'R') {
                // The first recipient is replaced by the new one. Its own route line and all
                // further recipient blocks are then skipped up to the header.
                ok = fprintf(out, "R<%s>\r\nj%s\r\n", rcpt, group) >= 0;
                state = skip_to_h;
            }
            break;
        case skip_to_h:
            if (tag == 'H' || tag == 'B') {
                ok = fwrite(lr.buf, 1, lr.len, out) == static_cast<size_t>(lr.len);
                state = rest;
            }
            break;
        case rest:
            ok = fwrite(lr.buf, 1, lr.len, out) == static_cast<size_t>(lr.len);
            break;
        }
    }
    fclose(in);
    // Ending in any other state means that the 'F', 'R' or 'H'/'B' line was not found, so the copy
    // is incomplete and is thrown away.
    if (!ok || state != rest) {
        trace_sys(&g_svclogh, 1, 176, "%s: clonefile(): read original file: %m", cur);
        fclose(out);
        unlink(tmp.c_str());
        return 0;
    }
    if (fflush(out) != 0) {
        trace_sys(&g_svclogh, 1, 177, "%s: clonefile(): write queue file: %m", cur);
        fclose(out);
        unlink(tmp.c_str());
        return 0;
    }
    if (fsync(fileno(out)) != 0) {
        trace_sys(&g_svclogh, 1, 178, "%s: clonefile(): write queue file: %m", cur);
        fclose(out);
        unlink(tmp.c_str());
        return 0;
    }
    int hold = qf_hold(out);     // the lock stays until the file is in qrcv
    if (fclose(out) != 0) {
        trace_sys(&g_svclogh, 1, 179, "%s: clonefile(): close queue file: %m", cur);
        unlink(tmp.c_str());
        if (hold >= 0)
            close(hold);
        return 0;
    }
    int moved = rename(tmp.c_str(), dst.c_str());
    // Closing the held lock may change errno, which the %m in the trace below needs from the
    // rename.
    int err = errno;
    if (hold >= 0)
        close(hold);
    if (moved != 0) {
        errno = err;
        trace_sys(&g_svclogh, 1, 180, "%s: mailfile move old=%s new=%s %m", cur, tmp.c_str(),
                  dst.c_str());
        unlink(tmp.c_str());
        return 0;
    }
    qf_sync_dir((std::string(g_PathQueue) + "/qrcv").c_str());
    time_t now = time(nullptr);
    // A start time that is already set is kept, so the logged transfer time covers the work done
    // before the clone as well.
    if (tp->xdelays == 0)
        tp->xdelays = now;
    tp->xdelaye = now;
    // maillog_s reads these two: later recipient lines of this thread are logged under the old
    // queue name with "forwarded to qid:" and the new one as status.
    tp->oldqid = ThrStrdup(cur);
    tp->newqid = ThrStrdup(q);
    char msgid[512];
    // Made for the hand-off only; the Message-Id header in the clone is copied unchanged from the
    // original.
    snprintf(msgid, sizeof msgid, "<%s@%s>", q, g_fqdn != nullptr ? g_fqdn : "");
    qname_send(901, q, owner, msgid, static_cast<int>(size), 1);
    return 1;
}

}
