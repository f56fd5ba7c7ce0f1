/*
 * rewrite_test.cpp - address rewriting: the rule kinds (wildcard map,
 * whole replacement, case change), the sender/recipient and
 * header/envelope selection, and splitting address lists with quotes,
 * comments and angle brackets.
 */
#include "conf.h"
#include "rewrite.h"
#include "smtp_fixture.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using smtptest::add_rewrite_rule;

// A null result fails the test but is returned as an empty string, because a std::string must not
// be built from null. In these tests sr is 1 for a sender and 2 for a recipient, he is 1 for a
// header and 2 for the envelope.
std::string rw(const char *line, int sr, int he)
{
    char *out = rewrite(line, sr, he);
    EXPECT_NE(out, nullptr);
    return out ? out : "";
}

TEST(Rewrite, WildcardMapKeepsWhatTheStarMatched)
{
    smtptest::root_with_log();
    add_rewrite_rule("*@old.example", "*@new.example", 1, 3, 3);
    // The star's text goes unchanged into the star of the map, so "JOE" keeps its case while the
    // domain is spelled as in the map. Only the address itself changes: names, comments and the
    // comma inside quotes stay.
    struct {
        const char *in;
        int sr, he;
        const char *out;
    } rows[] = {
        {"joe@old.example", 1, 2, "joe@new.example"},
        {"JOE@Old.Example", 2, 1, "JOE@new.example"},
        {"Joe Bloggs <joe@old.example>", 1, 1, "Joe Bloggs <joe@new.example>"},
        {"\"Bloggs, Joe\" <joe@old.example>, ann@old.example (Ann)", 2, 1,
         "\"Bloggs, Joe\" <joe@new.example>, ann@new.example (Ann)"},
        {"joe@old.example.org", 1, 2, "joe@old.example.org"},
        {"(only a comment)", 1, 1, "(only a comment)"},
        {"", 1, 1, ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(rw(r.in, r.sr, r.he), r.out) << r.in;
}

TEST(Rewrite, TargetAndTypeSelectTheAddresses)
{
    smtptest::root_with_log();
    add_rewrite_rule("*@old.example", "*@new.example", 1, 2, 2); /* recipients, envelope only */
    // The rule's target and type are both 2, so each of the first two calls fails one of the two
    // conditions and only the third meets both.
    EXPECT_EQ(rw("joe@old.example", 1, 2), "joe@old.example") << "a sender is left alone";
    EXPECT_EQ(rw("joe@old.example", 2, 1), "joe@old.example") << "a header is left alone";
    EXPECT_EQ(rw("joe@old.example", 2, 2), "joe@new.example");
}

TEST(Rewrite, RuleKindsInOrder)
{
    // The rules are tried in the order added, and the first one that has an effect decides. With
    // an empty map, cases selects the change; with 0 there is none and the search goes on.
    smtptest::root_with_log();
    add_rewrite_rule("postmaster@*", "root@hub.example", 1, 3, 3); /* whole replacement */
    add_rewrite_rule("*@Upper.Example", "", 1, 3, 3);              /* upper case */
    add_rewrite_rule("*@LOWER.EXAMPLE", "", 2, 3, 3);              /* lower case */
    add_rewrite_rule("*@skip.example", "", 0, 3, 3);               /* no effect: next rule */
    add_rewrite_rule("*@skip.example", "*", 1, 3, 3);              /* keeps the address */
    add_rewrite_rule("keep@*", "*@kept.example", 1, 3, 3);         /* no leading star: nothing kept */
    struct {
        const char *in, *out;
    } rows[] = {
        {"postmaster@a.example", "root@hub.example"},
        {"ann@upper.example", "ANN@UPPER.EXAMPLE"},
        {"Ann.Smith@Lower.Example", "ann.smith@lower.example"},
        {"x@SKIP.example", "x@SKIP.example"},
        {"keep@x.example", "@kept.example"},
        {"<ann@upper.example>", "<ANN@UPPER.EXAMPLE>"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(rw(r.in, 1, 2), r.out) << r.in;
}

TEST(Rewrite, ItemsAndAddressBounds)
{
    smtptest::root_with_log();
    // rewrite_header takes one item without splitting a list. An address in angle brackets wins
    // over one in the quoted name, a missing ">" lets the address run to the end of the text, and
    // an escaped quote does not close the name.
    add_rewrite_rule("*@old.example", "*@new.example", 1, 3, 3);
    /* rewrite_header on single items */
    struct {
        const char *in, *out;
    } rows[] = {
        {"  joe@old.example", "  joe@new.example"},
        {"joe@old.example (Joe)", "joe@new.example (Joe)"},
        {"\"joe@old.example\" <ann@old.example>", "\"joe@old.example\" <ann@new.example>"},
        {"(c) joe@old.example", "(c) joe@new.example"},
        {"Joe <joe@old.example", "Joe <joe@new.example"},
        {"\"a \\\" b\" <joe@old.example>", "\"a \\\" b\" <joe@new.example>"},
    };
    for (const auto &r : rows) {
        char *out = rewrite_header(r.in, 1, 1);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, r.out) << r.in;
    }
    /* a comma inside a comment or quotes does not split */
    EXPECT_EQ(rw("a@old.example (x, y), \"p, q\" <b@old.example>", 1, 1),
              "a@new.example (x, y), \"p, q\" <b@new.example>");
}

} // namespace
