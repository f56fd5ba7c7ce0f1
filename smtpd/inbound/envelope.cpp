/*
 * envelope.cpp - the arguments of MAIL and RCPT: the sender with its RET,
 * ENVID and AUTH values, each recipient with NOTIFY and ORCPT, both
 * offered to the filter rules and rewritten by the envelope rewrite rules;
 * the route of each recipient from the delivery rules, the relay policy,
 * the recipient limit, and the recipient block appended to the queue file.
 *
 * Called by the session (RCPT) and by tmpq_new (MAIL) on the session
 * thread; records live in the thread's arena (TCB from / eto).
 */
#include "inbound.h"
#include "qfile.h"
#include "rewrite.h"

#include <cctype>
#include <initializer_list>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

namespace {

char *arena_dup(std::string_view s)
{
    auto *p = static_cast<char *>(ThrMemAlloc(s.size() + 1));
    if (p != nullptr) {
        memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

/* Gives back the strings of a sender or recipient record, so that each
 * MAIL or RCPT keeps no more than its own. */
void release_strings(std::initializer_list<char **> slots)
{
    for (char **slot : slots) {
        ThrMemFree(*slot);
        *slot = nullptr;
    }
}

void release_from(envelope_from_t *f)
{
    release_strings({&f->from, &f->domain, &f->ret, &f->id, &f->auth});
}

void release_to(envelope_to_t *t)
{
    if (t != nullptr)
        release_strings({&t->user, &t->domain, &t->ntfy, &t->orcpt});
}

/* The argument up to its first CR or LF. */
std::string_view cut_line(const char *arg)
{
    std::string_view a(arg);
    return a.substr(0, a.find_first_of("\r\n"));
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

/* A parameter value: up to the next blank or tab; absent when its first
 * byte is a blank, a control character or above 127. */
const char *param_value(std::string_view rest, size_t at)
{
    std::string_view v = rest.substr(at);
    size_t end = 0;
    while (end < v.size() && !blank(v[end]))
        end++;
    if (end == 0)
        return nullptr;
    auto c = static_cast<unsigned char>(v[0]);
    if (c <= 32 || c == 127 || c > 127)
        return nullptr;
    return arena_dup(v.substr(0, end));
}

struct named_param {
    const char *name;
    char **slot;
};

/* Reads the blank-separated parameters after the address. */
void parse_params(std::string_view rest, const named_param *params, size_t n)
{
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && blank(rest[i]))
            i++;
        size_t start = i;
        while (i < rest.size() && !blank(rest[i]))
            i++;
        std::string_view tok = rest.substr(start, i - start);
        for (size_t k = 0; k < n; k++) {
            size_t len = strlen(params[k].name);
            if (tok.size() >= len && strncasecmp(tok.data(), params[k].name, len) == 0) {
                ThrMemFree(*params[k].slot);    // a repeated parameter: the last counts
                *params[k].slot = const_cast<char *>(param_value(rest, start + len));
                break;
            }
        }
    }
}

/* Position of the first c at or after from that no backslash precedes. */
size_t find_unescaped(std::string_view s, size_t from, char c)
{
    for (size_t i = from; i < s.size(); i++) {
        if (s[i] == '\\') {
            i++;
            continue;
        }
        if (s[i] == c)
            return i;
    }
    return std::string_view::npos;
}

/* The text between the first '<' and the next (unescaped) '>'. */
bool bracketed(std::string_view s, std::string &out, bool escapes)
{
    size_t lt = s.find('<');
    if (lt == std::string_view::npos)
        return false;
    size_t gt = escapes ? find_unescaped(s, lt + 1, '>') : s.find('>', lt + 1);
    if (gt == std::string_view::npos)
        return false;
    out.assign(s.substr(lt + 1, gt - lt - 1));
    return true;
}

/* The text after a path: nothing, or parameters after blanks or tabs,
 * each a keyword of letters, digits and hyphens (a letter or digit first)
 * with an optional '=' and value.  "<bob>@evil.test>" leaves text that is
 * none of these. */
bool params_only(std::string_view rest)
{
    auto keyword = [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; };
    if (!rest.empty() && !blank(rest[0]))
        return false;
    size_t i = 0;
    for (;;) {
        while (i < rest.size() && blank(rest[i]))
            i++;
        if (i == rest.size())
            return true;
        if (!keyword(rest[i]))
            return false;
        while (i < rest.size() && (keyword(rest[i]) || rest[i] == '-'))
            i++;
        if (i < rest.size() && rest[i] == '=')
            while (i < rest.size() && !blank(rest[i]))
                i++;
        else if (i < rest.size() && !blank(rest[i]))
            return false;
    }
}

/* Reads the path a MAIL or RCPT argument begins with: the address between
 * '<' and '>', or without brackets up to the first blank or tab; after is
 * where the parameters begin.  0, or a code as parse_envelope_to gives
 * it: 2 no closing '>', 3 a '<' or '>' in an address without brackets,
 * 9 the path not read whole (text after it that is not parameters).  A
 * recipient may escape characters with a backslash, a sender may not. */
int read_path(std::string_view a, bool escapes, std::string &addr, size_t &after)
{
    if (!a.empty() && a[0] == '<') {
        size_t gt = escapes ? find_unescaped(a, 1, '>') : a.find('>', 1);
        if (gt == std::string_view::npos)
            return 2;
        addr.assign(a.substr(1, gt - 1));
        after = gt + 1;
    } else {
        size_t end = 0;
        for (; end < a.size() && !blank(a[end]); end++) {
            if (escapes && a[end] == '\\' && end + 1 < a.size()) {
                end++;
                continue;
            }
            if (a[end] == '<' || a[end] == '>')
                return 3;
        }
        addr.assign(a.substr(0, end));
        after = end;
    }
    return params_only(a.substr(after)) ? 0 : 9;
}

/* The sender's path as read_path reads it, without escapes; -1 for an
 * empty argument.  The null sender "<>" gives an empty address, and its
 * parameters are not read but must be parameters. */
int read_sender_path(std::string_view a, std::string &addr, size_t &after)
{
    if (a.substr(0, 2) == "<>") {
        addr.clear();
        after = 2;
        return params_only(a.substr(2)) ? 0 : 9;
    }
    return a.empty() ? -1 : read_path(a, false, addr, after);
}

bool specials_free(std::string_view local, const char *specials, bool quoted)
{
    for (size_t i = 0; i < local.size(); i++) {
        auto c = static_cast<unsigned char>(local[i]);
        if (quoted && c == '\\' && i + 1 < local.size()) {
            i++;
            continue;
        }
        if (quoted && c == '"')
            return i + 1 == local.size();
        if (c < 32 || c > 126 || strchr(specials, c) != nullptr)
            return false;
    }
    return true;
}

/* Local part of a recipient routed to another host. */
bool remote_local_ok(std::string_view local)
{
    if (!local.empty() && local[0] == '"')
        return specials_free(local.substr(1), "()<>@,;:[]", true);
    return specials_free(local, "()<>@,;:\\\"[] ", false);
}

/* The recipient of a RCPT into the thread's record (eto).  Only a
 * recipient that may still be taken is offered to the filter rules, which
 * keep every line they see until the transaction ends. */
int parse_to(tmpq_t *tq, const char *arg, bool offer_filter)
{
    LPTCB tp = thr_tcb();
    if (tp->eto == nullptr &&
        (tp->eto = static_cast<envelope_to_t *>(ThrMemAlloc(sizeof(envelope_to_t)))) != nullptr)
        memset(tp->eto, 0, sizeof *tp->eto);
    envelope_to_t *t = tp->eto;
    if (t == nullptr)
        return 1;
    release_to(t);
    memset(t, 0, sizeof *t);
    std::string_view a = cut_line(arg);

    std::string addr;
    size_t after = 0;
    if (int code = read_path(a, true, addr, after); code != 0)
        return code;
    const named_param params[] = {{"NOTIFY=", &t->ntfy}, {"ORCPT=", &t->orcpt}};
    parse_params(a.substr(after), params, 2);

    size_t last_at = addr.rfind('@');
    if (last_at != std::string::npos && last_at + 1 < addr.size() && addr[last_at + 1] == '.')
        return 7;
    std::string line = "R<" + addr + ">";
    if (line.size() > 1023)
        line.resize(1023);
    if (offer_filter && filter_envelope(tq->fltr, line.data()) == 0)
        return 8;
    std::string in = "<" + addr + ">";
    trace(&g_svclogh, 11, 364, "rewritein envelopeto=%s", in.c_str());
    char *out = rewrite(in.c_str(), 2, 2);
    if (out == nullptr)
        return 4;
    trace(&g_svclogh, 11, 365, "rewriteout envelopeto=%s", out);
    std::string res;
    bool ok = bracketed(out, res, true);
    ThrMemFree(out);
    if (!ok)
        return 4;
    size_t at = res.rfind('@');
    if (at == std::string::npos) {
        trace(&g_svclogh, 1, 366, "%s: envelope to no domain ", client_addr());
        return 5;
    }
    std::string_view local = std::string_view(res).substr(0, at);
    t->user = arena_dup(local);
    t->domain = arena_dup(std::string_view(res).substr(at + 1));
    if (t->user == nullptr || t->domain == nullptr)
        return 1;
    deliver_rule_t *rule = parse_domain(t->domain);
    if (rule == nullptr) {
        t->type = 0;
        return 6;
    }
    if (rule->type == DELIVER_LOCAL ? localcheck(t->user) != 0 : !remote_local_ok(local))
        return 7;
    t->type = rule->type;
    t->tparam = rule->param;
    t->ipdomain = t->iptparam = nullptr;
    return 0;
}

} // namespace

extern "C" {

int localcheck(const char *user)
{
    for (const char *p = user; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '-' && c != '.' && c != '_')
            return 1;
    }
    return 0;
}

envelope_from_t *parse_envelope_from(tmpq_t *tq, const char *arg)
{
    LPTCB tp = thr_tcb();
    if (tp->from == nullptr && (tp->from = static_cast<envelope_from_t *>(
                                    ThrMemAlloc(sizeof(envelope_from_t)))) != nullptr)
        memset(tp->from, 0, sizeof *tp->from);
    envelope_from_t *f = tp->from;
    if (f == nullptr)
        return nullptr;
    release_from(f);
    memset(f, 0, sizeof *f);
    std::string_view a = cut_line(arg);
    std::string addr;
    size_t after = 0;
    if (read_sender_path(a, addr, after) != 0)
        return nullptr;
    if (a.substr(0, 2) == "<>")
        return f;   // the null sender: neither filter nor rewrite sees it
    const named_param params[] = {{"RET=", &f->ret}, {"ENVID=", &f->id}, {"AUTH=", &f->auth}};
    parse_params(a.substr(after), params, 3);

    std::string line = "F<" + addr + ">";
    if (line.size() > 1023)
        line.resize(1023);
    if (filter_envelope(tq != nullptr ? tq->fltr : nullptr, line.data()) == 0)
        return nullptr;
    std::string in = "<" + addr + ">";
    trace(&g_svclogh, 11, 361, "rewritein envelopefrom=%s", in.c_str());
    char *out = rewrite(in.c_str(), 1, 2);
    if (out == nullptr)
        return nullptr;
    trace(&g_svclogh, 11, 362, "rewriteout envelopefrom=%s", out);
    std::string res;
    bool ok = bracketed(out, res, false);
    ThrMemFree(out);
    if (!ok)
        return nullptr;
    size_t at = res.rfind('@');
    if (at == std::string::npos) {
        trace(&g_svclogh, 1, 363, "%s: envelope from no domain ", client_addr());
        f->from = arena_dup(res);
        f->domain = arena_dup(g_fqdn);
    } else {
        f->from = arena_dup(std::string_view(res).substr(0, at));
        f->domain = arena_dup(std::string_view(res).substr(at + 1));
    }
    if (f->from == nullptr || f->domain == nullptr)
        return nullptr;
    return f;
}

int envelope_from_unread(const char *arg)
{
    std::string addr;
    size_t after = 0;
    return read_sender_path(cut_line(arg), addr, after) == 9;
}

int parse_envelope_to(tmpq_t *tq, const char *arg)
{
    return parse_to(tq, arg, true);
}

int tmpq_rcpt(tmpq_t *tq, const char *arg, int trusted)
{
    LPTCB tp = thr_tcb();
    // The recipient is in the queue file once accepted: its parsed pieces
    // go back to the arena when the command ends, whatever the reply.
    struct scratch {
        LPTCB tp;
        ~scratch() { release_to(tp->eto); }
    } done{tp};
    bool full = static_cast<unsigned>(tq->nrcpt) >= g_max_recv_rcpt;
    int code = parse_to(tq, arg, !full);
    envelope_to_t *t = tp->eto;
    const char *user = t != nullptr ? t->user : nullptr;
    const char *dom = t != nullptr ? t->domain : nullptr;
    auto refuse = [&](int msgno, const char *text) {
        smtp_reply("%s", text);
        maillog_pro(msgno, tq, user, dom, text);
        return 0;
    };
    if (full)
        return refuse(t != nullptr ? 837 : 838, "552 Too many recipients.");
    if (code == 7)
        return refuse(839, "550 invalid address");
    if (code == 6)
        return refuse(840, "550 no route for deliver");
    if (code == 9)
        return refuse(841, "501 bad arg");
    if (code != 0)
        return refuse(841, "550 parse err");

    deliver_rule_t *rule = parse_domain(t->domain);
    bool ok_relay = trusted != 0;
    if (!ok_relay && t->type != DELIVER_LOCAL) {
        for (trus_dom_t *d = g_trusdom_top; d != nullptr; d = d->next) {
            if (d->domain != nullptr && match_domain(t->domain, d->domain)) {
                trace(&g_svclogh, 11, 369, "%s: trusted client inner", client_addr());
                ok_relay = true;
                break;
            }
        }
    }
    switch (t->type) {
    case DELIVER_LOCAL:
        if (g_force_auth && !trusted) {
            trace(&g_svclogh, 1, 413, "%s: <%s@%s> access denied by server policy", client_addr(),
                  t->user, t->domain);
            return refuse(846, "551 Need authentication for this server");
        }
        break;
    case DELIVER_STATIC:
        if (!ok_relay) {
            trace(&g_svclogh, 1, 408, "%s: <%s@%s> access denied by relay rule", client_addr(),
                  t->user, t->domain);
            return refuse(842, "551 User not local; please try another host");
        }
        if (t->tparam == nullptr || t->tparam[0] == '\0')
            return refuse(843, "554  local rule not correct");
        break;
    case DELIVER_DNS:
        if (!ok_relay) {
            trace(&g_svclogh, 1, 409, "%s: <%s@%s> access denied by relay rule", client_addr(),
                  t->user, t->domain);
            return refuse(844, "551 User not local; please try another host");
        }
        break;
    default:
        return refuse(845, "550 no route for deliver");
    }

    // A local rule written by the administrator names no domain of its
    // own; the recipient's local domain (or the name it used) stands in.
    const char *rdom = t->domain;
    if (t->type == DELIVER_LOCAL) {
        const char *vd = conf_get_vdtbygroup(t->domain);
        rdom = rule != nullptr && rule->r_domain != nullptr ? rule->r_domain : vd != nullptr ? vd : t->domain;
    }
    FILE *fp = tq->fp;
    int w = qf_line(fp, 'R', "<%s@%s>", t->user, rdom);
    if (w == 0 && t->ntfy != nullptr)
        w = qf_line(fp, 'n', "%s", t->ntfy);
    if (w == 0 && t->orcpt != nullptr)
        w = qf_line(fp, 'o', "%s", t->orcpt);
    if (w == 0) {
        if (t->type == DELIVER_STATIC)
            w = qf_line(fp, 's', "%s", t->tparam);
        else if (t->type == DELIVER_DNS)
            w = qf_line(fp, 'd', "%s", t->domain);
        else
            w = qf_line(fp, 'j', "%s", t->tparam != nullptr ? t->tparam : "");
    }
    if (w != 0)
        return refuse(835, "552 storage err");
    tq->nrcpt++;
    tp->nrcpt = tq->nrcpt;
    if (t->type == DELIVER_LOCAL)
        smtp_reply("250 <%s@%s> ... Recipient ok", t->user, t->domain);
    else
        smtp_reply("250 <%s@%s> Forward", t->user, t->domain);
    return 1;
}

}
