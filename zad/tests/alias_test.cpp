// Aliases and list aliases against a real slapd and real cache files: every
// alias type, targets as items (order kept, repeats dropped, empty lines),
// names that need DN and filter escaping, the caller's-connection variants,
// the directory cursors, and the cache lookups and scans.
#include "accounts_fixture.h"
#include "zad_internal.h"

#include <set>

using namespace accounts;

namespace {

// Writes aliases and list aliases through the library and compares what is stored with what the
// library reads back. One slapd serves the whole suite, so entries left by one test are still
// there for the next, and the tests that add entries keep to different names. Those tests look at
// the raw attributes with entry() and values(), then read the entry again through the library. The
// cache test goes another way: it writes both cache files itself, calls zad_ldap_init, and only
// then looks up and scans.
char D[] = "example.test";
char ST[] = "store1.example.test";

// Start and stop are tied to the suite, not to each test, because starting means a new slapd
// loaded with the sample data. A new test must therefore expect entries made by earlier ones.
class Alias : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start("zadalias"); }
    static void TearDownTestSuite() { stop(); }
};

// Takes the uid already escaped for a DN and adds nothing itself, so a test states the exact
// escaped form it expects in the directory.
std::string group_dn(const std::string &escaped)
{
    return "uid=" + escaped + ",ou=Group,ou=example.test," + dir->basedn;
}

struct read_alias {
    unsigned long rc;
    long type;
    char config[2048], host[256];
};

read_alias get(const char *name, const char *domain = D)
{
    // The braces zero the whole struct, so after a failed lookup type is 0 and both strings are
    // empty unless the library wrote to them. Check rc before the other fields.
    read_alias r{};
    r.rc = zad_alias_search_mng(const_cast<char *>(domain), const_cast<char *>(name), &r.type,
                                r.config, r.host);
    return r;
}

TEST_F(Alias, EveryTypeIsStoredAsItsWord)
{
    struct Row { long type; const char *word, *config; } rows[] = {
        {0, "alias", "alice\nbob@example.test"},
        {1, "path", "/home/mail/#alias/example.test/p"},
        {2, "command", "/opt/valmora/mail/listproc/listproc.so l1 /c"},
        {3, "include", "/home/mail/#alias/example.test/inc"},
        {4, "delete", "/dev/null"},
    };
    for (const auto &r : rows) {
        std::string name = std::string("t-") + r.word;
        ASSERT_EQ(zad_alias_add(D, name.data(), r.type, const_cast<char *>(r.config), ST), ZAD_OK);
        std::string e = entry(group_dn(name));
        EXPECT_EQ(values(e, "pwkNotice"), std::vector<std::string>{r.word});
        EXPECT_EQ(values(e, "cn"), std::vector<std::string>{"alias"});
        EXPECT_EQ(values(e, "pwkOwner"), std::vector<std::string>{name});
        read_alias a = get(name.c_str());
        ASSERT_EQ(a.rc, ZAD_OK);
        EXPECT_EQ(a.type, r.type);
        EXPECT_STREQ(a.config, r.config);
        EXPECT_STREQ(a.host, ST);
    }
    // Types run from 0 to 4. The next check makes sure that the refused type 5 left no entry
    // behind.
    EXPECT_EQ(zad_alias_add(D, const_cast<char *>("t-bad"), 5, const_cast<char *>("x"), ST),
              ZAD_LDAPERR);
    EXPECT_EQ(entry(group_dn("t-bad")), "");
    // An unknown word reads as a plain alias.
    ASSERT_EQ(dir->modify("dn: " + group_dn("t-path") +
                          "\nchangetype: modify\nreplace: pwkNotice\npwkNotice: Path\n"),
              0);
    // The entry had type 1 as "path"; "Path" differs only in case and already counts as unknown,
    // so the word is compared with case.
    EXPECT_EQ(get("t-path").type, 0);
    // An entry without targets is not found.
    ASSERT_EQ(zad_alias_add(D, const_cast<char *>("t-empty"), 4, const_cast<char *>(""), ST),
              ZAD_OK);
    EXPECT_EQ(get("t-empty").rc, ZAD_NOTFOUND);
    // Two different failures: an entry that exists without targets gives ZAD_NOTFOUND, a missing
    // entry gives ZAD_LDAPERR.
    EXPECT_EQ(get("t-nosuch").rc, ZAD_LDAPERR);
}

