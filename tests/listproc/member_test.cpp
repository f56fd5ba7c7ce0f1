// A list's member files, derived lists, access lookups and digest state.
#include "ml_test.h"

#include <vector>

namespace {

// Checks the files that hold a list's members and settings by writing a file, calling one function
// of the engine and comparing the file or the returned line. A member line is an address, a blank
// and a status word, and the statuses 1, 2 and 3 stand for ON, OFF and DGT. add_member, del_member
// and chg_member edit the member file; the mlmbr forms also renew the derived lists, active with
// the ON addresses and digest with the DGT ones. The later tests cover lookups, the subscribe and
// grant files, and the number ranges kept for digests.
TEST(MlMember, Add)
{
    struct {
        const char *name, *before, *addr;
        int defstatus, rc;
        const char *member, *active, *digest;
    } rows[] = {
        {"first", "", "a@x", 1, 0, "a@x ON \r\n", "a@x\r\n", ""},
        {"case differs", "A@X OFF\r\n", "a@x", 1, 2, "A@X OFF\r\n", "", ""},
        {"lf only", "b@x ON\nc@x OFF\n", "a@x", 1, 0, "b@x ON\r\nc@x OFF\r\na@x ON \r\n",
         "b@x\r\na@x\r\n", ""},
        {"defstatus 3", "b@x ON \r\n", "a@x", 3, 0, "b@x ON \r\na@x DGT\r\n", "b@x\r\n", "a@x\r\n"},
        {"unknown word", "a@x QUIT\r\n", "a@x", 1, 0, "a@x QUIT\r\n", "", ""},
        {"longer address", "a@xy ON \r\n", "a@x", 2, 0, "a@xy ON \r\na@x OFF\r\n", "a@xy\r\n", ""},
    };
    // The result is 0 if the address had no known status, or else the status it already has, and
    // then the file stays as it was. An address with an unknown word gives 0 too, but gets no
    // second line. An added line makes the bare line feeds before it CRLF.
    for (const auto &r : rows) {
        mlt::List l("add");
        l.write("member", r.before);
        l->loc_mlit.defstatus = r.defstatus;
        EXPECT_EQ(add_member(l.get(), r.addr), r.rc) << r.name;
        EXPECT_EQ(l.read("member"), r.member) << r.name;
        // add_member has already changed the file, so it is set back; otherwise add_mlmbr would
        // find the address as a member and leave the derived lists alone.
        l.write("member", r.before);
        // Returns 0 for an existing member as well; the difference shows in the derived lists,
        // which stay empty in that case.
        EXPECT_EQ(add_mlmbr(l.get(), r.addr), 0) << r.name;
        EXPECT_EQ(l.read("active"), r.rc == 0 ? r.active : "") << r.name;
        EXPECT_EQ(l.read("digest"), r.rc == 0 ? r.digest : "") << r.name;
        EXPECT_FALSE(mlt::exists(l.path("member.new"))) << r.name;
    }
}

TEST(MlMember, Delete)
{
    struct {
        const char *name, *before, *addr;
        // The status of the last matching line: in the first row ON comes first and DGT second, so
        // it is 3. Both lines are removed, as case is ignored.
        int rc;
        const char *member;
    } rows[] = {
        {"twice, last counts", "a@x ON \r\nb@x DGT\r\nA@x DGT\r\n", "a@x", 3, "b@x DGT\r\n"},
        {"not a member", "b@x ON\n", "a@x", 0, "b@x ON\r\n"},
        {"line without blank kept", "junk\r\na@x ON \r\n", "a@x", 1, "junk\r\n"},
    };
    for (const auto &r : rows) {
        mlt::List l("del");
        l.write("member", r.before);
        EXPECT_EQ(del_member(l.get(), r.addr), r.rc) << r.name;
        EXPECT_EQ(l.read("member"), r.member) << r.name;
    }
    mlt::List l("del2");
    l.write("member", "a@x ON \r\nb@x ON \r\n");
    // The word "stale" marks a list that was not rebuilt. The deleted member was ON, so active is
    // renewed and digest keeps its mark.
    l.write("active", "stale\r\n");
    l.write("digest", "stale\r\n");
    EXPECT_EQ(del_mlmbr(l.get(), "a@x"), 0);
    EXPECT_EQ(l.read("active"), "b@x\r\n");
    EXPECT_EQ(l.read("digest"), "stale\r\n");
    // Deleting an address that is not a member is no error.
    EXPECT_EQ(del_mlmbr(l.get(), "nobody@x"), 0);
}

TEST(MlMember, ChangeRewritesOnlyTheWord)
{
    struct {
        // The words have three characters, "ON " with its blank, so they can be written over one
        // another without moving the rest of the file.
        const char *name, *before, *addr, *word;
        int rc;
        const char *after;
    } rows[] = {
        {"same word", "a@x ON \r\n", "a@x", "ON ", 1, "a@x ON \r\n"},
        {"two-letter ON to ON", "a@x ON\r\n", "a@x", "ON ", 1, "a@x ON \n"},
        {"two-letter ON to DGT", "z@x OFF\r\na@x ON\r\nb@x ON\r\n", "a@x", "DGT", 1,
         "z@x OFF\r\na@x DGT\nb@x ON\r\n"},
        {"lf only, room", "z@x OFF\na@x ON \nb@x DGT\n", "a@x", "DGT", 1,
         "z@x OFF\na@x DGT\nb@x DGT\n"},
        // Too short for the word: the line is written anew, the lines
        // around it stay whole.
        {"lf only two-letter", "z@x OFF\na@x ON\nb@x DGT\n", "A@X", "OFF", 1,
         "z@x OFF\na@x OFF\r\nb@x DGT\n"},
        {"last line without end", "z@x OFF\r\na@x ON", "a@x", "OFF", 1, "z@x OFF\r\na@x OFF"},
        {"status 0 skipped", "a@x QUT\r\na@x OFF\r\n", "a@x", "ON ", 2, "a@x QUT\r\na@x ON \r\n"},
        {"not a member", "b@x ON \r\n", "a@x", "OFF", 0, "b@x ON \r\n"},
        {"second change of a list-ctl line", "a@x DGT\n", "a@x", "OFF", 3, "a@x OFF\n"},
    };
    // The result is the status before the change, 0 for no match. In the second row the old line
    // has two letters and CRLF: the three characters of "ON " cover O, N and the carriage return,
    // which leaves "a@x ON " and a bare line feed. A last line without an end has nothing after
    // it, so it may grow by a byte.
    for (const auto &r : rows) {
        mlt::List l("chg");
        l.write("member", r.before);
        EXPECT_EQ(chg_member(l.get(), r.addr, r.word), r.rc) << r.name;
        EXPECT_EQ(l.read("member"), r.after) << r.name;
        // Holds for the row whose line is written anew as well, so no working copy is left behind.
        EXPECT_FALSE(mlt::exists(l.path("member.new"))) << r.name;
    }
}

TEST(MlMember, ChangeRebuildsTheDerivedLists)
{
    // Indexed by status; entry 0 is a filler, as the rows use 1 to 3.
    const char *words[] = {"", "ON ", "OFF", "DGT"};
    // prev, new -> active rebuilt, digest rebuilt
    struct {
        int prev, next;
        // A list is rebuilt when the member enters or leaves it: active if the status changes from
        // or to 1, digest if it changes from or to 3. So 1 to 2 touches active alone, and 1 to 3
        // touches both.
        bool active, digest;
    } rows[] = {
        {1, 1, false, false}, {1, 2, true, false},  {1, 3, true, true},
        {2, 1, true, false},  {2, 2, false, false}, {2, 3, false, true},
        {3, 1, true, true},   {3, 2, false, true},  {3, 3, false, false},
    };
    for (const auto &r : rows) {
        mlt::List l("chg2");
        // b@x and c@x do not change, so a rebuilt list has a line of its own even when a@x is not
        // in it.
        l.write("member", std::string("a@x ") + words[r.prev] + "\r\nb@x ON \r\nc@x DGT\r\n");
        l.write("active", "stale\r\n");
        l.write("digest", "stale\r\n");
        // 1 means that the member was found, also when the new status equals the old one.
        EXPECT_EQ(chg_mlmbr(l.get(), "a@x", r.next), 1);
        std::string act = std::string(r.next == 1 ? "a@x\r\n" : "") + "b@x\r\n";
        std::string dgt = std::string(r.next == 3 ? "a@x\r\n" : "") + "c@x\r\n";
        EXPECT_EQ(l.read("active"), r.active ? act : "stale\r\n") << r.prev << "->" << r.next;
        EXPECT_EQ(l.read("digest"), r.digest ? dgt : "stale\r\n") << r.prev << "->" << r.next;
    }
    mlt::List l("chg3");
    l.write("member", "a@x ON \r\n");
    EXPECT_EQ(chg_mlmbr(l.get(), "b@x", 2), 0);
    // There is no status 4, so this fails, unlike the unknown address above, which gives 0.
    EXPECT_EQ(chg_mlmbr(l.get(), "a@x", 4), -1);
    unlink(l.path("member").c_str());
    EXPECT_EQ(chg_mlmbr(l.get(), "a@x", 2), -1);
}

TEST(MlMember, ReflectNeedsTheFile)
{
    mlt::List l("reflect");
    l.write("member", "a@x ON \r\n");
    unlink(l.path("active").c_str());
    // The derived list must exist already: a missing one is an error and is not created.
    EXPECT_EQ(reflect_include(l.get(), "active"), -1);
    EXPECT_FALSE(mlt::exists(l.path("active")));
    // Only the two derived lists can be rebuilt, so another file name is refused; the name is
    // matched without regard to case, as the next call shows.
    EXPECT_EQ(reflect_include(l.get(), "grant"), -1);
    EXPECT_EQ(reflect_include(l.get(), "DIGEST"), 0);
}

TEST(MlMember, LookupAndStatus)
{
    mlt::List l("lookup");
    l.write("member", "nob\r\nA@X ONX\r\nb@x QUIT\r\n");
    char line[4096];
    // 0 means that the file could be read, not that the address was found. Whether it was found
    // shows in line, which is the whole member line with its line end, or empty.
    EXPECT_EQ(get_member(l.get(), "a@x", line), 0);
    EXPECT_STREQ(line, "A@X ONX\r\n");
    // "ONX" still counts as ON, while a word that is not known, or a line without a blank, gives
    // "QUIT".
    EXPECT_STREQ(get_status(line), "ON");
    // The line "nob" has no blank after the address, so it does not count as a member line.
    EXPECT_EQ(get_member(l.get(), "nob", line), 0);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(get_member(l.get(), "b@x", line), 0);
    EXPECT_STREQ(get_status(line), "QUIT");
    EXPECT_STREQ(get_status("noblank"), "QUIT");
    EXPECT_STREQ(get_status("x off"), "OFF");
    EXPECT_STREQ(get_status("x dgt"), "DGT");
}

TEST(MlAccess, SubscribePatterns)
{
    struct {
        // want is the pattern that matched, without the blanks around it, or empty for no match. A
        // pattern with a star is compared with case and one without it ignoring case. "*.sub.test"
        // needs the dot, so it does not match sub.test itself, and a lone star matches nothing.
        const char *patterns, *addr, *want;
    } rows[] = {
        {"*.sub.test\r\n", "u@a.sub.test", "*.sub.test"},
        {"*.sub.test\r\n", "u@A.SUB.TEST", ""},
        {"*.sub.test\r\n", "u@sub.test", ""},
        {"*sub.test\r\n", "u@sub.test", "*sub.test"},
        {"\r\n  Example.Test \t\r\n", "u@example.test", "Example.Test"},
        {"*\r\n", "u@x.test", ""},
        {"", "u@x.test", "\n"},
        {"example.test\r\n", "u@", ""},
        {"example.test\r\n", "nodomain", ""},
    };
    for (const auto &r : rows) {
        mlt::List l("subs");
        l.write("subscribe", r.patterns);
        char line[4096];
        // The result is 0 with or without a match, so the caller has to look at line. An empty
        // file gives a line feed there, which differs from the empty string for no match.
        EXPECT_EQ(get_subscribe(l.get(), r.addr, line), 0) << r.addr;
        EXPECT_STREQ(line, r.want) << r.patterns << r.addr;
    }
    mlt::List l("subs2");
    unlink(l.path("subscribe").c_str());
    char line[4096];
    EXPECT_EQ(get_subscribe(l.get(), "u@", line), 0);   // not even opened
    // The same missing file is an error once the address has a domain to look up.
    EXPECT_EQ(get_subscribe(l.get(), "u@x", line), -1);
}

TEST(MlAccess, GrantOrMembers)
{
    mlt::List l("grant");
    l.write("member", "m@x ON \r\n");
    char line[4096];
    // The grant file has no entries yet, so the member file answers, and the member's whole line
    // comes back.
    EXPECT_EQ(get_grant(l.get(), "M@x", line), 0);
    EXPECT_STREQ(line, "m@x ON \r\n");
    l.write("grant", "  B@x \t\r\n");
    EXPECT_EQ(get_grant(l.get(), "b@X", line), 0);
    EXPECT_STREQ(line, "B@x");
    // With one entry in the grant file the members are no longer asked, so m@x, found in the first
    // lookup by its member line, is refused here.
    EXPECT_EQ(get_grant(l.get(), "m@x", line), 0);
    EXPECT_STREQ(line, "");
    unlink(l.path("grant").c_str());
    // A missing grant file is an error; it is not treated like an empty one.
    EXPECT_EQ(get_grant(l.get(), "m@x", line), -1);
}

TEST(MlDigestState, AddingNumbers)
{
    struct {
        // Only the last item is looked at. A number one above it extends it, "5-7" and 8 giving
        // "5-8"; another number is added after a comma, even if it is equal or smaller, so "4" and
        // 4 give "4,4". A text whose value is 0, such as "0" or "x", is replaced.
        const char *before;
        uint32_t n;
        const char *after;
    } rows[] = {
        {"", 1, "1"},         {"5-7", 8, "5-8"},     {"5-7", 10, "5-7,10"}, {"4", 4, "4,4"},
        {"4", 5, "4-5"},      {"0", 3, "3"},         {"x", 3, "3"},         {"1,3", 4, "1,3-4"},
        {"1-2,5", 7, "1-2,5,7"}, {"3-9,12", 2, "3-9,12,2"},
    };
    for (const auto &r : rows) {
        char line[64];
        // The function edits the text in place, so it gets a copy in an array with room to grow.
        strcpy(line, r.before);
        EXPECT_EQ(anlyzline_dst(line, sizeof line, r.n), 0) << r.before;
        EXPECT_STREQ(line, r.after) << r.before << " + " << r.n;
    }
    char line[64] = "";
    // The line goes through "5", "5-6", "5-7" and "5-7,9" to "5-7,9-10".
    for (uint32_t n : {5u, 6u, 7u, 9u, 10u})
        anlyzline_dst(line, sizeof line, n);
    EXPECT_STREQ(line, "5-7,9-10");
    // The five characters and the terminator fill the array, and ",9" would need two bytes more.
    // The call must fail without leaving a half-written item.
    char small[6] = "1,3,5";
    EXPECT_EQ(anlyzline_dst(small, sizeof small, 9), -1);
    EXPECT_STREQ(small, "1,3,5");
}

TEST(MlDigestState, FileOperations)
{
    mlt::List l("dgt");
    std::string p = l.path("dgtstat");
    char buf[4096] = "";
    // An empty file is a valid state without numbers, so this is 0 and not an error.
    EXPECT_EQ(get_dstfile(l.get(), p.c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    // Each call reads the file, adds its number and writes it back, so five calls in a row shrink
    // to one range.
    for (uint32_t n : {3u, 4u, 5u, 6u, 7u})
        ASSERT_EQ(set_dstfile(l.get(), p.c_str(), n), 0);
    EXPECT_EQ(l.read("dgtstat"), "3-7");
    EXPECT_EQ(get_dstfile(l.get(), p.c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "3-7");
    EXPECT_EQ(reset_dstfile(l.get(), p.c_str()), 0);
    EXPECT_EQ(l.read("dgtstat"), "");
    // The state has to be a single line. With a second one both reading and adding fail, and the
    // file keeps its content.
    l.write("dgtstat", "1\r\n2");
    EXPECT_EQ(set_dstfile(l.get(), p.c_str(), 3), -1);
    EXPECT_EQ(get_dstfile(l.get(), p.c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(l.read("dgtstat"), "1\r\n2");
    unlink(p.c_str());
    // Adding a number does not create the file, so a missing one stays missing.
    EXPECT_EQ(set_dstfile(l.get(), p.c_str(), 3), -1);
    EXPECT_FALSE(mlt::exists(p));
}

} // namespace
