// The webmail's folder store on real folders: the index after open, seen
// marks and close (golden), settling crashed updates, merging with other
// requests and with the deliverer, expunge, the repair of broken indexes,
// and two processes of many threads reading while the deliverer appends.
#include "fake_ecb.h"
#include "fstore.h"
#include "inbox.h"
#include "mbx_files.h"
#include "rtlog.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string g_root;
int g_seq;

std::string fresh_folder()
{
    if (g_root.empty()) {
        g_root = testdir::make_root("mailcore-store");
        static svclog_hdl_t log;
        svclog_init(5, &log, 0);
        webrt_loghdl = &log;
    }
    std::string user = g_root + "/u" + std::to_string(++g_seq);
    mkdir(user.c_str(), 0700);
    return user + "/INBOX";
}

std::string message(int n)
{
    return "From: a@example.test\r\nSubject: m" + std::to_string(n) + "\r\n\r\nbody " + std::to_string(n) +
           "\r\n";
}

/* An append as the deliverer makes it: the file, then the record. */
uint32_t deliver(const std::string &f, const std::string &text)
{
    std::string tmp = f + "/../msg." + std::to_string(getpid()) + "." + std::to_string(++g_seq);
    put(tmp, text);
    std::vector<char> path(4096);
    snprintf(path.data(), path.size(), "%s", tmp.c_str());
    inbox_req r;
    r.msgpath = path.data();
    r.hsize = static_cast<uint32_t>(text.find("\r\n\r\n") + 4);
    r.size = static_cast<uint32_t>(text.size());
    inbox_append_shared(f, r);
    unlink(tmp.c_str());
    return r.result == INBOX_OK ? r.uid : 0;
}

bool settled(const std::string &f)
{
    return !exists(f + "/#mix.new") && !exists(f + "/#mix.old");
}

TEST(Store, OpenCreatesInboxRecentLeavesFileSeenReachesItGolden)
{
    TestRequest req;
    std::string f = fresh_folder();
    folder *fo = mbx_open(f.c_str(), 0);
    ASSERT_NE(fo, nullptr);
    EXPECT_EQ(fo->idx[0].hsize, 1u);
    mbx_close(fo);
    for (int i = 1; i <= 3; i++)
        ASSERT_EQ(deliver(f, message(i)), static_cast<uint32_t>(i));
    uint32_t ctime = records(f)[0].flags;

    fo = mbx_open(f.c_str(), 0);
    ASSERT_NE(fo, nullptr);
    ASSERT_EQ(fo->idx[0].hsize, 4u);
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(fo->idx[i].flags, 0x20u) << "this request still shows them as new";
    auto disk = records(f);
    for (size_t i = 1; i < disk.size(); i++)
        EXPECT_EQ(disk[i].flags, 0u) << "the file lost the recent marks at open";
    fo->idx[2].flags |= MBX_SEEN | MBX_CHANGED;
    fo->idx[3].flags |= MBX_LISTED | MBX_CHANGED;
    fo->flags |= FOLDER_DIRTY;
    mbx_close(fo);

    const uint32_t h = static_cast<uint32_t>(message(1).find("\r\n\r\n") + 4);
    std::vector<struct index> golden = {
        {4, ctime, 4, 0},
        {1, 0, h, static_cast<uint32_t>(message(1).size())},
        {2, 0x1, h, static_cast<uint32_t>(message(2).size())},
        {3, 0x80, h, static_cast<uint32_t>(message(3).size())},
    };
    std::string want(reinterpret_cast<const char *>(golden.data()), golden.size() * 16);
    EXPECT_EQ(get(f + "/#mix"), want);
    EXPECT_TRUE(settled(f));

    // A second open shows nothing new; a read-only one never writes.
    fo = mbx_open(f.c_str(), FOLDER_RDONLY);
    ASSERT_NE(fo, nullptr);
    EXPECT_EQ(fo->idx[1].flags, 0u);
    fo->idx[1].flags |= MBX_SEEN | MBX_CHANGED;
    fo->flags |= FOLDER_DIRTY;
    mbx_close(fo);
    EXPECT_EQ(get(f + "/#mix"), want);
}