TEST_F(Alias, TargetsKeepTheirOrderAndDropRepeats)
{
    char name[] = "multi";
    // Five items go in: z, an empty line, y, z again and x. An add drops the empty line and the
    // second z, which leaves three values in the order given.
    ASSERT_EQ(zad_alias_add(D, name, 0, const_cast<char *>("z@x.test\n\ny@x.test\nz@x.test\nx@x.test"), ST),
              ZAD_OK);
    EXPECT_EQ(values(entry(group_dn(name)), "pwkMember"),
              (std::vector<std::string>{"z@x.test", "y@x.test", "x@x.test"}));
    EXPECT_STREQ(get(name).config, "z@x.test\ny@x.test\nx@x.test");

    // A modify keeps an empty line as a value of one LF, once.
    ASSERT_EQ(zad_alias_modify(D, name, 0, const_cast<char *>("a@x.test\n\nb@x.test"), ST), ZAD_OK);
    // The stored value is a single LF, since the empty line must survive as a value of its own. On
    // reading it becomes an empty line between the two targets again.
    EXPECT_EQ(values(entry(group_dn(name)), "pwkMember"),
              (std::vector<std::string>{"a@x.test", "\n", "b@x.test"}));
    EXPECT_STREQ(get(name).config, "a@x.test\n\nb@x.test");
    // The items are a, empty, empty, b, a and A. The second empty line and the second a are
    // repeats and go, while A stays because the comparison minds case. The LF at the very end adds
    // no value.
    ASSERT_EQ(zad_alias_modify(D, name, 0,
                               const_cast<char *>("a@x.test\n\n\nb@x.test\na@x.test\nA@x.test\n"),
                               ST),
              ZAD_OK);
    EXPECT_EQ(values(entry(group_dn(name)), "pwkMember"),
              (std::vector<std::string>{"a@x.test", "\n", "b@x.test", "A@x.test"}));
    EXPECT_STREQ(get(name).config, "a@x.test\n\nb@x.test\nA@x.test");
}

TEST_F(Alias, NamesAreEscapedInDnsAndFilters)
{
    // The two arrays run in parallel: the name as the caller gives it and its form in a DN. A DN
    // needs a backslash before a leading "#" or space, but none before "*" or parentheses; those
    // matter in search filters instead, so both kinds of escaping are covered.
    const char *odd[] = {"#a,b+c;d<e>\"f\\g", "st*r(x)", "*", " lead"};
    const char *escaped[] = {"\\#a\\,b\\+c\\;d\\<e\\>\\\"f\\\\g", "st*r(x)", "*", "\\ lead"};
    // A second alias has to exist so that a lookup of "*" taken as a wildcard would match more
    // than the one entry meant. Each name also gets its own target, which shows a mix-up.
    ASSERT_EQ(zad_alias_add(D, const_cast<char *>("star"), 0, const_cast<char *>("s@x.test"), ST),
              ZAD_OK);
    for (size_t i = 0; i < 4; i++) {
        std::string cfg = std::string("to") + std::to_string(i) + "@x.test";
        ASSERT_EQ(zad_alias_add(D, const_cast<char *>(odd[i]), 0, cfg.data(), ST), ZAD_OK) << odd[i];
        EXPECT_EQ(values(entry(group_dn(escaped[i])), "uid"), std::vector<std::string>{odd[i]});
        read_alias a = get(odd[i]);
        ASSERT_EQ(a.rc, ZAD_OK) << odd[i];
        EXPECT_EQ(std::string(a.config), cfg);
    }
    // A caller's filter built with the escaping finds exactly one entry.
    alias_t *first;
    // Unescaped, (uid=*) would match every alias in the domain; the count of 1 shows that the star
    // was taken literally.
    std::string f = zad_filter("(&(cn=alias)(uid=%s))", {"*"});
    u_order_t *cur = zad_alias_search_filter(D, f.c_str(), &first);
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->usize, 1);
    EXPECT_STREQ(first->alias, "*");
    zad_alias_close(cur);

    char owner[256], cfg[512], host[256];
    long type, expire, logread;
    ASSERT_EQ(zad_alias_ml_add(D, const_cast<char *>(odd[0]), const_cast<char *>("o@x.test"), 2,
                               const_cast<char *>("/m.so x"), ST, 0, 1),
              ZAD_LDAPERR);   // the name is taken by the alias
    // Aliases and list aliases share one DN form under ou=Group, so the name becomes free for a
    // list only after the alias is deleted.
    ASSERT_EQ(zad_alias_delete(D, const_cast<char *>(odd[0])), ZAD_OK);
    ASSERT_EQ(zad_alias_ml_add(D, const_cast<char *>(odd[0]), const_cast<char *>("o@x.test"), 2,
                               const_cast<char *>("/m.so x"), ST, 0, 1),
              ZAD_OK);
    ASSERT_EQ(zad_alias_ml_search_mng(D, const_cast<char *>(odd[0]), owner, &type, cfg, host,
                                      &expire, &logread),
              ZAD_OK);
    EXPECT_STREQ(cfg, "/m.so x");
}

