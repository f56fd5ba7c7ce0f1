/*
 * alias.cpp - what the local part of a local domain's recipient names,
 * decided on the queue thread while it builds the work folder (phase 1 of
 * qproc): an alias or list alias from the local account cache (an address
 * list, a module program line, an include file, a discard), a list whose
 * "owner-" alias exists (the owner clone), or a user, here or on another
 * storage server.  Aliases nest up to MAX_DEPTH levels.
 *
 * Reads the alias caches (zad_alias_search) and the include files below
 * /home/mail/#alias/<domain>/; writes only through the queue processing's
 * envelope-file writers and result recorder.  A lookup that fails other
 * than "not found", and an include file that cannot be read, defer the
 * whole run (-2): resolving on would drop or misroute recipients.
 */
#include "local.h"

#include "conf.h"
#include "deliver.h"
#include "dirlink.h"
#include "netacl.h"
#include "vmpath.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

constexpr int MAX_DEPTH = 20;
constexpr size_t LOCAL_MAX = 63;

/* getalias1's own results besides 0, 1 and the library's codes. */
constexpr int GETALIAS_NOGROUP = -1;
constexpr int GETALIAS_WRITEFAIL = -3;

/* The recipient of the queue file's R line being resolved, with its NOTIFY
 * and ORCPT values. */
struct QueueRcpt {
    std::string addr;
    const char *ntfy = nullptr;
    const char *orcpt = nullptr;
    QueueRcpt()
    {
        LPTCB tp = thr_tcb();
        envelope_to_t *to = tp != nullptr ? tp->eto : nullptr;
        if (to == nullptr)
            return;
        if (to->user != nullptr)
            addr = to->user;
        if (to->domain != nullptr && to->domain[0] != '\0')
            addr += std::string("@") + to->domain;
        ntfy = to->ntfy;
        orcpt = to->orcpt;
    }
};

bool has(const char *s, const char *key) { return s != nullptr && findstr(s, key) != nullptr; }

/* A failure of the queue file's recipient: reported (type 1) unless its
 * NOTIFY asks otherwise, with the message number of the case. */
void record_failure(const char *dir, const std::string &text, int msg_plain, int msg_reported, int msg_logged,
                    bool always = false)
{
    QueueRcpt q;
    int msgno = msg_plain, type = 1;
    if (q.ntfy != nullptr && !always) {
        bool report = has(q.ntfy, "FAILURE") && !has(q.ntfy, "NEVER");
        msgno = report ? msg_reported : msg_logged;
        type = report ? 1 : 5;
    }
    LPTCB tp = thr_tcb();
    make_response_qproc(msgno, tp != nullptr ? tp->queue_fp : nullptr, dir, q.addr.c_str(), q.orcpt, q.ntfy,
                        text.c_str(), type);
}

std::string local_part(const char *rcpt)
{
    const char *at = strchr(rcpt, '@');
    size_t n = at != nullptr ? static_cast<size_t>(at - rcpt) : strlen(rcpt);
    return std::string(rcpt, n < LOCAL_MAX ? n : LOCAL_MAX);
}

/* A bare name completed with the default mail domain. */
std::string complete(const char *target)
{
    std::string t(target);
    if (t.find('@') == std::string::npos && !t.empty())
        t += std::string("@") + (g_fqdn != nullptr ? g_fqdn : "");
    return t;
}

/* The include file an alias names, when it may be read: its name part in
 * lower case, its real path below /home/mail/#alias/<domain>/.  "" else. */
std::string include_path(const char *config, const char *domain)
{
    std::string path(config, strcspn(config, "\r\n"));
    size_t slash = path.rfind('/');
    for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < path.size(); i++)
        path[i] = static_cast<char>(tolower(static_cast<unsigned char>(path[i])));
    if (path.empty() || path[0] != '/')
        return "";
    std::string base = vm_path("/home/mail/#alias/" + path_safe(domain));
    char *rb = realpath(base.c_str(), nullptr);
    char *rp = realpath(vm_path(path).c_str(), nullptr);
    std::string out;
    if (rb != nullptr && rp != nullptr) {
        std::string b = std::string(rb) + "/";
        if (strncmp(rp, b.c_str(), b.size()) == 0)
            out = rp;
    }
    free(rb);
    free(rp);
    return out;
}

