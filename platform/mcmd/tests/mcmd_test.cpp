// The cache maintenance commands against the cache reader: record formats
// from the propagation's line formats, bad input, file modes, and a
// threaded reader that follows every change of a writer.
#include "cache_edit.h"
#include "dirlink.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace {

// Changes go in through the command binaries, or through cache_edit in the threaded test, and come
// back out through zad_db_open and zad_db_search in this process, so writer and reader are checked
// against each other. SetUp gives each test a new root with an empty cache folder. Cache paths and
// -f arguments are written without root, while direct file access from the tests has to put root
// in front.
std::string root;

testdir::run_result mcmd(const std::string &name, std::vector<std::string> args,
                         const std::string &input = "")
{
    args.insert(args.begin(), std::string(MCMD_BIN_DIR) + "/" + name);
    return testdir::run(args, input);
}

/* The value stored under key, "<absent>" or "<error n>". */
std::string lookup(const char *base, const std::string &key)
{
    // A new handle for each call, so the result never depends on what an earlier handle had read.
    // The strings for the failing cases all begin with '<', which the domain test uses to tell a
    // stored record from none.
    ZAD_DBH *h = zad_db_open(base);
    if (h == nullptr)
        return "<no cache>";
    char k[512], v[4096];
    snprintf(k, sizeof k, "%s", key.c_str());
    int rc = zad_db_search(h, k, v, sizeof v);
    zad_db_close(h);
    return rc == 1 ? v : rc == 0 ? "<absent>" : "<error " + std::to_string(rc) + ">";
}

// Takes its own copy because the splitting works in place. str_tok must run before str_dequote:
// while the quotes are still there, a comma inside them does not end the field. The last field is
// the one for which str_tok returns null.
std::vector<std::string> fields(std::string value)
{
    std::vector<std::string> out;
    for (char *f = value.data(); f != nullptr;) {
        char *next = str_tok(f);
        str_dequote(f);
        out.emplace_back(f);
        f = next;
    }
    return out;
}

// Base names without a suffix; the files on disk add .db and .lk to them.
const char *users = "/home/mail/#cache/user";
const char *aliases = "/home/mail/#cache/alias";
const char *lists = "/home/mail/#cache/aliasml";

class Mcmd : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = testdir::make_root("mcmd");
        for (std::string d : {root + "/home", root + "/home/mail", root + "/home/mail/#cache"})
            mkdir(d.c_str(), 0755);
    }
};

