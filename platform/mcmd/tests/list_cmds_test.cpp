// The list file commands against the files the list engine reads: settings
// kept byte for byte, texts kept as ISO-2022-JP with CR LF and given back
// in EUC-JP, refusals that change nothing, and the digest times file.
#include "testdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// Runs the command binaries as separate processes below a temporary root and compares their exit
// status, their output and the bytes they leave on disk. SetUp rewrites root and ctl before every
// test and creates the list ml1, so each test starts from a fresh list whose control folder is
// ctl. The tests then alternate between cmd, which acts, and file, which inspects the result
// without going through a command.
std::string root, ctl;

testdir::run_result cmd(const std::string &name, std::vector<std::string> args,
                        const std::string &input = "")
{
    args.insert(args.begin(), std::string(MCMD_BIN_DIR) + "/" + name);
    return testdir::run(args, input);
}

// A missing file gives "<absent>" and an empty one gives "", so the tests can tell a removed file
// from an emptied one.
std::string file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<absent>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ListCmds : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = testdir::make_root("listcmds");
        // Parents come before children, since mkdir makes one level at a time.
        for (std::string d : {"/home", "/home/mail", "/opt", "/opt/valmora", "/opt/valmora/mail"})
            mkdir((root + d).c_str(), 0755);
        std::ofstream(root + "/opt/valmora/mail/zad.conf") << "userid=root\ngroupid=root\n";
        // Everything below needs the control folder this creates; a failed ASSERT here keeps the
        // test body from running.
        auto r = testdir::run({LIST_INIT, "-c", "example.test", "ml1"});
        ASSERT_EQ(r.status, 0) << r.err;
        ctl = root + "/home/mail/#mlcontrol/example.test/ml1";
    }
};

