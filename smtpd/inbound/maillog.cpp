/*
 * maillog.cpp - the receiver's transaction-log lines: one sender line per
 * accepted (or abandoned) message and one recipient line per reply that
 * concerns a recipient, both at level 5 through the daemons' log handle.
 * Addresses and message ids from the client are cleaned first (strip_str):
 * unprintable bytes become '#', and the line stays bounded.
 */
#include "inbound.h"
#include "qfile.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

enum { STRIP_MAX = 124 };

std::string rcpt_text(const char *user, const char *domain)
{
    if (user == nullptr)
        return "";
    std::string s = user;
    s += '@';
    s += domain != nullptr ? domain : "";
    if (s.size() > 511)
        s.resize(511);
    return s;
}

} // namespace

extern "C" {

/* At most 124 characters, each unprintable one as '#'.  The log wrapper
 * never reads the text as a format, so '%' stays as it is. */
char *strip_str(char *dst, const char *src)
{
    size_t n = 0;
    for (const char *p = src != nullptr ? src : ""; *p != '\0' && n < STRIP_MAX; p++) {
        auto c = static_cast<unsigned char>(*p);
        dst[n++] = isprint(c) ? static_cast<char>(c) : '#';
    }
    dst[n] = '\0';
    return dst;
}

void maillog_r(int msgno, tmpq_t *tq, const char *sender, int size, int nrcpt, const char *msgid,
               const char *proto, int tls)
{
    if (!trace_on(&g_svclogh, 5))
        return;
    LPTCB tp = thr_tcb();
    char s[STRIP_MAX + 1], m[STRIP_MAX + 1];
    strip_str(s, sender);
    strip_str(m, msgid != nullptr ? msgid : "NULL");
    bool net = tp != nullptr && tp->smtp_client_ip != 0;
    // The format is fixed and every value goes in as an argument, so the
    // line is formatted once, by the logging library.
    svclog(&g_svclogh, 5, msgno, "%s: from=%s, size=%d,  nrcpt=%d, msgid=%s, proto=%s, relay=%s%s%s%s",
           tq != nullptr ? tq->name : "NOQUEUE", s, size, nrcpt, m, proto, net ? "[" : "",
           net ? smtp_ntoa(tp->smtp_client_ip) : "stdin", net && tls ? "/ssl" : "", net ? "]" : "");
}

void maillog_s(int msgno, tmpq_t *tq, const char *rcpt, const char *status, int err)
{
    if (!trace_on(&g_svclogh, 5))
        return;
    const char *q = tq != nullptr ? tq->name : "NOQUEUE";
    std::string st(status != nullptr ? status : "");
    st.resize(st.find_first_of("\r\n") == std::string::npos ? st.size() : st.find_first_of("\r\n"));
    if (err != 0)
        st += std::string(":") + strerror(err);
    if (rcpt != nullptr && rcpt[0] != '\0') {
        char r[STRIP_MAX + 1];
        strip_str(r, rcpt);
        svclog(&g_svclogh, 5, msgno, "%s: to=%s, stat=%s", q, r, st.c_str());
    } else {
        svclog(&g_svclogh, 5, msgno, "%s: stat=%s", q, st.c_str());
    }
}

void maillog_pro(int msgno, tmpq_t *tq, const char *user, const char *domain, const char *text)
{
    LPTCB tp = thr_tcb();
    if ((tp != nullptr && tp->disconlog) || !trace_on(&g_svclogh, 5))
        return;
    if (tq == nullptr) {
        trace(&g_svclogh, 5, msgno, "NOQUEUE: %s from [%s]", text, client_addr());
        return;
    }
    std::string r = rcpt_text(user, domain);
    maillog_s(msgno, tq, r.empty() ? nullptr : r.c_str(), text, 0);
}

void logput(int msgno, tmpq_t *tq, const char *text)
{
    if (tq == nullptr || tq->fp == nullptr || !trace_on(&g_svclogh, 5))
        return;
    FILE *fp = tq->fp;
    fflush(fp);
    long at = ftell(fp);
    rewind(fp);
    qf_each_rcpt(fp, [&](char *line) {
        std::string addr(line + 1);
        if (addr.size() >= 2 && addr.front() == '<' && addr.back() == '>')
            addr = addr.substr(1, addr.size() - 2);
        maillog_s(msgno, tq, addr.c_str(), text, 0);
        return true;
    });
    fseek(fp, at, SEEK_SET);
}

}
