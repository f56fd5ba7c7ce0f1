/*
 * maillog.cpp - the deliverer's transaction log: one sender line per
 * message it queues, one recipient line per recipient outcome, written
 * through trace at level 5 with the caller's message number.  Recipient
 * lines take the queue name, the earlier/new queue names, the relay address
 * and the 8-bit conversion flag from the calling thread's control block.
 */
#include "deliver.h"
#include "deliver_int.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

/* "%02d+%02d:%02d:%02d", the days part only from one full day on. */
std::string delay_text(long secs)
{
    // The two times come from different places and an unset one is 0, so the difference can be
    // negative. It is shown as zero.
    if (secs < 0)
        secs = 0;
    char buf[48];
    long days = secs / 86400;
    secs %= 86400;
    int n = 0;
    if (days > 0)
        n = snprintf(buf, sizeof buf, "%02ld+", days);
    // Appends behind the days part, or at the start when n is 0. 93784 seconds give one day with
    // 7384 left, so the text is "01+02:03:04".
    snprintf(buf + n, sizeof buf - n, "%02ld:%02ld:%02ld", secs / 3600, secs / 60 % 60, secs % 60);
    return buf;
}

bool qid_set(const char *q)
{
    // Besides NULL, a text starting with "EOF" also counts as no queue name.
    return q != nullptr && strncmp(q, "EOF", 3) != 0;
}

/* The text from the first '<' through the next '>' (the bracketed address),
 * or the text as it stands when it has none. */
std::string bracketed(const char *text)
{
    const char *lt = strchr(text, '<');
    const char *gt = lt != nullptr ? strchr(lt, '>') : nullptr;
    // Without a full pair of brackets the text is cut at its line end, so a raw file line cannot
    // break the log line in two.
    if (lt == nullptr || gt == nullptr)
        return std::string(text, strcspn(text, "\r\n"));
    return std::string(lt, gt + 1);
}

void log_rcpt_line(int msgno, const char *line, const char *stat, const char *mailer, int err)
{
    // Without a control block the three times are 0 and both delays come out as 00:00:00.
    LPTCB tp = thr_tcb();
    time_t arrival = tp != nullptr ? tp->receivetime : 0;
    time_t start = tp != nullptr ? tp->xdelays : 0;
    time_t end = tp != nullptr ? tp->xdelaye : 0;
    maillog_s(msgno, bracketed(line).c_str(), arrival, start, end, stat, mailer, err);
}

} // namespace