TEST_F(Alias, ListAliasesOnOwnAndCallersConnections)
{
    char owner[256], cfg[512], host[256];
    long type, expire, logread;
    ASSERT_EQ(zad_alias_ml_add(D, const_cast<char *>("l1"), const_cast<char *>("alice@example.test"),
                               2, const_cast<char *>("/opt/valmora/mail/listproc/listproc.so l1"),
                               ST, 30, 1),
              ZAD_OK);
    std::string e = entry(group_dn("l1"));
    EXPECT_EQ(values(e, "cn"), std::vector<std::string>{"ml"});
    EXPECT_EQ(values(e, "pwkExpire"), std::vector<std::string>{"30"});
    EXPECT_EQ(values(e, "pwkMlLogRead"), std::vector<std::string>{"1"});
    ASSERT_EQ(zad_alias_ml_search_mng(D, const_cast<char *>("l1"), owner, &type, cfg, host, &expire,
                                      &logread),
              ZAD_OK);
    EXPECT_STREQ(owner, "alice@example.test");
    EXPECT_EQ(type, 2);
    EXPECT_STREQ(cfg, "/opt/valmora/mail/listproc/listproc.so l1");
    EXPECT_EQ(expire, 30);
    EXPECT_EQ(logread, 1);

    // Several values: the first one counts.
    ASSERT_EQ(dir->modify("dn: " + group_dn("l1") + "\nchangetype: modify\nadd: pwkMember\n"
                          "pwkMember: second\n"),
              0);
    ASSERT_EQ(zad_alias_ml_search_mng(D, const_cast<char *>("l1"), owner, &type, cfg, host, &expire,
                                      &logread),
              ZAD_OK);
    EXPECT_STREQ(cfg, "/opt/valmora/mail/listproc/listproc.so l1");

    LDAP *ld = nullptr;
    ASSERT_EQ(zad_getld(&ld), 0);
    // The setting of a list alias is not split into items as an alias's targets are, so the text
    // with its line break comes back whole.
    ASSERT_EQ(zad_alias_ml_modify2(&ld, D, const_cast<char *>("l1"), const_cast<char *>("bob@example.test"),
                                   0, const_cast<char *>("line one\nline two"), ST, -1, 0),
              ZAD_OK);
    ASSERT_EQ(zad_alias_ml_search_mng2(&ld, D, const_cast<char *>("l1"), owner, &type, cfg, host,
                                       &expire, &logread),
              ZAD_OK);
    EXPECT_STREQ(owner, "bob@example.test");
    EXPECT_STREQ(cfg, "line one\nline two");   // one value, line break included
    EXPECT_EQ(expire, -1);
    ASSERT_EQ(zad_alias_ml_add2(&ld, D, const_cast<char *>("l2"), const_cast<char *>("o"), 0,
                                const_cast<char *>("x"), ST, 0, 0),
              ZAD_OK);
    EXPECT_EQ(zad_alias_ml_add2(&ld, D, const_cast<char *>("l2"), const_cast<char *>("o"), 0,
                                const_cast<char *>("x"), ST, 0, 0),
              ZAD_LDAPERR);
    EXPECT_EQ(zad_alias_ml_delete3(&ld, D, const_cast<char *>("l2")), ZAD_OK);
    // A second delete of l2 shows how the calls differ for a missing entry: zad_alias_ml_delete3
    // and zad_alias_delete2 give ZAD_NOTFOUND, while zad_alias_ml_delete2 gives ZAD_LDAPERR.
    EXPECT_EQ(zad_alias_ml_delete3(&ld, D, const_cast<char *>("l2")), ZAD_NOTFOUND);
    EXPECT_EQ(zad_alias_ml_delete2(&ld, D, const_cast<char *>("l2")), ZAD_LDAPERR);
    EXPECT_EQ(zad_alias_delete2(&ld, D, const_cast<char *>("l2")), ZAD_NOTFOUND);
    EXPECT_EQ(zad_alias_ml_delete2(&ld, D, const_cast<char *>("l1")), ZAD_OK);
    EXPECT_NE(ld, nullptr);
    zad_freeld(&ld);
    std::string log = testdir::log_text();
    // The log shows LDAP result codes in hexadecimal: 0x44 is 68, entry already exists, from the
    // second add of l2, and 0x20 is 32, no such object, from the deletes of a missing entry.
    EXPECT_NE(log.find("lvl=1 num=3: ldap_add_s: Already exists(0x44)"), std::string::npos);
    EXPECT_NE(log.find("lvl=1 num=3: ldap_delete_s: No such object(0x20)"), std::string::npos);
    EXPECT_EQ(zad_alias_ml_delete(D, const_cast<char *>("l1")), ZAD_LDAPERR);
}

