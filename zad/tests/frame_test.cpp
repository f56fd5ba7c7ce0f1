// The library frame against a real slapd: zad.conf, zad_conf_init, the
// default domain, the system mail settings, connection retries, log texts,
// modification lists, escaping and text conversion.
#include "dirlink.h"
#include "testdir.h"
#include "zad_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

// One slapd, started in SetUpTestSuite, serves every Frame test, and tests are free to stop it,
// change domain statuses or alter the mail settings. SetUp restarts a stopped server and resets
// zad.conf and the two statuses before each test. It leaves the mail settings and the library's
// globals alone, so a test that changes the settings writes 3, 10240, 30 back, and most tests call
// zad_conf_init first to load a fresh bind. The FrameMods, FrameText and FrameCursor tests need no
// server.
testdir::Directory *dir;
std::string root;

const char *domain_ldif = R"(dn: cn=example.test,ou=domainconfig,@BASEDN@
objectClass: organizationalRole
objectClass: postwickServerDomain
cn: example.test
pwkDomain: example.test
pwkDefaultDomainStatus: 1

dn: cn=other.test,ou=domainconfig,@BASEDN@
objectClass: organizationalRole
objectClass: postwickServerDomain
cn: other.test
pwkDomain: other.test
pwkDefaultDomainStatus: 0
)";

// Uses replace, so the old status is overwritten whatever it was. A failing ASSERT in this helper
// ends only the helper, not the test that called it.
void set_status(const char *domain, const char *status)
{
    ASSERT_EQ(dir->modify(std::string("dn: cn=") + domain + ",ou=domainconfig,@BASEDN@\n"
                          "changetype: modify\nreplace: pwkDefaultDomainStatus\n"
                          "pwkDefaultDomainStatus: " + status + "\n"),
              0);
}

class Frame : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = testdir::make_root("zadframe");
        dir = new testdir::Directory;
        dir->start(root + "/ldap", {domain_ldif});
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    // The order matters: the server must run before set_status can modify entries.
    void SetUp() override
    {
        // A pid of 0 is taken as "stopped", which covers a test that gave up between stop and
        // restart.
        if (dir->pid == 0)
            dir->restart();
        dir->write_zad_conf();
        set_status("example.test", "1");
        set_status("other.test", "0");
    }
};

TEST_F(Frame, ConfInitReturnsDefaultDomainAndLoadsSystemSettings)
{
    char *d = zad_conf_init(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "example.test");
    // Compares addresses, not text: the result is the global pdomain itself, not a fresh copy.
    EXPECT_EQ(d, pdomain);
    // 3 is the code for the stored word md5, as the table in SystemMailSettingsReadAndWrite shows.
    EXPECT_EQ(system_digest, 3);
    EXPECT_EQ(system_quota, 10240);
    EXPECT_EQ(system_expire, 30);
    EXPECT_EQ(init_timelimit, 30);
    EXPECT_STREQ(zad_userid, "root");
}

TEST_F(Frame, ConfLinesFollowTheirOddRules)
{
    // Each line tries one parsing rule. Quoted values lose the quotes and whatever surrounds them,
    // so x"always"tail gives always. A blank before the equals sign keeps the name from matching,
    // a leading # disables the line, and the last of two equal names wins. Lines without an equals
    // sign and unknown names do not make the init fail.
    dir->write_zad_conf("host=\"quoted.example\"\r\n"
                        "deref=x\"always\"tail\n"
                        "port = 99\n"
                        " sizelimit=5\n"
                        "#userid=commented\n"
                        "groupid=first\n"
                        "groupid=second\n"
                        "no equals sign here\n"
                        "sizelimit=12abc\n"
                        "unknown=1\n");
    ASSERT_NE(zad_conf_init(nullptr), nullptr);
    EXPECT_STREQ(init_host, "quoted.example");
    EXPECT_STREQ(init_deref, "always");
    EXPECT_EQ(init_port, dir->port);           // "port = 99" sets nothing
    // Only the leading digits count, so 12abc gives 12.
    EXPECT_EQ(init_sizelimit, 12);
    EXPECT_STREQ(zad_userid, "root");
    EXPECT_STREQ(zad_groupid, "second");
}