std::string dotted(uint32_t net_order)
{
    struct in_addr a;
    // The address must already be in network byte order, as it is stored in the control block; no
    // conversion is done here.
    a.s_addr = net_order;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

extern "C" {

void maillog_r(int msgno, const char *qname, const char *sender, int size, int nrcpt,
               const char *msgid, const char *proto)
{
    LPTCB tp = thr_tcb();
    uint32_t client = tp != nullptr ? tp->smtp_client_ip : 0;
    // A client address of 0 means that no network client is known, and the line then says
    // relay=stdin.
    std::string relay = client != 0 ? "relay=[" + dotted(client) + "]" : "relay=stdin";
    if (nrcpt == -1)
        nrcpt = 1;
    if (sender == nullptr)
        sender = "";
    // Only the first 11 characters are compared, without regard to case, so any domain behind
    // "<postmaster" matches. Such a sender is logged as the null sender "<>".
    bool postmaster = strncasecmp(sender, "<postmaster", 11) == 0;
    trace(&g_svclogh, 5, msgno, postmaster ? "%s: from=%s, size=%d,  nrcpt=%d, msgid=%s, proto=%s, %s"
                                           : "%s: from=%s, size=%d, nrcpt=%d, msgid=%s, proto=%s, %s",
          qname, postmaster ? "<>" : sender, size, nrcpt, msgid != nullptr ? msgid : "",
          proto != nullptr ? proto : "", relay.c_str());
}

void maillog_s(int msgno, const char *rcpt, time_t arrival, time_t start, time_t end,
               const char *stat, const char *mailer, int err)
{
    LPTCB tp = thr_tcb();
    std::string qname = tp != nullptr && tp->user != nullptr ? tp->user : "";
    // A reply text may carry its line end, so it is cut there to keep the log entry on one line.
    std::string status(stat != nullptr ? stat : "", stat != nullptr ? strcspn(stat, "\r\n") : 0);
    // After clonefile the line is logged under the old queue name. If a new name is set too, it
    // replaces the caller's status; that text starts with 'f', so it does not pass the success
    // test on '2' below.
    if (tp != nullptr && qid_set(tp->oldqid)) {
        qname.assign(tp->oldqid, strcspn(tp->oldqid, "\r\n"));
        if (qid_set(tp->newqid))
            status = std::string("forwarded to qid:") + tp->newqid;
    }
    // delay runs from the arrival of the message, xdelay from the start of this transfer, both up
    // to the same end.
    std::string delay = delay_text(static_cast<long>(end - arrival));
    std::string xdelay = delay_text(static_cast<long>(end - start));
    uint32_t server = tp != nullptr ? tp->smtp_connet_server_ip : 0;
    std::string relay = server != 0 ? "relay=[" + dotted(server) + "], " : "";
    bool to7bit = tp != nullptr && tp->to7bit != 0;
    const char *m = mailer != nullptr ? mailer : "";
    const char *q = qname.c_str();
    const char *r = rcpt != nullptr ? rcpt : "";
    const char *d = delay.c_str();
    const char *x = xdelay.c_str();
    // A reply starting with '2' is a success, whatever err holds. With a known server "250 ok" is
    // logged as "Sent(250 ok)", without one as plain "Sent".
    if (!status.empty() && status[0] == '2') {
        std::string sent = server != 0 ? "Sent(" + status + ")" : "Sent";
        trace(&g_svclogh, 5, msgno, "%s: to=%s, delay=%s, xdelay=%s, %smailer=%s, %sstat=%s", q, r,
              d, x, to7bit ? "mime=to7bit, " : "", m, relay.c_str(), sent.c_str());
        return;
    }
    if (err == 0) {
        trace(&g_svclogh, 5, msgno, "%s: to=%s, delay=%s, xdelay=%s, %smailer=%s, %sstat=%s", q, r,
              d, x, to7bit ? " mime=to7bit, " : "", m, relay.c_str(), status.c_str());
        return;
    }
    // The %m in the format prints errno, so it is set directly before the trace call. A call
    // placed in between could change it.
    errno = err;
    trace(&g_svclogh, 5, msgno, "%s: to=%s, delay=%s, xdelay=%s, %smailer=%s, %sstat=%s:%m", q, r, d,
          x, to7bit ? "mime=to7bit, " : "", m, relay.c_str(), status.c_str());
}

void maillog_charp(int msgno, const char *text, const char *stat, const char *mailer, int err)
{
    // The first 8 characters, the length of "RCPT TO:", are skipped without being compared, so the
    // caller must pass a line of that form. Shorter text is ignored.
    if (text == nullptr || strlen(text) < 8)
        return;
    log_rcpt_line(msgno, text + 8, stat, mailer, err);
}

void maillog_filep(int msgno, FILE *fp, const char *stat, const char *mailer, int err)
{
    if (fp == nullptr)
        return;
    // Reading starts at the beginning wherever the stream stood, and leaves it at the end. The
    // stream stays open for the caller.
    rewind(fp);
    char line[1024];
    // Other command lines in the file are passed over; each matching line gives one log line with
    // the same status.
    while (fgets(line, sizeof line, fp) != nullptr)
        if (strncasecmp(line, "RCPT TO:", 8) == 0)
            log_rcpt_line(msgno, line + 8, stat, mailer, err);
}

void maillog_filepath(int msgno, const char *path, const char *stat, const char *mailer, int err)
{
    FILE *fp = fopen(path, "re");
    // A file that cannot be opened is passed over silently, so its recipients get no log line.
    if (fp == nullptr)
        return;
    maillog_filep(msgno, fp, stat, mailer, err);
    fclose(fp);
}

void maillog_filepsp(int msgno, stacks_t *st, const char *stat, const char *mailer, int err)
{
    char item[512];
    // Items are pulled until stack_pull returns NULL, so logging uses the stack up. A caller that
    // still needs the recipients has to keep them elsewhere.
    while (st != nullptr && stack_pull(item, sizeof item, st) != nullptr) {
        char *gt = strchr(item, '>');
        // Cuts behind the closing bracket, so parameters after the address stay out of the log.
        if (gt != nullptr)
            gt[1] = '\0';
        LPTCB tp = thr_tcb();
        maillog_s(msgno, item, tp != nullptr ? tp->receivetime : 0, tp != nullptr ? tp->xdelays : 0,
                  tp != nullptr ? tp->xdelaye : 0, stat, mailer, err);
    }
}

}
