/*
 * etrn.cpp - ETRN of smtp-inboundd: every queue file in <queue root>/qrcv
 * with a recipient in one of the requested domains is handed off to a
 * deliverer again (handoff_rcv.cpp).  Called by the session on its thread;
 * reads the queue files' envelope lines without locking them (a deliverer
 * skips a queue file that is already being worked on).
 */
#include "inbound.h"
#include "qfile.h"

#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <vector>

namespace {

/* The argument's tokens, split at blanks and tabs. */
std::vector<std::string> tokens(const std::string &arg)
{
    std::vector<std::string> out;
    size_t p = 0;
    while ((p = arg.find_first_not_of(" \t", p)) != std::string::npos) {
        size_t e = arg.find_first_of(" \t", p);
        out.push_back(arg.substr(p, e - p));
        p = e;
    }
    return out;
}

bool domain_matches(const std::string &domain, const std::vector<std::string> &want)
{
    for (const auto &t : want) {
        if (t[0] == '@') {
            trace(&g_svclogh, 11, 1, "readqfile: matchp");
            if (match_domain(domain.c_str(), ("*" + t.substr(1)).c_str()))
                return true;
        } else {
            trace(&g_svclogh, 11, 1, "readqfile: p=%s", t.c_str());
            if (strcasecmp(domain.c_str(), t.c_str()) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

int readqfile(const char *qname, const char *arg, const char *folder)
{
    std::string path = std::string(folder) + "/" + qname;
    FILE *fp = fopen(path.c_str(), "re");
    if (fp == nullptr)
        return 0;
    std::string a(arg);
    a.resize(strcspn(a.c_str(), "\r\n"));
    std::vector<std::string> want = tokens(a);
    bool matched = false;
    qf_each_rcpt(fp, [&](char *line) {
        char *lt = strchr(line, '<');
        char *gt = lt != nullptr ? strchr(lt + 1, '>') : nullptr;
        if (gt == nullptr)
            return false;
        std::string addr(lt + 1, gt);
        trace(&g_svclogh, 11, 1, "readqfile: addget2 p=%s", addr.c_str());
        size_t at = addr.find('@');
        if (at != std::string::npos)
            matched = domain_matches(addr.substr(at + 1), want);
        return !matched;
    });
    fclose(fp);
    return matched && qname_to_deliveryd(nullptr, qname) == 250 ? 1 : 0;
}

int etrn(const char *arg)
{
    char a[512];
    sncpy(a, arg, sizeof a);
    std::string folder = std::string(g_PathQueue) + "/qrcv";
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return 0;
    int any = 0;
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (n[0] == '.' || strstr(n, "new") != nullptr || strstr(n, "old") != nullptr ||
            strstr(n, "del") != nullptr)
            continue;
        if (readqfile(n, a, folder.c_str()) == 1)
            any = 1;
    }
    closedir(d);
    return any;
}

}
