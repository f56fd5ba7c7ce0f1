/*
 * rtutil.h - small helpers shared inside the web module runtime.
 */
#ifndef RTUTIL_H
#define RTUTIL_H

#include "vmpath.h"

#include <cctype>
#include <cstring>
#include <string>

/* Value of a hexadecimal digit of either case, -1 for any other byte. */
inline int wrt_hexval(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* Value of a base64 digit, -1 for any other byte ('=' included). */
inline int wrt_b64value(unsigned char c)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char *p = c ? strchr(digits, c) : nullptr;
    return p ? static_cast<int>(p - digits) : -1;
}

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