TEST_F(Frame, MissingConfOrDefaultDomainGivesNull)
{
    std::string conf = root + "/opt/valmora/mail/zad.conf";
    std::remove(conf.c_str());
    EXPECT_EQ(zad_conf_init(nullptr), nullptr);

    dir->write_zad_conf("timelimit=0\n");   // no limit, not an instant time-out
    set_status("example.test", "5");
    // Cleared first, so that the 10240 below can only have been loaded by the failing call itself.
    system_quota = 0;
    EXPECT_EQ(zad_conf_init(nullptr), nullptr);
    EXPECT_EQ(system_quota, 10240);        // loaded before the domain lookup

    char name[256];
    // The plain lookup filters on status 1, so status 5 is not found. The buffer was never
    // initialised, which means the empty name is written by the call even on failure.
    EXPECT_EQ(zad_domain_search_default(name), ZAD_NOTFOUND);
    EXPECT_STREQ(name, "");
    // The _mng lookup also accepts status 5, but not 2. The entry other.test with status 0 matches
    // neither lookup.
    EXPECT_EQ(zad_domain_search_default_mng(name), ZAD_OK);
    EXPECT_STREQ(name, "example.test");
    set_status("example.test", "2");
    EXPECT_EQ(zad_domain_search_default_mng(name), ZAD_NOTFOUND);
}

TEST_F(Frame, SystemMailSettingsReadAndWrite)
{
    ASSERT_NE(zad_conf_init(nullptr), nullptr);
    // Code written, word expected in the directory, code read back. An unknown code such as 7 is
    // stored as digest and therefore reads back as 0.
    struct Row { long code; const char *word; long read_back; } rows[] = {
        {0, "digest", 0}, {1, "plain", 1}, {2, "crypt", 2}, {3, "md5", 3}, {7, "digest", 0},
    };
    for (const auto &r : rows) {
        ASSERT_EQ(zad_serverconf_modify(r.code, 500, 9), ZAD_OK);
        std::string entry = dir->search("ou=Server Mail Config," + dir->basedn, "(objectClass=*)",
                                        {"pwkDigestConfirm"});
        // The line end is part of the search text, so the whole value must match and not just its
        // beginning.
        EXPECT_NE(entry.find(std::string("pwkDigestConfirm: ") + r.word + "\n"), std::string::npos);
        long digest, quota, expire;
        ASSERT_EQ(zad_serverconf_search(&digest, &quota, &expire), ZAD_OK);
        EXPECT_EQ(digest, r.read_back);
        EXPECT_EQ(quota, 500);
        EXPECT_EQ(expire, 9);
    }
    // The stored word must match exactly: other case, an extra letter or a trailing blank all fall
    // back to 0.
    for (const char *word : {"MD5", "md5x", "crypt "}) {
        ASSERT_EQ(dir->modify(std::string("dn: ou=Server Mail Config,@BASEDN@\nchangetype: modify\n"
                                          "replace: pwkDigestConfirm\npwkDigestConfirm: ") +
                              word + "\n"),
                  0);
        // Starts at 9, a value no word maps to, so the 0 must come from the call.
        long digest = 9, quota, expire;
        ASSERT_EQ(zad_serverconf_search(&digest, &quota, &expire), ZAD_OK);
        EXPECT_EQ(digest, 0) << word;
    }
    // zad_serverconf_search_auth answers from memory, even with the server down
    long digest = -1;
    dir->stop();
    EXPECT_EQ(zad_serverconf_search_auth(&digest), ZAD_OK);
    EXPECT_EQ(digest, system_digest);
    dir->restart();
    // Undoes the 500 and 9 of the loop and the last odd word.
    ASSERT_EQ(zad_serverconf_modify(3, 10240, 30), ZAD_OK);

    // The entry stays but loses all three attributes, which the search reports the same way as a
    // missing record.
    ASSERT_EQ(dir->modify("dn: ou=Server Mail Config,@BASEDN@\nchangetype: modify\n"
                          "delete: pwkDigestConfirm\n-\ndelete: pwkSystemMailQuota\n-\n"
                          "delete: pwkSystemMailExpire\n"),
              0);
    // quota and expire start at 1 and digest still holds the earlier answer, so the zero sum shows
    // that the outputs are cleared on ZAD_NOTFOUND.
    long quota = 1, expire = 1;
    EXPECT_EQ(zad_serverconf_search(&digest, &quota, &expire), ZAD_NOTFOUND);
    EXPECT_EQ(digest + quota + expire, 0);
    // SetUp does not restore these settings, and other tests expect a quota of 10240.
    ASSERT_EQ(zad_serverconf_modify(3, 10240, 30), ZAD_OK);
}