TEST(Store, CrashedUpdatesAreSettledAtOpen)
{
    TestRequest req;
    struct Case {
        bool with_new, with_old;
        bool takes_new;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const Case &c : cases) {
        std::string f = fresh_folder();
        mbx_close(mbx_open(f.c_str(), 0));
        deliver(f, message(1));
        std::string before = get(f + "/#mix");
        std::string other = before;
        reinterpret_cast<struct index *>(other.data())[1].flags = 0x4;
        if (c.with_new)
            put(f + "/#mix.new", other);
        if (c.with_old)
            put(f + "/#mix.old", before);
        folder *fo = mbx_open(f.c_str(), 0);
        ASSERT_NE(fo, nullptr);
        mbx_close(fo);
        std::string after = get(f + "/#mix");
        auto *r = reinterpret_cast<const struct index *>(after.data());
        EXPECT_EQ(r[1].flags, c.takes_new ? 0x4u : 0u) << c.with_new << c.with_old;
        EXPECT_TRUE(settled(f));
    }
}

TEST(Store, MergeKeepsOtherRequestsAndTheDeliverersChanges)
{
    TestRequest req;
    std::string f = fresh_folder();
    mbx_close(mbx_open(f.c_str(), 0));
    for (int i = 1; i <= 3; i++)
        deliver(f, message(i));
    folder *a = mbx_open(f.c_str(), 0);
    folder *b = mbx_open(f.c_str(), 0);
    ASSERT_TRUE(a && b);
    a->idx[1].flags |= MBX_SEEN | MBX_CHANGED;
    a->flags |= FOLDER_DIRTY;
    b->idx[3].flags |= MBX_SEEN | MBX_CHANGED;
    b->flags |= FOLDER_DIRTY;
    ASSERT_EQ(deliver(f, message(4)), 4u);
    mbx_close(a);
    mbx_close(b);
    auto r = records(f);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1].flags, 0x1u);
    EXPECT_EQ(r[2].flags, 0u);
    EXPECT_EQ(r[3].flags, 0x1u);
    EXPECT_EQ(r[4].uid, 4u);
    EXPECT_EQ(r[0].uid, 5u);
    EXPECT_TRUE(settled(f));
}

TEST(Store, ExpungeRemovesMarkedRecordsThenFiles)
{
    TestRequest req;
    std::string f = fresh_folder();
    mbx_close(mbx_open(f.c_str(), 0));
    for (int i = 1; i <= 4; i++)
        deliver(f, message(i));
    folder *a = mbx_open(f.c_str(), 0);
    folder *b = mbx_open(f.c_str(), 0);
    b->idx[3].flags |= MBX_DELPEND;
    mbx_expunge2(b);
    mbx_close(b);
    a->idx[2].flags |= MBX_DELPEND;
    a->idx[3].flags |= MBX_DELPEND;   // already gone: nothing happens for it
    a->idx[4].flags |= MBX_SEEN | MBX_CHANGED;
    a->flags |= FOLDER_DIRTY;
    mbx_expunge2(a);
    EXPECT_EQ(a->idx[0].hsize, 3u);
    EXPECT_EQ(mbx_uid2seq(a, 4), 2);
    mbx_close(a);
    auto r = records(f);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].uid, 1u);
    EXPECT_EQ(r[2].uid, 4u);
    EXPECT_EQ(r[2].flags, 0x1u) << "no in-memory bit reaches the file";
    EXPECT_EQ(r[0].uid, 5u);
    EXPECT_TRUE(exists(f + "/#msg/1"));
    EXPECT_FALSE(exists(f + "/#msg/2"));
    EXPECT_FALSE(exists(f + "/#msg/3"));
    EXPECT_TRUE(settled(f));
}

