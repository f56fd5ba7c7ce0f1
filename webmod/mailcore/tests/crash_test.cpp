// A folder update killed at each of its writes, syncs, cuts, links and
// unlinks (strace's syscall injection): the next open of the store settles
// the folder to the index before the update or the one after it, byte for
// byte, with no working copy left, a file behind every record and none
// that no record names, and the update run again completes (an append
// once).  The updates are the webmail's open (recent
// marks taken off the file), its mark-and-expunge, and the deliverer's
// append, each as a process of its own (mailcore-crash-tool).
#include "fake_ecb.h"
#include "fstore.h"
#include "inbox.h"
#include "mbx_files.h"
#include "rtlog.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string g_root;

void setup()
{
    if (!g_root.empty())
        return;
    g_root = testdir::make_root("mailcore-crash");
    static svclog_hdl_t log;
    svclog_init(5, &log, 0);
    webrt_loghdl = &log;
}

// A user folder holding a copy of the template's INBOX; its INBOX path.
std::string copy_of(const std::string &tmpl, const std::string &name)
{
    std::string user = g_root + "/" + name;
    fs::create_directories(user);
    fs::copy(tmpl, user + "/INBOX", fs::copy_options::recursive);
    return user + "/INBOX";
}

testdir::run_result tool(const std::string &f, const std::string &op)
{
    return testdir::run({CRASH_TOOL, f, op});
}

// What is wrong with the folder's records and files, or "": a file behind
// every record, and no file that no record names (an expunged message or
// a placement never committed, which a later rebuild would list again).
std::string check_files(const std::string &f)
{
    if (exists(f + "/#mix.new") || exists(f + "/#mix.old"))
        return "a working copy is left";
    auto r = records(f);
    std::set<std::string> named;
    for (size_t i = 1; i < r.size(); i++) {
        struct stat st;
        std::string m = f + "/#msg/" + std::to_string(r[i].uid);
        if (stat(m.c_str(), &st) != 0 || static_cast<uint32_t>(st.st_size) != r[i].size)
            return "no whole file for uid " + std::to_string(r[i].uid);
        named.insert(std::to_string(r[i].uid));
    }
    for (const auto &e : fs::directory_iterator(f + "/#msg"))
        if (!named.count(e.path().filename().string()))
            return "a file of no record: " + e.path().filename().string();
    return "";
}

const std::vector<std::string> kCalls = {"write", "pwrite64", "fsync", "ftruncate", "link", "unlink"};

struct Point {
    std::string call;
    int k;
};

// The kill points of one run: 1 .. the count of each call in a traced run
// without kills (the update makes the same calls every run).
std::vector<Point> kill_points(const std::string &f, const std::string &op)
{
    std::string trace = f + "/../trace", names;
    for (auto &c : kCalls)
        names += (names.empty() ? "" : ",") + c;
    EXPECT_EQ(testdir::run({"strace", "-f", "-qq", "-o", trace, "-e", "trace=" + names, CRASH_TOOL, f, op})
                  .status,
              0);
    std::string text = get(trace);
    std::vector<Point> points;
    for (auto &c : kCalls) {
        int n = 0;
        for (size_t p = 0; (p = text.find(" " + c + "(", p)) != std::string::npos; p++)
            n++;
        for (int k = 1; k <= n; k++)
            points.push_back({c, k});
    }
    return points;
}

TEST(StoreCrash, KilledAtEachStepSettlesToOldOrNew)
{
    setup();
    // The template: four messages as the deliverer leaves them (recent),
    // and the same after a webmail open took the recent marks off.
    std::string fresh = g_root + "/tfresh/INBOX", seen = g_root + "/tseen/INBOX";
    for (const std::string &t : {fresh, seen}) {
        fs::create_directories(fs::path(t).parent_path());
        ASSERT_EQ(mbx_create(t.c_str()), 0);
        for (int i = 1; i <= 4; i++)
            ASSERT_EQ(tool(t, "append").status, 0);
    }
    {
        TestRequest req;
        mbx_close(mbx_open(seen.c_str(), 0));
    }
    struct Case {
        const char *op;
        std::string tmpl;
        size_t records_after;   // header included
    } cases[] = {{"read", fresh, 5}, {"mark", seen, 4}, {"append", seen, 6}};

    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        std::string old_img = get(c.tmpl + "/#mix");
        std::string ref = copy_of(c.tmpl, std::string("ref-") + c.op);
        ASSERT_EQ(tool(ref, c.op).status, 0);
        std::string new_img = get(ref + "/#mix");
        ASSERT_NE(new_img, old_img);
        ASSERT_EQ(new_img.size(), c.records_after * 16);
        ASSERT_EQ(check_files(ref), "");

        std::vector<Point> points = kill_points(copy_of(c.tmpl, std::string("count-") + c.op), c.op);
        ASSERT_GT(points.size(), 5u);
        std::vector<std::string> folders(points.size()), odd(points.size());
        for (size_t i = 0; i < points.size(); i++)
            folders[i] = copy_of(c.tmpl, std::string("k-") + c.op + "-" + points[i].call + "-" +
                                             std::to_string(points[i].k));
        // The kills are independent; a few run side by side.
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; t++)
            workers.emplace_back([&] {
                for (size_t i; (i = next++) < points.size();) {
                    auto &[sc, k] = points[i];
                    auto r = testdir::run({"strace", "-f", "-o", "/dev/null", "-e", "trace=" + sc, "-e",
                                           "inject=" + sc + ":signal=KILL:when=" + std::to_string(k),
                                           CRASH_TOOL, folders[i], c.op});
                    if (r.status != 128 + 9)
                        odd[i] = "status " + std::to_string(r.status) + " " + r.err;
                }
            });
        for (auto &w : workers)
            w.join();

        int took_old = 0, took_new = 0;
        for (size_t i = 0; i < points.size(); i++) {
            const std::string &f = folders[i];
            std::string where = points[i].call + " #" + std::to_string(points[i].k);
            ASSERT_EQ(odd[i], "") << where;
            {
                // A read-only open settles the folder and writes nothing of its own.
                TestRequest req;
                folder *fo = mbx_open(f.c_str(), FOLDER_RDONLY);
                ASSERT_NE(fo, nullptr) << where;
                mbx_close(fo);
            }
            std::string img = get(f + "/#mix");
            ASSERT_TRUE(img == old_img || img == new_img) << where << ": a mix of both";
            (img == old_img ? took_old : took_new)++;
            ASSERT_EQ(check_files(f), "") << where;

            // The update run again completes; an append appends once more.
            ASSERT_EQ(tool(f, c.op).status, 0) << where;
            ASSERT_EQ(check_files(f), "") << where;
            if (std::string(c.op) == "append") {
                auto r = records(f);
                size_t want = img == old_img ? c.records_after : c.records_after + 1;
                // A killed append whose message file got in without its
                // record is neither listed nor doubled: its file went at
                // the settle and the append run again files it once.
                ASSERT_EQ(r.size(), want) << where;
                for (int u = 1; u <= 4; u++)
                    EXPECT_EQ(r[u].uid, static_cast<uint32_t>(u)) << where;
            } else {
                ASSERT_EQ(get(f + "/#mix"), new_img) << where;
            }
        }
        // Kills fell both before and after the commit point.
        EXPECT_GT(took_old, 0);
        EXPECT_GT(took_new, 0);
    }
}

} // namespace
