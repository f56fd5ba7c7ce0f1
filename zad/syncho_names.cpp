/*
 * syncho_names.cpp - the rule for names that the propagation places into
 * remote paths, folder lines and command lines (zad_syncho.h).  Shared by
 * the propagation and the component servers' maintenance commands.
 *
 * Only letters, digits and ". _ - +" pass, and never "." or ".." alone: a
 * name that passes is the same word to a path, a folder line, an argument
 * line and a log line, and means nothing to a shell.
 */
#include "zad_internal.h"

#include <cstring>

extern "C" int zad_syncho_name_ok(const char *name)
{
    if (name == nullptr || *name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                  *p == '.' || *p == '_' || *p == '-' || *p == '+';
        if (!ok)
            return 0;
    }
    return 1;
}
