// A list's help and welcome texts and settings against a real slapd: texts
// with repeated and empty lines round-trip exactly, the help text's pages,
// appending pieces, rewriting in one step, the old one-value-per-line form,
// the caller's-connection variants and the settings record.
#include "accounts_fixture.h"

#include <algorithm>
#include <cstddef>

using namespace accounts;

namespace {

// A writable array because the library takes the domain as char *. help_dn spells out the same
// domain, so both must change together.
char D[] = "example.test";

class MlMsg : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start("zadmlmsg"); }
    static void TearDownTestSuite() { stop(); }
};

std::string help_dn(const std::string &list)
{
    return "cn=" + list + ",ou=helpmsg for ml,ou=example.test," + dir->basedn;
}

/* Reads the whole help text page by page as the list engine does. */
std::string read_help(const char *list, std::vector<std::string> *pages = nullptr,
                      unsigned long *rc_out = nullptr)
{
    std::string all;
    // pos carries the reading position from call to call, and more starts at 1 to enter the loop.
    long pos = 0, more = 1;
    // A page of at most 512 characters and its terminator.
    char text[513];
    while (more) {
        unsigned long rc = zad_ml_helpmsg_search(D, const_cast<char *>(list), &pos, text, &more);
        if (rc_out)
            *rc_out = rc;
        // The code in angle brackets makes a failed read differ from the expected text and shows
        // the reason in the test output.
        if (rc != ZAD_OK)
            return "<" + std::to_string(rc) + ">";
        if (pages)
            pages->push_back(text);
        // The line end between two pages belongs to neither page, so it is put back here. The page
        // count recognises the first page even when that page is empty.
        all += (all.empty() && (!pages || pages->size() == 1) ? "" : "\n") + std::string(text);
    }
    return all;
}

TEST_F(MlMsg, HelpTextsRoundTripWithRepeatedAndEmptyLines)
{
    const char *texts[] = {
        "one line",
        "first\nsecond\nthird",
        "same\nsame\nsame",
        "a\n\n\nb",
        "\n\n",
        "",
        "ends with a line end\n",
        "\xc6\xfc\xcb\xdc\xb8\xec\n\xc6\xfc\xcb\xdc\xb8\xec",   // 日本語 twice, EUC-JP
    };
    int i = 0;
    for (const char *t : texts) {
        std::string list = "h" + std::to_string(i++);
        ASSERT_EQ(zad_ml_helpmsg_add(D, list.data(), t, 0), ZAD_OK) << t;
        // Starts at 7 so that the 0 checked below must have been written by the call.
        long pos = 0, more = 7;
        char text[513];
        ASSERT_EQ(zad_ml_helpmsg_search(D, list.data(), &pos, text, &more), ZAD_OK);
        EXPECT_EQ(std::string(text), t);
        // The position counts lines, one more than there are line ends: the empty text gives 1 and
        // two bare line ends give 3.
        EXPECT_EQ(pos, (long)std::count(t, t + strlen(t), '\n') + 1);
        EXPECT_EQ(more, 0);
    }
    // Stored as UTF-8 in the directory.
    EXPECT_EQ(values(entry(help_dn("h7")), "pwkmlhelpmsg"),
              std::vector<std::string>{"日本語\n日本語\n"});
}

