// A queue tree under the test's root with the delivery and resolver rules
// of the remote-delivery tests, and queue entries made on it: the queue
// file locked and current on the test thread's control block, the work
// folder with its message and one envelope file.
#ifndef REMOTE_QUEUE_ENV_H
#define REMOTE_QUEUE_ENV_H

#include "conf.h"
#include "deliver.h"
#include "netacl.h"
#include "dnsenv.h"
#include "peer.h"

#include <fcntl.h>

namespace qenv {

// Empty until setup() has run. Entry builds its paths from it, so setup() has to come first.
inline std::string g_queue;

// Makes a rule without linking it into a list. The strings are copies that live as long as the
// process, like the rule, and members not set here are zero. A null res means that the rule names
// no resolver.
inline deliver_rule_t *rule(const char *pattern, int type, const char *param, const char *res)
{
    auto r = new deliver_rule_t{};
    r->pattern = strdup(pattern);
    r->type = type;
    r->param = param ? strdup(param) : nullptr;
    r->res = res ? strdup(res) : nullptr;
    return r;
}

// Makes a resolver with a single name server on port 53. fallip is read only together with
// fallback, so both may be null; it is stored in network byte order.
inline dns_server *resolver(const char *name, const char *ns, const char *fallback, const char *fallip)
{
    auto d = new dns_server{};
    d->name = strdup(name);
    d->ns_list[0].sin_family = AF_INET;
    d->ns_list[0].sin_port = htons(53);
    inet_pton(AF_INET, ns, &d->ns_list[0].sin_addr);
    d->ns_count = 1;
    if (fallback) {
        d->fallbackhost = strdup(fallback);
        in_addr a;
        inet_pton(AF_INET, fallip, &a);
        d->fallip = a.s_addr;
    }
    return d;
}

// One queue entry: its queue file (locked, current on the test's control
// block), its work folder with the message and one envelope file.
struct Entry {
    std::string q, dir, envname;
    // Needs setup() to have run on the same thread, as it fills that thread's control block. An
    // entry built later takes over as the current one.
    explicit Entry(const std::string &name, const std::string &env, const std::string &envtext,
                   const std::string &message = "Subject: hi\r\n\r\nbody\r\n", std::string qf = "")
        : q(name), envname(env)
    {
        char w[300];
        snprintf(w, sizeof w, "w%-253s\r\n", "processing");
        if (qf.empty())
            qf = std::string("h1     \r\n") + w + "i67600000\r\nDlocal.test\r\nF<a@local.test>\r\n"
                 "R<b1@remote.test>\r\nHSubject: hi\r\nB\r\nbody\r\n";
        netns::spit(g_queue + "/qrcv/" + q, qf);
        LPTCB tp = thr_tcb();
        int fd = lks_open((g_queue + "/qrcv/" + q).c_str(), O_RDWR, 0);
        tp->user = ThrStrdup(q.c_str());
        tp->queue_fd = fd;
        // The stream owns the descriptor from here on: the destructor's fclose() closes both.
        tp->queue_fp = fdopen(fd, "r+");
        tp->receivetime = 0x67600000;
        dir = g_queue + "/qsnd/" + q;
        std::filesystem::create_directories(dir);
        netns::spit(dir + "/#rfc822", "Return-Path: a@local.test\r\n" + message);
        netns::spit(dir + "/" + env, envtext);
    }
    // Closes the queue file but leaves the files on disk, so tests give each entry its own name.
    ~Entry()
    {
        LPTCB tp = thr_tcb();
        // Null when something else has closed the stream already. With two entries alive, the
        // later one is destroyed first and clears these fields, so the earlier one finds null
        // here.
        if (tp->queue_fp)
            fclose(tp->queue_fp);
        tp->queue_fp = nullptr;
        tp->queue_fd = -1;
        tp->user = nullptr;
    }
    void run() { deliver(q.c_str(), "a@local.test"); }
    // A missing file reads as empty text, just like an empty one; has() tells the two apart.
    std::string file(const std::string &name) const { return netns::slurp(dir + "/" + name); }
    bool has(const std::string &name) const { return std::filesystem::exists(dir + "/" + name); }
    std::string env() const { return file(envname); }
    // Reads the w record, which must exist and not be the first record, as the search includes the
    // line end before it. Skipping those three characters and cutting off the padding turns
    // "processing" and its 243 blanks into "processing"; a blank record gives an empty string.
    std::string status() const
    {
        std::string qf = netns::slurp(g_queue + "/qrcv/" + q);
        size_t w = qf.find("\r\nw");
        std::string line = qf.substr(w + 3, 253);
        return line.substr(0, line.find_last_not_of(' ') + 1);
    }
};

// The queue tree, the rules and a control block for the test thread.
inline void setup()
{
    std::string root = rt::root();
    for (const char *d : {"/opt/valmora/mail/log", "/home/mail/#tmp", "/home/mail/#notify"})
        std::filesystem::create_directories(root + d);
    g_queue = root + "/home/mail/#queue/local.test";
    for (const char *d : {"qrcv", "qrcv.tmp", "qsnd", "qsnd.tmp"})
        std::filesystem::create_directories(g_queue + "/" + d);
    snprintf(g_PathQueue, sizeof g_PathQueue, "%s", g_queue.c_str());
    g_fqdn = strdup("local.test");
    snprintf(g_hname, sizeof g_hname, "relay.local.test");
    // Addresses for the scripted servers and for hosts where nothing listens, so that connections
    // there are refused.
    dnsenv::add_addresses({"127.0.0.11", "127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.40", "127.0.0.50"});
    for (auto *d : {resolver("r1", "127.0.0.2", nullptr, nullptr),
                    resolver("rfb", "127.0.0.2", "fallback.remote.test", "127.0.0.40"),
                    resolver("rpeer", "127.0.0.3", nullptr, nullptr)}) {
        // Each resolver is put at the head, so the list ends up as rpeer, rfb, r1. The rules below
        // are appended and keep the order written here.
        d->next = g_dsp_top;
        g_dsp_top = d;
    }
    for (auto *r : {rule("local.test", DELIVER_LOCAL, "group1", nullptr),
                    rule("nores.test", DELIVER_DNS, nullptr, nullptr),
                    rule("*.peer.test", DELIVER_DNS, nullptr, "rpeer"),
                    rule("remote.test", DELIVER_DNS, nullptr, "r1"),
                    rule("*.remote.test", DELIVER_DNS, nullptr, "r1"),
                    rule("relay.test", DELIVER_STATIC, "multi.remote.test", "rfb"),
                    rule("direct.test", DELIVER_STATIC, "[127.0.0.11]", "r1"),
                    rule("store.test", DELIVER_STATIC, "store.remote.test", "r1"),
                    rule("tls.test", DELIVER_STATIC, "mx.remote.test", "r1"),
                    rule("*.tlspeer.test", DELIVER_DNS, nullptr, "rpeer")})
        list_append(g_deliver_top, g_deliver_last, r);
    // STARTTLS required by these two.
    for (deliver_rule_t *r = g_deliver_top; r; r = r->next)
        r->ssl = strstr(r->pattern, "tls") != nullptr;
    // The mixed case is deliberate input: the tests look this host up as "store.remote.test" and
    // must still get 127.0.0.50.
    auto *store = new internal_servers{nullptr, strdup("Store.Remote.Test"), 0};
    inet_pton(AF_INET, "127.0.0.50", &store->ipa);
    g_store_servers = store;
    LPTCB tp = get_tcb(nullptr);
    thr_ini(tp);
    // No queue file is open yet, the same state Entry leaves behind.
    tp->queue_fd = -1;
}

} // namespace qenv

#endif
