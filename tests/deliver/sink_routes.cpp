/*
 * sink_routes.cpp - route threads for the crash tests of the deliverer's
 * core: every recipient of an envelope file is "delivered" by appending
 * "<queue name> <address>" to /home/mail/sink/delivered (on disk at once),
 * then the envelope file is removed.  A recipient whose address begins
 * "defer" is deferred on its first attempt (status line rewritten, the
 * envelope file rewritten to hold only it) and delivered on the next.  For
 * one whose address begins "inject" the prepared message is queued anew
 * for alice@example.test (mailfile), its new name logged in "injected".
 *
 * While a delivery is not yet settled (appended, envelope file not yet
 * rewritten or removed) a marker pending.<pid>.<queue name>.<address> says
 * so: a copy delivered twice must have such a marker of a killed process.
 *
 * The alias lookup knows two names: "aliasdefer" defers the run with its
 * own status text, "aliasfail" fails as a damaged cache would.
 */
#include "deliver.h"
#include "routes.h"
#include "vmpath.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string sink(const std::string &name)
{
    return vm_path("/home/mail/sink/") + name;
}

void touch(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

void *sink_route(void *arg)
{
    auto tp = static_cast<LPTCB>(arg);
    thr_ini(tp);
    std::string q = tp->user, env = std::string(tp->path) + "/" + tp->hname;
    FILE *fp = fopen(env.c_str(), "r");
    if (fp == nullptr)
        deliver_cleanup(tp);
    std::vector<std::string> done, pending, deferred;
    char line[1024];
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (strncasecmp(line, "RCPT TO:<", 9) != 0)
            continue;
        std::string addr(line + 9, strcspn(line + 9, ">"));
        if (addr.rfind("defer", 0) == 0 && access(sink("deferred." + q + "." + addr).c_str(), F_OK) != 0) {
            deferred.push_back(addr);
            continue;
        }
        if (addr.rfind("inject", 0) == 0) {
            char newq[QNAME_SIZE];
            char *to[] = {const_cast<char *>("alice@example.test"), nullptr};
            std::string msg = std::string(tp->path) + "/#rfc822";
            if (mailfile(msg.c_str(), "owner@example.test", to, nullptr, newq) == 1) {
                FILE *log = fopen(sink("injected").c_str(), "a");
                if (log != nullptr) {
                    fprintf(log, "%s\n", newq);
                    fclose(log);
                }
            }
        }
        std::string mark = sink("pending." + std::to_string(getpid()) + "." + q + "." + addr);
        touch(mark);
        pending.push_back(mark);
        int fd = open(sink("delivered").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        std::string rec = q + " " + addr + "\n";
        if (fd < 0 || write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size()) || fsync(fd) != 0)
            _exit(3);
        close(fd);
        done.push_back(addr);
    }
    if (deferred.empty()) {
        fclose(fp);
        unlink(env.c_str());
        qf_sync_dir(tp->path);
    } else {
        stacks_t *st = stack_new(0);
        for (const std::string &a : done)
            stack_push(a.c_str(), st);
        if (qfile_procx(env.c_str(), fp, st) != 0)
            _exit(4);
        fclose(fp);
        char text[] = "Deferred: 451 try again later";
        queue_deferd(text, 0);
        for (const std::string &a : deferred)
            touch(sink("deferred." + q + "." + a));
    }
    for (const std::string &m : pending)
        unlink(m.c_str());
    deliver_cleanup(tp);
}

} // namespace

extern "C" {

int expand_alias(const char *, const char *, const char *, const char *rcpt, int, int *)
{
    if (strncmp(rcpt, "aliasdefer@", 11) == 0) {
        char text[] = "Deferred: 443 <aliasdefer@example.test>... cannot open include file=/x";
        queue_deferd(text, 884);
        return -4;
    }
    return strncmp(rcpt, "aliasfail@", 10) == 0 ? -2 : 0;
}

void *deliver_local(void *arg)
{
    return sink_route(arg);
}

void *deliver_static(void *arg)
{
    return sink_route(arg);
}

void *deliver_dns(void *arg)
{
    return sink_route(arg);
}

}

int main(int argc, char **argv)
{
    return deliverd_main(argc, argv);
}