TEST_F(MlMsg, HelpTextComesInPagesOf512Characters)
{
    // 40 lines of 20 characters, each 21 with its line end. 24 lines make 24 * 21 - 1 = 503
    // characters and a 25th would make 524, so the first page stops at 24 and the second brings
    // the other 16.
    std::string text;
    for (int i = 0; i < 40; i++)
        text += (i ? "\n" : "") + std::string(19, (char)('a' + i % 26)) + (i % 2 ? "x" : "y");
    ASSERT_EQ(zad_ml_helpmsg_add(D, const_cast<char *>("paged"), text.c_str(), 0), ZAD_OK);
    long pos = 0, more = 0;
    char page[513];
    ASSERT_EQ(zad_ml_helpmsg_search(D, const_cast<char *>("paged"), &pos, page, &more), ZAD_OK);
    EXPECT_EQ(pos, 24);
    EXPECT_EQ(more, 1);
    EXPECT_EQ(std::string(page), text.substr(0, 24 * 21 - 1));
    ASSERT_EQ(zad_ml_helpmsg_search(D, const_cast<char *>("paged"), &pos, page, &more), ZAD_OK);
    EXPECT_EQ(pos, 40);
    EXPECT_EQ(more, 0);
    // Starts after the line end at offset 503, which neither page contains.
    EXPECT_EQ(std::string(page), text.substr(24 * 21));
    // At the end: nothing more; beyond it: not found.
    ASSERT_EQ(zad_ml_helpmsg_search(D, const_cast<char *>("paged"), &pos, page, &more), ZAD_OK);
    EXPECT_STREQ(page, "");
    pos = 41;
    EXPECT_EQ(zad_ml_helpmsg_search(D, const_cast<char *>("paged"), &pos, page, &more),
              ZAD_NOTFOUND);
    pos = 0;
    // A list without a help text is not found; the search itself worked.
    EXPECT_EQ(zad_ml_helpmsg_search(D, const_cast<char *>("nohelp"), &pos, page, &more),
              ZAD_NOTFOUND);

    // Repeated empty lines across a page boundary come back exactly.
    std::string blanks;
    // 100 rounds of 7 characters make 700, which cannot fit one page.
    for (int i = 0; i < 300; i++)
        blanks += i % 3 ? "\n" : "\nline";
    ASSERT_EQ(zad_ml_helpmsg_add(D, const_cast<char *>("blanks"), blanks.c_str(), 0), ZAD_OK);
    std::vector<std::string> pages;
    EXPECT_EQ(read_help("blanks", &pages), blanks);
    EXPECT_GT(pages.size(), 1u);
}

TEST_F(MlMsg, HelpPiecesAppendAndRewritesKeepTheOldTextOnFailure)
{
    char list[] = "pieces";
    // The last argument selects the mode: 0 writes a new text, 1 appends to the existing one.
    ASSERT_EQ(zad_ml_helpmsg_add(D, list, "intro\n\nsame", 0), ZAD_OK);
    // The piece starts on a new line of its own, and its first line may equal the last line
    // already stored.
    ASSERT_EQ(zad_ml_helpmsg_add(D, list, "same\n\nend", 1), ZAD_OK);
    EXPECT_EQ(read_help(list), "intro\n\nsame\nsame\n\nend");

    // Rewriting in one step.
    ASSERT_EQ(zad_ml_helpmsg_modify(D, list, "new\nnew", 0), ZAD_OK);
    EXPECT_EQ(read_help(list), "new\nnew");
    ASSERT_EQ(zad_ml_helpmsg_modify(D, list, "more", 1), ZAD_OK);
    EXPECT_EQ(read_help(list), "new\nnew\nmore");

    // A text the list engine could not page is refused and the old one stays.
    std::string long_line(512, 'x');
    // One line of 512 characters is already too long, both for a rewrite and for an appended
    // piece.
    EXPECT_EQ(zad_ml_helpmsg_modify(D, list, long_line.c_str(), 0), ZAD_LDAPERR);
    EXPECT_EQ(zad_ml_helpmsg_add(D, list, long_line.c_str(), 1), ZAD_LDAPERR);
    EXPECT_EQ(read_help(list), "new\nnew\nmore");

    // A rewrite the directory refuses keeps the old text too: here the
    // entry carries a class the rewrite would drop while its value stays.
    ASSERT_EQ(dir->modify("dn: " + help_dn(list) +
                          "\nchangetype: modify\nadd: objectClass\nobjectClass: postwickServerUser\n"
                          "-\nadd: pwkStatus\npwkStatus: 1\n"),
              0);
    EXPECT_EQ(zad_ml_helpmsg_modify(D, list, "replacement", 0), ZAD_LDAPERR);
    EXPECT_EQ(read_help(list), "new\nnew\nmore");

    // No entry: a rewrite fails and creates nothing.
    EXPECT_EQ(zad_ml_helpmsg_modify(D, const_cast<char *>("absent"), "x", 0), ZAD_LDAPERR);
    EXPECT_EQ(entry(help_dn("absent")), "");
}

