// Domains against a real slapd: the seven entries of a new domain and their
// DNs, the settings entry, the runtime walk, status bits, the watermark,
// paged lists of received names and storage servers, and the walks of the
// console.
#include "accounts_fixture.h"

#include <algorithm>

using namespace accounts;

namespace {

// Settings entries loaded as raw LDIF because zad_domain_add2 writes a status, which these cases
// must vary: bare.test has status 0x4 but no received names, storage servers or watermark,
// nostatus.test has no status at all, and missing.test holds 32768 (0x8000), the bit that counts
// as no status. The values are written in hex and in decimal, so both notations get read.
const char *raw_domains = R"(dn: cn=bare.test,ou=domainconfig,@BASEDN@
objectClass: organizationalRole
objectClass: postwickServerDomain
cn: bare.test
pwkDomain: bare.test
pwkDefaultDomainStatus: 0x4

dn: cn=nostatus.test,ou=domainconfig,@BASEDN@
objectClass: organizationalRole
objectClass: postwickServerDomain
cn: nostatus.test
pwkDomain: nostatus.test

dn: cn=missing.test,ou=domainconfig,@BASEDN@
objectClass: organizationalRole
objectClass: postwickServerDomain
cn: missing.test
pwkDomain: missing.test
pwkDefaultDomainStatus: 32768
)";

// The directory is started once for the suite and stopped after its last test, so domains made by
// one test are still there for the next. Each test therefore creates domains under names of its
// own, and checks on a walk look up names or compare two walks instead of expecting a fixed total.
class Domain : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start("zaddomain", {raw_domains}); }
    static void TearDownTestSuite() { stop(); }
};

// Needs the running directory, since dir supplies the base DN. There is no space after the commas
// here, while the DNs in the log have one, so this string can't be used to search the log.
std::string settings_dn(const std::string &d) { return "cn=" + d + ",ou=domainconfig," + dir->basedn; }

// Holds copies of the strings, so the results can still be read after the cursor they came from is
// closed.
struct walked {
    std::string name, recvdn, synctime;
};

// Runs the runtime walk from start to close. zad_domain_first returns the cursor and delivers the
// first domain through d; a null d ends the loop. Asking once more after the end must give null
// again, and that has to be checked before the cursor is closed.
std::vector<walked> walk()
{
    std::vector<walked> out;
    domain_t *d;
    u_order_t *cur = zad_domain_first(&d);
    for (; d; d = zad_domain_next(cur))
        out.push_back({d->domain, d->recvdn, d->synctime});
    EXPECT_EQ(zad_domain_next(cur), nullptr);
    zad_domain_close(cur);
    return out;
}

// Returns a pointer into w, valid while that vector lives unchanged, or null when the name is
// absent. The tests use the null to show that the walk skipped a domain.
const walked *find(const std::vector<walked> &w, const std::string &name)
{
    for (auto &x : w) {
        if (x.name == name)
            return &x;
    }
    return nullptr;
}