int expand_include(const char *dir, const char *group, const char *sender, const char *rcpt,
                   const char *config, const char *domain, int depth, int *routed)
{
    std::string path = include_path(config, domain);
    FILE *fp = path.empty() ? nullptr : fopen(path.c_str(), "r");
    if (fp == nullptr) {
        if (path.empty())
            errno = EACCES;
        std::string shown(config, strcspn(config, "\r\n"));
        trace_sys(&g_svclogh, 1, 155, "%s: Can't open: %m %s", thr_qname(), shown.c_str());
        LPTCB tp = thr_tcb();
        if (tp != nullptr)
            tp->xdelays = time(nullptr);
        QueueRcpt q;
        std::string text = "Deferred: 443 <" + q.addr + ">... cannot open include file=" + shown;
        std::string logged = text;
        queue_deferd(text.data(), 0);
        deferrmsg2(logged.c_str(), q.addr.c_str(), 884);
        (*routed)++;
        return -4;   // deferred, the status line says why
    }
    char line[1024];
    int result = 1;
    while (result == 1 && fgets(line, sizeof line, fp) != nullptr) {
        char *p = line + strspn(line, " \t");
        if (*p == '#')
            continue;
        p[strcspn(p, " \t\r\n")] = '\0';
        if (*p == '\0')
            continue;
        int r = parse_alias(dir, group, sender, rcpt, complete(p).c_str(), routed, depth);
        result = r == 0 ? -1 : r == -2 || r == -4 ? r : 1;
    }
    fclose(fp);
    return result;
}

} // namespace