TEST(Store, OnlyAnInvalidIndexIsRebuilt)
{
    TestRequest req;
    struct Case {
        const char *what;
        std::string index;
    } cases[] = {
        {"short", std::string(10, '\0')},
        {"not whole records", std::string(40, '\0')},
        {"uid zero", std::string(reinterpret_cast<const char *>(std::vector<struct index>{{9, 1, 2, 0}, {0, 0, 0, 0}}.data()), 32)},
        {"uids not ascending",
         std::string(reinterpret_cast<const char *>(std::vector<struct index>{{20, 1, 3, 0}, {12, 1, 0, 0}, {7, 1, 0, 0}}.data()), 48)},
        {"next uid not above the last",
         std::string(reinterpret_cast<const char *>(std::vector<struct index>{{12, 1, 2, 0}, {12, 1, 0, 0}}.data()), 32)},
    };
    for (const Case &c : cases) {
        std::string f = fresh_folder();
        mbx_close(mbx_open(f.c_str(), 0));
        put(f + "/#msg/12", message(12));
        put(f + "/#msg/7", "no header end");
        put(f + "/#msg/abc", message(0));
        put(f + "/#mix", c.index);
        folder *fo = mbx_open(f.c_str(), 0);
        ASSERT_NE(fo, nullptr) << c.what;
        ASSERT_EQ(fo->idx[0].hsize, 3u) << c.what;
        EXPECT_EQ(fo->idx[1].uid, 7u);
        EXPECT_EQ(fo->idx[1].hsize, 0u) << "no empty line: hsize 0";
        EXPECT_EQ(fo->idx[2].uid, 12u);
        EXPECT_EQ(fo->idx[0].uid, 13u);
        mbx_close(fo);
    }
    // A failure that may pass fails the open and keeps the index alone.
    std::string f = fresh_folder();
    mbx_close(mbx_open(f.c_str(), 0));
    deliver(f, message(1));
    std::string before = get(f + "/#mix");
    rename((f + "/#mix").c_str(), (f + "/mix.kept").c_str());
    mkdir((f + "/#mix").c_str(), 0700);   // open(O_RDWR) fails with EISDIR
    EXPECT_EQ(mbx_open(f.c_str(), 0), nullptr);
    rmdir((f + "/#mix").c_str());
    rename((f + "/mix.kept").c_str(), (f + "/#mix").c_str());
    EXPECT_EQ(get(f + "/#mix"), before);
    // A folder other than INBOX without an index stays unopenable.
    std::string other = f + "/../Other";
    mkdir(other.c_str(), 0700);
    EXPECT_EQ(mbx_open(other.c_str(), 0), nullptr);
    EXPECT_FALSE(exists(other + "/#mix"));
}

TEST(Store, InboxWithoutIndexKeepsTheMessagesOfItsMsgFolder)
{
    TestRequest req;
    std::string f = fresh_folder();
    mkdir(f.c_str(), 0700);
    mkdir((f + "/#msg").c_str(), 0700);
    put(f + "/#msg/1", message(1));
    put(f + "/#msg/2", message(2));
    folder *fo = mbx_open(f.c_str(), 0);
    ASSERT_NE(fo, nullptr);
    EXPECT_EQ(fo->idx[0].hsize, 3u);
    EXPECT_EQ(fo->idx[0].uid, 3u);
    mbx_close(fo);
    // The deliverer's creation path: its next message is 3, 1 is intact.
    std::string g = fresh_folder();
    mkdir(g.c_str(), 0700);
    mkdir((g + "/#msg").c_str(), 0700);
    put(g + "/#msg/1", message(1));
    EXPECT_EQ(deliver(g, message(2)), 2u);
    EXPECT_EQ(get(g + "/#msg/1"), message(1));
}

TEST(Store, Uid2seq)
{
    TestRequest req;
    std::string f = fresh_folder();
    mbx_close(mbx_open(f.c_str(), 0));
    folder *empty = mbx_open(f.c_str(), 0);
    EXPECT_EQ(mbx_uid2seq(empty, 1), 0);
    mbx_close(empty);
    std::vector<struct index> recs = {{200, 1, 0, 0}};
    for (uint32_t u = 5; u < 200; u += 3)
        recs.push_back({u, 0, 0, 0});
    recs[0].hsize = static_cast<uint32_t>(recs.size());
    put(f + "/#mix", std::string(reinterpret_cast<const char *>(recs.data()), recs.size() * 16));
    folder *fo = mbx_open(f.c_str(), FOLDER_RDONLY);
    ASSERT_NE(fo, nullptr);
    struct {
        unsigned uid;
        int pos;
    } rows[] = {{4, 0}, {5, 1}, {6, 0}, {8, 2}, {197, 65}, {198, 0}, {300, 0}, {0, 0}};
    for (auto &r : rows)
        EXPECT_EQ(mbx_uid2seq(fo, r.uid), r.pos) << r.uid;
    mbx_close(fo);
}

/* Many requests in two processes open, mark seen and close the INBOX while
 * the deliverer appends: nothing listed is lost, no mark is lost. */
/* A source INBOX of n delivered messages (flags as given) and an empty
 * destination folder beside it. */
