// acctcache-build -i and listcache-build against a real slapd and real
// cache files: options, exit codes, messages, file owners and modes, and
// the listing formats.
#include "cache_edit.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One directory server serves the whole suite: it is started once in SetUpTestSuite and deleted in
// TearDownTestSuite. The tests share it and the paths below, while SetUp renews the files under
// /home for each test.
testdir::Directory *dir;
std::string root, cache;

// The program path goes in first as argv[0], then the options. The result carries the exit status
// and the texts of the two output streams apart, so a test can tell which stream a message went
// to.
testdir::run_result tool(const char *name, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{std::string(TOOLS_DIR) + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return testdir::run(argv);
}

// A multiset ignores the order in which records are listed but still counts a line printed twice.
// A final line without its newline compares equal to one with it, since getline drops the newline.
std::multiset<std::string> lines(const std::string &text)
{
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.insert(l);
    return out;
}

class CacheTools : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The root comes first because the cache path and the server's own directory are both
        // built from it.
        root = testdir::make_root("cachetools");
        cache = root + "/home/mail/#cache";
        dir = new testdir::Directory;
        dir->start(root + "/ldap", {testdir::default_domain_ldif});
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        // Removing the tree keeps cache files written by one test out of the next. The directories
        // are then made from the top down, as mkdir creates only the last part of a path.
        testdir::run({"/bin/rm", "-rf", root + "/home"});
        for (std::string d : {root + "/home", root + "/home/mail", cache})
            mkdir(d.c_str(), 0755);
        // Some tests delete zad.conf or write it with another owner, so the default one is put
        // back before each test.
        dir->write_zad_conf();
    }
};

