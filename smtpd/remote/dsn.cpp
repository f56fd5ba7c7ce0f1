/*
 * dsn.cpp - delivery status notifications of mq-deliverd.
 *
 * After the delivery threads of a queue entry have been joined, the queue
 * thread calls sendmail: permanent failures go back to the envelope sender
 * as a multipart/report ("Returned mail: ..."), successes the sender asked
 * for become a receipt, and every failure report is copied (header of the
 * message only) to the error-mail list.  Each notification is a new queue
 * file made from the current one (qrcv.tmp/<new q>, synced, renamed into
 * qrcv) and handed off.  The facts come from the result files of the work
 * folder; tmpreport and followmes are scratch files there.  A notification
 * about a null-sender message is made at most once (the m line's count).
 *
 * Holds /home/mail/#tmp/.qfile_<q> for the whole call.
 */
#include "route.h"
#include "route_int.h"
#include "routes.h"

#include "codec.h"
#include "conf.h"
#include "deliver.h"
#include "dns.h"
#include "qfile.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The scratch files first: a run killed while removing these leaves result
// files that the next run finds and finishes, never a folder of scratch.
const char *const RESULT_FILES[] = {"tmpreport", "followmes", "response.f", "response.s",
                                    "envelope.f", "envelope.s", "envelope.fc", "response.fc"};

// A failed stat for whatever reason counts as absent. Folders count too, which sendmail uses to
// test for the work folder under qsnd.tmp.
bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty list, so callers treat "no file" and "no lines"
// alike. A blank line still becomes an element; this matters because report_out pairs a response
// file with its envelope file by line index.
std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> v;
    FILE *fp = fopen(path.c_str(), "re");
    if (!fp)
        return v;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, fp) > 0)
        v.push_back(route_chomp(line));
    // getline may have allocated the buffer even when it returned no line, so it is freed on the
    // empty-file path as well.
    free(line);
    fclose(fp);
    return v;
}

std::string with_domain(const std::string &addr)
{
    return addr.find('@') == std::string::npos ? addr + "@" + (g_fqdn ? g_fqdn : "") : addr;
}

// Takes the text after the first occurrence of key, up to the next blank or line end. From "<a@b>
// ORCPT=x@y SERVERIP=100007f" the key "ORCPT=" gives "x@y". A missing key and an empty value both
// give "".
std::string value_after(const std::string &line, const char *key)
{
    size_t p = line.find(key);
    if (p == std::string::npos)
        return {};
    std::string v = line.substr(p + strlen(key));
    return v.substr(0, v.find_first_of(" \t\r\n"));
}

std::string dotted(uint32_t addr)
{
    char buf[20];
    const auto *b = reinterpret_cast<const unsigned char *>(&addr);
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buf;
}

// The server address of a result line (" SERVERIP=<hex>"), 0 when none.
uint32_t server_of(const std::string &line)
{
    // The hex number is the address word as it lies in memory, not a dotted order of digits: on a
    // little-endian host "SERVERIP=100007f" is 127.0.0.1. Text that does not start as a hex number
    // also gives 0, the value for "no server".
    std::string hex = value_after(line, "SERVERIP=");
    return hex.empty() ? 0 : uint32_t(strtoul(hex.c_str(), nullptr, 16));
}

// What both passes of one sendmail call share. File names are appended to dir directly, hence its
// closing '/'. The queue name q also serves as the MIME boundary of the report.
struct entry_ctx {
    LPTCB tp;
    std::string q, dir;         // dir: the work folder of the result files, ending in '/'
    std::string sender;         // "" for the null sender
    bool null_sender = false;
};

