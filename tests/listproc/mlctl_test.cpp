// The list control folder: name cleaning, the settings file init, the safe
// replacement of a control file and its recovery, the work folders.
#include "ml_test.h"

#include <vector>

namespace {

// Cleaning comes first and judging second: ml_name_ok sees the text address_check has written to
// out, not the raw input. That is why "Sales/../x" passes: its slashes are colons by then, and
// ".." is refused only when it is the whole name.
TEST(MlNames, CleaningAndFolderNames)
{
    // Slash, tab and 0x7f each turn into one colon and capitals into small letters, while bytes
    // above 0x7f pass unchanged, so a UTF-8 name survives.
    struct {
        const char *in, *out;
        bool ok;
    } rows[] = {
        {"Sales/../x", "sales:..:x", true}, {"te\tam", "te:am", true}, {"TEAM", "team", true},
        {"..", "..", false},                {".", ".", false},          {"", "", false},
        {"a\x7f", "a:", true},              {"\xe6\x97\xa5", "\xe6\x97\xa5", true},
    };
    for (const auto &r : rows) {
        char out[64];
        address_check(r.in, out);
        EXPECT_STREQ(out, r.out) << r.in;
        EXPECT_EQ(ml_name_ok(out, 32) != 0, r.ok) << r.in;
    }
    // The limit counts characters and is inclusive: 32 pass, 33 fail.
    EXPECT_TRUE(ml_name_ok(std::string(32, 'a').c_str(), 32));
    EXPECT_FALSE(ml_name_ok(std::string(33, 'a').c_str(), 32));
}

TEST(MlNames, LoopMailByPrefix)
{
    mlt::List l("loop");
    struct {
        const char *xml;
        int want;
    } rows[] = {{"", 0}, {"loop@example.test", -1}, {"LOOP@Example.Test", -1},
                {"loop@example.test.org", -1}, {"loop@example.tes", 0}, {"other@example.test", 0}};
    for (const auto &r : rows) {
        strcpy(l->xmlname, r.xml);
        EXPECT_EQ(loop_mail(l.get()), r.want) << r.xml;
    }
}

// One init text and the MLIT values expected after get_mlini has read it over the defaults.
struct InitCase {
    const char *name;
    const char *text;   // nullptr: no init file
    // command and visitor are bit masks of eleven bits, 0x7ff being all on; dgttime is in minutes
    // after midnight, so 780 is 13:00.
    int command, journal, maxsmry, dgttime, defstatus, replytoedit, confirm, visitor, vstrml;
    const char *subjectfmt;
};

// Each row starts from a new list and fresh defaults, so a value can come only from the defaults
// or from that row's text. A file that merely lacks a key is not the same as no file: without
// maxsummary and subjectf the results are 0 and an empty format, not 500 and "[%M:%S]".
TEST(MlInit, SettingsFromTheInitFile)
{
    // The parts add up to 4 + 58 + 1 = 63 characters, the longest format taken; one more and the
    // result is the default "[%M:%S]".
    const std::string f63 = "[%M:" + std::string(58, 'x') + "]", f64 = f63 + "y";
    // The rows keep only c_str() pointers into these strings, so they must outlive the table.
    const std::string t63 = "subjectf=" + f63 + "\r\n", t64 = "subjectf=" + f64 + "\r\n";
    // The words of cmd set the bits from the lowest up, and bits without a word stay on: in the
    // second row the tenth word is off, which clears 0x200 and gives 0x5ff. Only blanks part
    // words, so "on\toff" is a single word that switches nothing off. Of several times the first
    // counts, 7:30 being 7 * 60 + 30 = 450, and 25:00 wraps round the day to 60.
    const InitCase rows[] = {
        {"no file", nullptr, 0x7ff, 1000, 500, 780, 1, 0, 0, 0x7ff, 1, "[%M:%S]"},
        {"nine on, digest off", "cmd=on on on on on on on on on off\r\n", 0x5ff, 1000, 0, 780, 1, 0,
         0, 0x7ff, 1, ""},
        {"two words", "cmd=on off\r\n", 0x7fd, 1000, 0, 780, 1, 0, 0, 0x7ff, 1, ""},
        {"blank runs, tabs join", "cmd=off   on\toff on\r\n", 0x7fe, 1000, 0, 780, 1, 0, 0, 0x7ff,
         1, ""},
        {"console's settings text",
         "cmd=on on on on on on on on on on on\nsubject=edit\nsubjectf=[%M:%S]\nvstrml=grant\n"
         "vstrc=grant\nprecedence=bulk\njournal=50\ntime=7:30,18:00\nreplyedit=add\n"
         "replyto=team@example.test\ndefstatus=3\nconfirm=0\nmaxsummary=1000\n",
         0x7ff, 50, 1000, 450, 3, 0, 0, 0x7ff, 1, "[%M:%S]"},
        {"every key",
         "cmd=on on on on on on on on on on\r\nsubject=edit\r\nsubjectf=[%M:%S]\r\nvstrml=deny\r\n"
         "vstrc=part\r\nprecedence=bulk\r\njournal=50\r\ntime=7:30\r\nreplyedit=change\r\n"
         "replyto=\r\ndefstatus=3\r\nconfirm=3\r\nmaxsummary=20\r\nmaxmsgsize=100\r\n",
         0x7ff, 50, 20, 450, 3, 1, 3, 0x737, 0, "[%M:%S]"},
        {"time 25:00, lf lines", "time=25:00\nmaxsummary=9\n", 0x7ff, 1000, 9, 60, 1, 0, 0, 0x7ff,
         1, ""},
        {"time without colon", "time=730\r\n", 0x7ff, 1000, 0, 780, 1, 0, 0, 0x7ff, 1, ""},
        {"defstatus 0", "defstatus=0\r\n", 0x7ff, 1000, 0, 780, 1, 0, 0, 0x7ff, 1, ""},
        {"defstatus 4", "defstatus=4\r\n", 0x7ff, 1000, 0, 780, 1, 0, 0, 0x7ff, 1, ""},
        {"replyedit nothing", "replyedit=nothing\r\n", 0x7ff, 1000, 0, 780, 1, 2, 0, 0x7ff, 1, ""},
        {"replyedit added", "replyedit=added\r\n", 0x7ff, 1000, 0, 780, 1, 0, 0, 0x7ff, 1, ""},
        {"journal 0 written", "journal=0\r\n", 0x7ff, 0, 0, 780, 1, 0, 0, 0x7ff, 1, ""},
        {"journal signed", "journal= -3\r\n", 0x7ff, -3, 0, 780, 1, 0, 0, 0x7ff, 1, ""},
        {"vstrc deny, vstrml grant", "vstrc=DENY\r\nvstrml=Grant\r\n", 0x7ff, 1000, 0, 780, 1, 0, 0,
         0x400, 1, ""},
        {"key not at line start", " journal=5\r\nJOURNAL=6\r\n", 0x7ff, 1000, 0, 780, 1, 0, 0,
         0x7ff, 1, ""},
        {"subjectf 63", t63.c_str(), 0x7ff, 1000, 0, 780, 1, 0, 0, 0x7ff, 1, f63.c_str()},
        {"subjectf 64", t64.c_str(), 0x7ff, 1000, 0, 780, 1, 0, 0, 0x7ff, 1, "[%M:%S]"},
    };
    for (const auto &r : rows) {
        mlt::List l("initlist");
        if (r.text == nullptr)
            unlink(l.path("init").c_str());
        else
            l.write("init", r.text);
        MLIT m;
        // get_mlini returns -1 without an init file and leaves these defaults standing, so they
        // have to be filled in before the call.
        ml_default_mlit(&m);
        int rc = get_mlini(l.get(), &m);
        EXPECT_EQ(rc, r.text == nullptr ? -1 : 0) << r.name;
        EXPECT_EQ(m.command, r.command) << r.name;
        EXPECT_EQ(m.journal, r.journal) << r.name;
        EXPECT_EQ(m.maxsmry, r.maxsmry) << r.name;
        EXPECT_EQ(m.dgttime, r.dgttime) << r.name;
        EXPECT_EQ(m.defstatus, r.defstatus) << r.name;
        EXPECT_EQ(m.replytoedit, r.replytoedit) << r.name;
        EXPECT_EQ(m.confirm, r.confirm) << r.name;
        EXPECT_EQ(m.visitor, r.visitor) << r.name;
        EXPECT_EQ(m.vstrml, r.vstrml) << r.name;
        EXPECT_STREQ(m.subjectfmt, r.subjectfmt) << r.name;
    }
}

// The first text holds values that are taken, with webpasswd at its longest, 67 characters; the
// second holds values that are too long.
TEST(MlInit, TextValuesThatDoNotFitAreIgnored)
{
    mlt::List l("inittext");
    l.write("init", "replyto=owner@example.test\r\nwebpasswd=" + std::string(67, 'p') +
                        "\r\nprecedence=junk\r\nsubject=NOEDIT\r\n");
    MLIT m;
    ml_default_mlit(&m);
    ASSERT_EQ(get_mlini(l.get(), &m), 0);
    EXPECT_STREQ(m.replyto, "owner@example.test");
    EXPECT_EQ(std::string(m.webpasswd), std::string(67, 'p'));
    EXPECT_EQ(m.precedence, 0);
    EXPECT_EQ(m.subject, 1);
    l.write("init", "replyto=" + std::string(200, 'r') + "\r\nwebpasswd=" + std::string(68, 'p') +
                        "\r\n");
    ml_default_mlit(&m);
    // A marker other than the default shows that an overlong replyto leaves the field untouched
    // instead of clearing or cutting it.
    strcpy(m.replyto, "keep");
    ASSERT_EQ(get_mlini(l.get(), &m), 0);
    EXPECT_STREQ(m.replyto, "keep");   // 128 or more: not taken
    EXPECT_STREQ(m.webpasswd, "");
}

// The files beside F tell how far a renewal got. F.new alone means the backup was not yet made, so
// the old text stays and F.new goes; with F.old there as well the new text is put in place. All
// four states return 0.
TEST(MlRenew, RecoveryInEachState)
{
    mlt::List l("renew");
    std::string f = l.path("member");
    struct {
        const char *name;
        bool has_new, has_old;
        const char *want;
    } rows[] = {
        {"stable", false, false, "old\r\n"},
        {"new only: discarded", true, false, "old\r\n"},
        {"new and old: completed", true, true, "new\r\n"},
        {"old only: left alone", false, true, "old\r\n"},
    };
    for (const auto &r : rows) {
        // All three files are reset for each row, so that no state leaks from one row into the
        // next.
        mlt::write_file(f, "old\r\n", 0640);
        unlink((f + ".new").c_str());
        unlink((f + ".old").c_str());
        if (r.has_new)
            mlt::write_file(f + ".new", "new\r\n");
        if (r.has_old)
            mlt::write_file(f + ".old", "old\r\n");
        EXPECT_EQ(f_recover(f.c_str()), 0) << r.name;
        EXPECT_EQ(mlt::read_file(f), r.want) << r.name;
        EXPECT_FALSE(mlt::exists(f + ".new")) << r.name;
        // F.old outlives recovery only when there was no F.new to go with it.
        EXPECT_EQ(mlt::exists(f + ".old"), !r.has_new && r.has_old) << r.name;
    }
}

// Three renewals: over an existing file, to a name that does not exist yet, and without an F.new.
TEST(MlRenew, RenewKeepsTheModeAndCleansUp)
{
    mlt::List l("renew2");
    std::string f = l.path("active");
    mlt::write_file(f, "a\r\n", 0640);
    // F.new gets mode 0600 from write_file, so the 0640 found after the renewal must have been
    // carried over from the replaced file.
    mlt::write_file(f + ".new", "b\r\n");
    ASSERT_EQ(f_renew(f.c_str()), 0);
    EXPECT_EQ(mlt::read_file(f), "b\r\n");
    struct stat st;
    stat(f.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(mlt::exists(f + ".new"));
    EXPECT_FALSE(mlt::exists(f + ".old"));

    std::string g = l.path("fresh");
    mlt::write_file(g + ".new", "c\r\n");
    ASSERT_EQ(f_renew(g.c_str()), 0);
    stat(g.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A missing F.new fails the renewal with its error line and a retry mark.
    static char eb[128];
    // The hook lambdas capture nothing, so what they touch must be static; being static, it is
    // also reset by hand before use.
    static int marked;
    eb[0] = '\0';
    marked = 0;
    auto saved = g_mlhooks;
    g_mlhooks.errline = [] { return eb; };
    g_mlhooks.tempfail = [] { marked++; };
    // EXPECT rather than ASSERT, because a failed ASSERT would leave the test before the global
    // hooks are put back.
    EXPECT_EQ(f_renew(f.c_str()), -1);
    g_mlhooks = saved;
    EXPECT_EQ(std::string(eb), "473 coppy newfile to orgfile " + f);
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(mlt::read_file(f), "b\r\n");
}

// If the backup were written through an existing F.old, the bytes would land in the file the link
// leads to. The victim's text is therefore checked after each call, for both kinds of link.
TEST(MlRenew, PlantedLinksAtTheBackupAreNotFollowed)
{
    mlt::List l("planted");
    std::string f = l.path("member"), victim = l.path("msg/victim");
    struct {
        const char *name;
        // symlink and link take the same arguments, target first, so one table can hold both.
        int (*plant)(const char *target, const char *at);
    } rows[] = {{"symbolic link", symlink}, {"hard link", link}};
    for (const auto &r : rows) {
        mlt::write_file(victim, "someone's mailbox\n");
        mlt::write_file(f, "old\r\n", 0640);
        mlt::write_file(f + ".new", "new\r\n");
        // Both calls fail with EEXIST when the name is taken, so it has to be free first.
        unlink((f + ".old").c_str());
        ASSERT_EQ(r.plant(victim.c_str(), (f + ".old").c_str()), 0) << r.name;
        ASSERT_EQ(f_renew(f.c_str()), 0) << r.name;
        EXPECT_EQ(mlt::read_file(victim), "someone's mailbox\n") << r.name;
        EXPECT_EQ(mlt::read_file(f), "new\r\n") << r.name;
        EXPECT_FALSE(mlt::exists(f + ".old")) << r.name;

        // A plain copy onto a planted name replaces the name.
        unlink(l.path("work").c_str());
        ASSERT_EQ(r.plant(victim.c_str(), l.path("work").c_str()), 0) << r.name;
        ASSERT_EQ(cpyfile(f.c_str(), l.path("work").c_str()), 0) << r.name;
        EXPECT_EQ(mlt::read_file(victim), "someone's mailbox\n") << r.name;
        EXPECT_EQ(l.read("work"), "new\r\n") << r.name;
        struct stat st;
        // lstat looks at the name itself: a symbolic link left in place would fail S_ISREG, and a
        // hard link still shared with the victim would show a link count of 2.
        ASSERT_EQ(lstat(l.path("work").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << r.name;
        unlink(victim.c_str());
    }
}

// check_directory must make the missing msg and jnl itself, so the ones the List made are removed
// first.
TEST(MlFolder, WorkFoldersAndReceivers)
{
    mlt::List l("folders");
    rmdir(l.path("msg").c_str());
    rmdir(l.path("jnl").c_str());
    // Mask 017 takes away group execute and all rights of others, hence the 0760 expected below.
    // The mask belongs to the whole process and is restored straight after the call.
    mode_t old = umask(017);
    EXPECT_EQ(check_directory(l.get()), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(l.path("msg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0760u);
    ASSERT_EQ(stat(l.path("jnl").c_str(), &st), 0);
    EXPECT_EQ(check_directory(nullptr), 0);

    EXPECT_EQ(notexist_active(l.get()), 1);   // empty
    l.write("active", "a@x\r\n");
    EXPECT_EQ(notexist_active(l.get()), 0);
    unlink(l.path("digest").c_str());
    EXPECT_EQ(notexist_digest(l.get()), 1);   // missing

    mlt::List gone("nofolder");
    // With the list folder itself gone, making msg has no parent to work in and fails; the error
    // line names that path.
    testdir::run({"rm", "-rf", gone.dir});
    static char eb[128];
    eb[0] = '\0';
    auto saved = g_mlhooks;
    g_mlhooks.errline = [] { return eb; };
    EXPECT_EQ(check_directory(gone.get()), -1);
    g_mlhooks = saved;
    EXPECT_EQ(std::string(eb), "470 mkdir " + gone.path("msg"));
}

// The copy is compared byte for byte, then the small file helpers are tried on the same files.
TEST(MlFolder, CopyFile)
{
    mlt::List l("copy");
    std::string big(100000, 'q');
    l.write("member", big);
    EXPECT_EQ(cpyfile(l.path("member").c_str(), l.path("member.copy").c_str()), 0);
    EXPECT_EQ(l.read("member.copy"), big);
    struct stat st;
    stat(l.path("member.copy").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(cpyfile(l.path("none").c_str(), l.path("x").c_str()), -1);
    // errno must still hold the reason of the failed copy when cpyfile returns.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(stat_size(l.path("member").c_str()), 100000);
    // A missing file gives -1, which keeps it apart from an empty one of size 0.
    EXPECT_EQ(stat_size(l.path("none").c_str()), -1);
    EXPECT_EQ(extfile(l.path("member").c_str()), 1);
    EXPECT_EQ(delfile(l.path("member.copy").c_str()), 0);
    EXPECT_EQ(delfile(l.path("member.copy").c_str()), -1);
}

} // namespace
