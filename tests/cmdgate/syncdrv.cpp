// syncdrv - runs account operations and propagation calls of the directory
// library for the propagation tests, one call per invocation:
//   syncdrv server-add NAME            syncdrv stsvr-add NAME
//   syncdrv link-add DOMAIN IP PORT BINDDN BINDPW BASE
//   syncdrv user-add DOMAIN NAME PASSWD FULLNAME STSVR
//   syncdrv user-put DOMAIN NAME
//   syncdrv user-get DOMAIN NAME         (prints "FULLNAME SERVER", then the result)
//   syncdrv put8 DOMAIN NAME...          (zad_syncho_user_put in 8 threads)
//   syncdrv passwd DOMAIN NAME OLD NEW   syncdrv passwd2 DOMAIN NAME NEW TIMEOUT
//   syncdrv user-del DOMAIN NAME STSVR   syncdrv user-del3 DOMAIN NAME STSVR
//   syncdrv alias-add|alias-mod DOMAIN NAME TYPE CONFIG HOST
//   syncdrv alias-del DOMAIN NAME
//   syncdrv alias-put|ml-put|put3 DOMAIN NAME   (the per-change pushes alone)
//   syncdrv ml-add|ml-mod DOMAIN NAME OWNER TYPE CONFIG HOST EXPIRE
//   syncdrv ml-del DOMAIN NAME
//   syncdrv batch FILE DOMAIN add|del NAME...   (zad_syncdata_* lines)
//   syncdrv put2|del2 FILE TIMEOUT       (zad_syncho_aliasml_put2/_del2)
//   syncdrv sync SERVER DOMAIN REQTIME   ("-" for NULL; prints "rc pid")
// prints the call's result.  "\n" in CONFIG stands for a line break.
#include "dirlink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

char *a(char *s) { return strcmp(s, "-") == 0 ? nullptr : s; }

std::string lines(const char *s)
{
    std::string out;
    for (; *s; s++) {
        if (s[0] == '\\' && s[1] == 'n') {
            out += '\n';
            s++;
        } else {
            out += *s;
        }
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || zad_conf_init(nullptr) == nullptr) {
        fputs("no directory\n", stderr);
        return 2;
    }
    std::string op = argv[1];
    char **v = argv + 2;
    int n = argc - 2;
    long rc;
    if (op == "server-add" && n == 1) {
        rc = zad_structsvr_add(v[0], const_cast<char *>(""));
    } else if (op == "stsvr-add" && n == 1) {
        rc = zad_stsvrconf_add(v[0], const_cast<char *>("127.0.0.1"));
    } else if (op == "link-add" && n == 6) {
        rc = zad_ldapconf_add(v[0], v[1], atoi(v[2]), v[3], v[4], 0, v[5]);
    } else if (op == "user-add" && n == 5) {
        rc = (long)zad_user_add(v[0], v[1], v[2], v[3], v[4], 1000, 0, 0, 111);
    } else if (op == "user-get" && n == 2) {
        char name[64], passwd[68], fullname[256], server[256];
        unsigned long quota, expire, status, authority, allowsvc;
        snprintf(name, sizeof name, "%s", v[1]);
        rc = (long)zad_user_search(v[0], name, passwd, fullname, server, &quota, &expire, &status,
                                   &authority, &allowsvc);
        if (rc == 0)
            printf("%s %s\n", fullname, server);
    } else if (op == "user-put" && n == 2) {
        rc = zad_syncho_user_put(v[0], v[1]);
    } else if (op == "put8" && n >= 2) {
        std::vector<std::thread> t;
        std::vector<int> r(n - 1);
        for (int i = 1; i < n; i++)
            t.emplace_back([&, i] { r[i - 1] = zad_syncho_user_put(v[0], v[i]); });
        for (auto &x : t)
            x.join();
        rc = 0;
        for (int x : r)
            rc |= x;
    } else if (op == "passwd" && n == 4) {
        rc = (long)zad_user_modify_passwd(v[0], v[1], v[2], v[3]);
    } else if (op == "passwd2" && n == 4) {
        rc = (long)zad_user_modify_passwd2(v[0], v[1], v[2], atoi(v[3]));
    } else if (op == "user-del" && n == 3) {
        rc = (long)zad_user_delete(v[0], v[1], 0, v[2]);
    } else if (op == "user-del3" && n == 3) {
        rc = (long)zad_user_delete3(v[0], v[1], 0, v[2], 10, 10);
    } else if ((op == "alias-add" || op == "alias-mod") && n == 5) {
        std::string c = lines(v[3]);
        rc = (long)(op == "alias-add" ? zad_alias_add : zad_alias_modify)(v[0], v[1], atol(v[2]),
                                                                          c.data(), v[4]);
    } else if (op == "alias-put" && n == 2) {
        rc = zad_syncho_alias_put(v[0], v[1]);
    } else if (op == "ml-put" && n == 2) {
        rc = zad_syncho_aliasml_put(v[0], v[1]);
    } else if (op == "put3" && n == 2) {
        rc = zad_syncho_user_put3(v[0], v[1], 10);
    } else if (op == "alias-del" && n == 2) {
        rc = (long)zad_alias_delete(v[0], v[1]);
    } else if ((op == "ml-add" || op == "ml-mod") && n == 7) {
        std::string c = lines(v[4]);
        rc = (long)(op == "ml-add" ? zad_alias_ml_add : zad_alias_ml_modify)(
            v[0], v[1], v[2], atol(v[3]), c.data(), v[5], atol(v[6]), 0);
    } else if (op == "ml-del" && n == 2) {
        rc = (long)zad_alias_ml_delete(v[0], v[1]);
    } else if (op == "batch" && n >= 4) {
        FILE *f = nullptr;
        rc = zad_syncdata_open(&f, v[0]);
        for (int i = 3; rc == 0 && i < n; i++)
            rc = strcmp(v[2], "add") == 0
                     ? zad_syncdata_aliasmladd_put(&f, v[1], v[i], const_cast<char *>("o@x.test"), 0,
                                                   const_cast<char *>("m1\nm2"),
                                                   const_cast<char *>("cs1"), 9) < 0
                     : zad_syncdata_aliasmldel_put(&f, v[1], v[i]) < 0;
        rc |= zad_syncdata_close(&f);
    } else if ((op == "put2" || op == "del2") && n == 2) {
        rc = (op == "put2" ? zad_syncho_aliasml_put2 : zad_syncho_aliasml_del2)(v[0], atoi(v[1]));
    } else if (op == "sync" && n == 3) {
        char pid[32] = "";
        rc = zad_syncho_server(a(v[0]), a(v[1]), a(v[2]), pid);
        printf("%ld %s\n", rc, pid);
        return 0;
    } else {
        fputs("bad call\n", stderr);
        return 2;
    }
    printf("%ld\n", rc);
    return 0;
}
