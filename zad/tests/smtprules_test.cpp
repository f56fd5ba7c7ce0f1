// The ordered SMTP rule lists against a real slapd: delivery rules, name
// resolution, address rewrite and mail filter rules; order by management
// number, lookup by key, moving by number, optional attributes and the
// EUC-JP texts of filter rules.
#include <ctime>
#include "settings_fixture.h"
#include "zad_internal.h"

#include <cstring>

namespace {

const std::string deliver_rdn = "ou=Deliver Config,ou=Smtp Config";
const std::string filter_rdn = "ou=Filter Config,ou=Smtp Config";

char *s(const char *text) { return const_cast<char *>(text); }

// Adds a delivery rule with the fields most tests don't care about fixed: type 0, flag 7, ssl 0
// and empty resolver, auth and user. The result is returned unchecked so that tests can also
// expect a refusal.
unsigned long add_rule(const char *pattern, const char *host = "relay.test", u_long port = 0,
                       const char *passwd = "")
{
    return zad_smtp_deliverconf_add(s(pattern), 0, s(host), port, s(""), 7, s(""), s(""),
                                    s(passwd), 0);
}

// Writes the management number straight into the directory, past the library, so a test can fix
// the order whatever the clock says. An empty number deletes the attribute. A failed ASSERT leaves
// only this helper; the calling test is marked failed but goes on.
void set_number(const std::string &rdn, const std::string &number)
{
    std::string ldif = "dn: " + rdn + ",@BASEDN@\nchangetype: modify\n";
    ldif += number.empty() ? "delete: pwkManagementNumber\n"
                           : "replace: pwkManagementNumber\npwkManagementNumber: " + number + "\n";
    ASSERT_EQ(Settings::dir->modify(ldif), 0) << ldif;
}

// Lists the patterns in cursor order without sorting them, because that order is what the callers
// check. They are copied into strings, so the result outlives the cursor. With no rules r stays
// null and the list is empty.
std::vector<std::string> delivery_patterns()
{
    std::vector<std::string> out;
    smtp_deliverconf_t *r = nullptr;
    u_order_t *cur = zad_smtp_deliverconf_first(&r);
    for (; r; r = zad_smtp_deliverconf_next(cur))
        out.emplace_back(r->pattern);
    zad_smtp_deliverconf_close(cur);
    return out;
}

// Holds one delivery rule as the search returns it. key is input and output: it goes in as the
// pattern and comes back as pattern, newline, number. A second read() on the same object therefore
// passes the longer form, which the search accepts too.
struct delivery {
    char key[ZAD_RULEKEY_SIZE];
    u_long type = 9, port = 9, flag = 9, ssl = 9;
    char host[256] = "x", res[256] = "x", auth[64] = "x", user[64] = "x", passwd[64] = "x";

    explicit delivery(const char *k) { zad_copy(key, sizeof key, k); }
    unsigned long read()
    {
        return zad_smtp_deliverconf_search(key, &type, host, &port, res, &flag, auth, user, passwd,
                                           &ssl);
    }
};

} // namespace