TEST_F(Frame, LogTextsAndNoPassword)
{
    ASSERT_NE(zad_conf_init(nullptr), nullptr);
    std::string log = testdir::log_text();
    // The library writes a blank after the comma in its base DNs, unlike the DNs the test passes
    // to the directory itself, so the log text must carry it too.
    EXPECT_NE(log.find("fac=9 lvl=5 num=100: SEARCH: base=\"ou=Server Mail Config, " + dir->basedn +
                       "\" filter=\"\""),
              std::string::npos);
    EXPECT_NE(log.find("SEARCH: base=\"ou=domainconfig, " + dir->basedn +
                       "\" filter=\"(&(objectClass=postwickServerDomain)(pwkDefaultDomainStatus=1))\""),
              std::string::npos);
    ASSERT_EQ(zad_serverconf_modify(3, 10240, 30), ZAD_OK);
    log = testdir::log_text();
    EXPECT_NE(log.find("MODIFY: base=\"ou=Server Mail Config, " + dir->basedn + "\""),
              std::string::npos);

    LDAP *ld = nullptr;
    ASSERT_EQ(zad_getld(&ld), 0);
    // The entry does not exist, which gives result 0x20.
    char dn[] = "cn=nothing here,ou=domainconfig,dc=valmora,dc=test";
    EXPECT_EQ(put_delete(&ld, dn), -1);
    EXPECT_EQ(ld, nullptr);   // released on failure
    log = testdir::log_text();
    EXPECT_NE(log.find("lvl=1 num=3: DEL   : No such object(0x20)"), std::string::npos);

    // zad.conf names the same refused password: no other bind to try.
    dir->write_zad_conf("bindpw=wrong-secret-123\n");
    // Puts the wrong password straight into the library's memory. Because zad.conf names the same
    // one, rereading the file offers nothing new and zad_getld gives up.
    strcpy(bind_pw, "wrong-secret-123");
    EXPECT_EQ(zad_getld(&ld), -1);
    log = testdir::log_text();
    EXPECT_NE(log.find("lvl=1 num=1: BIND  : Invalid credentials(0x31)"), std::string::npos);
    // Neither the refused password nor the real one may reach the log.
    EXPECT_EQ(log.find("wrong-secret-123"), std::string::npos);
    EXPECT_EQ(log.find(dir->rootpw), std::string::npos);
}