struct MovePair {
    std::string src, dst;
    explicit MovePair(int n)
    {
        src = fresh_folder();
        dst = src.substr(0, src.size() - 5) + "Trash";
        EXPECT_EQ(mbx_create(src.c_str()), 0);
        for (int i = 1; i <= n; i++)
            deliver(src, message(i));
        EXPECT_EQ(mbx_create(dst.c_str()), 0);
    }
};

// Copies carry the source's flags without the listed mark, plus recent;
// a name squatting on the next uid stops only its own message, and only
// committed copies let their sources go.
TEST(Store, AppendBatchFilesAroundAFailureAndMarksOnlyCommittedSources)
{
    TestRequest req;
    MovePair m(4);
    folder *fo = mbx_open(m.src.c_str(), 0);
    ASSERT_NE(fo, nullptr);
    fo->idx[1].flags = MBX_SEEN | MBX_LISTED | MBX_CHANGED;
    // uid 2 of the destination is taken by something that is no message.
    ASSERT_EQ(mkdir((m.dst + "/#msg/2").c_str(), 0700), 0);
    int pos[] = {1, 2, 3, 9, 0};
    EXPECT_EQ(mbx_filemsgs(fo, m.dst.c_str(), pos, 5, 1), 2);
    auto d = records(m.dst);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].uid, 4u) << "the squatted uid is spent, not reused";
    EXPECT_EQ(d[1].uid, 1u);
    EXPECT_EQ(d[1].flags, MBX_SEEN | MBX_RECENT);
    EXPECT_EQ(d[2].uid, 3u);
    EXPECT_EQ(d[2].flags, static_cast<uint32_t>(MBX_RECENT));
    EXPECT_EQ(get(m.dst + "/#msg/1"), message(1));
    EXPECT_EQ(get(m.dst + "/#msg/3"), message(3));
    EXPECT_EQ(fo->idx[1].flags & MBX_DELPEND, static_cast<uint32_t>(MBX_DELPEND));
    EXPECT_EQ(fo->idx[2].flags & MBX_DELPEND, 0u) << "its copy was never filed";
    EXPECT_EQ(fo->idx[3].flags & MBX_DELPEND, static_cast<uint32_t>(MBX_DELPEND));
    EXPECT_TRUE(settled(m.dst));
    mbx_expunge2(fo);
    mbx_close(fo);
    auto s = records(m.src);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].uid, 2u);
    EXPECT_EQ(s[2].uid, 4u);
    EXPECT_FALSE(exists(m.src + "/#msg/1"));
    EXPECT_TRUE(exists(m.src + "/#msg/2"));
    EXPECT_FALSE(exists(m.src + "/#msg/3"));
    rmdir((m.dst + "/#msg/2").c_str());
}

// A message file at the destination's next uid that its index lost (a
// reset #mix, no update cut short) gets its record; the copy takes the
// uid after it, and the lost message is never left below the next uid
// where it would count as an expunge's leftover.
TEST(Store, AppendBatchIndexesAMessageTheIndexLost)
{
    TestRequest req;
    MovePair m(1);
    put(m.dst + "/#msg/1", message(7));
    folder *fo = mbx_open(m.src.c_str(), 0);
    ASSERT_NE(fo, nullptr);
    int pos[] = {1};
    EXPECT_EQ(mbx_filemsgs(fo, m.dst.c_str(), pos, 1, 1), 1);
    auto d = records(m.dst);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].uid, 3u);
    EXPECT_EQ(d[1].uid, 1u);
    EXPECT_EQ(d[1].flags, 0u);
    EXPECT_EQ(d[1].size, message(7).size());
    EXPECT_EQ(d[2].uid, 2u);
    EXPECT_EQ(get(m.dst + "/#msg/1"), message(7));
    EXPECT_EQ(get(m.dst + "/#msg/2"), message(1));
    mbx_expunge2(fo);
    mbx_close(fo);
    EXPECT_TRUE(settled(m.dst));
}