// Needs no directory, hence TEST and not TEST_F. As text "999" would sort after "1000"; as a
// number it comes before. Reading stops at the first non-digit, so "12abc" equals 12 and "x"
// counts as 0. 4294967296 wraps round to 0, while 4294967295 stays above 1, where a signed reading
// would make it -1. A null on either side compares equal to anything.
TEST(RuleOrder, ManagementNumbersCompareAsUnsigned32BitNumbers)
{
    struct {
        const char *a, *b;
        int expect;
    } rows[] = {
        {"999", "1000", -1},      {"1000", "999", 1},        {"12", "12", 0},
        {"12abc", "12", 0},       {"", "0", 0},              {"x", "1", -1},
        {"4294967296", "0", 0},   {"4294967295", "1", 1},    {nullptr, "5", 0},
        {"5", nullptr, 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(uintstrcmp(r.a, r.b), r.expect)
            << (r.a ? r.a : "NULL") << " " << (r.b ? r.b : "NULL");
}

TEST_F(Settings, DeliveryRulesListInManagementNumberOrder)
{
    smtp_deliverconf_t *r = nullptr;
    EXPECT_EQ(zad_smtp_deliverconf_first(&r), nullptr);   // no rule yet

    for (const char *p : {"a.test", "b.test", "c.test", "d.test"})
        ASSERT_EQ(add_rule(p), ZAD_OK) << p;
    // The numbers run against the order of adding, so neither that order nor a text comparison,
    // which would put 1000 before 999, gives the expected list. The rule without a number counts
    // as 0 and comes first.
    set_number("cn=a.test," + deliver_rdn, "1000000000");
    set_number("cn=b.test," + deliver_rdn, "1000");
    set_number("cn=c.test," + deliver_rdn, "999");
    set_number("cn=d.test," + deliver_rdn, "");
    EXPECT_EQ(delivery_patterns(),
              (std::vector<std::string>{"d.test", "c.test", "b.test", "a.test"}));
}

TEST_F(Settings, RulesAddedInOneSecondGetRisingNumbers)
{
    // A stored number ahead of the clock, then three adds in a row: each
    // new rule goes after the last one, never beside it.
    ASSERT_EQ(add_rule("first.test"), ZAD_OK);
    // With the clock alone the new rules would get numbers about 1000 below the first one and be
    // listed before it. Instead each takes the highest number plus one: x gets ahead + 1, y ahead
    // + 2 and z ahead + 3, as the key of z confirms.
    std::string ahead = std::to_string(time(nullptr) + 1000);
    set_number("cn=first.test," + deliver_rdn, ahead);
    for (const char *p : {"x.test", "y.test", "z.test"})
        ASSERT_EQ(add_rule(p), ZAD_OK) << p;
    EXPECT_EQ(delivery_patterns(),
              (std::vector<std::string>{"first.test", "x.test", "y.test", "z.test"}));
    // The buffer has the full rule key size, not that of the literal, because the search appends a
    // newline and the number.
    char key[ZAD_RULEKEY_SIZE] = "z.test";
    u_long type, port, flag, ssl;
    char host[256], res[256], auth[64], user[64], pw[64];
    ASSERT_EQ(zad_smtp_deliverconf_search(key, &type, host, &port, res, &flag, auth, user, pw, &ssl),
              ZAD_OK);
    EXPECT_EQ(std::string(key), "z.test\n" + std::to_string(std::stol(ahead) + 3));
}

TEST_F(Settings, ManyDeliveryRulesLoadIntoOneCursor)
{
    std::string text;
    // The numbers fall as i rises: host0 gets 5000 and host149 gets 4851. A correctly sorted
    // cursor returns the hosts in the reverse of the order in which they were loaded.
    for (int i = 0; i < 150; i++) {
        std::string p = "host" + std::to_string(i) + ".test";
        text += "dn: cn=" + p + "," + deliver_rdn + ",@BASEDN@\nobjectClass: organizationalRole\n"
                "objectClass: postwickServerSmtpDeliverConfig\ncn: " + p + "\npwkPattern: " + p +
                "\npwkManagementNumber: " + std::to_string(5000 - i) + "\n\n";
    }
    ldif(text);
    smtp_deliverconf_t *r = nullptr;
    u_order_t *cur = zad_smtp_deliverconf_first(&r);
    ASSERT_NE(cur, nullptr);
    // The whole list is in the cursor as soon as first returns, before any call of next.
    EXPECT_EQ(cur->usize, 150);
    int n = 0;
    for (; r; r = zad_smtp_deliverconf_next(cur), n++)
        EXPECT_EQ(std::string(r->pattern), "host" + std::to_string(149 - n) + ".test");
    EXPECT_EQ(n, 150);
    EXPECT_EQ(zad_smtp_deliverconf_next(cur), nullptr);
    EXPECT_EQ(zad_smtp_deliverconf_close(cur), 0);
}

TEST_F(Settings, DeliveryRuleFoundByItsKeyOnly)
{
    // These patterns contain characters with a meaning in LDAP filters. Unescaped, "*" would match
    // any rule and "(x)" would upset the filter's syntax. Each has its own host, so a wrong match
    // shows.
    ASSERT_EQ(add_rule("*", "star.test"), ZAD_OK);
    ASSERT_EQ(add_rule("*.example.test", "wild.test", 587), ZAD_OK);
    ASSERT_EQ(add_rule("(x)", "paren.test"), ZAD_OK);

    delivery star("*");
    ASSERT_EQ(star.read(), ZAD_OK);
    EXPECT_STREQ(star.host, "star.test");
    std::string key = star.key;
    ASSERT_EQ(key.rfind("*\n", 0), 0u) << key;
    // The number starts at offset 2, after the star and the newline. No rule existed before this
    // one, so its number is simply the time of adding in seconds; the 5 allows for a slow run.
    long number = atol(key.c_str() + 2);
    EXPECT_NEAR(number, (long)time(nullptr), 5);

    delivery wild("*.example.test");
    ASSERT_EQ(wild.read(), ZAD_OK);
    EXPECT_STREQ(wild.host, "wild.test");
    EXPECT_EQ(wild.port, 587u);
    EXPECT_EQ(wild.type, 0u);
    EXPECT_EQ(wild.flag, 7u);
    EXPECT_EQ(wild.ssl, 0u);
    EXPECT_STREQ(wild.res, "");
    EXPECT_STREQ(wild.passwd, "");

    delivery paren("(x)");
    EXPECT_EQ(paren.read(), ZAD_OK);
    delivery none("nothing.test");
    EXPECT_EQ(none.read(), ZAD_NOTFOUND);
    EXPECT_STREQ(none.host, "");
    // On a miss the outputs are cleared, but the key stays as passed, with no number appended.
    EXPECT_STREQ(none.key, "nothing.test");
}

TEST_F(Settings, DeliveryRuleMovesByNumberAndKeepsItOtherwise)
{
    ASSERT_EQ(add_rule("first.test"), ZAD_OK);
    ASSERT_EQ(add_rule("second.test"), ZAD_OK);
    set_number("cn=first.test," + deliver_rdn, "100");
    set_number("cn=second.test," + deliver_rdn, "200");

    // A modify with the key as search returned it keeps the number.
    delivery first("first.test");
    ASSERT_EQ(first.read(), ZAD_OK);
    EXPECT_STREQ(first.key, "first.test\n100");
    ASSERT_EQ(zad_smtp_deliverconf_modify(first.key, 1, s("new.relay.test"), 25, s("default"), 8,
                                          s("login"), s("user"), s(""), 1),
              ZAD_OK);
    EXPECT_EQ(delivery_patterns(), (std::vector<std::string>{"first.test", "second.test"}));

    // The console's move: each rule takes the other's number.
    delivery a("first.test"), b("second.test");
    ASSERT_EQ(a.read(), ZAD_OK);
    ASSERT_EQ(b.read(), ZAD_OK);
    // Both rules were read before either is changed, so each key combines one pattern with the
    // other's original number: first.test with 200, second.test with 100. Between the two modifies
    // both rules hold 200, so the order is checked only after the second.
    std::string ka = std::string("first.test\n") + (strchr(b.key, '\n') + 1);
    std::string kb = std::string("second.test\n") + (strchr(a.key, '\n') + 1);
    // The other fields are passed back as read, because a modify writes the whole rule: an empty
    // host or port 0 would remove the stored value.
    ASSERT_EQ(zad_smtp_deliverconf_modify(ka.data(), a.type, a.host, a.port, a.res, a.flag, a.auth,
                                          a.user, a.passwd, a.ssl),
              ZAD_OK);
    ASSERT_EQ(zad_smtp_deliverconf_modify(kb.data(), b.type, b.host, b.port, b.res, b.flag, b.auth,
                                          b.user, b.passwd, b.ssl),
              ZAD_OK);
    EXPECT_EQ(delivery_patterns(), (std::vector<std::string>{"second.test", "first.test"}));
    delivery moved("first.test");
    ASSERT_EQ(moved.read(), ZAD_OK);
    EXPECT_STREQ(moved.key, "first.test\n200");
    EXPECT_EQ(moved.type, 1u);
    EXPECT_STREQ(moved.host, "new.relay.test");
    EXPECT_EQ(moved.port, 25u);
    EXPECT_STREQ(moved.res, "default");
    EXPECT_EQ(moved.flag, 8u);
    EXPECT_STREQ(moved.auth, "login");
    EXPECT_STREQ(moved.user, "user");
    EXPECT_EQ(moved.ssl, 1u);

    // A number of 12 puts a rule before every rule added later.
    ASSERT_EQ(add_rule("third.test"), ZAD_OK);
    // The add gave third.test a number from the clock, far above 100 and 200. The 12 in the key
    // replaces it and is the lowest of the three.
    ASSERT_EQ(zad_smtp_deliverconf_modify(s("third.test\n12"), 0, s("r.test"), 0, s(""), 7, s(""),
                                          s(""), s(""), 0),
              ZAD_OK);
    EXPECT_EQ(delivery_patterns().front(), "third.test");
}

TEST_F(Settings, DeliveryRuleChangesAndRemovesOptionalValues)
{
    ASSERT_EQ(add_rule("opt.test", "relay.test", 2525), ZAD_OK);
    std::string rdn = "cn=opt.test," + deliver_rdn;
    EXPECT_EQ(stored(rdn, "pwkHost"), std::vector<std::string>{"pwkHost: relay.test"});
    ASSERT_EQ(zad_smtp_deliverconf_modify(s("opt.test"), 0, s(""), 0, s(""), 7, s(""), s(""),
                                          s(""), 0),
              ZAD_OK);
    EXPECT_EQ(stored(rdn, "pwkHost"), std::vector<std::string>{});
    EXPECT_EQ(stored(rdn, "pwkPort"), std::vector<std::string>{});
    // Host and port disappear when passed as empty and 0, but pwkRes stays with an empty value.
    // LDIF writes that as the name and colon with nothing after it.
    EXPECT_EQ(stored(rdn, "pwkRes"), std::vector<std::string>{"pwkRes:"});
    // Both empty: nothing to do, and no failure.
    ASSERT_EQ(zad_smtp_deliverconf_modify(s("opt.test"), 0, s(""), 0, s(""), 7, s(""), s(""),
                                          s(""), 0),
              ZAD_OK);
    // A rule that is not there cannot be changed or deleted; one that is
    // there cannot be added twice.
    EXPECT_EQ(zad_smtp_deliverconf_modify(s("missing.test"), 0, s(""), 0, s(""), 7, s(""), s(""),
                                          s(""), 0),
              ZAD_LDAPERR);
    EXPECT_EQ(add_rule("opt.test"), ZAD_LDAPERR);
    EXPECT_EQ(zad_smtp_deliverconf_delete(s("opt.test")), ZAD_OK);
    EXPECT_EQ(zad_smtp_deliverconf_delete(s("opt.test")), ZAD_LDAPERR);
}

TEST_F(Settings, DeliveryWordsAreComparedExactly)
{
    // Type 1 is stored as the word dns and ssl 1 as on. The words are then changed to capitals
    // directly in the directory: only the exact lower-case form is recognised, and any other text
    // reads as 0.
    ASSERT_EQ(zad_smtp_deliverconf_add(s("w.test"), 1, s(""), 0, s("default"), 0, s(""), s(""),
                                       s(""), 1),
              ZAD_OK);
    std::string rdn = "cn=w.test," + deliver_rdn;
    EXPECT_EQ(stored(rdn, "pwkType"), std::vector<std::string>{"pwkType: dns"});
    EXPECT_EQ(stored(rdn, "pwkSsl"), std::vector<std::string>{"pwkSsl: on"});
    delivery r("w.test");
    ASSERT_EQ(r.read(), ZAD_OK);
    EXPECT_EQ(r.type, 1u);
    EXPECT_EQ(r.ssl, 1u);
    ldif("dn: " + rdn + ",@BASEDN@\nchangetype: modify\nreplace: pwkSsl\npwkSsl: ON\n-\n"
         "replace: pwkType\npwkType: DNS\n");
    ASSERT_EQ(r.read(), ZAD_OK);
    EXPECT_EQ(r.type, 0u);
    EXPECT_EQ(r.ssl, 0u);
}

TEST_F(Settings, RelayPasswordIsNeverStoredInClear)
{
    std::string rdn = "cn=auth.test," + deliver_rdn;
    // A password too long for the encoding is refused, never stored as is.
    std::string longpw(200, 'p');
    EXPECT_EQ(add_rule("auth.test", "relay.test", 0, longpw.c_str()), ZAD_LDAPERR);
    EXPECT_EQ(dir->search(dir->basedn, "(cn=auth.test)", {"cn"}), "");
    ASSERT_EQ(add_rule("auth.test", "relay.test", 0, "s3cret-pw"), ZAD_OK);
    EXPECT_EQ(zad_smtp_deliverconf_modify(s("auth.test"), 0, s("relay.test"), 0, s(""), 7, s(""),
                                          s(""), longpw.data(), 0),
              ZAD_LDAPERR);
    // Read after the refused modify, so this also shows that the failure left the earlier password
    // in place: it still decodes to s3cret-pw.
    std::vector<std::string> v = stored(rdn, "pwkPasswd");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].find("s3cret-pw"), std::string::npos);
    delivery r("auth.test");
    ASSERT_EQ(r.read(), ZAD_OK);
    EXPECT_STREQ(r.passwd, "s3cret-pw");
    smtp_deliverconf_t *rec = nullptr;
    u_order_t *cur = zad_smtp_deliverconf_first(&rec);
    ASSERT_NE(cur, nullptr);
    // The cursor has to decode the password just as the search does.
    EXPECT_STREQ(rec->passwd, "s3cret-pw");
    zad_smtp_deliverconf_close(cur);
    // An empty password removes the stored one.
    ASSERT_EQ(zad_smtp_deliverconf_modify(s("auth.test"), 0, s("relay.test"), 0, s(""), 7, s(""),
                                          s(""), s(""), 0),
              ZAD_OK);
    EXPECT_EQ(stored(rdn, "pwkPasswd"), std::vector<std::string>{});
    EXPECT_EQ(testdir::log_text().find("s3cret-pw"), std::string::npos);
}