// Writes one recipient's group of delivery-status fields. kind must be 1 (failed), 2 (delivered
// here) or 3 (relayed), since it indexes the action table unchecked. rcptline is the envelope line
// that the recipient and its ORCPT are taken from.
void dsn_block(FILE *fp, int kind, const std::string &reply, const std::string &rcptline, uint32_t server)
{
    static const char *const action[] = {"", "ACTION_FAILED", "ACTION_SUCCESS", "ACTION_RELAY"};
    LPTCB tp = thr_tcb();
    trace(&g_svclogh, 21, 286, "%s: dsn_report action=%s response=%s rcptline=%s", tp && tp->user ? tp->user : "-",
          action[kind], reply.c_str(), rcptline.c_str());
    std::string orcpt = value_after(rcptline, "ORCPT=");
    if (!orcpt.empty())
        fprintf(fp, "%s %s\r\n", "Original-Recipient: RFC822;", orcpt.c_str());
    fprintf(fp, "%s %s\r\n", "Final-Recipient: RFC822;", route_address(rcptline.c_str()).c_str());
    // A reply is only reported together with the server that gave it; with server 0 the reply text
    // is left out of this part, even when one was passed.
    if (server) {
        fprintf(fp, "%s dns; %s\r\n", "Remote-MTA:", dotted(server).c_str());
        if (!reply.empty())
            fprintf(fp, "%s %s\r\n", "Diagnostic-Code: smtp;", reply.c_str());
    }
    if (kind == 1)
        fputs("Action: Failed\r\nStatus: 5.0.0\r\n", fp);
    else if (kind == 2)
        fputs("Action: Delivered (to maildbox)\r\nStatus: 2.1.5\r\n", fp);
    else
        fputs("Action: Relay\r\nStatus: 2.0.0\r\n", fp);
    // The empty line closes this recipient's group; without it the next recipient's fields would
    // run into the same group.
    fputs("\r\n", fp);
}

// The rewind is also what allows reading from a stream that was just written. The return value
// covers the reading side only.
bool append_file(FILE *out, FILE *in)
{
    rewind(in);
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        fwrite(buf, 1, n, out);
    return !ferror(in);
}