TEST_F(Mcmd, UsersAddChangePasswordAndDelete)
{
    // The first field of a line becomes the key, the other seven the record. The capital A of the
    // address is gone in the lookup below, and the quoted name holds a comma, quotes and a
    // backslash that must come back unchanged.
    auto r = mcmd("mailusersadd", {},
                  "\"Alice@Example.test\",\"{MD5}abc\",\"store1\",\"Alice \\\"A, B\\\" \\\\\",100,0,1,15\n"
                  "\"bob@example.test\",\"enc\",\"store2\",\"Bob\",0,-1,0,127\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(fields(lookup(users, "alice@Example.test")),
              (std::vector<std::string>{"{MD5}abc", "store1", "Alice \"A, B\" \\", "100", "0", "1",
                                        "15"}));

    // Replacing keeps one record; the password change touches the first field only.
    r = mcmd("mailusersadd", {}, "\"bob@example.test\",\"enc2\",\"store3\",\"Bob\",5,-1,0,127\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = mcmd("mailpasswdchg", {}, "\"BOB@example.test\",\"{CRYPT}x,\\\"y\"\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared as raw text to show the stored quoting. store3 and 5 come from the replacing line,
    // so the password change kept the new record and not the first one.
    EXPECT_EQ(lookup(users, "bob@example.test"), "\"{CRYPT}x,\\\"y\",\"store3\",\"Bob\",5,-1,0,127");

    // The message for an unknown address must not repeat the password from the input line.
    r = mcmd("mailpasswdchg", {}, "\"nobody@example.test\",\"secret-form\"\n");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.err.find("secret-form"), std::string::npos);

    r = mcmd("mailuserdel", {"-u", "Bob@example.test"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lookup(users, "bob@example.test"), "<absent>");
    EXPECT_EQ(mcmd("mailuserdel", {"-u", "bob@example.test"}).status, 0); // already gone
    EXPECT_EQ(mcmd("mailuserdel", {}).status, 2);
}

TEST_F(Mcmd, PushForOneDomainTakesNoAddressOfAnother)
{
    std::string file = root + "/home/mail/#cache/alcsv2";
    FILE *f = fopen(file.c_str(), "w");
    fputs("in@second.test,x@y.test,store1,0\nfile@example.test,x@y.test,store1,0\n", f);
    fclose(f);
    const std::string user_line = "\",\"pw\",\"s\",\"n\",1,2,3,4\n";
    // status is the expected exit status, stored whether key has a record afterwards. The order of
    // the rows matters: the mailpasswdchg row is refused but expects a record, the one the row
    // before it added. A subdomain counts as another domain, the case of the -d value does not
    // matter, and an empty -d is a usage error rather than no restriction.
    struct Row {
        const char *cmd;
        std::vector<std::string> args;
        std::string input;
        const char *base, *key;
        int status;
        bool stored;
    } rows[] = {
        {"mailusersadd", {"-d", "example.test"}, "\"victim@second.test" + user_line, users,
         "victim@second.test", 1, false},
        {"mailusersadd", {"-d", "example.test"}, "\"victim@sub.example.test" + user_line, users,
         "victim@sub.example.test", 1, false},
        {"mailusersadd", {"-d", "Example.TEST"}, "\"Own@EXAMPLE.test" + user_line, users,
         "own@EXAMPLE.test", 0, true},
        {"mailpasswdchg", {"-d", "second.test"}, "\"own@example.test\",\"new\"\n", users,
         "own@EXAMPLE.test", 1, true},
        {"mailaliasadd", {"-d", "example.test", "-u", "a@second.test", "-h", "s", "-c", "x", "-t", "0"},
         "", aliases, "a@second.test", 1, false},
        {"mailaliasadd", {"-d", "example.test", "-f", "/home/mail/#cache/alcsv2"}, "", aliases,
         "in@second.test", 1, false},
        {"mailaliasmladd",
         {"-d", "example.test", "-u", "l@second.test", "-h", "s", "-c", "x", "-o", "o", "-t", "0", "-e", "0"},
         "", lists, "l@second.test", 1, false},
        {"mailusersadd", {"-d", ""}, "\"e@example.test" + user_line, users, "e@example.test", 2, false},
    };
    for (const auto &row : rows) {
        auto r = mcmd(row.cmd, row.args, row.input);
        EXPECT_EQ(r.status, row.status) << row.cmd << " " << row.key << ": " << r.err;
        // A cache that was never created gives "<no cache>" and so counts as not stored too.
        EXPECT_EQ(lookup(row.base, row.key)[0] != '<', row.stored) << row.cmd << " " << row.key;
    }
    EXPECT_EQ(lookup(aliases, "file@example.test"), "x@y.test,store1,0");
    // Still the first password: the refused change did not reach the record.
    EXPECT_EQ(fields(lookup(users, "own@EXAMPLE.test"))[0], "pw");
}

TEST_F(Mcmd, BadLinesAreRejectedAndTheRestApplied)
{
    // A line needs eight fields. The first has seven, the second nine, the third a letter where a
    // number belongs, the fourth an address without a domain, the fifth a comma inside the
    // address. Only the sixth is valid.
    auto r = mcmd("mailusersadd", {},
                  "\"six@example.test\",\"pw-six\",\"s\",\"n\",1,2,3\n"
                  "\"nine@example.test\",\"pw-nine\",\"s\",\"n\",1,2,3,4,5\n"
                  "\"nonum@example.test\",\"pw-x\",\"s\",\"n\",1,x,3,4\n"
                  "\"nodomain\",\"pw-y\",\"s\",\"n\",1,2,3,4\n"
                  "\"comma,x@example.test\",\"pw-z\",\"s\",\"n\",1,2,3,4\n"
                  "\"good@example.test\",\"pw\",\"s\",\"n\",1,2,3,4\n");
    // One bad line is enough for status 1, even though the valid line is applied.
    EXPECT_EQ(r.status, 1);
    for (const char *line : {"line 1:", "line 2:", "line 3:", "line 4:", "line 5:"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line;
    EXPECT_EQ(r.err.find("line 6:"), std::string::npos);
    // The passwords of the rejected lines all begin with "pw-" and the valid one does not, so this
    // single search covers them.
    EXPECT_EQ(r.err.find("pw-"), std::string::npos); // passwords never echoed
    EXPECT_EQ(lookup(users, "good@example.test"), "\"pw\",\"s\",\"n\",1,2,3,4");
    EXPECT_EQ(lookup(users, "six@example.test"), "<absent>");
}

TEST_F(Mcmd, AliasesFromFileAndFromOptions)
{
    std::string file = root + "/home/mail/#cache/alcsv1";
    FILE *f = fopen(file.c_str(), "w");
    // In this unquoted form the second field may hold commas and CRs: the first comma ends the
    // address and the last two set off the store and the number. CR is therefore data here and
    // only LF ends a line.
    fputs("Info@example.test,a@x.test\rb@x.test, c@x.test\r,store1,0\n"
          "prog@example.test,\"|/bin/prog\",store1,2\n",
          f);
    fclose(f);
    auto r = mcmd("mailaliasadd", {"-f", "/home/mail/#cache/alcsv1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fields(lookup(aliases, "info@example.test")),
              (std::vector<std::string>{"a@x.test\rb@x.test, c@x.test\r", "store1", "0"}));
    // The quotes around the program belong to the value, so they are still there after unquoting.
    EXPECT_EQ(fields(lookup(aliases, "prog@example.test")),
              (std::vector<std::string>{"\"|/bin/prog\"", "store1", "2"}));

    r = mcmd("mailaliasadd", {"-u", "one@example.test", "-h", "store2", "-c", "x@y.test\nz@y.test", "-t", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // LF between targets in -c is stored as CR, the separator the file form uses.
    EXPECT_EQ(lookup(aliases, "one@example.test"), "x@y.test\rz@y.test,store2,0");
    // A value that is no number gives 1; the next call, lacking -c and -t, gives 2.
    EXPECT_EQ(mcmd("mailaliasadd", {"-u", "two@example.test", "-h", "s", "-c", "x", "-t", "zero"}).status, 1);
    EXPECT_EQ(mcmd("mailaliasadd", {"-u", "two@example.test", "-h", "s"}).status, 2);
    EXPECT_EQ(mcmd("mailaliasdel", {"-u", "ONE@example.test"}).status, 0);
    EXPECT_EQ(lookup(aliases, "one@example.test"), "<absent>");
}

TEST_F(Mcmd, ListAliasesSingleAndBatch)
{
    auto r = mcmd("mailaliasmladd", {"-u", "ml@example.test", "-h", "store1", "-c",
                                     "/opt/valmora/mail/listproc/listproc.so ml", "-o",
                                     "owner-ml@example.test", "-t", "2", "-e", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The record holds the values of -c, -h, -o, -t and -e in that order; the space in the first
    // needs no quotes.
    EXPECT_EQ(lookup(lists, "ml@example.test"),
              "/opt/valmora/mail/listproc/listproc.so ml,store1,owner-ml@example.test,2,0");

    std::string file = root + "/home/mail/#cache/mlcsv1";
    FILE *f = fopen(file.c_str(), "w");
    fputs("ml-control@example.test,/opt/valmora/mail/listproc/listproc.so ml /c,store1,o@example.test,2,5\n", f);
    fclose(f);
    r = mcmd("mailaliasmladd", {"-f", "/home/mail/#cache/mlcsv1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fields(lookup(lists, "ml-control@example.test"))[0],
              "/opt/valmora/mail/listproc/listproc.so ml /c");

    // The second line has five fields instead of six, so the status is 1 while the first line is
    // stored.
    r = mcmd("mailaliasmladds", {},
             "\"Big@example.test\",\"/opt/valmora/mail/listproc/listproc.so big\",\"store2\",\"o@example.test\",2,7\n"
             "\"bad@example.test\",\"x\",\"y\",2,7\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fields(lookup(lists, "big@example.test")),
              (std::vector<std::string>{"/opt/valmora/mail/listproc/listproc.so big", "store2",
                                        "o@example.test", "2", "7"}));
    // The batch delete reads bare addresses, one on each line, without quotes or further fields.
    r = mcmd("mailaliasmldels", {}, "big@example.test\nml@example.test\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lookup(lists, "big@example.test"), "<absent>");
    EXPECT_EQ(lookup(lists, "ml@example.test"), "<absent>");
    EXPECT_EQ(mcmd("mailaliasmldel", {"-u", "ml-control@example.test"}).status, 0);
    EXPECT_EQ(lookup(lists, "ml-control@example.test"), "<absent>");
}

TEST_F(Mcmd, FilesAreReadableByTheMailUserAndEveryChangeMovesTheLockTime)
{
    std::string lk = root + "/home/mail/#cache/alias.lk";
    time_t last = 0;
    for (int i = 0; i < 3; i++) { // three changes well within one second
        auto r = mcmd("mailaliasadd", {"-u", "a@d.test", "-h", "h", "-c", std::to_string(i), "-t", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(lk.c_str(), &st), 0);
        // st_mtime counts whole seconds, so changes within one second must still give rising
        // values, for example T, T+1, T+2. Stamping the file with the current time alone would
        // fail here.
        EXPECT_GT(st.st_mtime, last);
        last = st.st_mtime;
    }
    for (const char *name : {"alias.db", "alias.lk"}) {
        struct stat st;
        ASSERT_EQ(stat((root + "/home/mail/#cache/" + name).c_str(), &st), 0);
        // The mask includes the set-id and sticky bits, so the mode must be exactly 0640.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    }
    struct stat st;
    // The working copy must be gone once the change is complete.
    EXPECT_NE(stat((root + "/home/mail/#cache/alias.db.new").c_str(), &st), 0);
}

// Eight threads look up continuously through one shared handle while a
// writer changes the record; every change must be seen by the next lookup
// after it, without reopening by hand, and no lookup may see a record
// mixed from two versions.
TEST_F(Mcmd, ThreadedReaderSeesEveryChangeAndNoTornRecord)
{
    // A record that can be checked on its own: n stands in fields 0, 2, 3, 4 and 6, and it fixes
    // the length and letter of the padding. For n = 27 the padding is 227 times 'b'. As the length
    // varies with n, a mix of two versions shows up as a mismatch.
    auto value_of = [](int n) {
        std::string v = std::to_string(n);
        std::string pad(200 + n % 50, (char)('a' + n % 26));
        return "\"" + v + "\",\"" + pad + "\",\"" + v + "\"," + v + "," + v + ",0," + v;
    };
    {
        // begin, any number of puts, then commit: all 1001 records arrive as one change. The block
        // ends the edit before the reader opens the cache.
        cache_edit e(users);
        ASSERT_TRUE(e.begin());
        for (int i = 0; i < 1000; i++)
            ASSERT_TRUE(e.put("filler" + std::to_string(i) + "@d.test", value_of(i)));
        ASSERT_TRUE(e.put("u@d.test", value_of(0)));
        ASSERT_TRUE(e.commit());
    }
    ZAD_DBH *h = zad_db_open(users);
    ASSERT_NE(h, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, errors{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; t++)
        readers.emplace_back([&] {
            // Key and value buffers belong to each thread; only the handle and the counters are
            // shared.
            char key[512], value[1024];
            while (!stop) {
                strcpy(key, "U@d.test");
                // The record exists from the start, so "absent" during a change is as much an
                // error as a failed read.
                if (zad_db_search(h, key, value, sizeof value) != 1) {
                    errors++;
                    continue;
                }
                auto f = fields(value);
                // The size is tested first because the later conditions index the fields. Once the
                // copies of n agree, the whole value is rebuilt from n and compared, which also
                // covers the padding.
                if (f.size() != 7 || f[0] != f[2] || f[0] != f[3] || f[0] != f[6] ||
                    value != value_of(std::stoi(f[0])))
                    torn++;
                lookups++;
            }
        });
    char key[512], value[1024];
    for (int n = 1; n <= 40; n++) {
        if (n % 10 == 0) { // now and then through the command itself
            // The address in front makes the eight fields of a user line. The readers compare the
            // full text, so the command must store it with the same quoting as cache_edit does.
            auto r = mcmd("mailusersadd", {}, "\"u@d.test\"," + value_of(n) + "\n");
            ASSERT_EQ(r.status, 0) << r.err;
        } else {
            cache_edit e(users);
            ASSERT_TRUE(e.begin());
            ASSERT_TRUE(e.put("u@d.test", value_of(n)));
            ASSERT_TRUE(e.commit());
        }
        strcpy(key, "u@d.test");
        // The same handle the threads use, right after the change: it must already give n, not n -
        // 1.
        ASSERT_EQ(zad_db_search(h, key, value, sizeof value), 1);
        EXPECT_EQ(fields(value)[0], std::to_string(n));
    }
    // The order matters: stop ends the loops, join waits for the last searches, and only then may
    // the handle they share be closed.
    stop = true;
    for (auto &t : readers)
        t.join();
    zad_db_close(h);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(errors, 0);
    // Without this, threads that never completed a lookup would pass the two checks above.
    EXPECT_GT(lookups, 0);
}

} // namespace