TEST_F(Settings, ResolverDefinitionsKeepOneNameServerPerLine)
{
    // The third name server repeats the first and is dropped, leaving two values.
    ASSERT_EQ(zad_smtp_resolverconf_add(s("inner"), s("192.0.2.53\n192.0.2.54\n192.0.2.53"),
                                        s("/etc/hosts.inner"), s("mx.inner.test")),
              ZAD_OK);
    std::vector<std::string> listed;
    smtp_resolverconf_t *r = nullptr;
    u_order_t *cur = zad_smtp_resolverconf_first(&r);
    for (; r; r = zad_smtp_resolverconf_next(cur)) {
        listed.emplace_back(r->type);
        if (std::string(r->type) == "inner") {
            // In a cursor record each name server ends with a newline, the last one too; the
            // search further down returns the same list with newlines only between the servers.
            // Code that compares the two must allow for this.
            EXPECT_STREQ(r->dns, "192.0.2.53\n192.0.2.54\n");
            EXPECT_STREQ(r->hosts, "/etc/hosts.inner");
            EXPECT_STREQ(r->fallbackhost, "mx.inner.test");
        }
    }
    zad_smtp_resolverconf_close(cur);
    std::sort(listed.begin(), listed.end());
    // "default" is not added here but comes with the directory, and SetUp leaves resolver
    // definitions alone. The list is sorted because this test does not rely on their order.
    EXPECT_EQ(listed, (std::vector<std::string>{"default", "inner"}));

    // The name matches without regard to case, and the key buffer is overwritten with the name as
    // stored.
    char key[256] = "INNER", dns[512], hosts[256], fb[256];
    ASSERT_EQ(zad_smtp_resolverconf_search(key, dns, hosts, fb), ZAD_OK);
    EXPECT_STREQ(key, "inner");   // the stored spelling
    EXPECT_STREQ(dns, "192.0.2.53\n192.0.2.54");

    ASSERT_EQ(zad_smtp_resolverconf_modify(s("inner"), s("192.0.2.1"), s(""), s("")), ZAD_OK);
    ASSERT_EQ(zad_smtp_resolverconf_search(key, dns, hosts, fb), ZAD_OK);
    EXPECT_STREQ(dns, "192.0.2.1");
    EXPECT_STREQ(hosts, "");
    EXPECT_STREQ(fb, "");
    EXPECT_EQ(zad_smtp_resolverconf_delete(s("inner")), ZAD_OK);
    EXPECT_EQ(zad_smtp_resolverconf_search(key, dns, hosts, fb), ZAD_NOTFOUND);
}