// The body of a notification: the report text, the transcript, the
// delivery-status part and the returned message.
void report_out(FILE *out, FILE *qfp, const entry_ctx &e, bool copy)
{
    const std::string &d = e.dir;
    // Without a response file nothing is written, not even the B line, so the notification then
    // consists of its header alone.
    if (!exists(d + "response.s") && !exists(d + "response.f") && !exists(d + "response.fc"))
        return;
    // Addresses go straight to out while the same loops collect the transcript (followmes) and the
    // status fields (tmpreport), which must come later in the report. Opening with "w+" empties
    // what an earlier pass or a killed run left behind.
    FILE *tmpreport = fopen((d + "tmpreport").c_str(), "w+e");
    FILE *followmes = fopen((d + "followmes").c_str(), "w+e");
    if (!tmpreport || !followmes) {
        trace_sys(&g_svclogh, 1, 285, "%s: report_out: tmp fileopen (%m)", e.q.c_str());
        if (tmpreport)
            fclose(tmpreport);
        if (followmes)
            fclose(followmes);
        return;
    }
    LPTCB tp = e.tp;
    const std::string bd = e.q;
    // The 'B' line ends the prefixed part of the queue file: what follows is body text and carries
    // no type letter. The sentence itself stands before the first boundary, where MIME readers
    // ignore it.
    fputs("B\r\nThis is a MIME-encapsulated massege\r\n", out);
    fprintf(out, "\r\n--%s\r\n", bd.c_str());
    fprintf(out, "Content-Type: %s charset= %s\r\n", "text/plain;", "ISO-2022-JP");
    // A zero address means the client is unknown, and the arrival sentence is left out.
    if (tp->smtp_client_ip) {
        time_t arrival = time_t(tp->receivetime);
        char when[64];
        ctime_r(&arrival, when);
        when[strcspn(when, "\n")] = '\0';   // ctime's own line feed would break the line
        fprintf(out, "\r\n%s at %s from \r\n [%s]\r\n", "The Original message was received", when,
                dotted(tp->smtp_client_ip).c_str());
    }
    fputs("\r\n  ----- Transcript of session follows -----\r\n", followmes);
    fprintf(tmpreport, "\r\n--%s\r\n", bd.c_str());
    fprintf(tmpreport, "Content-Type: %s\r\n", "message/delivery-status");
    fputs("\r\n", tmpreport);
    if (tp->from && tp->from->id && *tp->from->id)
        fprintf(tmpreport, "%s %s\r\n", "Original-Envelope-ID:", tp->from->id);
    if (tp->smtp_server_ip)
        fprintf(tmpreport, "%s dns; [%s]\r\n", "Reporting-MTA:", dotted(tp->smtp_server_ip).c_str());
    if (tp->smtp_client_ip)
        fprintf(tmpreport, "%s dns; [%s]\r\n", "Received-From-MTA:", dotted(tp->smtp_client_ip).c_str());
    // The per-message fields end with an empty line before the first
    // recipient's fields (RFC 3464).
    fputs("\r\n", tmpreport);

    std::vector<std::string> rs = read_lines(d + "response.s"), es = read_lines(d + "envelope.s");
    if (!rs.empty())
        fputs("\r\n  ----- The following addresses had successful delivery notifications -----\r\n", out);
    for (size_t i = 0; i < rs.size(); i++) {
        // Line i of the envelope file belongs to line i of the response file. When the envelope
        // file is shorter, the address is taken from the response line instead.
        std::string env = i < es.size() ? es[i] : "";
        std::string addr = route_address((env.empty() ? rs[i] : env).c_str());
        // A first character of '2' is taken as a remote server's reply code, such as "250 ok", and
        // worded as relayed; other text is worded as a mailbox delivery and copied to the
        // transcript.
        if (rs[i][0] == '2') {
            fprintf(followmes, "%s ... relayed; expect to no further notifications\r\n", addr.c_str());
            fprintf(out, "%s (relayed to non-DSN-aware mailer)\r\n", addr.c_str());
        } else {
            fprintf(out, "%s  (successfully delivered mailbox)\r\n", addr.c_str());
            fprintf(followmes, "%s\r\n", rs[i].c_str());
        }
        uint32_t server = server_of(env);
        // Here the envelope line decides, not the reply digit: with a SERVERIP the action is Relay
        // (3), without one Delivered (2).
        dsn_block(tmpreport, server ? 3 : 2, "", env, server);
    }
    std::vector<std::string> rf = read_lines(d + "response.f"), ef = read_lines(d + "envelope.f");
    if (!rf.empty())
        fputs("\r\n  ----- The following addresses had permanent fatal errors -----\r\n", out);
    for (size_t i = 0; i < rf.size(); i++) {
        std::string env = i < ef.size() ? ef[i] : "";
        fprintf(followmes, "%s\r\n", rf[i].c_str());
        fprintf(out, "%s\r\n", route_address(env.c_str()).c_str());
        // These failures are reported without a server or reply; their text appears only in the
        // transcript.
        dsn_block(tmpreport, 1, "", env, 0);
    }
    std::vector<std::string> efc = read_lines(d + "envelope.fc"), rfc = read_lines(d + "response.fc");
    // The heading is printed here only if the response.f block above has not already printed it,
    // so both kinds of failure share one list.
    if (!efc.empty() && rf.empty())
        fputs("\r\n  ----- The following addresses had permanent fatal errors -----\r\n", out);
    // Names a server in the transcript only when it differs from the line before. Servers A, A, B
    // give two "while talking to" lines; A, none, A also gives two, because a line without a
    // server resets last_server to 0.
    uint32_t last_server = 0;
    for (size_t i = 0; i < efc.size(); i++) {
        const std::string &line = efc[i];
        uint32_t server = server_of(line);
        if (server && server != last_server)
            fprintf(followmes, "... while talking to %s .:\r\n", dotted(server).c_str());
        last_server = server;
        // Cuts out the command between "smtpcmd=" (8 characters) and " SERVERIP=". With sc = 10
        // and "RCPT TO:<a@b>" (13 characters) following, sip is 31 and the length 31 - 10 - 8 =
        // 13. Without "smtpcmd=" the line up to " SERVERIP=" is shown as the command.
        size_t sc = line.find("smtpcmd=");
        size_t sip = line.find(" SERVERIP=");
        std::string cmd = sc != std::string::npos ? line.substr(sc + 8, sip == std::string::npos ? std::string::npos
                                                                                                 : sip - sc - 8)
                                                  : line.substr(0, sip);
        fprintf(followmes, ">> %s\r\n", cmd.c_str());
        fprintf(out, "%s\r\n", route_address(line.c_str()).c_str());
        std::string reply = i < rfc.size() ? rfc[i] : "";
        fprintf(followmes, "<< %s\r\n", reply.c_str());
        dsn_block(tmpreport, 1, reply, line, server);
    }
    fflush(followmes);
    fflush(tmpreport);
    // The order is fixed: the transcript continues the text/plain part that is still open in out,
    // while tmpreport starts with the boundary that ends that part.
    append_file(out, followmes);
    append_file(out, tmpreport);
    fclose(followmes);
    fclose(tmpreport);

    fprintf(out, "\r\n--%s\r\n", bd.c_str());
    fprintf(out, "Content-Type: %s\r\n\r\n", "message/rfc822");
    if (e.null_sender)
        fputs("Return-Path: <>\r\n", out);
    else
        fprintf(out, "Return-Path: %s\r\n", with_domain(e.sender).c_str());
    const char *ret = tp->from && tp->from->ret ? tp->from->ret : nullptr;
    // The sender gets the whole message back when no RET value was given or it starts with "FULL"
    // in either case; another value, such as "HDRS", returns the header only. The copy for the
    // error-mail list is header only whatever RET says.
    bool full = !copy && (!ret || !*ret || strncasecmp(ret, "FULL", 4) == 0);
    // This moves the read position that one_pass is using on the same stream. one_pass must
    // therefore stop its own loop once the report has been written.
    rewind(qfp);
    char *line = nullptr;
    size_t cap = 0;
    bool body = false;
    while (getline(&line, &cap, qfp) > 0) {
        if (body) {
            fputs(line, out);
            continue;
        }
        // Header lines lose their 'H' prefix. Other lettered lines before 'B' are envelope data of
        // the queue and stay out of the returned message.
        if (line[0] == 'H')
            fputs(line + 1, out);
        else if (line[0] == 'B') {
            if (!full)
                break;
            // The 'B' line itself is not copied; this empty line takes its place as the separator
            // between header and body.
            fputs("\r\n", out);
            body = true;
        }
    }
    free(line);
    fprintf(out, "\r\n--%s--\r\n", bd.c_str());
}

