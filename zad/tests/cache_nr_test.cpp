// The cache reader of the single-threaded build: same results, no
// thread hand-over in the handle.
#include "dirlink.h"
#include "testdir.h"

#include <db_185.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

TEST(CacheNr, LookupAndScan)
{
    std::string root = testdir::make_root("zadcachenr");
    std::string dir = root + "/home/mail/#cache";
    for (std::string d : {root + "/home", root + "/home/mail", dir})
        mkdir(d.c_str(), 0755);
    DB *d = dbopen((dir + "/user.db").c_str(), O_RDWR | O_CREAT, 0640, DB_HASH, nullptr);
    ASSERT_NE(d, nullptr);
    char k[] = "u@d.test", v[] = "\"p\",\"s\",\"n\",1,2,3,4";
    DBT key{k, strlen(k)}, val{v, strlen(v)};
    ASSERT_EQ(d->put(d, &key, &val, 0), 0);
    d->close(d);

    zad_ldap_init();
    ASSERT_NE(g_userdb, nullptr);
    ASSERT_NE(g_aliasdb, nullptr); // no alias cache yet: a handle without database
    char lookup[512] = "U@d.test", value[1024];
    EXPECT_EQ(zad_db_search(g_userdb, lookup, value, sizeof value), 1);
    EXPECT_STREQ(value, v);
    EXPECT_EQ(zad_db_search(g_aliasdb, lookup, value, sizeof value), -1);
    // The alias cache built later is found without a restart.
    d = dbopen((dir + "/alias.db").c_str(), O_RDWR | O_CREAT, 0640, DB_HASH, nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->put(d, &key, &val, 0), 0);
    d->close(d);
    EXPECT_EQ(zad_db_search(g_aliasdb, lookup, value, sizeof value), 1);
    EXPECT_STREQ(value, v);
    char pattern[] = "*@d.test", out[2048];
    EXPECT_EQ(zad_db_search_seq_first(g_userdb, pattern, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), std::string("u@d.test,") + v);
    EXPECT_EQ(zad_db_search_seq_next(g_userdb, pattern, out, sizeof out), 0);
    EXPECT_EQ(zad_ldap_init_mng(), 0);
}