TEST_F(CacheTools, InitCreatesTheSixFilesForTheMailUser)
{
    // The owner comes from the configuration; the test looks up the same two names itself and
    // compares the numeric ids.
    dir->write_zad_conf("userid=nobody\ngroupid=nogroup\n");
    auto r = tool("acctcache-build", {"-i", "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    passwd *pw = getpwnam("nobody");
    group *gr = getgrnam("nogroup");
    ASSERT_NE(pw, nullptr);
    ASSERT_NE(gr, nullptr);
    // Three cache names with two extensions each give the six files.
    for (const char *name : {"user", "alias", "aliasml"})
        for (const char *ext : {".db", ".lk"}) {
            std::string path = cache + "/" + name + ext;
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
            // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the
            // mode must be exactly 0640.
            EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
            EXPECT_EQ(st.st_uid, pw->pw_uid) << path;
            EXPECT_EQ(st.st_gid, gr->gr_gid) << path;
        }
    // Running it again keeps what is there.
    {
        // A record put in by hand is the proof: if the second -i run emptied the files, the
        // listing below would be empty too.
        cache_edit e("/home/mail/#cache/user");
        ASSERT_TRUE(e.begin());
        ASSERT_TRUE(e.put("a@example.test", "\"p\",\"s\",\"n\",0,0,0,1"));
        ASSERT_TRUE(e.commit());
    }
    ASSERT_EQ(tool("acctcache-build", {"-i", "x"}).status, 0);
    r = tool("listcache-build", {"-d", "example.test"});
    EXPECT_EQ(r.out, "a@example.test,\"********\",s,n,0,0,0,1\n");
}

TEST_F(CacheTools, AcctcacheBuildOptionsAndFailures)
{
    // Exit status 255 is what a process that exits with -1 shows. The err text is only searched
    // for, so "" accepts whatever is printed. A time needs its closing Z and nothing after it:
    // 20020101000000 and 20020101000000Z0 are both refused, 20020101000000Z passes.
    struct {
        std::vector<std::string> args;
        int status;
        const char *err;
    } rows[] = {
        {{"-t", "20020101000000"}, 255, "format error 20020101000000\n"},
        {{"-t", "20020101000000Z0"}, 255, "format error 20020101000000Z0\n"},
        {{"-x"}, 255, "       -L latest\n"},
        {{"-s"}, 255, "usage: "},
        {{"-t", "20020101000000Z", "-L", "-r", "-m", "-i", "1"}, 0, ""},
    };
    for (auto &row : rows) {
        auto r = tool("acctcache-build", row.args);
        EXPECT_EQ(r.status, row.status) << row.args[0];
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }

    testdir::run({"/bin/rm", "-rf", cache});
    auto r = tool("acctcache-build", {"-i", "1"});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.err, "cache initialize error\n");

    // The cache directory is still gone here, yet the status is 10 and not 11, so the connection
    // failure is reported ahead of the cache failure.
    unlink((root + "/opt/valmora/mail/zad.conf").c_str());
    r = tool("acctcache-build", {"-i", "1"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "cannot connect LDAP server\n");
}

// Must stay void, as ASSERT macros return without a value. The records cover escaped quotes, a
// comma inside a name, one field too many, one too few, a foreign domain and a domain that holds a
// literal star.
void fill_caches()
{
    struct {
        const char *base;
        std::vector<std::pair<std::string, std::string>> recs;
    } caches[] = {
        {"/home/mail/#cache/user",
         {{"alice@example.test", "\"{MD5}abc\",\"store1\",\"Alice \\\"A\\\"\",100,0,1,15"},
          {"bob@example.test", "\"reversible\",\"store2\",\"Bob, Jr\",0,-1,0,127,extra"},
          {"short@example.test", "\"p\",\"s\",\"n\",1,2,3"},
          {"carol@other.test", "\"{CRYPT}xy\",\"store1\",\"Carol\",1,1,1,1"},
          {"dave@ex*", "\"{CRYPT}zz\",\"store1\",\"Dave\",1,1,1,1"}}},
        {"/home/mail/#cache/alias",
         {{"info@example.test", "a@x.test\rb@x.test\rc@x.test,store1,0"},
          {"x@other.test", "y@x.test,store1,0"}}},
        {"/home/mail/#cache/aliasml",
         {{"ml@example.test", "/opt/valmora/mail/listproc/listproc.so ml,store1,owner-ml@example.test,2,30"}}},
    };
    for (auto &c : caches) {
        cache_edit e(c.base);
        ASSERT_TRUE(e.begin());
        for (auto &[k, v] : c.recs)
            ASSERT_TRUE(e.put(k, v));
        ASSERT_TRUE(e.commit());
    }
}

TEST_F(CacheTools, ListcacheBuildPrintsADomain)
{
    fill_caches();
    // What the rows pin down: {MD5} and {CRYPT} values are shown, others masked; short@ with six
    // fields is left out; bob's eighth field is dropped; "ML" in capitals lists users; carriage
    // returns between alias targets become line breaks; "ex*" finds dave@ex* and not example.test;
    // without -d nothing is printed.
    struct {
        std::vector<std::string> args;
        std::multiset<std::string> out;
    } rows[] = {
        {{"-d", "example.test"},
         {"alice@example.test,\"{MD5}abc\",store1,Alice \"A\",100,0,1,15",
          "bob@example.test,\"********\",store2,Bob, Jr,0,-1,0,127"}},
        {{"-d", "example.test", "-t", "ML"},
         {"alice@example.test,\"{MD5}abc\",store1,Alice \"A\",100,0,1,15",
          "bob@example.test,\"********\",store2,Bob, Jr,0,-1,0,127"}},
        {{"-d", "example.test", "-t", "alias"},
         {"info@example.test,store1,a@x.test", "b@x.test", "c@x.test,0"}},
        {{"-d", "example.test", "-t", "ml"},
         {"ml@example.test,store1,/opt/valmora/mail/listproc/listproc.so ml,owner-ml@example.test,2,30"}},
        {{"-d", "other.test", "-t", "alias"}, {"x@other.test,store1,y@x.test,0"}},
        {{"-d", "ex*"}, {"dave@ex*,\"{CRYPT}zz\",store1,Dave,1,1,1,1"}},
        {{"-t", "user"}, {}},
        {{"-d", "nowhere.test", "-t", "ml"}, {}},
    };
    for (auto &row : rows) {
        auto r = tool("listcache-build", row.args);
        EXPECT_EQ(r.status, 0) << row.args[0];
        EXPECT_EQ(lines(r.out), row.out) << row.args[0] << " " << row.args.back();
    }
}

TEST_F(CacheTools, ListcacheBuildFailures)
{
    // Unlike acctcache-build, this tool writes its usage text and its errors to standard output,
    // so r.out is checked here.
    auto r = tool("listcache-build", {"-x"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "listcache-build -d domain -t ([user]/alias/ml)\n");

    r = tool("listcache-build", {"-d", "example.test"}); // no cache files at all
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    unlink((root + "/opt/valmora/mail/zad.conf").c_str());
    r = tool("listcache-build", {"-d", "example.test"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "LDAP Config init Error!\n");
}

} // namespace