// The addresses of the error-mail list, each with a domain.
std::vector<std::string> errmail_addresses()
{
    std::vector<std::string> to;
    std::string list = g_errmaillist;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t nl = list.find('\n', pos);
        std::string a = route_chomp(list.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos).c_str());
        if (!a.empty())
            to.push_back(with_domain(a));
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return to;
}

// Puts two addresses on a line and folds the rest: a@x, b@x, c@x give "HTo: a@x, b@x" and then
// "H\t,c@x". The tab marks a continuation of the To field, and the comma leads because the line
// before ends without one. An empty list writes no To field.
void toout(FILE *out)
{
    std::vector<std::string> to = errmail_addresses();
    for (size_t i = 0; i < to.size(); i += 2) {
        fprintf(out, i == 0 ? "HTo: %s" : "H\t,%s", to[i].c_str());
        if (i + 1 < to.size())
            fprintf(out, ", %s\r\n", to[i + 1].c_str());
        else
            fputs("\r\n", out);
    }
}

// Broader than remove_results: it unlinks whatever in the work folder does not start with '#' or
// '.', envelope files of other recipients included. It is meant for an entry that is given up.
void dsnfile_rele(const entry_ctx &e)
{
    for (const auto &ent : std::filesystem::directory_iterator(e.dir)) {
        std::string n = ent.path().filename();
        if (n[0] != '#' && n[0] != '.')
            unlink(ent.path().c_str());
    }
}

// Touches only the names in RESULT_FILES, in that order; a name that does not exist is simply
// passed over.
void remove_results(const entry_ctx &e)
{
    for (const char *n : RESULT_FILES)
        unlink((e.dir + n).c_str());
}

// PASS_LOOP makes sendmail skip the remaining pass, while PASS_FAILED still lets the next one run.
enum pass_result { PASS_FAILED = 0, PASS_QUEUED = 1, PASS_LOOP = 2 };