TEST_F(Settings, RewriteRulesStoreTheirWords)
{
    // Target 5 has no word of its own and is stored as none, like type 0. Read back, none gives 0,
    // so the 5 does not survive.
    ASSERT_EQ(zad_smtp_rewriteconf_add(s("odd@x.test"), 0, s(""), 5, 0), ZAD_OK);
    ASSERT_EQ(zad_smtp_rewriteconf_add(s("*@old.test"), 1, s("*@new.test"), 3, 2), ZAD_OK);
    std::string rdn = "cn=odd@x.test,ou=Rewrite Config,ou=Smtp Config";
    EXPECT_EQ(stored(rdn, "pwkRewritTarget"), std::vector<std::string>{"pwkRewritTarget: none"});
    EXPECT_EQ(stored(rdn, "pwkRewritType"), std::vector<std::string>{"pwkRewritType: none"});

    char key[ZAD_RULEKEY_SIZE] = "*@old.test", map[256];
    u_long ccase = 9, target = 9, type = 9;
    ASSERT_EQ(zad_smtp_rewriteconf_search(key, &ccase, map, &target, &type), ZAD_OK);
    EXPECT_EQ(ccase, 1u);
    EXPECT_STREQ(map, "*@new.test");
    EXPECT_EQ(target, 3u);
    EXPECT_EQ(type, 2u);
    EXPECT_NE(strchr(key, '\n'), nullptr);

    // \2A is the DN escape for the star in the rule's name. Lower with a capital L is not a known
    // word, so the cursor reads ccase as 0 although the rule was added with 1.
    ldif("dn: cn=\\2A@old.test,ou=Rewrite Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
         "replace: pwkCase\npwkCase: Lower\n");
    smtp_rewriteconf_t *r = nullptr;
    u_order_t *cur = zad_smtp_rewriteconf_first(&r);
    int n = 0;
    for (; r; r = zad_smtp_rewriteconf_next(cur), n++) {
        if (std::string(r->pattern) == "*@old.test")
            EXPECT_EQ(r->ccase, 0u);
        else
            EXPECT_EQ(r->target, 0u);
    }
    zad_smtp_rewriteconf_close(cur);
    EXPECT_EQ(n, 2);

    ASSERT_EQ(zad_smtp_rewriteconf_modify(s("*@old.test"), 0, s(""), 1, 1), ZAD_OK);
    // The earlier search left the number behind the pattern in key, so the bare pattern is written
    // again before the next lookup.
    strcpy(key, "*@old.test");
    ASSERT_EQ(zad_smtp_rewriteconf_search(key, &ccase, map, &target, &type), ZAD_OK);
    EXPECT_EQ(ccase, 0u);
    EXPECT_STREQ(map, "");
    EXPECT_EQ(target, 1u);
    EXPECT_EQ(type, 1u);
}

