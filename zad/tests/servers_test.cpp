// Storage servers, component servers and external-directory links against
// a real slapd.
#include "settings_fixture.h"

#include <cstring>

namespace {

// The zad_ calls take plain char *, so the cast lets literals be passed. Writing through the
// result would be undefined behaviour, so it suits only arguments that the callee just reads;
// output buffers are real arrays.
char *s(const char *text) { return const_cast<char *>(text); }

} // namespace

// One entry is carried through the whole sequence, so the order of the steps matters. SetUp clears
// only the SMTP rules, not storage servers: the first check needs a directory without any, and the
// final delete leaves none behind for the exact count in LongServerListIsReturnedWhole.
TEST_F(Settings, StorageServersAddedFoundChangedAndDeleted)
{
    stsvrconf_t *r = nullptr;
    EXPECT_EQ(zad_stsvrconf_first(&r), nullptr);
    ASSERT_EQ(zad_stsvrconf_add(s("store1.example.test"), s("192.0.2.10")), (int)ZAD_OK);
    EXPECT_EQ(zad_stsvrconf_add(s("store1.example.test"), s("192.0.2.10")), (int)ZAD_LDAPERR);
    // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its terminator.
    char ip[16] = "stale";
    ASSERT_EQ(zad_stsvrconf_search(s("store1.example.test"), ip), (int)ZAD_OK);
    EXPECT_STREQ(ip, "192.0.2.10");
    ASSERT_EQ(zad_stsvrconf_modify(s("store1.example.test"), s("192.0.2.11")), (int)ZAD_OK);
    ASSERT_EQ(zad_stsvrconf_search(s("store1.example.test"), ip), (int)ZAD_OK);
    EXPECT_STREQ(ip, "192.0.2.11");
    // A name is looked up as written, never as a pattern.
    EXPECT_EQ(zad_stsvrconf_search(s("store*"), ip), (int)ZAD_NOTFOUND);
    EXPECT_STREQ(ip, "");
    // A missing name is ZAD_NOTFOUND for a search but ZAD_LDAPERR for a modify.
    EXPECT_EQ(zad_stsvrconf_modify(s("unknown.test"), s("192.0.2.1")), (int)ZAD_LDAPERR);
    EXPECT_EQ(zad_stsvrconf_delete(s("store1.example.test")), (int)ZAD_OK);
    EXPECT_EQ(zad_stsvrconf_search(s("store1.example.test"), ip), (int)ZAD_NOTFOUND);
}

TEST_F(Settings, ComponentServersCarryTheirSyncTime)
{
    // The add takes no sync time, yet the search below returns 20020101000000Z: a new entry starts
    // with that value until a modify sets another. Fourteen digits and the Z make 15 characters,
    // which just fit sync[16] with the terminator.
    ASSERT_EQ(zad_structsvr_add(s("mx1.example.test"), s("192.0.2.20")), (int)ZAD_OK);
    char ip[16], sync[16];
    ASSERT_EQ(zad_structsvr_search(s("mx1.example.test"), ip, sync), (int)ZAD_OK);
    EXPECT_STREQ(ip, "192.0.2.20");
    EXPECT_STREQ(sync, "20020101000000Z");
    ASSERT_EQ(zad_structsvr_modify(s("mx1.example.test"), s("192.0.2.21"), s("20261217030000Z")),
              (int)ZAD_OK);
    structsvr_t *r = nullptr;
    u_order_t *cur = zad_structsvr_first(&r);
    ASSERT_NE(cur, nullptr);
    EXPECT_STREQ(r->server, "mx1.example.test");
    EXPECT_STREQ(r->ip, "192.0.2.21");
    EXPECT_STREQ(r->synctime, "20261217030000Z");
    EXPECT_EQ(zad_structsvr_next(cur), nullptr);
    // Asking again at the end gives null again; the cursor stays usable until it is closed.
    EXPECT_EQ(zad_structsvr_next(cur), nullptr);
    EXPECT_EQ(zad_structsvr_close(cur), 0);
    EXPECT_EQ(zad_structsvr_search(s("mx2.example.test"), ip, sync), (int)ZAD_NOTFOUND);
    // sync was last filled by the first search, so the empty string shows that a miss clears both
    // outputs.
    EXPECT_STREQ(sync, "");
}

