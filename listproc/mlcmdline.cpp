/*
 * mlcmdline.cpp - the syntax of an e-mail command line: blanks, '#', the
 * keyword of the command table followed by a blank, tab or line end, and
 * the argument.
 */
#include "mlfile.h"
#include "mlpost.h"
#include "mlreply.h"

#include <cstring>
#include <string>
#include <strings.h>

extern "C" const char *const g_str_cmd[ML_C_COUNT + 1] = {
    "help", "subscribe", "unsubscribe", "member", "off", "on", "summary", "get", "stat",
    "digest", "push", "",
};

namespace {

/* The author may push: exactly the list's owner address, or a local part
 * MAILER-DAEMON (any case). */
bool push_allowed(const MCT *m)
{
    std::string owner = std::string("owner-") + m->mlname + "@" + m->domain;
    if (strcasecmp(m->owner, owner.c_str()) == 0)
        return true;
    const char *at = strrchr(m->owner, '@');
    size_t local = at != nullptr ? static_cast<size_t>(at - m->owner) : strlen(m->owner);
    return local == 13 && strncasecmp(m->owner, "MAILER-DAEMON", 13) == 0;
}

} // namespace

extern "C" int command_keyword(MCT *m, char *line, char **rest)
{
    char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '#')
        return ML_NOT_COMMAND;
    p++;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '\r' || *p == '\n' || *p == '\0')
        return ML_NOT_COMMAND;
    *rest = p;
    for (int i = 0; i < ML_C_COUNT; i++) {
        size_t kl = strlen(g_str_cmd[i]);
        if (strncasecmp(p, g_str_cmd[i], kl) != 0 || p[kl] == '\0' ||
            strchr("\t \r\n", p[kl]) == nullptr)
            continue;
        if (i == ML_C_PUSH && !push_allowed(m)) {
            trace_sys(&g_logh, 1, 92, "mlname=%s invalid owner for push [%s]", m->mlname,
                      m->owner);
            continue;
        }
        char *arg = p + kl;
        while (*arg == ' ' || *arg == '\t')
            arg++;
        *rest = arg;
        return i;
    }
    return ML_INVALID_COMMAND;
}