extern "C" {

char *firstalias(char *config, char **save)
{
    *save = config;
    return nextalias(save);
}

char *nextalias(char **save)
{
    static const char sep[] = " \t\r\n,";
    char *p = *save;
    if (p == nullptr)
        return nullptr;
    p += strspn(p, sep);
    if (*p == '\0') {
        *save = p;
        return nullptr;
    }
    char *end = p + strcspn(p, sep);
    if (*end != '\0')
        *end++ = '\0';
    *save = end;
    return p;
}

int getalias1(const char *group, const char *local, char *config, long *type, const char *dir,
              const char *sender, const char *rcpt)
{
    char *domain = conf_get_vdtbygroup(group);
    if (domain == nullptr)
        return GETALIAS_NOGROUP;
    char mailhost[256];
    unsigned long r = zad_alias_search(domain, const_cast<char *>(local), type, config, mailhost);
    if (r != ZAD_OK)
        return static_cast<int>(r);
    // The storage host is compared whole; an empty one is this host.
    if (mailhost[0] != '\0' && strcasecmp(mailhost, g_hname) != 0) {
        if (qproc_static(dir, sender, path_safe(mailhost).c_str(), rcpt) != 0)
            return GETALIAS_WRITEFAIL;
        return 1;
    }
    return 0;
}

int getalias2(const char *group, const char *name)
{
    char *domain = conf_get_vdtbygroup(group);
    if (domain == nullptr)
        return GETALIAS_NOGROUP;
    char owner[256], config[2048], mailhost[256];
    long type, expire;
    unsigned long r = zad_alias_ml_search(domain, const_cast<char *>(name), owner, &type, config, mailhost, &expire);
    if (r != ZAD_NOTFOUND)
        return static_cast<int>(r);
    return static_cast<int>(zad_alias_search(domain, const_cast<char *>(name), &type, config, mailhost));
}

int owner_exists(const char *group, const char *local)
{
    std::string name = "owner-" + std::string(local);
    if (name.size() > LOCAL_MAX)
        name.resize(LOCAL_MAX);
    int r = getalias2(group, name.c_str());
    if (r == ZAD_OK)
        return 1;
    if (static_cast<unsigned>(r) == ZAD_NOTFOUND || r == GETALIAS_NOGROUP)
        return 0;
    trace(&g_svclogh, 1, 146, "%s: get alias: errno=%d", thr_qname(), r);
    return -1;
}

int dsn_okout(const char *dir, const char *rcpt, const char *text)
{
    QueueRcpt q;
    bool del = strstr(text, "delete") != nullptr;
    bool report = has(q.ntfy, "SUCCESS");
    int msgno = report ? (del ? 902 : 889) : (del ? 903 : 890);
    std::string line = "<" + std::string(rcpt) + ">... " + text;
    LPTCB tp = thr_tcb();
    return make_response_qproc(msgno, tp != nullptr ? tp->queue_fp : nullptr, dir, rcpt, q.orcpt, q.ntfy,
                               line.c_str(), report ? 2 : 5);
}

void deferrmsg2(const char *text, const char *rcpt, int msgno)
{
    LPTCB tp = thr_tcb();
    if (tp != nullptr)
        tp->xdelaye = time(nullptr);
    std::string line = "RCPT TO:<" + std::string(rcpt) + ">";
    maillog_charp(msgno, line.c_str(), text, "local", 0);
}

int expand_alias(const char *dir, const char *group, const char *sender, const char *rcpt, int depth,
                 int *routed)
{
    depth++;
    if (depth > MAX_DEPTH) {
        QueueRcpt q;
        trace(&g_svclogh, 3, 147, "%s: Aliasing loop detected: max=%d <%s>", thr_qname(), MAX_DEPTH, q.addr.c_str());
        record_failure(dir, "561 Max depth over " + q.addr, 906, 904, 905);
        return 1;
    }
    std::string local = local_part(rcpt);
    char config[2048];
    long type = 0;
    int r = getalias1(group, local.c_str(), config, &type, dir, sender, rcpt);
    if (r == 1) {
        (*routed)++;
        return 1;
    }
    if (r == GETALIAS_WRITEFAIL) {
        trace_sys(&g_svclogh, 1, 149, "%s: rfc821 to: %s %m", thr_qname(), rcpt);
        return -1;
    }
    if (r != 0) {
        trace(&g_svclogh, 11, 152, "%s: get alias: errno=%x", thr_qname(), static_cast<unsigned>(r));
        return static_cast<unsigned>(r) == ZAD_NOTFOUND || r == GETALIAS_NOGROUP ? 0 : -2;
    }
    const char *domain = conf_get_vdtbygroup(group);
    int owner = owner_exists(group, local.c_str());
    if (owner < 0)
        return -2;
    std::string owner_addr = "owner-" + local + "@" + domain;
    // Returned mail (the null sender, "@") is not cloned: the owner as its
    // sender would hide from the list that it must refuse it.
    if (owner == 1 && sender[0] != '@' && strcasecmp(sender, owner_addr.c_str()) != 0) {
        if (qproc_clone(dir, group, owner_addr.c_str(), rcpt) < 0) {
            trace_sys(&g_svclogh, 1, 153, "%s: rfc821 to: %m", thr_qname());
            return -1;
        }
        (*routed)++;
        if (depth == 1)
            dsn_okout(dir, rcpt, "(Successfully delivered to alias)");
        return 1;
    }
    if (type == ZAD_ALIAS_COMMAND && local.find("owner-") != std::string::npos)
        type = ZAD_ALIAS_ALIAS;
    switch (type) {
    case ZAD_ALIAS_ALIAS: {
        char *save;
        for (char *t = firstalias(config, &save); t != nullptr; t = nextalias(&save)) {
            int p = parse_alias(dir, group, sender, rcpt, complete(t).c_str(), routed, depth);
            if (p == 0)
                return -1;
            if (p == -2 || p == -4)
                return p;
        }
        return 1;
    }
    case ZAD_ALIAS_COMMAND: {
        // One line of the envelope file: the setting ends at its line end.
        std::string line = "| " + std::string(rcpt) + " " + std::string(config, strcspn(config, "\r\n"));
        if (qproc_local(dir, group, line.c_str()) != 0) {
            trace_sys(&g_svclogh, 1, 154, "%s: rfc821 to: %m", thr_qname());
            return -1;
        }
        (*routed)++;
        return 1;
    }
    case ZAD_ALIAS_INCLUDE:
        return expand_include(dir, group, sender, rcpt, config, domain, depth, routed);
    case ZAD_ALIAS_DELETE:
        dsn_okout(dir, rcpt, "(Successfully delete)");
        return 1;
    default:
        return 1;
    }
}

int parse_alias(const char *dir, const char *group, const char *sender, const char *alias, const char *target,
                int *routed, int depth)
{
    (void)group;
    bool as_user = target[0] == '\\';
    const char *bare = as_user ? target + 1 : target;
    if (bare[0] == '\0' || bare[0] == '@')
        return 1;
    const char *at = strchr(bare, '@');
    std::string domain = at != nullptr ? at + 1 : "";
    deliver_rule_t *rule = parse_domain(domain.c_str());
    int kind = rule != nullptr ? rule->type : -1;
    if (kind != DELIVER_STATIC && kind != DELIVER_DNS && kind != DELIVER_LOCAL) {
        QueueRcpt q;
        trace(&g_svclogh, 1, 147, "%s: No route for delivery: <%s>", thr_qname(), target);
        record_failure(dir, "561 No route for delivery: <" + q.addr + ">", 892, 892, 892, true);
        return 1;
    }
    if (kind == DELIVER_LOCAL) {
        if (!as_user && strcasecmp(target, alias) != 0) {
            int e = expand_alias(dir, rule->param, sender, target, depth, routed);
            if (e == -1)
                return 0;
            if (e == -2 || e == -4 || e == 1)
                return e;
        }
        int u = user_local(dir, rule->param, sender, bare);
        if (u == -2)
            return -2;
        if (u != 0)
            trace_sys(&g_svclogh, 1, 148, "%s: rfc821 to: %s %m", thr_qname(), bare);
        else
            (*routed)++;
        return 1;
    }
    int w = kind == DELIVER_STATIC ? qproc_static(dir, sender, path_safe(rule->param).c_str(), bare)
                                   : qproc_dns(dir, sender, path_safe(domain.c_str()).c_str(), bare);
    if (w != 0) {
        trace_sys(&g_svclogh, 1, kind == DELIVER_STATIC ? 150 : 151, "%s: rfc821 to: %s %m", thr_qname(), bare);
        return 0;
    }
    (*routed)++;
    return 1;
}

}
