/*
 * netacl_test.cpp - the access lists, the wildcard matcher (results and
 * match_str, bounded time on crafted input), the domain matcher and the
 * choice of a delivery rule.
 */
#include "conf.h"
#include "smtp_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace {

// The result is in network byte order, the form in which the lists hold and compare addresses.
u_long ip(const char *s)
{
    return inet_addr(s);
}

TEST(NetAcl, NetworksAndMasks)
{
    smtptest::root_with_log();
    EXPECT_EQ(netacl_check(ip("10.0.0.1")), 0) << "an empty list trusts nobody";
    ASSERT_EQ(netacl_add("192.168.10.7", "255.255.255.0"), 1);
    EXPECT_EQ(g_acl_top->ipa, ip("192.168.10.0"));
    EXPECT_EQ(netacl_add("10.1.2.3", "255.255.255.255"), 1);

    struct {
        const char *addr;
        int trusted;
    } rows[] = {{"192.168.10.200", 1}, {"192.168.10.0", 1}, {"192.168.11.1", 0},
                {"10.1.2.3", 1},       {"10.1.2.4", 0},     {"8.8.8.8", 0}};
    for (const auto &r : rows)
        EXPECT_EQ(netacl_check(ip(r.addr)), r.trusted) << r.addr;

    struct {
        const char *addr, *mask;
    } refused[] = {{"255.255.255.255", "255.255.255.255"}, {"192.168.1.1", "24"},
                   {"not-an-address", "255.0.0.0"},       {"10.0.0.1", "255.255.255.256"},
                   {"10.0.0.1", ""}};
    net_acl_t *last = g_acl_last;
    for (const auto &r : refused) {
        EXPECT_EQ(netacl_add(r.addr, r.mask), 0) << r.addr << "/" << r.mask;
        EXPECT_EQ(g_acl_last, last) << "a refused entry changes nothing";
    }
}

TEST(NetAcl, BlacklistExemptionsAreTheirOwnList)
{
    smtptest::root_with_log();
    // The mask keeps the upper four bits of the second byte: 31 AND 240 is 16, which matches,
    // while 32 AND 240 is 32, which does not. The same address stays unknown to netacl_check, so
    // the two lists share no entries.
    ASSERT_EQ(blacklist_addx("172.16.0.0", "255.240.0.0"), 1);
    EXPECT_EQ(acl_bl_checkx(ip("172.31.255.1")), 1);
    EXPECT_EQ(acl_bl_checkx(ip("172.32.0.1")), 0);
    EXPECT_EQ(netacl_check(ip("172.31.255.1")), 0);
}

TEST(NetAcl, ClearTextTableAllowsAllUntilFilled)
{
    smtptest::root_with_log();
    EXPECT_EQ(acl_ct_check(ip("203.0.113.9")), 1);
    ASSERT_EQ(acl_ct_add("127.0.0.0", "255.0.0.0"), 1);
    EXPECT_EQ(acl_ct_check(ip("127.0.0.1")), 1);
    EXPECT_EQ(acl_ct_check(ip("203.0.113.9")), 0);
    // Starts at 1 because one entry is in already. Equal entries are not merged, so repeating the
    // same network fills the table.
    for (int i = 1; i < CTACL_MAX; i++)
        ASSERT_EQ(acl_ct_add("10.0.0.0", "255.0.0.0"), 1);
    EXPECT_EQ(acl_ct_add("11.0.0.0", "255.0.0.0"), 0) << "the table holds 256";
    EXPECT_EQ(g_CTACL_cnt, CTACL_MAX);
}

