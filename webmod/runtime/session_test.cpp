// Session store on disk below a test root: layout, file bytes, buckets,
// the idle time-out, forged ids, tickets, logout.
#include "fake_ecb.h"
#include "test_files.h"
#include "rtlog.h"
#include "rtutil.h"
#include "session.h"
#include "mbx.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <utime.h>

namespace {

// The tests share one store on disk, created once for the suite, so files of earlier tests may
// still be there. Each test gets its own request block through req, and reads the id of a session
// it starts from req.tcb->sid.
class Sessions : public ::testing::Test {
public:
    static inline std::string root;
    static void SetUpTestSuite()
    {
        root = testdir::make_root("webrt-session");
        // Static because webrt_loghdl keeps pointing to it after this function returns.
        static svclog_hdl_t log;
        svclog_init(5, &log, 0);
        webrt_loghdl = &log;
        ASSERT_EQ(system(("mkdir -p '" + root + "/home/mail/example.test'").c_str()), 0);
        webrt_module.timeout = 600;
        webrt_module.smtp_port = 587;
        ASSERT_EQ(sessinit(), 0);
    }
    TestRequest req;
    // Initialized for each test object, which is after SetUpTestSuite has set root.
    std::string store = root + "/home/mail/#webmail";

    // Takes the bucket from hashkey itself, so a changed formula would not show here; BucketsOfIds
    // is what pins it.
    std::string session_path(const std::string &id) const
    {
        char b[8];
        snprintf(b, sizeof b, "/%02x/", hashkey(id.c_str()));
        return store + b + id;
    }
    // Moves a file's last use into the past, so that time-outs are tested without waiting.
    static void set_mtime(const std::string &path, time_t t)
    {
        utimbuf times = {t, t};
        ASSERT_EQ(utime(path.c_str(), &times), 0);
    }
    /* Every file below the store with its modification time. */
    std::map<std::string, time_t> snapshot(const std::string &dir) const
    {
        std::map<std::string, time_t> m;
        DIR *d = opendir(dir.c_str());
        for (dirent *e; d && (e = readdir(d));) {
            std::string n = e->d_name;
            if (n == "." || n == "..")
                continue;
            struct stat st;
            lstat((dir + "/" + n).c_str(), &st);
            if (S_ISDIR(st.st_mode)) {
                auto sub = snapshot(dir + "/" + n);
                m.insert(sub.begin(), sub.end());
            } else {
                // Only files are recorded, under their full path, so two equal maps mean that none
                // was added, removed or touched between them. A folder that can't be opened adds
                // nothing.
                m[dir + "/" + n] = st.st_mtime;
            }
        }
        if (d)
            closedir(d);
        return m;
    }
};

TEST_F(Sessions, StoreLayout)
{
    for (const std::string &base : {store, store + "/ticket"}) {
        for (int b = 0; b < 32; b++) {
            char name[8];
            snprintf(name, sizeof name, "/%02x", b);
            struct stat st;
            ASSERT_EQ(stat((base + name).c_str(), &st), 0) << base << name;
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        struct stat st;
        EXPECT_EQ(stat((base + "/tmp").c_str(), &st), 0);
    }
    // Takes the early return for a root that exists.
    EXPECT_EQ(sessinit(), 0);   // an existing store is left alone
}

TEST_F(Sessions, BucketsOfIds)
{
    // The expected values are written out as sums instead of calling the code under test. The two
    // ids that differ only in their last digit share a bucket, because four characters count. The
    // 0xFF row gives -6, -31 and -156, and -156 & 31 is 4; read as unsigned bytes it would come
    // out differently.
    struct Row {
        const char *id;
        int bucket;
    } rows[] = {
        {"ABCD", ((('A' * 5 + 'B') * 5 + 'C') * 5 + 'D') & 31},
        {"0000000000000A", ((('0' * 5 + '0') * 5 + '0') * 5 + '0') & 31},
        {"0000000000000B", ((('0' * 5 + '0') * 5 + '0') * 5 + '0') & 31},
        {"ABC", 0},
        {"", 0},
        {"\xff\xff\xff\xff", (((-1 * 5 - 1) * 5 - 1) * 5 - 1) & 31},
    };
    for (const Row &r : rows)
        EXPECT_EQ(hashkey(r.id), r.bucket) << r.id;
}

TEST_F(Sessions, FileBytesUserFolderAndRequestBlock)
{
    // publish uses a nonzero pid from the block in its temporary names instead of asking the
    // system.
    req.tcb->pid = 4242;
    ASSERT_EQ(sessstart("alice", "example.test", 1000, "127.0.0.1"), 0);
    std::string id = req.tcb->sid;
    ASSERT_EQ(id.size(), 14u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_STREQ(req.tcb->user, "alice");
    EXPECT_STREQ(req.tcb->domain, "example.test");
    // 16777343 is 0x0100007F, the bytes 127, 0, 0, 1 read as a little-endian number. The port is
    // the module's 587, since sessstart takes none from its caller.
    EXPECT_EQ(read_file(session_path(id)), "dexample.test\nualice\ni16777343\np587\nq1000\n");
    // the user's folder as the deliverer makes it
    struct stat st;
    ASSERT_EQ(stat((root + "/home/mail/example.test/alice").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is cleared and put back at once. The expected
    // mode is then the deliverer's, less the masked bits.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, MBX_DIR_MODE & ~mask);
    DIR *tmp = opendir((store + "/tmp").c_str());
    int left = 0;
    // Counts the names that don't start with a dot, which leaves out the entries for the folder
    // and its parent.
    for (dirent *e; (e = readdir(tmp));)
        left += e->d_name[0] != '.';
    closedir(tmp);
    EXPECT_EQ(left, 0) << "no temporary file stays";

    session_rec s;
    ASSERT_EQ(find_cookie(id.c_str(), &s, 0), 0);
    EXPECT_STREQ(s.id, id.c_str());
    EXPECT_STREQ(s.user, "alice");
    EXPECT_EQ(s.addr, 16777343u);
    EXPECT_EQ(s.port, 587u);
    EXPECT_EQ(s.quota, 1000u);

    std::set<std::string> ids;
    for (int i = 0; i < 200; i++) {
        char n[16];
        ASSERT_EQ(make_cookie(n, "example.test", "bob", 0, 25, 0), 0);
        ids.insert(n);
    }
    EXPECT_EQ(ids.size(), 200u);
    // names that would leave the user's folder or add lines are refused
    char n[16];
    // The last name would otherwise put a q line of its own into the file, ahead of the real
    // quota.
    for (const char *bad : {"../x", "a/b", "..", "", "a\nqx"})
        EXPECT_EQ(make_cookie(n, "example.test", bad, 0, 25, 0), -1) << bad;
    // Tickets go through the same check in publish, here tried on the domain.
    EXPECT_EQ(make_ticket(n, "ex\nample", "carol", 0, 25, 0), -1);
}

TEST_F(Sessions, IdleTimeOutAtSixHundredSeconds)
{
    ASSERT_EQ(sessstart("bob", "example.test", 0, "10.0.0.2"), 0);
    std::string id = req.tcb->sid;
    std::string path = session_path(id);
    time_t now = req.tcb->reqtime;
    // Exactly at the limit of 600 seconds the session must still be found; the second half of the
    // test goes one second further.
    set_mtime(path, now - 600);
    session_rec s;
    ASSERT_EQ(find_cookie(id.c_str(), &s, 1), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, now) << "a lookup touches the file";
    EXPECT_EQ(s.mtime, now);

    // Starting a session makes the user's folder but no work folder, so the test builds one with a
    // file in it to see that the time-out clears it too.
    mkdir((root + "/home/mail/example.test/bob/#web").c_str(), 0700);
    std::string work = root + "/home/mail/example.test/bob/#web/" + id;
    mkdir(work.c_str(), 0700);
    std::ofstream(work + "/draft") << "x";
    set_mtime(path, now - 601);
    // sessrestart looks up with touch set, so this one call finds the session too old, logs it,
    // and deletes file and folder.
    EXPECT_EQ(sessrestart(id.c_str()), -1);
    EXPECT_NE(stat(path.c_str(), &st), 0) << "an expired session is deleted";
    EXPECT_NE(stat(work.c_str(), &st), 0) << "with its work folder";
    // The address in the log line was read back from the session file, so this also checks its way
    // from text to number and back.
    EXPECT_NE(testdir::log_text().find("10.0.0.2: logout bob@example.test [" + wrt_tag(id.c_str()) + "]: TIMEOUT"),
              std::string::npos);
    EXPECT_EQ(testdir::log_text().find(id), std::string::npos) << "the log holds no session id";
}

TEST_F(Sessions, ForgedIdsFindNothingAndTouchNothing)
{
    ASSERT_EQ(sessstart("carol", "example.test", 0, "127.0.0.1"), 0);
    // Taken with a live session in the store, so that there is a file a wrong lookup could touch
    // or delete.
    auto before = snapshot(store);
    // The all-F id has the right length and digits and fails only because no such file exists. The
    // others are too short, too long, empty, or hold a character that is no hex digit.
    for (const char *forged : {"../../x", "0123456789ABC", "0123456789ABCDE", "FFFFFFFFFFFFFF", "0123456789ABCG",
                               "", "../../../etc/p"}) {
        session_rec s;
        EXPECT_EQ(find_cookie(forged, &s, 1), -1) << forged;
        EXPECT_EQ(sessrestart(forged), -1) << forged;
        EXPECT_EQ(find_ticket(forged), -1) << forged;
    }
    EXPECT_EQ(snapshot(store), before);
}

TEST_F(Sessions, TicketWorksOnceAndExpiredStays)
{
    char ticket[16];
    // Port 25 differs from the module's 587, so the file comparison after redeeming shows that the
    // session keeps the ticket's own values.
    ASSERT_EQ(make_ticket(ticket, "example.test", "alice", 16777343u, 25, 500), 0);
    char b[8];
    snprintf(b, sizeof b, "/%02x/", hashkey(ticket));
    std::string tpath = store + "/ticket" + b + ticket;
    EXPECT_EQ(read_file(tpath), "dexample.test\nualice\ni16777343\np25\nq500\n");

    ASSERT_EQ(find_ticket(ticket), 0);
    std::string sid = req.tcb->sid;
    EXPECT_EQ(sid.size(), 14u);
    EXPECT_NE(sid, ticket);
    EXPECT_STREQ(req.tcb->user, "alice");
    EXPECT_EQ(read_file(session_path(sid)), "dexample.test\nualice\ni16777343\np25\nq500\n");
    struct stat st;
    EXPECT_NE(stat(tpath.c_str(), &st), 0);
    // The first redemption removed the ticket's name, so the second stops at the stat and logs
    // that the ticket was not found.
    EXPECT_EQ(find_ticket(ticket), -1);
    EXPECT_NE(testdir::log_text().find("find_ticket: ticket not found"), std::string::npos);

    ASSERT_EQ(make_ticket(ticket, "example.test", "bob", 0, 25, 0), 0);
    snprintf(b, sizeof b, "/%02x/", hashkey(ticket));
    tpath = store + "/ticket" + b + ticket;
    // One second past the ticket limit is refused, and exactly 300 seconds is accepted below. The
    // same ticket serves for both because an expired one is not deleted.
    set_mtime(tpath, req.tcb->reqtime - 301);
    EXPECT_EQ(find_ticket(ticket), -1);
    EXPECT_EQ(stat(tpath.c_str(), &st), 0) << "an expired ticket stays";
    set_mtime(tpath, req.tcb->reqtime - 300);
    EXPECT_EQ(find_ticket(ticket), 0);
}

TEST_F(Sessions, FinishRemovesSessionAndWorkFolder)
{
    ASSERT_EQ(sessstart("alice", "example.test", 0, "192.168.1.9"), 0);
    std::string id = req.tcb->sid;
    std::string web = root + "/home/mail/example.test/alice/#web";
    mkdir(web.c_str(), 0700);
    mkdir((web + "/" + id).c_str(), 0700);
    // A folder inside the work folder, with a file in it, makes remove_r go down a level before
    // rmdir can succeed.
    mkdir((web + "/" + id + "/#edit").c_str(), 0700);
    std::ofstream(web + "/" + id + "/#edit/a") << "x";
    EXPECT_EQ(sessfinish(id.c_str(), "COMMAND"), 0);
    // The id is cleared but the user stays, so the rest of the request still knows who logged out.
    EXPECT_STREQ(req.tcb->sid, "");
    EXPECT_STREQ(req.tcb->user, "alice");
    struct stat st;
    EXPECT_NE(stat((web + "/" + id).c_str(), &st), 0);
    EXPECT_NE(stat(session_path(id).c_str(), &st), 0);
    EXPECT_NE(testdir::log_text().find("192.168.1.9: logout alice@example.test [" + wrt_tag(id.c_str()) +
                                       "]: COMMAND"),
              std::string::npos);
    EXPECT_EQ(testdir::log_text().find(id), std::string::npos) << "the log holds no session id";
    // The session file is gone, so the lookup fails before anything is logged out again.
    EXPECT_EQ(sessfinish(id.c_str(), "COMMAND"), -1);
    EXPECT_EQ(remove_r(nullptr), -1);
    EXPECT_EQ(remove_r((web + "/missing").c_str()), -1);
}

// Log lines name a session by the first 4 bytes of its id's SHA-256: the
// same tag for the same id, a different one for a neighbouring id.
TEST(SessionTags, FirstBytesOfTheIdsHash)
{
    const struct {
        const char *id;
        const char *tag;
    } rows[] = {
        {"", "e3b0c442"},
        {nullptr, "e3b0c442"},
        {"0123456789ABCD", "990a6b93"},
        {"0123456789ABCE", "f3e01d3a"},
    };
    for (const auto &r : rows) {
        char out[9];
        // Filled with a non-zero byte, so a tag left without its terminator would not compare
        // equal.
        memset(out, 'x', sizeof out);
        webrt_log_tag(r.id, out);
        EXPECT_STREQ(out, r.tag) << (r.id ? r.id : "(null)");
        EXPECT_EQ(wrt_tag(r.id), r.tag);
    }
}

}  // namespace