TEST_F(MlMsg, OldOneValuePerLineEntriesReadTheSame)
{
    // One value per line, where the middle value stands for an empty line.
    ASSERT_EQ(dir->modify("dn: " + help_dn("old") + "\nobjectClass: organizationalRole\n"
                          "objectClass: postwickServerMlHelpMessage\ncn: old\n"
                          "pwkmlhelpmsg: first\npwkmlhelpmsg:: Cg==\npwkmlhelpmsg: last\n"),
              0);
    EXPECT_EQ(read_help("old"), "first\n\nlast");
    // Appends a line equal to an existing value. The directory would refuse that as a second
    // identical value, so the old form cannot simply be given one more value.
    ASSERT_EQ(zad_ml_helpmsg_add(D, const_cast<char *>("old"), "first", 1), ZAD_OK);
    EXPECT_EQ(read_help("old"), "first\n\nlast\nfirst");
}

TEST_F(MlMsg, CallersConnectionVariants)
{
    LDAP *ld = nullptr;
    ASSERT_EQ(zad_getld(&ld), 0);
    char list[] = "conn";
    ASSERT_EQ(zad_ml_helpmsg_add2(&ld, D, list, "a\na"), ZAD_OK);
    // Without an append mode, adding to a list that already has a text fails on the existing
    // entry. The log check below looks for this result, 0x44.
    EXPECT_EQ(zad_ml_helpmsg_add2(&ld, D, list, "a"), ZAD_LDAPERR);
    // This variant appends, unlike zad_ml_helpmsg_modify with 0: the piece begins with a line end,
    // which yields the empty line before b.
    ASSERT_EQ(zad_ml_helpmsg_modfy2(&ld, D, list, "\nb"), ZAD_OK);
    EXPECT_EQ(read_help(list), "a\na\n\nb");
    EXPECT_EQ(zad_ml_helpmsg_delete3(&ld, D, list), ZAD_OK);
    // The two deletes report a missing entry differently: delete3 gives ZAD_NOTFOUND, delete2 a
    // plain ZAD_LDAPERR.
    EXPECT_EQ(zad_ml_helpmsg_delete3(&ld, D, list), ZAD_NOTFOUND);
    EXPECT_EQ(zad_ml_helpmsg_delete2(&ld, D, list), ZAD_LDAPERR);
    ASSERT_EQ(zad_ml_welcomemsg_add(D, list, "hi"), ZAD_OK);
    EXPECT_EQ(zad_ml_welcomemsg_delete3(&ld, D, list), ZAD_OK);
    EXPECT_EQ(zad_ml_welcomemsg_delete3(&ld, D, list), ZAD_NOTFOUND);
    // The failures above left the connection open, so it remains the caller's to release.
    EXPECT_NE(ld, nullptr);
    zad_freeld(&ld);
    EXPECT_NE(testdir::log_text().find("lvl=1 num=3: ldap_add_s: Already exists(0x44)"),
              std::string::npos);
    EXPECT_EQ(zad_ml_helpmsg_delete(D, list), ZAD_LDAPERR);
}

TEST_F(MlMsg, WelcomeTextRoundTripsWhole)
{
    char list[] = "wel";
    const char *texts[] = {"Welcome\n\n\nto the list\nto the list\n", "", "\xc6\xfc\xcb\xdc"};
    ASSERT_EQ(zad_ml_welcomemsg_add(D, list, texts[0]), ZAD_OK);
    for (const char *t : texts) {
        ASSERT_EQ(zad_ml_welcomemsg_modify(D, list, t), ZAD_OK);
        // Old content in the buffer shows that an empty welcome text really overwrites it.
        char text[2048] = "stale";
        ASSERT_EQ(zad_ml_welcomemsg_search(D, list, text), ZAD_OK);
        EXPECT_STREQ(text, t);
    }
    // 2048 characters leave no room for the terminator in the 2048-byte buffers that readers use,
    // so the text is refused.
    std::string too_long(2048, 'w');
    EXPECT_EQ(zad_ml_welcomemsg_modify(D, list, too_long.c_str()), ZAD_LDAPERR);
    EXPECT_EQ(zad_ml_welcomemsg_delete(D, list), ZAD_OK);
    char text[2048];
    EXPECT_EQ(zad_ml_welcomemsg_search(D, list, text), ZAD_NOTFOUND);
}

