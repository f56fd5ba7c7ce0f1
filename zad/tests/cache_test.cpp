// The local account cache reader on real Berkeley DB files: key rules,
// size limits, absent against failed lookups, the writer's lock and
// modification time, the pattern scan, the field splitter and the file
// owner and modes.
#include "dirlink.h"
#include "cache_db.h"
#include "testdir.h"

#include <db_185.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {


std::string root;

std::string cache_path(const std::string &name) { return root + "/home/mail/#cache/" + name; }

void write_cache_time(const std::string &name);

// Writes a fresh database beside the old one and renames it in place,
// then moves the lock file's time on, as the cache writers do.
void write_cache(const std::string &name, const records &recs)
{
    write_cache_db(cache_path(name) + ".db", recs);
    write_cache_time(name);
}

// Moves the lock file's time on by a second, as a writer does.
void write_cache_time(const std::string &name)
{
    std::string lk = cache_path(name) + ".lk";
    int fd = open(lk.c_str(), O_RDWR | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    struct stat st;
    fstat(fd, &st);
    timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtime + 1, 0}};
    futimens(fd, times);
    close(fd);
}

class Cache : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = testdir::make_root("zadcache");
        mkdir((root + "/home").c_str(), 0755);
        mkdir((root + "/home/mail").c_str(), 0755);
        mkdir((root + "/home/mail/#cache").c_str(), 0755);
        zad_conf_init(nullptr); // no zad.conf: prepares the log handle only
    }
};

TEST_F(Cache, LookupLowerCasesTheLocalPartOnly)
{
    write_cache("user", {{"alice@Example.TEST", "\"pw\",\"st\",\"A\",0,0,0,1"},
                         {"bob@example.test", "v"}});
    ZAD_DBH *h = zad_db_open("/home/mail/#cache/user");
    ASSERT_NE(h, nullptr);
    char key[512] = "ALICE@Example.TEST", value[1024];
    EXPECT_EQ(zad_db_search(h, key, value, sizeof value), 1);
    EXPECT_STREQ(key, "alice@Example.TEST");
    EXPECT_STREQ(value, "\"pw\",\"st\",\"A\",0,0,0,1");

    strcpy(key, "alice@example.test"); // the domain is not folded
    strcpy(value, "junk");
    EXPECT_EQ(zad_db_search(h, key, value, sizeof value), 0);
    EXPECT_STREQ(value, "");
    strcpy(key, "BoB@example.test");
    EXPECT_EQ(zad_db_search(h, key, value, sizeof value), 1);
    EXPECT_STREQ(value, "v");
    zad_db_close(h);
}

TEST_F(Cache, ValueThatDoesNotFitGivesMinusTwo)
{
    write_cache("alias", {{"ten@d.test", "0123456789"}, {"empty@d.test", ""}});
    ZAD_DBH *h = zad_db_open("/home/mail/#cache/alias");
    ASSERT_NE(h, nullptr);
    char key[512], value[16];
    struct {
        const char *key;
        unsigned size;
        int result;
        const char *value;
    } rows[] = {
        {"ten@d.test", 10, -2, "untouched"},
        {"ten@d.test", 11, 1, "0123456789"},
        {"empty@d.test", 1, 1, ""},
        {"empty@d.test", 0, -2, "untouched"},
    };
    for (auto &r : rows) {
        strcpy(key, r.key);
        strcpy(value, "untouched");
        EXPECT_EQ(zad_db_search(h, key, value, r.size), r.result) << r.key << " " << r.size;
        EXPECT_STREQ(value, r.value) << r.key << " " << r.size;
    }
    zad_db_close(h);
}