namespace {

// EUC-JP: 日本語 and 件名
const char nihongo[] = "\xc6\xfc\xcb\xdc\xb8\xec";
const char kenmei[] = "\xb7\xef\xcc\xbe";

struct filter_out {
    char key[ZAD_RULEKEY_SIZE];
    char action[64], envelope[512], header[512], attachment[256], mail[512], xfilter[256];
    explicit filter_out(const char *k) { zad_copy(key, sizeof key, k); }
    unsigned long read()
    {
        return zad_smtp_filterconf_search(key, action, envelope, header, attachment, mail, xfilter);
    }
};

} // namespace

TEST_F(Settings, FilterRulesRoundTripJapaneseText)
{
    std::string header = std::string("Subject: ") + nihongo + "\nX-Kind: " + kenmei;
    std::string attach = std::string(nihongo) + ".doc";
    std::string mark = std::string("X-Filter: ") + kenmei;
    // The library is given EUC-JP bytes, written as escapes, while the searches below use UTF-8
    // literals. They match only if the text was converted on the way in, and only while this
    // source file itself is saved as UTF-8.
    ASSERT_EQ(zad_smtp_filterconf_add(s("jp"), s("return,notify"), s("from:*@spam.test\n"),
                                      header.data(), attach.data(), s("admin@example.test"),
                                      mark.data()),
              ZAD_OK);
    // Stored as UTF-8.
    std::string found = dir->search(dir->basedn, "(pwkHeader=Subject: 日本語)", {"cn"});
    EXPECT_NE(found.find("cn: jp"), std::string::npos) << found;
    EXPECT_NE(dir->search(dir->basedn, "(pwkXFilter=X-Filter: 件名)", {"cn"}).find("cn: jp"),
              std::string::npos);
    // The envelope's final newline became an empty condition.
    EXPECT_EQ(stored("cn=jp," + filter_rdn, "pwkEnvelope"),
              (std::vector<std::string>{"pwkEnvelope: from:*@spam.test", "pwkEnvelope:: Cg=="}));

    smtp_filterconf_t *r = nullptr;
    u_order_t *cur = zad_smtp_filterconf_first(&r);
    ASSERT_NE(cur, nullptr);
    EXPECT_STREQ(r->filtername, "jp");
    EXPECT_STREQ(r->action, "return\nnotify");
    // In the cursor the envelope value, the newline value and their two line ends give three
    // newlines; the search puts newlines only between values and returns two. The header shows the
    // same difference, while action and attachment have no final newline in either form.
    EXPECT_STREQ(r->envelope, "from:*@spam.test\n\n\n");
    EXPECT_EQ(std::string(r->header), header + "\n");
    EXPECT_EQ(std::string(r->attachment), attach);
    EXPECT_STREQ(r->mailaddress, "admin@example.test");
    EXPECT_EQ(std::string(r->xfilter), mark);
    zad_smtp_filterconf_close(cur);

    filter_out f("jp");
    ASSERT_EQ(f.read(), ZAD_OK);
    EXPECT_EQ(std::string(f.header), header);
    EXPECT_STREQ(f.envelope, "from:*@spam.test\n\n");
    EXPECT_STREQ(f.action, "return\nnotify");
}