TEST_F(Frame, BindAndSearchRetryWhileTheServerIsBrieflyDown)
{
    // Must run before the stop: it loads the bind data that the retries use.
    ASSERT_NE(zad_conf_init(nullptr), nullptr);
    // A bind made while the server is down succeeds once it is back.
    dir->stop();
    // The outage has to stay well inside the retry window of 10 one-second pauses. With attempts
    // at about 0, 1 and 2 seconds failing, one from 3 seconds on finds the server again.
    std::thread back([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        dir->restart();
    });
    long digest, quota, expire;
    EXPECT_EQ(zad_serverconf_search(&digest, &quota, &expire), ZAD_OK);
    // The helper thread works on the shared dir, so it must be finished before this thread uses
    // dir again.
    back.join();
    EXPECT_EQ(quota, 10240);

    // A search retried on a connection whose server went away binds again:
    // the password attribute that only the administrator may read comes back.
    ASSERT_EQ(dir->modify("dn: ou=Server Mail Config,@BASEDN@\nchangetype: modify\n"
                          "replace: description\ndescription: marker\n"),
              0);
    LDAP *ld = nullptr;
    // Binds first and stops the server afterwards, so the search below starts on a connection that
    // is already dead.
    ASSERT_EQ(zad_getld(&ld), 0);
    dir->stop();
    std::thread back2([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        dir->restart();
    });
    std::string base = "ou=Server Mail Config, " + dir->basedn;
    LDAPMessage *res = nullptr;
    // Takes the address of ld because a failing call may replace or clear the handle. The null
    // filter and attribute list ask for the whole entry.
    ASSERT_EQ(put_search_st(&ld, base.data(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, &res), 0);
    back2.join();
    // After an anonymous bind this identity would be empty, so the administrator's DN proves that
    // the retry bound again and did not merely reconnect.
    berval *authzid = nullptr;
    ASSERT_EQ(ldap_whoami_s(ld, &authzid, nullptr, nullptr), LDAP_SUCCESS);
    ASSERT_NE(authzid, nullptr);
    EXPECT_EQ(std::string(authzid->bv_val, authzid->bv_len), "dn:" + dir->rootdn);
    ber_bvfree(authzid);
    // The subtree holds just the settings entry, so a retry must not deliver it twice.
    EXPECT_EQ(ldap_count_entries(ld, res), 1);
    ldap_msgfree(res);
    free_ld(&ld);
}

TEST_F(Frame, RefusedBindTakesTheNewBindOfZadConf)
{
    // The bind in use was refused (the directory administrator changed):
    // the next connection binds with what zad.conf names now.
    dir->write_zad_conf("bindpw=the-old-password\n");
    // The failed init leaves the refused password in memory, which is the state the next step
    // needs.
    EXPECT_EQ(zad_conf_init(nullptr), nullptr);
    // Only the file changes here. There is no zad_conf_init before zad_getld, so the good password
    // can only come from zad_getld rereading zad.conf after the refusal.
    dir->write_zad_conf();
    LDAP *ld = nullptr;
    ASSERT_EQ(zad_getld(&ld), 0);
    free_ld(&ld);
    long digest, quota, expire;
    EXPECT_EQ(zad_serverconf_search(&digest, &quota, &expire), ZAD_OK);
    // A file that still names the refused bind changes nothing.
    dir->write_zad_conf("bindpw=the-old-password\n");
    EXPECT_EQ(zad_conf_init(nullptr), nullptr);
    // Memory and file now name the same refused bind, so there is no second one to try.
    EXPECT_NE(zad_getld(&ld), 0);
    dir->write_zad_conf();
}

TEST_F(Frame, UnreachableServerFailsAfterTheRetries)
{
    dir->stop();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zad_conf_init(nullptr), nullptr);
    // A steady clock keeps changes of the system time out of the measurement.
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 9.5);   // 10 pauses of 1 second between 11 binds
    // 0xffffffff is the library's result -1, LDAP_SERVER_DOWN, printed as an unsigned number.
    EXPECT_NE(testdir::log_text().find("BIND  : Can't contact LDAP server(0xffffffff)"),
              std::string::npos);
    dir->restart();
}

