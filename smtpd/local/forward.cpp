/*
 * forward.cpp - the user's forward file /home/mail/<domain>/<user>/#forward
 * (written by the user-settings pages): read under its lock after the
 * roll-back of an interrupted replacement, and the message queued once for
 * all its addresses through forwardmail.  Called by localmail on the local
 * route thread.
 */
#include "local.h"

#include "deliver.h"
#include "mbx.h"

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Counts addresses collected, not lines read. Reaching it stops the reading, but the message still
// goes to the addresses gathered so far.
constexpr size_t FORWARD_MAX = 1000;

/* The forwarding address of one line, "" when the line names none. */
std::string line_address(const char *line)
{
    std::string text(line, strcspn(line, ","));
    size_t at = text.find('@');
    if (at != std::string::npos) {
        // A blank directly beside the first '@' voids the line, so "bob @x.org" yields "".
        bool blank_before = at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t');
        bool blank_after = at + 1 < text.size() && (text[at + 1] == ' ' || text[at + 1] == '\t');
        return blank_before || blank_after ? "" : text;
    }
    // A bare name loses its leading blanks and gains the default domain: "  bob" becomes "bob@"
    // plus g_fqdn.
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "";
    return text.substr(start) + "@" + (g_fqdn != nullptr ? g_fqdn : "");
}

} // namespace

extern "C" {

// Returns FWD_* bits. Addresses are collected first and queued in one call after the file is
// closed, so a read that ends badly forwards nothing.
int read_forward(const char *path, const char *user, const char *domain, const char *msgpath,
                 const char *sender, const char *qname, const char *newqname)
{
    (void)qname;
    folder_handle *h = mbx_openfor(path);
    if (h == nullptr) {
        trace_sys(&g_svclogh, 1, 113, "%s: read_forward(): file=%s open %m", thr_qname(), path);
        return FWD_FAILED;
    }
    h->fp = fdopen(h->fd, "r");
    if (h->fp == nullptr) {
        // Logged before the close because the line still reads h->fd and errno.
        trace_sys(&g_svclogh, 1, 114, "%s: read_forward(): file=%s fdopen(%d) %m", thr_qname(), path, h->fd);
        mbx_closefor(h);
        return FWD_FAILED;
    }
    std::string own = std::string(user) + "@" + domain;
    std::vector<std::string> addrs;
    int bits = 0;
    char line[1024];
    while (fgets(line, sizeof line, h->fp) != nullptr) {
        // A line starting with a NUL byte ends the reading, and FWD_IGNORED then drops even the
        // addresses already collected.
        if (line[0] == '\0') {
            bits |= FWD_IGNORED;
            break;
        }
        if (line[0] == '\n' || line[0] == '@' || line[0] == '#')
            continue;
        line[strcspn(line, "\r\n")] = '\0';
        // Either form asks for a local copy and adds no recipient; case is ignored.
        if (strncasecmp(line, "inbox", 5) == 0 || strncasecmp(line, own.c_str(), own.size()) == 0) {
            bits |= FWD_KEEP;
            continue;
        }
        std::string a = line_address(line);
        if (a.empty())
            continue;
        addrs.push_back(a);
        if (addrs.size() >= FORWARD_MAX) {
            trace(&g_svclogh, 1, 115, "%s: read_forward(): too many address in %s", thr_qname(), path);
            break;
        }
    }
    if (mbx_closefor(h) != 0) {
        trace_sys(&g_svclogh, 1, 116, "%s: read_forward(): file=%s close %m", thr_qname(), path);
        bits |= FWD_FAILED;
    }
    if (bits & (FWD_IGNORED | FWD_FAILED))
        return bits;
    // Without a usable address the message stays in the mailbox instead of vanishing.
    if (addrs.empty())
        return bits | FWD_KEEP;
    const char *from = g_shallow_forward ? (sender[0] == '@' ? nullptr : sender) : own.c_str();
    // These pointers reach into the strings of addrs, which must stay unchanged until forwardmail
    // returns.
    std::vector<char *> rcpts;
    for (auto &a : addrs)
        rcpts.push_back(a.data());
    rcpts.push_back(nullptr);
    int r = forwardmail(msgpath, from, rcpts.data(), newqname, nullptr);
    if (r == 0) {
        trace_sys(&g_svclogh, 1, 117, "%s: read_forward(): forwardmail %m", thr_qname());
        return bits | FWD_FAILED;
    }
    if (r == 2) {
        trace(&g_svclogh, 1, 118, "%s: read_forward(): forwardmail loop", thr_qname());
        // On a loop nothing counts as sent, so FWD_KEEP asks for the local copy.
        return bits | FWD_LOOP | FWD_KEEP;
    }
    return bits | FWD_SENT;
}

}
