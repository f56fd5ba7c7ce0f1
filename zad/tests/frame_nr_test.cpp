// The single-threaded build: the same frame, logging through the _nr calls.
#include "dirlink.h"
#include "testdir.h"

#include <gtest/gtest.h>

TEST(FrameNr, ConfInitAndLogging)
{
    std::string root = testdir::make_root("zadframenr");
    testdir::Directory dir;
    dir.start(root + "/ldap", {testdir::default_domain_ldif});
    dir.write_zad_conf();
    char *d = zad_conf_init(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "example.test");
    EXPECT_NE(testdir::log_text().find("fac=9 lvl=5 num=100: SEARCH: base=\"ou=domainconfig, "),
              std::string::npos);
}
