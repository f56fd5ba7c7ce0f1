/*
 * syncho_names.cpp - the rule for names that the propagation places into
 * remote paths, folder lines and command lines (zad_syncho.h).  Shared by
 * the propagation and the component servers' maintenance commands.
 */
#include "zad_internal.h"

#include <cstring>

extern "C" int zad_syncho_name_ok(const char *name)
{
    if (name == nullptr || *name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p <= ' ' || *p == 0x7f || *p == '/' || *p == ',')
            return 0;
    return 1;
}
