/*
 * etrn.cpp - ETRN of smtp-inboundd: every queue file in <queue root>/qrcv
 * with a recipient in one of the requested domains is handed off to a
 * deliverer again (handoff_rcv.cpp).  Called by the session on its thread;
 * reads the queue files' envelope lines without locking them (a deliverer
 * skips a queue file that is already being worked on).  The argument is
 * read token by token (gettoken_astring): a token is a word, or a text in
 * double quotes with backslash escapes; a "{" (a literal) ends the list.
 */
#include "inbound.h"
#include "qfile.h"

#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <vector>

namespace {

/* The argument's tokens; blanks and tabs between them are skipped. */
std::vector<std::string> tokens(const std::string &arg)
{
    std::vector<std::string> out;
    std::string work(arg);
    char *next = work.data();
    while (next != nullptr) {
        next += strspn(next, " \t");
        char *t = gettoken_astring(next);
        if (t == nullptr)
            break;
        if (*t != '\0')
            out.emplace_back(t);
        next = tls_gettoken_wk;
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

thread_local char *tls_gettoken_wk;

char *gettoken_astring(char *text)
{
    tls_gettoken_wk = nullptr;
    if (text == nullptr || *text == '\0' || *text == '{')
        return nullptr;
    if (*text == '"') {
        char *tok = text + 1, *r = tok, *w = tok;
        while (*r != '"') {
            if (*r == '\\' && r[1] != '\0')
                r++;
            if (*r == '\0')
                return nullptr; // no closing quote
            *w++ = *r++;
        }
        if (r[1] == ' ')
            tls_gettoken_wk = r + 2;
        *w = '\0';
        return tok;
    }
    size_t n = strcspn(text, " \t\r\n");
    if (text[n] == ' ' || text[n] == '\t')
        tls_gettoken_wk = text + n + 1;
    text[n] = '\0';
    return text;
}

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