TEST_F(Alias, DirectoryCursorsFollowTheCallersFilter)
{
    alias_t *a;
    u_order_t *cur = zad_alias_search_filter(
        D, "(&(objectClass=postwickServerAlias)(cn=alias)(modifyTimestamp>=20000101000000Z))", &a);
    ASSERT_NE(cur, nullptr);
    std::map<std::string, alias_t> got;
    for (; a; a = zad_alias_next_mng(cur))
        got[a->alias] = *a;
    // The end of a scan is stable: asking again after the last entry keeps giving null, and the
    // cursor still has to be closed.
    EXPECT_EQ(zad_alias_next_mng(cur), nullptr);
    EXPECT_EQ(zad_alias_next_mng(cur), nullptr);
    zad_alias_close(cur);
    ASSERT_EQ(got.count("info"), 1u);
    EXPECT_STREQ(got["info"].config, "alice\nbob@example.test");
    EXPECT_EQ(got["noreply"].type, 4u);
    // A directory time such as 20000101000000Z has 14 digits and the Z, 15 characters in all.
    EXPECT_EQ(strlen(got["info"].modifyt), 15u);
    EXPECT_EQ(got.count("sample-ml"), 0u);

    alias_ml_t *m;
    cur = zad_alias_ml_search_filter(D, "(&(objectClass=postwickServerAlias)(cn=ml))", &m);
    ASSERT_NE(cur, nullptr);
    std::map<std::string, alias_ml_t> lists;
    for (; m; m = zad_alias_ml_next_mng(cur))
        lists[m->alias] = *m;
    zad_alias_ml_close(cur);
    ASSERT_EQ(lists.count("sample-ml-control"), 1u);
    EXPECT_STREQ(lists["sample-ml-control"].config,
                 "/opt/valmora/mail/listproc/listproc.so sample-ml /c");
    EXPECT_STREQ(lists["sample-ml"].owner, "alice@example.test");
    EXPECT_EQ(lists["sample-ml"].type, 2u);

    EXPECT_EQ(zad_alias_search_filter(D, "(uid=nobody)", &a), nullptr);
    EXPECT_EQ(a, nullptr);
}

