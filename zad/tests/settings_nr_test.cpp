// The settings families on the single-threaded build: a settings entry, a
// rule list and the host identity, logging through the _nr calls.
#include "settings_fixture.h"

#include <fstream>

// The queue windows go in separated by commas and come back one per line. The rewrite rule is the
// only one listed because SetUp removed earlier rules, so the cursor's first record is the one
// just added.
TEST_F(Settings, SingleThreadedBuildReadsAndWritesSettings)
{
    ASSERT_EQ(zad_smtp_queueconf_modify(5, 30, const_cast<char *>("1:00-2:00,3:00-4:00")), ZAD_OK);
    u_long timeout = 0, interval = 0;
    char windows[512];
    ASSERT_EQ(zad_smtp_queueconf_search(&timeout, &interval, windows), ZAD_OK);
    EXPECT_STREQ(windows, "1:00-2:00\n3:00-4:00");

    ASSERT_EQ(zad_smtp_rewriteconf_add(const_cast<char *>("a@b.test"), 1, const_cast<char *>(""),
                                       2, 1),
              ZAD_OK);
    smtp_rewriteconf_t *r = nullptr;
    u_order_t *cur = zad_smtp_rewriteconf_first(&r);
    ASSERT_NE(cur, nullptr);
    EXPECT_STREQ(r->pattern, "a@b.test");
    EXPECT_EQ(r->target, 2u);
    zad_smtp_rewriteconf_close(cur);
    // The log line is matched with its exact spacing, including the blanks after the commas of the
    // DN.
    EXPECT_NE(testdir::log_text().find("fac=9 lvl=5 num=100: ADD   : base=\"cn=a@b.test, "
                                       "ou=Rewrite Config, ou=Smtp Config, dc=valmora,dc=test\""),
              std::string::npos);

    testdir::run({"mkdir", "-p", std::string(getenv("VALMORA_ROOT")) + "/home/mail"});
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before zad_gethostname reads it. The final newline is not part of the name.
    std::ofstream(std::string(getenv("VALMORA_ROOT")) + "/home/mail/#hostname") << "nr.test\n";
    char host[256];
    ASSERT_EQ(zad_gethostname(host, sizeof host), 0);
    EXPECT_STREQ(host, "nr.test");
}
