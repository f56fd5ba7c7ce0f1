/*
 * logtag.cpp - the short one-way tag that log lines print in place of a
 * secret name: a session or ticket id, a download folder.
 */
#include "rtlog.h"

#include <cstdio>
#include <cstring>
#include <openssl/sha.h>

extern "C" void webrt_log_tag(const char *text, char *out)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text ? text : ""), text ? strlen(text) : 0, md);
    for (int i = 0; i < 4; i++)
        snprintf(out + 2 * i, 3, "%02x", md[i]);
}