// One notification: the sender's (pass 1) or the error-mail list's copy.
pass_result one_pass(entry_ctx &e, int type, int pass, const std::string &subject, bool last)
{
    LPTCB tp = e.tp;
    FILE *qfp = tp->queue_fp;
    char nq[QNAME_SIZE];
    if (!qfp || make_qname(nq) != 0)
        return PASS_FAILED;
    trace(&g_svclogh, 11, 1, "%s: sendmail start type=%d", e.q.c_str(), type);
    // sendmail's search for the sender, or the report of the previous pass, has left the stream
    // somewhere in the middle.
    rewind(qfp);
    std::string tmp = std::string(g_PathQueue) + "/qrcv.tmp/" + nq;
    std::string dst = std::string(g_PathQueue) + "/qrcv/" + nq;
    // Locked from its creation until it is in qrcv: the retry daemon's
    // clean-up of qrcv.tmp passes it by.
    int ofd = qf_create_locked(tmp.c_str(), -1);
    // From here fclose(out) also closes ofd; only when fdopen fails does the descriptor have to be
    // closed by hand.
    FILE *out = ofd >= 0 ? fdopen(ofd, "w") : nullptr;
    if (!out) {
        trace_sys(&g_svclogh, 1, 273, "%s: sendmail fdopen q.new.1 error (%m)", e.q.c_str());
        if (ofd >= 0) {
            unlink(tmp.c_str());
            close(ofd);
        }
        return PASS_FAILED;
    }
    const char *fqdn = g_fqdn ? g_fqdn : "";
    std::string msgid = std::string("<") + nq + "@" + fqdn + ">";
    bool wrote_rcpts = false, saw_m = false, wrote_body = false, loop = false;
    // Writes the new header and, through report_out, the new body in one go. It must therefore
    // come after the recipients and be the last thing written to out.
    auto header = [&] {
        fprintf(out, "HFrom: MAIL DELIVERY SUBSYSTEM <MAILER-DAEMON@%s>\r\n", fqdn);
        if (pass == 1) {
            if (e.null_sender)
                fprintf(out, "HTo: postmaster@%s\r\n", fqdn);
            else
                fprintf(out, "HTo: %s\r\n", with_domain(e.sender).c_str());
            if (!subject.empty())
                fprintf(out, "HSubject: Returned mail: %s\r\n", subject.c_str());
            else
                fputs("HSubject: Return receipt notification\r\n", out);
        } else {
            toout(out);
            fputs("HSubject: Return receipt notification\r\n", out);
        }
        // The boundary is the name of the original entry, not of the new file, and has to match
        // the one report_out puts between the parts.
        fprintf(out, "HContent-Type: %s\r\nH\tboundary=\"%s\"\r\n", "multipart/report; report-type=delivery-status;",
                e.q.c_str());
        fprintf(out, "HMessage-Id: %s\r\n", msgid.c_str());
        fputs("HMIME-Version: 1.0\r\n", out);
        char date[64];
        fprintf(out, "HDate: %s\r\n", maildate(date));
        report_out(out, qfp, e, pass == 2);
        wrote_body = true;
    };
    // Runs once, in place of the first original recipient line, so that the notification's own
    // recipients replace the old ones.
    auto recipients = [&] {
        if (e.null_sender && !saw_m) {
            // A notification about a null-sender message is itself never
            // answered: it carries the count 1.
            fputs("m1\r\n", out);
            saw_m = true;
        }
        if (pass == 1) {
            std::string to = e.null_sender ? std::string("postmaster@") + fqdn : with_domain(e.sender);
            if (!make_envelope_to_parameter(to.c_str(), out)) {
                trace(&g_svclogh, 3, 280, "%s: sendmail mailfrom envelope address", e.q.c_str());
                fprintf(out, "#<%s>\r\n", to.c_str());
            }
        } else if (!e.null_sender) {
            for (const auto &a : errmail_addresses())
                make_envelope_to_parameter(a.c_str(), out);
        }
        wrote_rcpts = true;
    };
    char *line = nullptr;
    size_t cap = 0;
    // Copies the queue file line by line, with the first letter giving its kind. The loop has to
    // end once the header is written, since report_out has by then read the stream to another
    // position.
    while (!wrote_body && !loop && getline(&line, &cap, qfp) > 0) {
        trace(&g_svclogh, 21, 1, "%s: sendmail line2=%s", e.q.c_str(), route_chomp(line).c_str());
        switch (line[0]) {
        case 'h': fputs("h0  \r\n", out); break;
        case 'i': fprintf(out, "i%x\r\n", unsigned(time(nullptr))); break;
        case 'D': fputs("Dlocalhost\r\n", out); break;
        case 'f': fputs("fI\r\n", out); break;
        // Gives the notification the local host as its client: fresh C and G lines follow the S
        // line, and the original ones are dropped below.
        case 'S':
            fputs(line, out);
            fprintf(out, "C%x\r\nG%s\r\n", unsigned(htonl(INADDR_LOOPBACK)), "localhost");
            break;
        case 'C': case 'G': case 'H': case 'd': case 'g': case 'j': case 'l': case 'q': case 's': case 't':
            break;
        case 'n': case 'o':
            // NOTIFY and ORCPT of the original recipients, whose lines are
            // dropped: they must not attach to the notification's.
            break;
        // The notification itself gets the null sender, so a later failure of it is handled as a
        // null-sender message and meets the count check of the m line.
        case 'F': fputs("F<>\r\n", out); break;
        case 'm':
            if (e.null_sender) {
                // "m0" is rewritten as "m1" and the notification goes out. An entry that already
                // carries "m1" is itself such a notification, and the loop ends without another
                // one.
                int count = atoi(line + 1);
                if (count >= 1) {
                    trace(&g_svclogh, 1, 281, "%s: Error mail2 failed send to postmaster.", e.q.c_str());
                    loop = true;
                    break;
                }
                fprintf(out, "m%d\r\n", count + 1);
                saw_m = true;
            } else
                fputs(line, out);
            break;
        case 'R': case '#':
            if (!wrote_rcpts)
                recipients();
            break;
        case 'B': header(); break;
        default: fputs(line, out); break;
        }
    }
    free(line);
    // The half-written file is dropped and the work folder emptied, so nothing is left to report
    // again; sendmailerr = -1 records the outcome in the control block.
    if (loop) {
        fclose(out);
        unlink(tmp.c_str());
        dsnfile_rele(e);
        tp->sendmailerr = -1;
        return PASS_LOOP;
    }
    // Covers queue files without a recipient line or without a 'B' line. Recipients go first,
    // because the header brings the body with it.
    if (!wrote_rcpts)
        recipients();
    if (!wrote_body)
        header();
    // On disk before anything can see it.
    bool ok = fflush(out) == 0 && fsync(fileno(out)) == 0;
    // This descriptor outlives fclose and is closed only after the rename, which keeps the lock
    // over the move into qrcv.
    int hold = qf_hold(out);
    ok = fclose(out) == 0 && ok;
    if (!ok) {
        trace_sys(&g_svclogh, 1, 273, "%s: sendmail fdopen q.new.1 error (%m)", e.q.c_str());
        unlink(tmp.c_str());
        if (hold >= 0)
            close(hold);
        return PASS_FAILED;
    }
    struct stat st;
    int moved = rename(tmp.c_str(), dst.c_str());
    // close may change errno, so the rename's error is saved for the %m of the trace below.
    int err = errno;
    if (hold >= 0)
        close(hold);
    errno = err;
    if (moved != 0) {
        trace_sys(&g_svclogh, 1, 282, "%s: sendmail rename old=%s new=%s err(%m)", e.q.c_str(), tmp.c_str(),
                  dst.c_str());
        unlink(tmp.c_str());
        // Only results and scratch go: envelope files of deferred
        // recipients must stay, or the next run would resolve them again.
        remove_results(e);
        return PASS_FAILED;
    }
    if (stat(dst.c_str(), &st) != 0) {
        trace_sys(&g_svclogh, 1, 283, "%s: sendmail stat pathnew=%s %m", e.q.c_str(), dst.c_str());
        remove_results(e);
        return PASS_FAILED;
    }
    // Syncing the folder makes the new name itself durable, not just the file's contents.
    qf_sync_dir((std::string(g_PathQueue) + "/qrcv").c_str());
    // An earlier pass must leave the result files alone, as the next pass builds its report from
    // the same ones.
    if (last)
        remove_results(e);
    uint32_t client = tp->smtp_client_ip;
    // The local host stands in as client for the hand-off only. The real address must be put back,
    // because a second pass prints it in its report.
    tp->smtp_client_ip = htonl(INADDR_LOOPBACK);
    // A failed hand-off is only traced: the file already lies in qrcv, so the pass still counts as
    // queued.
    if (qname_send(948, nq, "<>", msgid.c_str(), int(st.st_size), 1) != 0)
        trace_sys(&g_svclogh, 1, 284, "%s: sendmail qname_send %m", e.q.c_str());
    tp->smtp_client_ip = client;
    trace(&g_svclogh, 11, 1, "%s: sendmail end", e.q.c_str());
    return PASS_QUEUED;
}