TEST_F(Cache, FailuresAreNotAbsence)
{
    char key[512] = "a@d.test", value[64];
    EXPECT_EQ(zad_db_search(nullptr, key, value, sizeof value), -1);
    EXPECT_EQ(zad_db_search_seq_first(nullptr, key, value, sizeof value), -1);

    // A cache file that cannot be opened leaves no handle, and says why.
    EXPECT_EQ(zad_db_open("/home/mail/#cache/nosuch"), nullptr);
    EXPECT_NE(testdir::log_text().find("fac=9 lvl=1 num=2: CACHE: db_open: "), std::string::npos);

    // A database file that cannot be reopened after a change.
    write_cache("aliasml", {{"a@d.test", "x,h,o,2,0"}});
    ZAD_DBH *h = zad_db_open("/home/mail/#cache/aliasml");
    ASSERT_NE(h, nullptr);
    write_cache("aliasml", {{"a@d.test", "y,h,o,2,0"}});
    int fd = open(cache_path("aliasml.db").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "garbage", 7), 7);
    close(fd);
    EXPECT_EQ(zad_db_search(h, key, value, sizeof value), -1);
    zad_db_close(h);

    // Damaged pages behind an intact header: the database opens, the
    // lookup fails, and that must read as an error, never as "not found"
    // (the mail path would bounce a valid recipient).
    records many;
    for (int i = 0; i < 2000; i++)
        many["u" + std::to_string(i) + "@d.test"] = std::string(100, 'v');
    write_cache("user", many);
    h = zad_db_open("/home/mail/#cache/user");
    ASSERT_NE(h, nullptr);
    struct stat st;
    ASSERT_EQ(stat(cache_path("user.db").c_str(), &st), 0);
    fd = open(cache_path("user.db").c_str(), O_WRONLY);
    std::string junk(st.st_size - 4096, '\xff');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 4096), (ssize_t)junk.size());
    close(fd);
    write_cache_time("user");
    strcpy(key, "u7@d.test");
    EXPECT_EQ(zad_db_search(h, key, value, sizeof value), -1);
    zad_db_close(h);
}

TEST_F(Cache, LookupWaitsForAWriterAndSeesItsChange)
{
    write_cache("user", {{"a@d.test", "old"}});
    ZAD_DBH *h = zad_db_open("/home/mail/#cache/user");
    ASSERT_NE(h, nullptr);
    char key[512] = "a@d.test", value[64];
    ASSERT_EQ(zad_db_search(h, key, value, sizeof value), 1);
    ASSERT_STREQ(value, "old");

    int fd = open(cache_path("user.lk").c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // Taken before the writer starts its pause, so that a slow start of
    // this thread cannot shorten the wait measured.
    auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        write_cache("user", {{"a@d.test", "new"}});
        flock(fd, LOCK_UN);
    });
    EXPECT_EQ(zad_db_search(h, key, value, sizeof value), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_STREQ(value, "new");
    writer.join();
    close(fd);
    zad_db_close(h);
}

TEST_F(Cache, MovedLockFileTimeMakesTheNextLookupReopen)
{
    write_cache("alias", {{"a@d.test", "one,h,0"}});
    ZAD_DBH *h = zad_db_open("/home/mail/#cache/alias");
    ASSERT_NE(h, nullptr);
    char key[512] = "a@d.test", value[64];
    ASSERT_EQ(zad_db_search(h, key, value, sizeof value), 1);
    ASSERT_STREQ(value, "one,h,0");
    write_cache("alias", {{"a@d.test", "two,h,0"}, {"b@d.test", "three,h,0"}});
    EXPECT_EQ(zad_db_search(h, key, value, sizeof value), 1);
    EXPECT_STREQ(value, "two,h,0");
    strcpy(key, "b@d.test");
    EXPECT_EQ(zad_db_search(h, key, value, sizeof value), 1);
    zad_db_close(h);
}

std::set<std::string> scan(ZAD_DBH *h, const char *pattern, unsigned size = 256)
{
    std::set<std::string> seen;
    char p[512], out[4096];
    strcpy(p, pattern);
    for (int rc = zad_db_search_seq_first(h, p, out, size); rc > 0;
         rc = zad_db_search_seq_next(h, p, out, size))
        seen.insert(out);
    return seen;
}

