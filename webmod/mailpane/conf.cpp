/*
 * conf.cpp - the user's settings page: one file per key in
 * #web/#conf/ (memory2file and file2memory lock them), shown in "cg-"
 * fields and stored from the posted "cp-" fields, with the checks of the
 * keys that must be printable ASCII.
 */
#include "mpops.h"

#include "rtlog.h"
#include "rtutil.h"
#include "wmutil.h"

#include <cstring>
#include <unistd.h>

namespace {

enum Kind { text, flag };

struct Key {
    const char *name;
    Kind kind;
    const char *check;   // the text when a value is not printable ASCII; NULL: no check
};

const Key keys[] = {
    {"fullname", text, nullptr},
    {"mailaddr", text, "invalid mail address"},
    {"bcc", flag, nullptr},
    {"bccstr", text, "invalid mail address"},
    {"rlyto", flag, nullptr},
    {"rlytostr", text, "invalid str"},
    {"sign", flag, nullptr},
    {"signtext", text, nullptr},
    {"ldaphost", text, "invalid str"},
    {"ldapport", text, "invalid str"},
    {"ldapbase", text, "invalid str"},
    {"defwidthi", text, "invalid str"},
    {"signi", flag, nullptr},
    {"signtexti", text, nullptr},
    {"smry", text, "invalid value"},
    {"etrash", flag, nullptr},
};

std::string key_path(const char *key)
{
    web_tcb *t = tcbget();
    return wrt_user_dir(t->domain, t->user) + "/#web/#conf/" + key;
}

bool has_control(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (*p < 0x20 || *p == 0x7F)
            return true;
    return false;
}

bool show(const char *key, const char *value)
{
    return mp_add((std::string("cg-") + key).c_str(), value, 0, 890);
}

} // namespace

extern "C" {

int is_anstr(const char *text)
{
    if (!text)
        return 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (*p < 0x20 || *p > 0x7F)
            return 0;
    return 1;
}

int conf(void)
{
    for (const Key &k : keys) {
        char *v = file2memory(key_path(k.name).c_str());
        bool ok = true;
        if (v)
            ok = show(k.name, k.kind == flag ? "CHECKED" : v);
        else if (strcmp(k.name, "ldapport") == 0)
            ok = show(k.name, "389");
        wrt_free(v);
        if (!ok)
            return -1;
    }
    if (setskelton("conf.html") < 0)
        return -1;
    return mp_page();
}

int confset(void)
{
    PBLK *pb = &tcbget()->params;
    for (const Key &k : keys) {
        std::string path = key_path(k.name);
        const char *v = pblkfindvalue(pb, (std::string("cp-") + k.name).c_str());
        bool ok = true;
        if (!v) {
            unlink(path.c_str());
            if (strcmp(k.name, "ldapport") == 0)
                ok = show(k.name, "389");
        } else if (k.check && !is_anstr(v)) {
            unlink(path.c_str());
            ok = show(k.name, k.check);
        } else if (strcmp(k.name, "fullname") == 0 && has_control(v)) {
            // The name goes into the From line of sent mail: a line break
            // would add header lines.  The stored name stays.
            ok = show(k.name, "invalid str");
        } else {
            memory2file(v, path.c_str());
            if (*v)
                ok = show(k.name, k.kind == flag ? "CHECKED" : v);
        }
        if (!ok)
            return -1;
    }
    if (setskelton("conf.html") < 0)
        return -1;
    return mp_page();
}

} // extern "C"