TEST_F(Domain, NewDomainGetsSevenEntriesInOrder)
{
    // The log keeps growing over the suite, so its length is noted first and only the text added
    // by this call is searched.
    std::string before = testdir::log_text();
    ASSERT_EQ(zad_domain_add2(const_cast<char *>("new.test"),
                              const_cast<char *>("mx.new.test\nmail.new.test"),
                              const_cast<char *>("store1.example.test"), 0),
              ZAD_OK);
    std::string log = testdir::log_text().substr(before.size());
    // With the closing quote here and the opening quote after base= below, a search line matches a
    // whole DN. Without them "ou=new.test" would also be found inside "ou=People, ou=new.test".
    const std::string b = ", " + dir->basedn + "\"";
    const char *dns[] = {
        "ou=new.test", "cn=new.test, ou=domainconfig", "ou=People, ou=new.test",
        "ou=Group, ou=new.test", "ou=mlini for ml, ou=new.test",
        "ou=helpmsg for ml, ou=new.test", "ou=welcomemsg for ml, ou=new.test",
    };
    // Each search starts where the previous entry was found, so an entry logged too early is
    // missed and the test fails. This matters because a parent must exist before its children can
    // be added.
    size_t at = 0;
    for (const char *dn : dns) {
        std::string line = std::string("ADD   : base=\"") + dn + b;
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
    std::string e = entry(settings_dn("new.test"));
    EXPECT_EQ(values(e, "objectClass"),
              (std::vector<std::string>{"organizationalRole", "postwickServerDomain"}));
    EXPECT_EQ(values(e, "pwkmodifyTimestamp"), std::vector<std::string>{"20020101000000Z"});
    EXPECT_EQ(values(e, "pwkRecvdn"), (std::vector<std::string>{"mx.new.test", "mail.new.test"}));
    EXPECT_EQ(values(e, "pwkStsvr"), std::vector<std::string>{"store1.example.test"});
    EXPECT_EQ(values(e, "pwkDefaultDomainStatus"), std::vector<std::string>{"0"});
    EXPECT_EQ(values(entry("ou=mlini for ml,ou=new.test," + dir->basedn), "ou"),
              std::vector<std::string>{"mlini for ml"});

    // Again over the existing subtree: the new values win, the watermark
    // goes back to its first value.
    ASSERT_EQ(zad_domain_modify_synctime(const_cast<char *>("new.test"),
                                         const_cast<char *>("20260101000000Z")),
              ZAD_OK);
    // Shows that the watermark really moved, so that finding the first value again after the next
    // call proves a reset.
    EXPECT_EQ(values(entry(settings_dn("new.test")), "pwkmodifyTimestamp"),
              std::vector<std::string>{"20260101000000Z"});
    ASSERT_EQ(zad_domain_add2(const_cast<char *>("new.test"), const_cast<char *>("mx.new.test"),
                              const_cast<char *>("store1.example.test"), 4),
              ZAD_OK);
    e = entry(settings_dn("new.test"));
    EXPECT_EQ(values(e, "pwkmodifyTimestamp"), std::vector<std::string>{"20020101000000Z"});
    EXPECT_EQ(values(e, "pwkRecvdn"), std::vector<std::string>{"mx.new.test"});
    EXPECT_EQ(values(e, "pwkDefaultDomainStatus"), std::vector<std::string>{"4"});

    // Plain creation refuses an existing domain.
    EXPECT_EQ(zad_domain_add(const_cast<char *>("new.test"), const_cast<char *>(""),
                             const_cast<char *>(""), 0, 0),
              ZAD_LDAPERR);
}

TEST_F(Domain, WalkSeesLiveDomainsOnly)
{
    // Statuses 2 and 3 share the bit of value 2, which marks a domain being deleted. Statuses
    // without it, such as 0 here and 4 on bare.test, stay visible.
    for (auto [name, status] : {std::pair{"live.test", 0UL}, {"gone.test", 3UL}, {"going.test", 2UL}})
        ASSERT_EQ(zad_domain_add2(const_cast<char *>(name), const_cast<char *>(""),
                                  const_cast<char *>("store1.example.test"), status),
                  ZAD_OK);
    // Taken after the domains are added, so that the count below covers messages of the walk
    // alone.
    std::string before = testdir::log_text();
    auto w = walk();
    std::string log = testdir::log_text().substr(before.size());
    ASSERT_NE(find(w, "example.test"), nullptr);
    EXPECT_EQ(find(w, "example.test")->recvdn, "mail.example.test");
    EXPECT_EQ(find(w, "example.test")->synctime, "20020101000000Z");
    ASSERT_NE(find(w, "live.test"), nullptr);
    EXPECT_EQ(find(w, "live.test")->recvdn, "");   // written as an empty line
    ASSERT_NE(find(w, "bare.test"), nullptr);      // status 0x4, no received names
    EXPECT_EQ(find(w, "bare.test")->recvdn, "");
    EXPECT_EQ(find(w, "gone.test"), nullptr);
    EXPECT_EQ(find(w, "going.test"), nullptr);
    EXPECT_EQ(find(w, "nostatus.test"), nullptr);
    EXPECT_EQ(find(w, "missing.test"), nullptr);   // the "no status" bit
    // Counts the messages by moving one character past each hit. Two are expected, for
    // nostatus.test and missing.test; the domains being deleted are left out without this message.
    size_t n = 0;
    for (size_t p = 0; (p = log.find("lvl=5 num=20 sys: ERR: DomainStatus not found", p)) !=
                       std::string::npos;
         p++)
        n++;
    EXPECT_EQ(n, 2u);
}

TEST_F(Domain, StatusChangesAndRewrites)
{
    char name[] = "status.test";
    ASSERT_EQ(zad_domain_add2(name, const_cast<char *>("a.status.test\nb.status.test"),
                              const_cast<char *>("s1\ns2"), 0),
              ZAD_OK);
    // A page is up to 512 characters and a terminator; a watermark such as 20020101000000Z is 15
    // characters and a terminator.
    char page[513], sync[16];
    unsigned long status, last;

    // modop 1 with no lists: only the status moves.
    ASSERT_EQ(zad_domain_modify(name, nullptr, nullptr, 2, 1), ZAD_OK);
    // The _mng search still returns a domain with status 2 and reports that status, while the
    // plain searches below answer ZAD_NOTFOUND for the same entry.
    ASSERT_EQ(zad_domain_search_mng(name, nullptr, page, sync, &status, &last), ZAD_OK);
    EXPECT_EQ(status, 2u);
    EXPECT_STREQ(page, "a.status.test\nb.status.test");
    EXPECT_STREQ(sync, "20020101000000Z");
    EXPECT_EQ(zad_domain_search(name, nullptr, page, sync, &last), ZAD_NOTFOUND);   // being deleted
    EXPECT_EQ(zad_domain_stsvr_search(name, nullptr, page, &last), ZAD_NOTFOUND);

    // modop 1 with lists: replaced.
    ASSERT_EQ(zad_domain_modify(name, const_cast<char *>("c.status.test"), nullptr, 0, 1), ZAD_OK);
    ASSERT_EQ(zad_domain_search(name, nullptr, page, sync, &last), ZAD_OK);
    EXPECT_STREQ(page, "c.status.test");
    ASSERT_EQ(zad_domain_stsvr_search(name, nullptr, page, &last), ZAD_OK);
    // The storage server list was passed as null, and with modop 1 that leaves the stored servers
    // alone while the received names are replaced.
    EXPECT_STREQ(page, "s1\ns2");

    // modop 0: the entry rewritten in one step, without its watermark.
    ASSERT_EQ(zad_domain_modify(name, const_cast<char *>("d.status.test"), nullptr, 1, 0), ZAD_OK);
    std::string e = entry(settings_dn("status.test"));
    EXPECT_EQ(values(e, "pwkRecvdn"), std::vector<std::string>{"d.status.test"});
    // With modop 0 a null list clears the attribute, unlike modop 1, where it means no change.
    EXPECT_TRUE(values(e, "pwkStsvr").empty());
    EXPECT_TRUE(values(e, "pwkmodifyTimestamp").empty());
    EXPECT_EQ(values(e, "pwkDefaultDomainStatus"), std::vector<std::string>{"1"});
    EXPECT_EQ(values(e, "pwkDomain"), std::vector<std::string>{"status.test"});
    EXPECT_EQ(zad_domain_stsvr_search_mng(name, nullptr, page, &status, &last), ZAD_OK);
    // An empty list of servers is a successful result with an empty page, not ZAD_NOTFOUND.
    EXPECT_STREQ(page, "");
    EXPECT_EQ(status, 1u);
    ASSERT_EQ(zad_domain_modify(name, nullptr, nullptr, 0, 1), ZAD_OK);   // leave one default

    // A rewrite the directory refuses leaves the entry as it was: here the
    // entry carries a class the rewrite would drop while its value stays.
    ASSERT_EQ(dir->modify("dn: " + settings_dn("status.test") +
                          "\nchangetype: modify\nadd: objectClass\nobjectClass: postwickServerUser\n"
                          "-\nadd: pwkStatus\npwkStatus: 1\n"),
              0);
    EXPECT_EQ(zad_domain_modify(name, const_cast<char *>("e.status.test"), const_cast<char *>("s9"),
                                0, 0),
              ZAD_LDAPERR);
    // The refused call carried new names, servers and status. The old name and status 0 must both
    // survive, which rules out a rewrite that deletes first and adds afterwards.
    e = entry(settings_dn("status.test"));
    EXPECT_EQ(values(e, "pwkRecvdn"), std::vector<std::string>{"d.status.test"});
    EXPECT_EQ(values(e, "pwkDefaultDomainStatus"), std::vector<std::string>{"0"});
    EXPECT_EQ(values(e, "pwkDomain"), std::vector<std::string>{"status.test"});

    // No settings entry at all: the search itself fails, nothing is made.
    EXPECT_EQ(zad_domain_modify(const_cast<char *>("absent.test"), nullptr, nullptr, 0, 0),
              ZAD_LDAPERR);
    EXPECT_EQ(zad_domain_search_mng(const_cast<char *>("absent.test"), nullptr, page, sync,
                                    &status, &last),
              ZAD_LDAPERR);
    EXPECT_EQ(zad_domain_search_mng(const_cast<char *>("nostatus.test"), nullptr, page, sync,
                                    &status, &last),
              ZAD_NOTFOUND);
    // An entry without a status gives ZAD_NOTFOUND but still fills in status, which tells it apart
    // from the missing entry above, where the search gives ZAD_LDAPERR.
    EXPECT_EQ(status, ZAD_DOMAIN_NOSTATUS);
    EXPECT_NE(testdir::log_text().find("lvl=5 num=9 sys: ERR: DomainStatus not found"),
              std::string::npos);
}

TEST_F(Domain, ReceivedNamesComeInPagesOf512Characters)
{
    // Builds 100 names of 10 characters joined by newlines, 1099 characters in all, so the list
    // needs three pages.
    std::string names;
    for (int i = 0; i < 100; i++) {
        char n[16];
        snprintf(n, sizeof n, "rcvd%03d.jp", i);   // 10 characters
        names += (i ? "\n" : "") + std::string(n);
    }
    char name[] = "paged.test";
    ASSERT_EQ(zad_domain_add2(name, names.data(), const_cast<char *>("st"), 0), ZAD_OK);
    char page[513], sync[16];
    unsigned long last;
    ASSERT_EQ(zad_domain_search(name, nullptr, page, sync, &last), ZAD_OK);
    // Names are not split across pages: 46 names take 46 * 11 - 1 = 505 characters, and a 47th
    // would make 516, over the limit of 512. last is 1 while more names follow.
    EXPECT_EQ(strlen(page), 46u * 11 - 1);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(std::string(page).substr(0, 10), "rcvd000.jp");
    // The previous page given in the same buffer.
    ASSERT_EQ(zad_domain_search(name, page, page, sync, &last), ZAD_OK);
    EXPECT_EQ(std::string(page).substr(0, 10), "rcvd046.jp");
    EXPECT_EQ(last, 1u);
    ASSERT_EQ(zad_domain_search(name, page, page, sync, &last), ZAD_OK);
    // Two pages covered names 0 to 91, so the third starts at offset 92 * 11 = 1012 and holds the
    // remaining eight. last drops to 0 here.
    EXPECT_EQ(std::string(page), names.substr(92 * 11));
    EXPECT_EQ(last, 0u);
    // The next page is located by names from the previous one, so a previous page whose names are
    // not in the list leaves no place to continue from.
    EXPECT_EQ(zad_domain_search(name, const_cast<char *>("x\nnot.there"), page, sync, &last),
              ZAD_NOTFOUND);
}

TEST_F(Domain, RepeatedItemsAreDroppedNotRefused)
{
    char name[] = "repeat.test";
    ASSERT_EQ(zad_domain_add2(name, const_cast<char *>("a.test\na.test\n\nb.test\n\nA.test"),
                              const_cast<char *>("st1\nst1"), 0),
              ZAD_OK);
    std::string e = entry(settings_dn("repeat.test"));
    // The second a.test and the second empty line are dropped. A.test stays, because items are
    // compared with case.
    EXPECT_EQ(values(e, "pwkRecvdn").size(), 4u);   // a.test, one empty line, b.test, A.test
    EXPECT_EQ(values(e, "pwkStsvr"), std::vector<std::string>{"st1"});
    char page[513], sync[16];
    unsigned long last;
    ASSERT_EQ(zad_domain_search(name, nullptr, page, sync, &last), ZAD_OK);
    EXPECT_STREQ(page, "a.test\n\nb.test\nA.test");

    // Adding names and a status the domain has already is no failure either.
    ASSERT_EQ(zad_domain_add(name, const_cast<char *>("b.test\nc.test"), const_cast<char *>("st1\nst2"),
                             0, 1),
              ZAD_OK);
    ASSERT_EQ(zad_domain_search(name, nullptr, page, sync, &last), ZAD_OK);
    // With a last argument of 1, zad_domain_add merges into the existing entry: b.test is already
    // there and c.test goes to the end. zad_domain_add2 would have replaced the list.
    EXPECT_STREQ(page, "a.test\n\nb.test\nA.test\nc.test");
    e = entry(settings_dn("repeat.test"));
    EXPECT_EQ(values(e, "pwkStsvr"), (std::vector<std::string>{"st1", "st2"}));
    EXPECT_EQ(values(e, "pwkDefaultDomainStatus"), std::vector<std::string>{"0"});
}

TEST_F(Domain, ConsoleWalksDomainsWithTheirStorageServers)
{
    // The server's order, as the runtime walk and the console walk see it.
    std::vector<std::string> order;
    char domain[256], stsvr[513];
    unsigned long status, last;
    // This walk has no cursor. Each step is given the previous domain's name and finds its
    // successor, and the same buffer may serve as input and output.
    unsigned long rc = zad_domain_stsvr_first_mng(domain, nullptr, stsvr, &status, &last);
    ASSERT_EQ(rc, ZAD_OK);
    EXPECT_STREQ(domain, "example.test");
    EXPECT_STREQ(stsvr, "store1.example.test");
    EXPECT_EQ(status, 1u);
    order.push_back(domain);
    for (;;) {
        rc = zad_domain_stsvr_next_mng(domain, domain, nullptr, stsvr, &status, &last);
        if (rc != ZAD_OK)
            break;
        order.push_back(domain);
    }
    // The loop stops on any result but ZAD_OK, so this separates a normal end from a failed
    // search.
    EXPECT_EQ(rc, ZAD_END);
    // The console walk includes domains without a status, which the runtime walk leaves out.
    EXPECT_NE(std::find(order.begin(), order.end(), "nostatus.test"), order.end());

    std::vector<std::string> live;
    ASSERT_EQ(zad_domain_stsvr_first(domain, nullptr, stsvr, &last), ZAD_OK);
    live.push_back(domain);
    while (zad_domain_stsvr_next(domain, domain, nullptr, stsvr, &last) == ZAD_OK)
        live.push_back(domain);
    std::vector<std::string> expected;
    for (auto &w : walk())
        expected.push_back(w.name);
    // Comparing vectors checks the order too, and would expose a loop above that ended early on an
    // error.
    EXPECT_EQ(live, expected);   // the same domains as the runtime walk

    EXPECT_EQ(zad_domain_stsvr_next_mng(const_cast<char *>("unknown.test"), domain, nullptr,
                                        stsvr, &status, &last),
              ZAD_OK);
    // An unknown previous domain gives ZAD_OK with an empty name, not ZAD_END, so a caller has to
    // check the name as well as the result.
    EXPECT_STREQ(domain, "");
    EXPECT_EQ(zad_domain_stsvr_next_mng(const_cast<char *>(order.back().c_str()), domain, nullptr,
                                        stsvr, &status, &last),
              ZAD_END);
}

} // namespace