// The subject text: the first line of response.f, else of response.fc.
std::string read_errmsg(const std::string &q)
{
    // For each name the qsnd.tmp folder is tried before qsnd. If the first file that opens has an
    // empty first line, the search goes on with the next name, not with the other folder. The text
    // is cut at 254 characters.
    for (const char *name : {"response.f", "response.fc"}) {
        for (const char *folder : {"/qsnd.tmp/", "/qsnd/"}) {
            std::string path = std::string(g_PathQueue) + folder + q + "/" + name;
            FILE *fp = fopen(path.c_str(), "re");
            if (!fp)
                continue;
            char buf[255] = "";
            bool got = fgets(buf, sizeof buf, fp) != nullptr;
            fclose(fp);
            std::string s = got ? route_chomp(buf) : "";
            if (!s.empty())
                return s;
            break;
        }
    }
    return {};
}

} // namespace

// Returns 1 when the last pass that ran queued its notification, otherwise 0. Type 3 makes a
// receipt and needs the success files, types 2 and 4 add a second pass for the error-mail list,
// and type 4 prefers the work folder under qsnd.tmp.
extern "C" int sendmail(int type)
{
    LPTCB tp = thr_tcb();
    if (!tp || !tp->user)
        return 0;
    entry_ctx e;
    e.tp = tp;
    e.q = tp->user;
    char lockpath[4096];
    int lk = deliver_lockfile(".qfile_", e.q.c_str(), lockpath, sizeof lockpath);
    if (lk < 0) {
        // -1 means the lock file could not be opened; another negative value means the lock was
        // not obtained.
        if (lk == -1)
            trace_sys(&g_svclogh, 1, 271, "%s: open lockfile=%s (%m)", e.q.c_str(), lockpath);
        else
            trace_sys(&g_svclogh, 1, 272, "%s: flock file=%s (%m)", e.q.c_str(), lockpath);
        return 0;
    }
    std::string tmpdir = std::string(g_PathQueue) + "/qsnd.tmp/" + e.q + "/";
    e.dir = type == 4 && exists(tmpdir) ? tmpdir : std::string(g_PathQueue) + "/qsnd/" + e.q + "/";
    int result = 0;
    if (type == 3 && (!exists(e.dir + "response.s") || !exists(e.dir + "envelope.s"))) {
        // Nothing to report as a receipt.
        remove_results(e);
        close(lk);
        return 0;
    }
    // The original sender, from the queue file's F line.
    if (tp->queue_fp) {
        rewind(tp->queue_fp);
        char *line = nullptr;
        size_t cap = 0;
        while (getline(&line, &cap, tp->queue_fp) > 0) {
            if (line[0] == 'F') {
                e.sender = route_address(line);
                break;
            }
            // The search stops at the body, so a line of message text that begins with 'F' is not
            // taken for the sender.
            if (line[0] == 'B')
                break;
        }
        free(line);
    }
    e.null_sender = e.sender.empty();
    // Read before the passes, because the last of them removes the files the text comes from. An
    // empty subject turns the sender's notification into a receipt.
    std::string subject = read_errmsg(e.q);
    int passes = type == 2 || type == 4 ? 2 : 1;
    for (int pass = 1; pass <= passes; pass++) {
        pass_result r = one_pass(e, type, pass, subject, pass == passes);
        result = r == PASS_QUEUED ? 1 : 0;
        if (r == PASS_LOOP)
            break;
    }
    close(lk);
    return result;
}