TEST_F(Settings, LongServerListIsReturnedWhole)
{
    std::string ldif;
    for (int i = 0; i < 250; i++) {
        std::string name = "s" + std::to_string(i) + ".test";
        ldif += "dn: uid=" + name + ",ou=Stsvr Config,@BASEDN@\nobjectClass: uidObject\n"
                "objectClass: organizationalRole\nobjectClass: postwickServerStsvrConfig\nuid: " +
                name + "\ncn: " + name + "\npwkIp: 10.0." + std::to_string(i / 200) + "." +
                std::to_string(i % 200) + "\n\n";
    }
    ASSERT_EQ(dir->modify(ldif), 0);
    stsvrconf_t *r = nullptr;
    u_order_t *cur = zad_stsvrconf_first(&r);
    ASSERT_NE(cur, nullptr);
    std::vector<std::string> names;
    // zad_stsvrconf_first has already delivered the first record in r, so the body runs before the
    // first call of next.
    for (; r; r = zad_stsvrconf_next(cur))
        names.emplace_back(r->server);
    zad_stsvrconf_close(cur);
    ASSERT_EQ(names.size(), 250u);
    // std::unique finds only neighbouring duplicates, hence the sort. With 250 names and no
    // duplicate, no server was lost or returned twice.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

TEST_F(Settings, ExternalDirectoryLinkOfADomain)
{
    // The texts start as "x" so that the empty strings after the failed search show they were
    // cleared, while port and ssl must still read 389 and 0.
    char ip[256] = "x", binddn[256] = "x", pw[256] = "x", base[256] = "x";
    int port = 389, ssl = 0;
    EXPECT_NE(zad_ldapconf_search(s("ext.test"), ip, &port, binddn, pw, &ssl, base), 0);
    EXPECT_STREQ(ip, "");
    EXPECT_STREQ(binddn, "");
    EXPECT_STREQ(pw, "");
    EXPECT_STREQ(base, "");
    EXPECT_EQ(port, 389);
    EXPECT_EQ(ssl, 0);

    // Without a password the link needs no encoder.
    ASSERT_EQ(zad_ldapconf_add(s("ext.test"), s("ldap.ext.test"), 636, s("cn=reader,dc=ext"),
                               s(""), 1, s("ou=People,dc=ext")),
              (int)ZAD_OK);
    ASSERT_EQ(zad_ldapconf_search(s("ext.test"), ip, &port, binddn, pw, &ssl, base), (int)ZAD_OK);
    EXPECT_STREQ(ip, "ldap.ext.test");
    EXPECT_EQ(port, 636);
    EXPECT_EQ(ssl, 1);
    EXPECT_STREQ(binddn, "cn=reader,dc=ext");
    EXPECT_STREQ(pw, "");
    EXPECT_STREQ(base, "ou=People,dc=ext");
    EXPECT_EQ(zad_ldapconf_delete(s("ext.test")), (int)ZAD_OK);
}

TEST_F(Settings, ExternalDirectoryPasswordIsStoredEncoded)
{
    const std::string rdn = "uid=enc.test,ou=Ldap Config";
    std::string longpw(200, 'p');
    EXPECT_EQ(zad_ldapconf_add(s("enc.test"), s("ldap.enc.test"), 389, s("cn=r"), longpw.data(), 0,
                               s("dc=enc")),
              (int)ZAD_LDAPERR);
    // The refused add must leave no entry behind, not even one without its password.
    EXPECT_EQ(dir->search(dir->basedn, "(uid=enc.test)", {"uid"}), "");
    ASSERT_EQ(zad_ldapconf_add(s("enc.test"), s("ldap.enc.test"), 389, s("cn=r"),
                               s("bind-s3cret"), 0, s("dc=enc")),
              (int)ZAD_OK);
    // The stored line is kept in v and compared after the modify with an empty password, which
    // must leave it identical although host, port and base change.
    std::vector<std::string> v = stored(rdn, "pwkLdapBindpw");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].find("bind-s3cret"), std::string::npos);
    // An empty password keeps the stored one; another replaces it.
    ASSERT_EQ(zad_ldapconf_modify(s("enc.test"), s("ldap2.enc.test"), 3389, s("cn=r2"), s(""), 0,
                                  s("dc=enc2")),
              (int)ZAD_OK);
    EXPECT_EQ(stored(rdn, "pwkLdapBindpw"), v);
    char ip[256], binddn[256], pw[256], base[256];
    // Neither start value is an expected result, so 3389 and 0 can only come from the search.
    int port = 0, ssl = 5;
    ASSERT_EQ(zad_ldapconf_search(s("enc.test"), ip, &port, binddn, pw, &ssl, base), (int)ZAD_OK);
    EXPECT_STREQ(pw, "bind-s3cret");
    EXPECT_STREQ(ip, "ldap2.enc.test");
    EXPECT_EQ(port, 3389);
    EXPECT_EQ(ssl, 0);
    ASSERT_EQ(zad_ldapconf_modify(s("enc.test"), s("ldap2.enc.test"), 3389, s("cn=r2"), s("other"),
                                  0, s("dc=enc2")),
              (int)ZAD_OK);
    ASSERT_EQ(zad_ldapconf_search(s("enc.test"), ip, &port, binddn, pw, &ssl, base), (int)ZAD_OK);
    EXPECT_STREQ(pw, "other");
    EXPECT_EQ(testdir::log_text().find("bind-s3cret"), std::string::npos);
}