TEST(FrameMods, MakemodGroupsValuesByAttributeAndOperation)
{
    // makemod builds the array from a null pointer and extends it with each call.
    LDAPMod **mods = nullptr;
    char oc[] = "objectClass", cn[] = "cn", ocl[] = "OBJECTCLASS";
    // The array name holds a NUL in the middle, so its length must be passed: 3, not what strlen
    // would give.
    char top[] = "top", person[] = "person", name[] = "a\0b";
    ASSERT_EQ(makemod(&mods, LDAP_MOD_ADD, oc, top, 3), 0);
    // Attribute names compare without regard to case, so person joins the objectClass entry, which
    // keeps the spelling of the first call.
    ASSERT_EQ(makemod(&mods, LDAP_MOD_ADD, ocl, person, 6), 0);
    ASSERT_EQ(makemod(&mods, LDAP_MOD_ADD, cn, name, 3), 0);
    // Same attribute but another operation, so it gets an entry of its own. A replace without
    // values tells the directory to remove the attribute.
    ASSERT_EQ(makemod(&mods, LDAP_MOD_REPLACE, cn, nullptr, 0), 0);
    ASSERT_NE(mods, nullptr);
    ASSERT_NE(mods[0], nullptr);
    ASSERT_NE(mods[1], nullptr);
    ASSERT_NE(mods[2], nullptr);
    // libldap finds the end of the list by this null pointer.
    EXPECT_EQ(mods[3], nullptr);
    // LDAP_MOD_BVALUES makes libldap read values with lengths, without which the embedded NUL
    // would cut the value.
    EXPECT_EQ(mods[0]->mod_op, LDAP_MOD_ADD | LDAP_MOD_BVALUES);
    EXPECT_STREQ(mods[0]->mod_type, "objectClass");
    EXPECT_STREQ(mods[0]->mod_bvalues[0]->bv_val, "top");
    EXPECT_STREQ(mods[0]->mod_bvalues[1]->bv_val, "person");
    EXPECT_EQ(mods[0]->mod_bvalues[2], nullptr);
    EXPECT_EQ(mods[1]->mod_bvalues[0]->bv_len, 3u);
    EXPECT_EQ(std::string(mods[1]->mod_bvalues[0]->bv_val, 3), std::string("a\0b", 3));
    EXPECT_EQ(mods[2]->mod_op, LDAP_MOD_REPLACE | LDAP_MOD_BVALUES);
    EXPECT_EQ(mods[2]->mod_bvalues, nullptr);
    freepmods(mods);
}

