// The account operations in the single-threaded build (libdirlink_nr, as
// the console programs load it): a domain, a user with a login, an alias
// found through the cache, and a help text, each written and read back.
#include "accounts_fixture.h"

using namespace accounts;

namespace {

char D[] = "nr.test";
char ST[] = "store1.example.test";

class AccountsNr : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start("zadaccountsnr"); }
    static void TearDownTestSuite() { stop(); }
};

TEST_F(AccountsNr, WriteAndReadEachFamily)
{
    ASSERT_EQ(zad_domain_add2(D, const_cast<char *>("mx.nr.test\nmx.nr.test"), ST, 0), ZAD_OK);
    char page[513], sync[16];
    unsigned long last;
    ASSERT_EQ(zad_domain_search(D, nullptr, page, sync, &last), ZAD_OK);
    EXPECT_STREQ(page, "mx.nr.test");

    ASSERT_EQ(zad_user_add(D, const_cast<char *>("adm"), const_cast<char *>("pw1"),
                           const_cast<char *>("Adm"), ST, 0, 0, 1, 0x7f),
              ZAD_OK);
    EXPECT_EQ(zad_mng_login(const_cast<char *>("adm"), D, const_cast<char *>("pw1")), 0);
    EXPECT_EQ(zad_mng_login(const_cast<char *>("adm"), D, const_cast<char *>("pw2")), -1);

    ASSERT_EQ(zad_alias_add(D, const_cast<char *>("a"), 0, const_cast<char *>("x\nx\ny"), ST),
              ZAD_OK);
    long type;
    char cfg[2048], host[256];
    ASSERT_EQ(zad_alias_search_mng(D, const_cast<char *>("a"), &type, cfg, host), ZAD_OK);
    EXPECT_STREQ(cfg, "x\ny");
    write_cache("alias", {{"a@nr.test", "\"x\ry\",store1,0"}});
    write_cache("aliasml", {});
    zad_ldap_init();
    ASSERT_EQ(zad_alias_search(D, const_cast<char *>("A"), &type, cfg, host), ZAD_OK);
    EXPECT_STREQ(cfg, "x\ny");

    ASSERT_EQ(zad_ml_helpmsg_add(D, const_cast<char *>("l"), "a\n\na", 0), ZAD_OK);
    long pos = 0, more;
    char text[513];
    ASSERT_EQ(zad_ml_helpmsg_search(D, const_cast<char *>("l"), &pos, text, &more), ZAD_OK);
    EXPECT_STREQ(text, "a\n\na");
}

} // namespace