TEST_F(Cache, PatternScanFindsADomainsKeys)
{
    write_cache("aliasml", {{"@example.test", "e,h,o,2,0"},
                            {"broken@example.test", ""},
                            {"list@example.test", "l,h,o,2,0"},
                            {"list@example.testing", "x,h,o,2,0"},
                            {"abc@other.test", "y,h,o,2,0"},
                            {"axxc@other.test", "z,h,o,2,0"},
                            {"axxcd@other.test", "w,h,o,2,0"}});
    ZAD_DBH *h = zad_db_open("/home/mail/#cache/aliasml");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(scan(h, "*@example.test"),
              (std::set<std::string>{"@example.test,e,h,o,2,0", "list@example.test,l,h,o,2,0"}));
    EXPECT_EQ(scan(h, "A*C@other.test"),
              (std::set<std::string>{"abc@other.test,y,h,o,2,0", "axxc@other.test,z,h,o,2,0"}));
    EXPECT_EQ(scan(h, "list@example.test*").size(), 2u);
    EXPECT_EQ(scan(h, "*@nowhere.test").size(), 0u);

    // A key that does not fit ends the scan with -2.
    char p[] = "*", out[8];
    EXPECT_EQ(zad_db_search_seq_first(h, p, out, sizeof out), -2);
    zad_db_close(h);
}

TEST(CacheText, MatchFollowsTheStarRules)
{
    struct {
        const char *str, *pattern;
        int result;
    } rows[] = {
        {"@d.test", "*@d.test", 1},
        {"a@d.test", "*@d.test", 1},
        {"a@d.testing", "*@d.test", 0},
        {"abc", "abc*", 1},
        {"abcdef", "abc*", 1},
        {"axyzb", "a*b", 1},
        {"axyzbc", "a*b", 0},
        {"ab", "a*b", 1},
        {"aXb", "a*B", 0},
        {"abab", "*ab", 1},
        {"", "*", 1},
        {"", "", 1},
        {"a", "", 0},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*a*a*a*a*a*b", 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(match(r.str, r.pattern), r.result) << r.str << " ~ " << r.pattern;
}

TEST(CacheText, SplitAndDequoteFields)
{
    // Each row: a value line and the fields it splits into after dequoting.
    struct {
        const char *line;
        std::vector<std::string> fields;
    } rows[] = {
        {"\"pw\",\"st\",\"Full, \\\"Name\\\"\",10,0,1,15",
         {"pw", "st", "Full, \"Name\"", "10", "0", "1", "15"}},
        {"\"\",\"a\\\\b\",x\"y,", {"", "a\\b", "x\"y", ""}},
        {"a,,b", {"a", "", "b"}},
        {"\"unterminated,rest", {"unterminated,rest"}},
        {"\"q\"x\",next", {"q", "next"}},
    };
    for (auto &r : rows) {
        std::string buf = r.line;
        std::vector<std::string> got;
        char *field = buf.data();
        while (field != nullptr) {
            char *next = str_tok(field);
            str_dequote(field);
            got.push_back(field);
            field = next;
        }
        EXPECT_EQ(got, r.fields) << r.line;
    }
    char empty[] = "";
    EXPECT_EQ(str_tok(empty), nullptr);
    EXPECT_EQ(str_tok(nullptr), nullptr);
}

TEST(CacheText, StrTolowerStopsAtTheAt)
{
    char s[] = "MiXeD@DoMain";
    EXPECT_EQ(str_tolower(s), '@');
    EXPECT_STREQ(s, "mixed@DoMain");
    char t[] = "NoAt";
    EXPECT_EQ(str_tolower(t), '\0');
    EXPECT_STREQ(t, "noat");
}

TEST_F(Cache, CreatedFilesAreReadableByTheMailGroup)
{
    ZAD_DBH *h = zad_db_open2("/home/mail/#cache/fresh");
    ASSERT_NE(h, nullptr);
    zad_db_close(h);
    for (const char *name : {"fresh.db", "fresh.lk"}) {
        struct stat st;
        ASSERT_EQ(stat(cache_path(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    }
    // A reader needs no write access to the lock file.
    chmod(cache_path("fresh.lk").c_str(), 0440);
    h = zad_db_open("/home/mail/#cache/fresh");
    ASSERT_NE(h, nullptr);
    char key[512] = "x@d.test", value[8];
    EXPECT_EQ(zad_db_search(h, key, value, sizeof value), 0);
    zad_db_close(h);
}

} // namespace
