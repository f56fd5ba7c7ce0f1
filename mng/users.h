/*
 * users.h - what the parts of console-users share: the request, the
 * acting administrator and the values of an add or edit after its checks.
 */
#ifndef MNG_USERS_H
#define MNG_USERS_H

#include "mgframe.h"

#include <string>
#include <vector>

struct users_req {
    std::vector<DATA> data;
    std::string token;
    std::string audit;     /* ZAD_USER, "@" ZAD_DOMAIN when set */
    std::string zad_user;  /* ZAD_USER alone */
    std::string domain;    /* data[1] (ZAD_DOMAIN for a domain administrator) */
    const std::string &v(size_t i) const { return data[i].value; }
};

/* An edit whose storage server changes, after the checks. */
struct users_move {
    std::string domain, user, old_server, new_server;
    std::string passwd;    /* "" keeps the stored password, else the new one */
    bool remove_passwd;    /* no password any more */
    std::string fullname;
    unsigned long quota, expire, authority, allowsvc;
};

/* The mailbox move: true when the account ended on the new server (the
 * error page has been printed otherwise). */
bool users_move_mailbox(const users_req &rq, const users_move &mv);

#define USERS_LOG(num, ...) svclog_nr(&g_svclogh, 5, num, __VA_ARGS__)

#endif