TEST_F(Alias, MailPathReadsTheCaches)
{
    // The key is the address; the value holds setting, host and type. Inside the quoted setting a
    // CR stands for a line break, and quotes and backslashes carry a backslash. One record has too
    // few fields and one belongs to another domain, for the failure and scan checks below.
    write_cache("alias", {
        {"info@example.test", "\"alice\rbob@example.test\",store1,0"},
        {"quoted@example.test", "\"say \\\"hi\\\", then \\\\ go\",\"store1\",2"},
        {"broken@example.test", "only,two"},
        {"other@other.test", "x,h,0"},
    });
    // List records hold setting, host, owner, type and expiry, so the numbers 0 and 7 of crml are
    // its type and its expiry.
    write_cache("aliasml", {
        {"sample-ml@example.test", "\"/opt/valmora/mail/listproc/listproc.so sample-ml\",store1,"
                                   "\"alice@example.test\",2,0"},
        {"crml@example.test", "\"a\rb\",h,o,0,7"},
    });
    zad_ldap_init();
    long type;
    char cfg[2048], host[256], owner[256];
    // The cache key is in lower case, so finding it as INFO shows that the case of the name does
    // not matter.
    ASSERT_EQ(zad_alias_search(D, const_cast<char *>("INFO"), &type, cfg, host), ZAD_OK);
    EXPECT_STREQ(cfg, "alice\nbob@example.test");
    EXPECT_STREQ(host, "store1");
    EXPECT_EQ(type, 0);
    ASSERT_EQ(zad_alias_search(D, const_cast<char *>("quoted"), &type, cfg, host), ZAD_OK);
    EXPECT_STREQ(cfg, "say \"hi\", then \\ go");
    EXPECT_EQ(type, 2);
    // A list alias answers an alias lookup.
    ASSERT_EQ(zad_alias_search(D, const_cast<char *>("sample-ml"), &type, cfg, host), ZAD_OK);
    EXPECT_EQ(type, 2);
    EXPECT_STREQ(cfg, "/opt/valmora/mail/listproc/listproc.so sample-ml");
    EXPECT_EQ(zad_alias_search(D, const_cast<char *>("broken"), &type, cfg, host), ZAD_LDAPERR);
    EXPECT_EQ(zad_alias_search(D, const_cast<char *>("none"), &type, cfg, host), ZAD_NOTFOUND);

    long expire;
    ASSERT_EQ(zad_alias_ml_search(D, const_cast<char *>("crml"), owner, &type, cfg, host, &expire),
              ZAD_OK);
    EXPECT_STREQ(cfg, "a\rb");   // a list alias's setting keeps its CRs
    EXPECT_STREQ(owner, "o");
    EXPECT_EQ(expire, 7);

    std::set<std::string> names;
    alias_t *a;
    u_order_t *cur = zad_alias_first(D, &a);
    ASSERT_NE(cur, nullptr);
    for (; a; a = zad_alias_next(cur)) {
        names.insert(a->alias);
        if (std::string(a->alias) == "info") {
            EXPECT_STREQ(a->config, "alice\nbob@example.test");
        }
    }
    EXPECT_EQ(zad_alias_next(cur), nullptr);
    zad_alias_close(cur);
    EXPECT_EQ(names.count("other"), 0u);
    // Only info and quoted are readable records of this domain, hence at most two names. How many
    // come up depends on where the scan meets the broken record, so the loop checks info only if
    // it appears.
    EXPECT_LE(names.size(), 2u);   // the broken record ends the scan where it stands

    std::map<std::string, std::string> lists;
    alias_ml_t *m;
    cur = zad_alias_ml_first(D, &m);
    ASSERT_NE(cur, nullptr);
    for (; m; m = zad_alias_ml_next(cur))
        lists[m->alias] = m->config;
    zad_alias_ml_close(cur);
    // All list records are well formed, so here the scan must be complete and the whole map can be
    // compared.
    EXPECT_EQ(lists, (std::map<std::string, std::string>{
                         {"crml", "a\rb"},
                         {"sample-ml", "/opt/valmora/mail/listproc/listproc.so sample-ml"}}));
    EXPECT_EQ(zad_alias_ml_first(const_cast<char *>("nowhere.test"), &m), nullptr);
}

} // namespace