TEST_F(Settings, FilterHeaderConditionsStopAtTheirRoom)
{
    std::string header;
    for (int i = 0; i < 20; i++) {
        char num[3];
        snprintf(num, sizeof num, "%02d", i);
        header += num;
        // Two digits and 19 characters of two bytes make 40 bytes, 41 with the newline. The digits
        // keep the conditions different, so none is dropped as a repeat.
        for (int k = 0; k < 19; k++)
            header += "\xc6\xfc";   // 40 bytes per condition
        header += i < 19 ? "\n" : "";
    }
    ASSERT_EQ(zad_smtp_filterconf_add(s("many"), s("mark"), s(std::string(400, 'e').c_str()),
                                      header.data(), s(""), s(""), s("X-Filter: many")),
              ZAD_OK);
    smtp_filterconf_t *r = nullptr;
    u_order_t *cur = zad_smtp_filterconf_first(&r);
    ASSERT_NE(cur, nullptr);
    // Six conditions take 6 * 41 = 246 bytes. The seventh would reach 287 and is left out whole,
    // so the text ends after a newline and not inside a two-byte character.
    EXPECT_EQ(strlen(r->header), 246u);
    EXPECT_EQ(std::string(r->header), header.substr(0, 246));
    zad_smtp_filterconf_close(cur);
}

