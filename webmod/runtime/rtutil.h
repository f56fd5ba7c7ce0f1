/*
 * rtutil.h - small helpers shared inside the web module runtime.
 */
#ifndef RTUTIL_H
#define RTUTIL_H

#include <cctype>
#include <cstring>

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

#endif
