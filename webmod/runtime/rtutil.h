/*
 * rtutil.h - small helpers shared inside the web module runtime.
 */
#ifndef RTUTIL_H
#define RTUTIL_H

#include "b64codec.h"
#include "vmpath.h"

#include <cctype>
#include <cstring>
#include <string>

/* The form of a session or ticket id: exactly 14 hexadecimal digits. */
inline bool wrt_isid(const char *v)
{
    if (!v || strlen(v) != 14)
        return false;
    for (const char *p = v; *p; p++)
        if (!isxdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

/* The log tag of a session or ticket id (webrt_log_tag). */
std::string wrt_tag(const char *id);

/* path placed under the installation root; "" when it does not fit. */
inline std::string wrt_real(const std::string &path)
{
    char buf[4096];
    if (vm_pathbuf(path.c_str(), buf, sizeof buf) < 0)
        return std::string();
    return buf;
}

/* The home folder of a user: /home/mail/<domain>/<user>. */
inline std::string wrt_user_dir(const char *domain, const char *user)
{
    return wrt_real(std::string("/home/mail/") + domain + "/" + user);
}

#endif