TEST_F(Settings, FilterRuleChangesAndMoves)
{
    ASSERT_EQ(zad_smtp_filterconf_add(s("one"), s("forward,mark"), s("to:a@x.test\nto:b@x.test"),
                                      s("Subject: x"), s("*.exe"), s("fw@x.test"),
                                      s("X-Filter: 1")),
              ZAD_OK);
    ASSERT_EQ(zad_smtp_filterconf_add(s("two"), s("return"), s(""), s(""), s(""), s(""), s("")),
              ZAD_OK);
    set_number("cn=one," + filter_rdn, "10");
    set_number("cn=two," + filter_rdn, "20");

    // Move "one" after "two" with the texts search returned.
    filter_out one("one");
    ASSERT_EQ(one.read(), ZAD_OK);
    std::string action = one.action;
    // The search returns the actions one per line, but add and modify take them separated by
    // commas. The other texts use newlines both ways and can be passed back as they are.
    std::replace(action.begin(), action.end(), '\n', ',');
    ASSERT_EQ(zad_smtp_filterconf_modify(s("one\n30"), action.data(), one.envelope, one.header,
                                         one.attachment, one.mail, one.xfilter),
              ZAD_OK);
    std::vector<std::string> order;
    smtp_filterconf_t *r = nullptr;
    u_order_t *cur = zad_smtp_filterconf_first(&r);
    for (; r; r = zad_smtp_filterconf_next(cur))
        order.emplace_back(r->filtername);
    zad_smtp_filterconf_close(cur);
    // The key moved "one" from 10 to 30, past the 20 of "two".
    EXPECT_EQ(order, (std::vector<std::string>{"two", "one"}));
    filter_out moved("one");
    ASSERT_EQ(moved.read(), ZAD_OK);
    EXPECT_STREQ(moved.key, "one\n30");
    EXPECT_STREQ(moved.action, "forward\nmark");
    EXPECT_STREQ(moved.envelope, "to:a@x.test\nto:b@x.test");
    EXPECT_STREQ(moved.header, "Subject: x");
    EXPECT_STREQ(moved.attachment, "*.exe");
    EXPECT_STREQ(moved.mail, "fw@x.test");
    EXPECT_STREQ(moved.xfilter, "X-Filter: 1");

    // Empty texts remove the conditions; an empty action is stored empty.
    ASSERT_EQ(zad_smtp_filterconf_modify(s("one"), s(""), s(""), s(""), s(""), s(""), s("")),
              ZAD_OK);
    std::string rdn = "cn=one," + filter_rdn;
    EXPECT_EQ(stored(rdn, "pwkEnvelope"), std::vector<std::string>{});
    EXPECT_EQ(stored(rdn, "pwkHeader"), std::vector<std::string>{});
    EXPECT_EQ(stored(rdn, "pwkAttachment"), std::vector<std::string>{});
    EXPECT_EQ(stored(rdn, "pwkAction"), std::vector<std::string>{"pwkAction:"});
    filter_out empty("one");
    ASSERT_EQ(empty.read(), ZAD_OK);
    // The modify just before used the key without a number, so the rule kept its 30 while its
    // conditions were removed.
    EXPECT_STREQ(empty.key, "one\n30");
    EXPECT_STREQ(empty.action, "");
    EXPECT_STREQ(empty.envelope, "");
    EXPECT_EQ(zad_smtp_filterconf_delete(s("one")), ZAD_OK);
    EXPECT_EQ(zad_smtp_filterconf_delete(s("one")), ZAD_LDAPERR);
}