// A batch whose commit fails lists nothing, reports it, and leaves every
// source unmarked; the destination opens as before.
TEST(Store, FailedCommitLeavesTheSourcesAlone)
{
    TestRequest req;
    MovePair m(3);
    std::string before = get(m.dst + "/#mix");
    folder *fo = mbx_open(m.src.c_str(), 0);
    ASSERT_NE(fo, nullptr);
    struct index *idx = nullptr;
    int h = mbx_append(m.dst.c_str(), -1, mbx_uidname(m.src.c_str(), 1), 0, 10, 20, &idx);
    ASSERT_GE(h, 0);
    EXPECT_EQ(mbx_append(m.dst.c_str(), h, mbx_uidname(m.src.c_str(), 2), 0, 10, 20, &idx), h);
    // The commit cannot save the old index.
    ASSERT_EQ(mkdir((m.dst + "/#mix.old").c_str(), 0700), 0);
    EXPECT_EQ(mbx_append(nullptr, h, nullptr, 0, 0, 0, &idx), -1);
    EXPECT_EQ(idx, nullptr);
    rmdir((m.dst + "/#mix.old").c_str());
    EXPECT_EQ(get(m.dst + "/#mix"), before);
    EXPECT_FALSE(exists(m.dst + "/#msg/1")) << "files no index will name are gone";

    mbx_close(fo);
    EXPECT_EQ(records(m.src).size(), 4u);

    // Nothing half done stops the next batch.
    fo = mbx_open(m.dst.c_str(), 0);
    ASSERT_NE(fo, nullptr);
    mbx_close(fo);
    idx = nullptr;
    h = mbx_append(m.dst.c_str(), -1, mbx_uidname(m.src.c_str(), 3), 0, 10, 20, &idx);
    ASSERT_GE(h, 0);
    EXPECT_EQ(mbx_append(nullptr, h, nullptr, 0, 0, 0, &idx), 0);
    auto d = records(m.dst);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(get(m.dst + "/#msg/" + std::to_string(d[1].uid)), message(3));
    EXPECT_TRUE(settled(m.dst));
}

TEST(Store, ReadersInTwoProcessesWhileTheDelivererAppends)
{
    std::string f = fresh_folder();
    {
        TestRequest req;
        mbx_close(mbx_open(f.c_str(), 0));
    }
    constexpr int messages = 120;
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        if (kids[k] == 0) {
            std::vector<std::thread> threads;
            std::atomic<int> bad{0};
            for (int t = 0; t < 10; t++)
                threads.emplace_back([&, t] {
                    TestRequest req;
                    // Reading goes on until every message is in, however
                    // fast either side runs.
                    for (int round = 0; round < 30 || !exists(f + "/../delivered"); round++) {
                        folder *fo = mbx_open(f.c_str(), 0);
                        if (!fo) {
                            bad++;
                            continue;
                        }
                        // Each thread marks the messages whose uid it owns.
                        std::string marked;
                        for (uint32_t i = 1; i < fo->idx[0].hsize; i++)
                            if (fo->idx[i].uid % 20 == static_cast<uint32_t>(k * 10 + t) &&
                                !(fo->idx[i].flags & MBX_SEEN)) {
                                fo->idx[i].flags |= MBX_SEEN | MBX_CHANGED;
                                fo->flags |= FOLDER_DIRTY;
                                marked += std::to_string(fo->idx[i].uid) + "\n";
                            }
                        mbx_close(fo);
                        std::ofstream(f + "/../marked", std::ios::app) << marked;
                    }
                });
            for (auto &th : threads)
                th.join();
            _exit(bad == 0 ? 0 : 1);
        }
    }
    bool delivered = true;
    for (int i = 1; i <= messages && delivered; i++)
        delivered = deliver(f, message(i)) == static_cast<uint32_t>(i);
    put(f + "/../delivered", "");
    for (pid_t p : kids) {
        int st;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    ASSERT_TRUE(delivered);
    // One last pass marks what arrived after the readers' last round.
    TestRequest req;
    folder *fo = mbx_open(f.c_str(), 0);
    ASSERT_NE(fo, nullptr);
    mbx_close(fo);
    auto r = records(f);
    ASSERT_EQ(r.size(), static_cast<size_t>(messages + 1));
    for (int i = 1; i <= messages; i++)
        EXPECT_EQ(r[i].uid, static_cast<uint32_t>(i));
    std::istringstream marked(get(f + "/../marked"));
    int count = 0;
    for (uint32_t uid; marked >> uid; count++)
        EXPECT_TRUE(r[uid].flags & MBX_SEEN) << uid;
    EXPECT_GT(count, 0);
    EXPECT_TRUE(settled(f));
}

} // namespace