TEST(FrameText, DnAndFilterEscaping)
{
    // The two escapes differ. In a DN, # counts only at the start and blanks only at the ends,
    // while * and parentheses stay. In a filter, just the backslash, *, parentheses and NUL become
    // hex pairs. The NUL row gives its length, as a plain literal would end at the NUL.
    struct Row { std::string in, dn, filter; } rows[] = {
        {"plain.user", "plain.user", "plain.user"},
        {"a,b+c\"d\\e<f>g;h", "a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h", "a,b+c\"d\\5ce<f>g;h"},
        {"#lead", "\\#lead", "#lead"},
        {" both ", "\\ both\\ ", " both "},
        {"mid#dle", "mid#dle", "mid#dle"},
        {"*)(uid=*", "*)(uid=*", "\\2a\\29\\28uid=\\2a"},
        {std::string("nu\0l", 4), "nu\\00l", "nu\\00l"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(zad_dn_escape(r.in), r.dn) << r.in;
        EXPECT_EQ(zad_filter_escape(r.in), r.filter) << r.in;
    }
    strcpy(base_dn, "dc=valmora,dc=test");
    // Three places but two values: the last %s is filled from base_dn. The values are escaped, the
    // commas of the format are not, so a,b cannot add a component to the DN.
    EXPECT_EQ(zad_dn("uid=%s, ou=People, ou=%s, %s", {"a,b", "example.test"}),
              "uid=a\\,b, ou=People, ou=example.test, dc=valmora,dc=test");
    EXPECT_EQ(zad_filter("(mail=%s@%s)", {"x*", "y)"}), "(mail=x\\2a@y\\29)");
}

TEST(FrameText, ConvertRoundTripsJapaneseAndReportsBadInput)
{
    // "日本語のメール" in EUC-JP and UTF-8
    std::string euc = "\xc6\xfc\xcb\xdc\xb8\xec\xa4\xce\xa5\xe1\xa1\xbc\xa5\xeb";
    std::string utf8 = "日本語のメール";
    // convert is told no buffer size, so the caller must provide enough. Here 14 EUC-JP bytes get
    // 57, while the UTF-8 text needs 21 and a terminator.
    std::vector<char> buf(euc.size() * 4 + 1);
    convert(euc.data(), const_cast<char *>("euc-jp"), const_cast<char *>("UTF8"), buf.data());
    EXPECT_EQ(std::string(buf.data()), utf8);
    std::vector<char> back(utf8.size() * 4 + 1);
    convert(utf8.data(), const_cast<char *>("UTF8"), const_cast<char *>("euc-jp"), back.data());
    EXPECT_EQ(std::string(back.data()), euc);
    EXPECT_EQ(zad_to_dir(euc), utf8);
    EXPECT_EQ(zad_from_dir(utf8), euc);
    // the web side's tables: NEC row 13 and both wave dashes survive
    EXPECT_EQ(zad_from_dir("\u2460\u301c\uff5e"), "\xad\xa1\xa1\xc1\xa1\xc1");
    EXPECT_EQ(zad_to_dir("\xad\xa1\xa1\xc1"), "\u2460\uff5e");

    // Conversion stops at the first bad byte and keeps what came before: the z after the invalid
    // bytes is lost, and a character cut in half is dropped. The reason goes to stdout in EUC-JP.
    struct Row { std::string in; std::string out; std::string diag; } rows[] = {
        {"ab\xc6\xfc\xff\xffz", "ab日", "\xcc\xb5\xb8\xfa"},   // 無効 (invalid)
        {"ab\xc6", "ab", "\xc9\xd4\xb4\xb0\xc1\xb4"},           // 不完全 (incomplete)
    };
    for (const auto &r : rows) {
        std::vector<char> out(r.in.size() * 4 + 1);
        testing::internal::CaptureStdout();
        convert(const_cast<char *>(r.in.c_str()), const_cast<char *>("euc-jp"),
                const_cast<char *>("UTF8"), out.data());
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(out.data()), r.out);
        EXPECT_EQ(said.rfind("ERROR!! ", 0), 0u) << said;
        EXPECT_NE(said.find(r.diag), std::string::npos);
        EXPECT_EQ(said.back(), '\n');
    }
    testing::internal::CaptureStdout();
    convert(const_cast<char *>("abc"), const_cast<char *>("no-such-set"),
            const_cast<char *>("UTF8"), buf.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Do not Convert!!\n");
    // buf still held the Japanese text from above, so an unknown character set empties the output.
    EXPECT_STREQ(buf.data(), "");
}

TEST(FrameCursor, NextKeepsReturningNullAfterTheEnd)
{
    int *arr = nullptr, n = 0;
    for (int i = 0; i < 250; i++)
        zad_array_push(arr, n, i);
    u_order_t *cur = zad_cursor_make(arr, n);
    ASSERT_NE(cur, nullptr);
    // The cursor already stands on the first element, so the count starts at 1 and 249 further
    // steps follow.
    int seen = 1;
    while (zad_cursor_next(cur, sizeof(int)) != nullptr)
        seen++;
    EXPECT_EQ(seen, 250);
    EXPECT_EQ(zad_cursor_next(cur, sizeof(int)), nullptr);
    // Walking does not move uptr: it still points at the start of the array.
    EXPECT_EQ(static_cast<int *>(cur->uptr)[249], 249);
    // The array is released through the cursor, so it has to go before the cursor itself.
    free(cur->uptr);
    free(cur);
    EXPECT_EQ(zad_cursor_make(nullptr, 0), nullptr);
}

} // namespace