TEST_F(ListCmds, SettingsAreKeptAndGivenBackByteForByte)
{
    const std::string init = "cmd=on on on on on on on on on on on\nsubject=edit\n"
                             "subjectf=[%M:%S]\ntime=1:00,2:00,3:00,14:00\n";
    EXPECT_EQ(cmd("initadm", {"-a", "example.test", "ml1"}, init).status, 0);
    EXPECT_EQ(file(ctl + "/init"), init);
    // The list was created in lower case, so this also shows that the case of domain and list name
    // does not matter.
    auto r = cmd("initadm", {"-l", "EXAMPLE.test", "ML1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, init);
    // A working copy left by a killed replacement is recovered before reading.
    std::ofstream(ctl + "/init.new") << "half";
    // init, init.new and init.old now all exist; the next read must give the text of init.new, not
    // either of the others.
    std::ofstream(ctl + "/init.old") << init;
    r = cmd("initadm", {"-l", "example.test", "ml1"});
    EXPECT_EQ(r.out, "half");

    // Status 1 is a refused value, name or list; status 2 is wrong usage, such as an unknown
    // option or a missing list name.
    struct row {
        std::vector<std::string> args;
        std::string input;
        int status;
    } rows[] = {
        {{"-a", "example.test", "ml1"}, std::string("a=b\0c\n", 6), 1},   // NUL refused
        {{"-a", "example.test", ".."}, "a=b\n", 1},
        {{"-a", "..", "ml1"}, "a=b\n", 1},
        {{"-a", "example.test", "nolist"}, "a=b\n", 1},
        {{"-l", "example.test", "nolist"}, "", 1},
        {{"-x", "example.test", "ml1"}, "", 2},
        {{"-a", "example.test"}, "", 2},
    };
    // Taken after the recovery above, so the comparison below covers the refused calls only.
    std::string before = file(ctl + "/init");
    for (const auto &rw : rows) {
        auto res = cmd("initadm", rw.args, rw.input);
        EXPECT_EQ(res.status, rw.status) << rw.args[0] << " " << rw.args.back() << res.err;
        EXPECT_EQ(res.out, "");
    }
    EXPECT_EQ(file(ctl + "/init"), before);
    struct stat st;
    // A refused -a must not create the folder of a list that does not exist.
    EXPECT_NE(stat((root + "/home/mail/#mlcontrol/example.test/nolist").c_str(), &st), 0);

    EXPECT_EQ(cmd("initadm", {"-d", "example.test", "ml1"}).status, 0);
    EXPECT_EQ(file(ctl + "/init"), "<absent>");
    // Settings have no placeholder: reading them when absent fails, whereas mlhelp and mlwelcome
    // print a marker text.
    EXPECT_EQ(cmd("initadm", {"-l", "example.test", "ml1"}).status, 1);
    // Removing from a list whose folder is gone already succeeds; changing fails.
    EXPECT_EQ(testdir::run({LIST_INIT, "-d", "example.test", "ml1"}).status, 0);
    for (const char *c : {"initadm", "mlhelp", "mlwelcome"}) {
        EXPECT_EQ(cmd(c, {"-d", "example.test", "ml1"}).status, 0) << c;
        EXPECT_EQ(cmd(c, {"-a", "example.test", "ml1"}, "x=y\n").status, 1) << c;
    }
    // The failed -a calls must not have brought the removed folder back.
    EXPECT_NE(stat(ctl.c_str(), &st), 0);
}

TEST_F(ListCmds, TextsAreKeptAsTheEngineSendsThemAndShownInEucJp)
{
    // What -l prints while no text is kept; both commands share it.
    const std::string marker = "\xa1\xca\xa5\xe1\xa5\xc3\xa5\xbb\xa1\xbc\xa5\xb8\xa4\xcf\xc0\xdf"
                               "\xc4\xea\xa4\xb5\xa4\xec\xa4\xc6\xa4\xa4\xa4\xde\xa4\xbb\xa4\xf3"
                               "\xa1\xcb\n";
    for (const char *name : {"mlhelp", "mlwelcome"}) {
        std::string f = ctl + "/msg/" + (std::string(name) == "mlhelp" ? "help" : "welcome");
        EXPECT_EQ(cmd(name, {"-l", "example.test", "ml1"}).out, marker);
        // euc goes in on stdin, stored is the exact file content, shown is what -l returns. The
        // round trip is not an identity: in the first row CR LF comes back as LF and the
        // half-width character stays full-width. No line end is added after the last line. The
        // "plain" row must stay last, because the refusal checks below expect that text.
        struct row {
            std::string euc, stored, shown;
        } rows[] = {
            // "あい" CR LF "abc" LF, a half-width "ｱ" made full-width.
            {"\xa4\xa2\xa4\xa4\r\nabc\n\x8e\xb1", "\x1b$B$\"$$\x1b(B\r\nabc\r\n\x1b$B%\"\x1b(B",
             "\xa4\xa2\xa4\xa4\nabc\n\xa5\xa2"},
            // NEC row 13 ("①") keeps its code.
            {"\xad\xa1", "\x1b$B-!\x1b(B", "\xad\xa1"},
            {"plain", "plain", "plain"},
        };
        for (const auto &rw : rows) {
            EXPECT_EQ(cmd(name, {"-a", "example.test", "ml1"}, rw.euc).status, 0);
            EXPECT_EQ(file(f), rw.stored);
            EXPECT_EQ(cmd(name, {"-l", "example.test", "ml1"}).out, rw.shown);
        }
        // Broken EUC-JP and NUL bytes are refused; the kept text stays.
        EXPECT_EQ(cmd(name, {"-a", "example.test", "ml1"}, "ok\xa4").status, 1);
        // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string
        // would end after "a" and be accepted.
        EXPECT_EQ(cmd(name, {"-a", "example.test", "ml1"}, std::string("a\0b", 3)).status, 1);
        EXPECT_EQ(file(f), "plain");
        // An empty text is no text.
        EXPECT_EQ(cmd(name, {"-a", "example.test", "ml1"}, "").status, 0);
        EXPECT_EQ(file(f), "<absent>");
        EXPECT_EQ(cmd(name, {"-l", "example.test", "ml1"}).out, marker);
        EXPECT_EQ(cmd(name, {"-a", "example.test", "ml1"}, "x").status, 0);
        EXPECT_EQ(cmd(name, {"-d", "example.test", "ml1"}).status, 0);
        EXPECT_EQ(file(f), "<absent>");
    }
}

TEST_F(ListCmds, GrantListAndDigestTimes)
{
    std::ofstream(ctl + "/grant") << "a@example.test\nb@example.test\n";
    auto r = cmd("mlgrant", {"-l", "example.test", "ml1"});
    EXPECT_EQ(r.out, "a@example.test\nb@example.test\n");
    EXPECT_EQ(cmd("mlgrant", {"-a", "example.test", "ml1"}, "x\n").status, 2);
    EXPECT_EQ(cmd("mlgrant", {"-e", "example.test", "ml1"}).status, 0);
    // -e empties the file but leaves it in place, hence "" and not "<absent>".
    EXPECT_EQ(file(ctl + "/grant"), "");

    // The times file lies outside the control folder, under a name made of domain and list.
    std::string t = root + "/home/mail/#mltran/example.test/ml1";
    EXPECT_EQ(cmd("mltran_add", {"example.test", "ml1", "8:30,13:00"}).status, 0);
    EXPECT_EQ(file(t), "8:30,13:00\n");
    // "13:00\n" is refused although the command itself ends the stored line with LF: the argument
    // may not bring its own.
    for (const char *bad : {"", "13:00;id", "13:00\n", "$(id)"})
        EXPECT_EQ(cmd("mltran_add", {"example.test", "ml1", bad}).status, 1) << bad;
    EXPECT_EQ(cmd("mltran_add", {"example.test", "..", "1:00"}).status, 1);
    EXPECT_EQ(file(t), "8:30,13:00\n");
    EXPECT_EQ(cmd("mltran_del", {"example.test", "ml1"}).status, 0);
    EXPECT_EQ(file(t), "<absent>");
}

} // namespace