TEST_F(MlMsg, ListSettingsRecord)
{
    MLINI ini;
    memset(&ini, 0, sizeof ini);
    strcpy(ini.mlini_help, "on");
    strcpy(ini.mlini_subscribe, "off");
    strcpy(ini.mlini_subjectfmt, "[%s:%05d]");
    strcpy(ini.mlini_vstrml, "member");
    strcpy(ini.mlini_dgttime, "9:00,18:00");
    strcpy(ini.mlini_replyto, "list@example.test");
    ini.mlini_journal = 1000;
    ini.mlini_defstatus = 1;
    ini.mlini_maxsmry = 50;
    ini.mlini_maxmsgsize = 77;
    ASSERT_EQ(zad_ml_mlini_add(D, const_cast<char *>("set"), &ini), ZAD_OK);
    std::string e = entry("cn=set,ou=mlini for ml,ou=example.test," + dir->basedn);
    EXPECT_EQ(values(e, "pwkmlinisubjectfmt"), std::vector<std::string>{"[%s:%05d]"});
    EXPECT_EQ(values(e, "pwkmlinijournal"), std::vector<std::string>{"1000"});
    // A setting left empty by the memset is still stored, with an empty value.
    EXPECT_EQ(values(e, "pwkmlinioff"), std::vector<std::string>{""});

    MLINI back;
    memset(&back, 0, sizeof back);
    // Differs from the 77 given to the add, so the check below can tell an untouched field from a
    // stored one.
    back.mlini_maxmsgsize = 5;
    ASSERT_EQ(zad_ml_mlini_search(D, const_cast<char *>("set"), &back), ZAD_OK);
    // The plain search answers deny although member is stored. Only the _mng search, checked
    // further down, returns the stored word.
    EXPECT_STREQ(back.mlini_vstrml, "deny");
    EXPECT_STREQ(back.mlini_subjectfmt, "[%s:%05d]");
    EXPECT_STREQ(back.mlini_dgttime, "9:00,18:00");
    EXPECT_EQ(back.mlini_journal, 1000u);
    EXPECT_EQ(back.mlini_maxsmry, 50u);
    EXPECT_EQ(back.mlini_maxmsgsize, 5u);   // not stored: left as it was
    ASSERT_EQ(zad_ml_mlini_search_mng(D, const_cast<char *>("set"), &back), ZAD_OK);
    EXPECT_STREQ(back.mlini_vstrml, "member");

    // The modify takes the full record, so ini is reused with two fields changed.
    strcpy(ini.mlini_help, "off");
    ini.mlini_confirm = 1;
    ASSERT_EQ(zad_ml_mlini_modify(D, const_cast<char *>("set"), &ini), ZAD_OK);
    ASSERT_EQ(zad_ml_mlini_search_mng(D, const_cast<char *>("set"), &back), ZAD_OK);
    EXPECT_STREQ(back.mlini_help, "off");
    EXPECT_EQ(back.mlini_confirm, 1u);
    EXPECT_EQ(zad_ml_mlini_search(D, const_cast<char *>("nosuch"), &back), ZAD_NOTFOUND);
    EXPECT_EQ(zad_ml_mlini_delete(D, const_cast<char *>("set")), ZAD_OK);
    EXPECT_EQ(zad_ml_mlini_search(D, const_cast<char *>("set"), &back), ZAD_NOTFOUND);
}

} // namespace