TEST(Match, WildcardTable)
{
    smtptest::root_with_log();
    struct {
        const char *str, *pat;
        int hit;
        int mark; /* match_str offset, -1 when not checked */
    } rows[] = {
        {"OldName.Example", "*.example", 1, 7},
        {"OldName.Example", "old*", 1, 0},
        {"OldName.Example", "*", 1, 0},
        {"joe@old.example", "*@old.example", 1, 3},
        {"joe@old.example", "*@OLD.EXAMPLE", 1, 3},
        {"joe@old.example.org", "*@old.example", 0, -1},
        {"a.b.c", "*.*", 1, 1},
        {"abc", "abc", 1, 0},
        {"abc", "abd", 0, -1},
        {"abc", "ab", 0, -1},
        {"", "", 1, 0},
        {"", "*", 1, 0},
        {"x", "", 0, -1},
        {"Subject text", "**text", 1, 8},
        {"aXbXc", "*X*", 1, 1},
    };
    LPTCB tp = smtptest::thread_tcb();
    for (const auto &r : rows) {
        // Cleared for each row, so that a pointer left by the row before cannot pass for a result
        // of this one.
        tp->match_str = nullptr;
        EXPECT_EQ(match_nocase(r.str, r.pat), r.hit) << r.str << " ~ " << r.pat;
        if (r.mark >= 0) {
            ASSERT_NE(tp->match_str, nullptr) << r.pat;
            EXPECT_EQ(tp->match_str - r.str, r.mark) << r.str << " ~ " << r.pat;
        }
    }
}

TEST(Match, CraftedInputTakesBoundedTime)
{
    smtptest::root_with_log();
    std::string subject(20000, 'a');
    std::string pat;
    // Forty stars over 20000 equal letters, with a last letter that never comes: a matcher that
    // retries every split for every star would not finish. The second call adds the "b" and must
    // match, so giving up early is no way to meet the limit.
    for (int i = 0; i < 40; i++)
        pat += "*a";
    pat += "*b";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(match_nocase(subject.c_str(), pat.c_str()), 0);
    EXPECT_EQ(match_nocase((subject + "b").c_str(), pat.c_str()), 1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(ms.count(), 2000);
}

TEST(Match, DomainTable)
{
    // A star directly before a name stops at a label border: "*example.com" takes example.com and
    // mail.example.com but not badexample.com. "*.example.com" needs at least one label in front.
    // An empty or null argument does not match, not even with "*".
    struct {
        const char *str, *pat;
        int hit;
    } rows[] = {
        {"mail.example.com", "*example.com", 1}, {"badexample.com", "*example.com", 0},
        {"example.com", "*example.com", 1},      {"example.com", "*.example.com", 0},
        {"a.example.com", "*.example.com", 1},   {"example.com", "EXAMPLE.COM", 1},
        {"mail.example.com", "example.com", 0},  {"anything.org", "*", 1},
        {"", "*", 0},                            {"example.com", "", 0},
        {nullptr, "*", 0},                       {"example.com", nullptr, 0},
        {"com", "*example.com", 0},              {"x.Example.COM", "*.example.com", 1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(match_domain(r.str, r.pat), r.hit)
            << (r.str ? r.str : "(null)") << " ~ " << (r.pat ? r.pat : "(null)");
}

// Appends to the global list, so the order of the calls is the order of the search. A null pattern
// makes a rule without one; calloc leaves the other fields zero.
deliver_rule_t *add_rule(const char *pattern)
{
    auto *r = static_cast<deliver_rule_t *>(calloc(1, sizeof(deliver_rule_t)));
    r->pattern = pattern ? strdup(pattern) : nullptr;
    list_append(g_deliver_top, g_deliver_last, r);
    return r;
}

TEST(Match, ParseDomainPicksFirstMatchingRule)
{
    // Needs an empty list at the start, as nothing here clears the global one.
    EXPECT_EQ(parse_domain("x.org"), nullptr) << "no rules";
    deliver_rule_t *neg = add_rule("!*example.com");
    deliver_rule_t *any = add_rule("*");
    // The negated rule comes first and takes every domain outside example.com, badexample.com
    // included. The two domains it rejects fall through to "*".
    struct {
        const char *domain;
        deliver_rule_t *rule;
    } rows[] = {{"other.org", neg}, {"x.example.com", any}, {"example.com", any}, {"badexample.com", neg}};
    for (const auto &r : rows)
        EXPECT_EQ(parse_domain(r.domain), r.rule) << r.domain;
}

TEST(Match, ParseDomainStopsAtRuleWithoutPattern)
{
    deliver_rule_t *local = add_rule("a.example");
    add_rule(nullptr);
    add_rule("*");
    EXPECT_EQ(parse_domain("A.EXAMPLE"), local);
    // The rule without a pattern ends the search, so the "*" behind it is not reached.
    EXPECT_EQ(parse_domain("b.example"), nullptr);
}

} // namespace
