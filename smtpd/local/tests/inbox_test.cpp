/*
 * inbox_test.cpp - appends of many threads to one folder sharing index
 * updates: the index they leave, a refused message inside a batch, a batch
 * whose index cannot be read, a copy across file systems, a folder made
 * on the first append, and two processes appending at once.
 */
#include "inbox.h"
#include "mbx.h"
#include "mbx_files.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs inbox_append_shared against real folders below one test root and then checks what is on
// disk. Msg writes a source file and fills in its request, Held keeps the index locked so that
// requests pile up, and queued starts them in a known order. Folder and spool names differ from
// test to test because the root is shared by the whole process.
std::string g_root;

// Made on first use. The forking test calls this through folder before it forks, so its children
// inherit the same path instead of making roots of their own.
const std::string &root()
{
    if (g_root.empty())
        g_root = testdir::make_root("inbox");
    return g_root;
}

/* A user folder below the root ("<root>/<name>/INBOX"), its parent made. */
std::string folder(const std::string &name)
{
    // The INBOX itself is not made here: a test either calls mbx_create or leaves it to the first
    // append.
    std::string d = root() + "/" + name;
    mkdir(d.c_str(), 0700);
    return d + "/INBOX";
}

/* A message file to append (like a work folder's #rfc822) and the request
 * for it. */
struct Msg {
    char path[PATH_MAX];
    std::string text;
    inbox_req req;

    // For tag "a" and a body of 10 the header is 8 + 4 = 12 bytes, so hsize is 12 and size 22.
    // msgpath points into this object's own path array, so a Msg must not be moved or copied once
    // built; the vectors below hold it by unique_ptr for that reason.
    Msg(const std::string &dir, const std::string &tag, size_t body)
    {
        mkdir(dir.c_str(), 0700);
        text = "X-Tag: " + tag + "\r\n\r\n" + std::string(body, 'b');
        snprintf(path, sizeof path, "%s/%s", dir.c_str(), tag.c_str());
        put(path, text);
        req.msgpath = path;
        req.hsize = static_cast<uint32_t>(text.find("\r\n\r\n") + 4);
        req.size = static_cast<uint32_t>(text.size());
    }
};

/* Holds the folder's index lock (as another process's update would), so
 * that requests made meanwhile queue up behind one update. */
struct Held {
    int fd;
    // An flock belongs to the open file description, so this separate open shuts out the library's
    // own handle even within the same process.
    explicit Held(const std::string &f) : fd(open((f + "/#mix").c_str(), O_RDWR)) { flock(fd, LOCK_EX); }
    void release()
    {
        if (fd >= 0)
            close(fd);
        // Setting -1 makes a second release harmless: the destructor would otherwise close a
        // number that may already belong to another file.
        fd = -1;
    }
    ~Held() { release(); }
};

// Gives a thread just started time to get its request in; the arrival order in queued rests on
// this pause.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

/* The index is what a rebuild from #msg gives, flags and header time
 * aside; no work copy is left. */
void expect_rebuild_agrees(const std::string &f)
{
    EXPECT_FALSE(exists(f + "/#mix.new"));
    EXPECT_FALSE(exists(f + "/#mix.old"));
    // Read before the rebuild, which rewrites #mix.
    auto before = records(f);
    ASSERT_EQ(mbx_rebuild(f.c_str()), 0);
    auto after = records(f);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].uid, before[0].uid);
    for (size_t i = 1; i < before.size(); i++) {
        EXPECT_EQ(after[i].uid, before[i].uid);
        EXPECT_EQ(after[i].hsize, before[i].hsize) << "uid " << before[i].uid;
        EXPECT_EQ(after[i].size, before[i].size) << "uid " << before[i].uid;
        // Looked up in the old records: a fresh append carries MBX_RECENT and no other flag.
        EXPECT_EQ(before[i].flags, static_cast<uint32_t>(MBX_RECENT));
    }
}

// 16 threads with 40 messages each make 640 uids, so the index must hold 641 records with its
// header and give 641 as next uid. The folder is not made beforehand, so the first appends also
// race to create it.
TEST(InboxShared, ManyThreadsAppendingAtOnceGetOneUidEach)
{
    std::string f = folder("threads");
    const int threads = 16, each = 40;
    std::vector<std::unique_ptr<Msg>> msgs;
    // Body sizes run from 0 to 15 * 37 + 39 = 594, so a record tied to the wrong message is likely
    // to show in its size.
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < each; i++)
            msgs.push_back(std::make_unique<Msg>(root() + "/spool-threads",
                                                 std::to_string(t) + "-" + std::to_string(i),
                                                 static_cast<size_t>(t * 37 + i)));
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            // The threads spin until all have been started, so that their first appends collide.
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < each; i++)
                inbox_append_shared(f, msgs[static_cast<size_t>(t * each + i)]->req);
        });
    go = true;
    for (auto &t : ts)
        t.join();

    const size_t total = static_cast<size_t>(threads * each);
    auto r = records(f);
    ASSERT_EQ(r.size(), total + 1);
    EXPECT_EQ(r[0].uid, total + 1);
    // 640 messages with uids from 1 to 640 and none given twice leave no gap, which is why a uid
    // can also serve as the position of its record in r.
    std::vector<bool> seen(total + 1);
    for (auto &m : msgs) {
        ASSERT_EQ(m->req.result, INBOX_OK) << strerror(m->req.err);
        ASSERT_GE(m->req.uid, 1u);
        ASSERT_LE(m->req.uid, total);
        EXPECT_FALSE(seen[m->req.uid]) << "uid " << m->req.uid << " given twice";
        seen[m->req.uid] = true;
        EXPECT_EQ(get(f + "/#msg/" + std::to_string(m->req.uid)), m->text);
        const struct index &rec = r[m->req.uid];
        EXPECT_EQ(rec.uid, m->req.uid);
        EXPECT_EQ(rec.hsize, m->req.hsize);
        EXPECT_EQ(rec.size, m->req.size);
    }
    // Each thread's own appends keep their order.
    for (int t = 0; t < threads; t++)
        for (int i = 1; i < each; i++)
            EXPECT_LT(msgs[static_cast<size_t>(t * each + i - 1)]->req.uid,
                      msgs[static_cast<size_t>(t * each + i)]->req.uid);
    expect_rebuild_agrees(f);
}

/* Requests made while another writer holds the index: the first goes
 * alone, the rest share the next update in arrival order. */
std::vector<std::thread> queued(const std::string &f, std::vector<Msg *> reqs, Held &held)
{
    // The threads keep a reference to f and pointers to the messages, so the caller must join them
    // before either goes away.
    std::vector<std::thread> ts;
    for (Msg *m : reqs) {
        ts.emplace_back([&f, m] { inbox_append_shared(f, m->req); });
        settle();
    }
    held.release();
    return ts;
}

// a goes in alone as uid 1. b, c and d share the next update, and as b fails without using up a
// number, c gets 2, d gets 3 and the header ends at 4.
TEST(InboxShared, RefusedMessageOfABatchFailsAloneAndKeepsNoUid)
{
    std::string f = folder("refused");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    std::string spool = root() + "/spool-refused";
    Msg a(spool, "a", 10), b(spool, "b", 20), c(spool, "c", 30), d(spool, "d", 40);
    unlink(b.path);   // gone before its turn: its link fails
    Held held(f);
    auto ts = queued(f, {&a, &b, &c, &d}, held);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(a.req.result, INBOX_OK);
    EXPECT_EQ(b.req.result, INBOX_LINK);
    EXPECT_EQ(b.req.err, ENOENT);
    EXPECT_EQ(b.req.copy_step, 0);
    EXPECT_EQ(c.req.result, INBOX_OK);
    EXPECT_EQ(d.req.result, INBOX_OK);
    EXPECT_EQ(a.req.uid, 1u);
    EXPECT_EQ(c.req.uid, 2u);
    EXPECT_EQ(d.req.uid, 3u);
    auto r = records(f);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].uid, 4u);
    EXPECT_EQ(get(f + "/#msg/2"), c.text);
    EXPECT_EQ(get(f + "/#msg/3"), d.text);
    EXPECT_FALSE(exists(f + "/#msg/4"));
    expect_rebuild_agrees(f);
}

// 17 bytes is not a multiple of 16, so the index is refused as invalid. Every request of the batch
// must report that error with uid 0, and the damaged file must stay as it was, byte for byte.
TEST(InboxShared, UnreadableIndexDefersTheWholeBatch)
{
    std::string f = folder("unreadable");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    std::string spool = root() + "/spool-unreadable";
    Msg a(spool, "a", 10), b(spool, "b", 20), c(spool, "c", 30);
    {
        Held held(f);
        // A broken index that cannot be rebuilt either (no #msg).
        put(f + "/#mix", std::string(17, 'x'));
        // rmdir succeeds because the folder was just created and #msg is still empty.
        rmdir((f + "/#msg").c_str());
        auto ts = queued(f, {&a, &b, &c}, held);
        for (auto &t : ts)
            t.join();
    }
    for (Msg *m : {&a, &b, &c}) {
        EXPECT_EQ(m->req.result, INBOX_READ);
        EXPECT_EQ(m->req.err, EINVAL);
        EXPECT_EQ(m->req.uid, 0u);
    }
    EXPECT_EQ(get(f + "/#mix"), std::string(17, 'x'));
    EXPECT_FALSE(exists(f + "/#mix.old"));
}

// Below home nothing exists yet, so this one append has to make four levels, mail down to INBOX,
// before it can store uid 1.
TEST(InboxShared, MissingFolderIsMadeWithItsParents)
{
    mkdir((root() + "/home").c_str(), 0700);   // the mail root's parent is there
    std::string f = root() + "/home/mail/example.test/newuser/INBOX";
    Msg a(root() + "/spool-new", "a", 5);
    inbox_append_shared(f, a.req);
    ASSERT_EQ(a.req.result, INBOX_OK) << strerror(a.req.err);
    EXPECT_EQ(a.req.uid, 1u);
    auto r = records(f);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].uid, 2u);
    EXPECT_EQ(get(f + "/#msg/1"), a.text);
}

TEST(InboxShared, MessageOnAnotherFileSystemIsCopiedAndLaterLinksUseTheCopy)
{
    // A hard link cannot cross file systems, so the test needs a spool on a different device than
    // the root.
    struct stat shm, here;
    if (stat("/dev/shm", &shm) != 0 || stat(root().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // The process id keeps test runs at the same time from sharing a spool.
    std::string spool = "/dev/shm/inbox_test." + std::to_string(getpid());
    std::string f = folder("copied"), g = folder("copied2");
    Msg a(spool, "a", 100);
    inbox_append_shared(f, a.req);
    ASSERT_EQ(a.req.result, INBOX_OK) << strerror(a.req.err);
    EXPECT_EQ(std::string(a.path), f + "/#msg/1");   // later recipients link from it
    // The request now names the copy in the first folder, so this append can link from there.
    inbox_append_shared(g, a.req);
    ASSERT_EQ(a.req.result, INBOX_OK) << strerror(a.req.err);
    struct stat s1, s2;
    ASSERT_EQ(stat((f + "/#msg/1").c_str(), &s1), 0);
    ASSERT_EQ(stat((g + "/#msg/1").c_str(), &s2), 0);
    // Equal inode numbers prove that the second folder got a hard link and not another copy.
    EXPECT_EQ(s1.st_ino, s2.st_ino);
    EXPECT_EQ(get(g + "/#msg/1"), a.text);
    // The spool file is named in full because a.path no longer points to it.
    unlink((spool + "/a").c_str());
    rmdir(spool.c_str());
}

// Threads of one process can share an update, but between the processes just the lock on #mix
// keeps order. 2 * 6 * 25 = 300 messages must end as uids 1 to 300 with 301 next.
TEST(InboxShared, TwoProcessesOfManyThreadsKeepTheIndexValid)
{
    std::string f = folder("procs");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    const int procs = 2, threads = 6, each = 25;
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<std::unique_ptr<Msg>> msgs;
            for (int i = 0; i < threads * each; i++)
                msgs.push_back(std::make_unique<Msg>(root() + "/spool-p" + std::to_string(p),
                                                     std::to_string(p) + "-" + std::to_string(i),
                                                     static_cast<size_t>(p * 500 + i)));
            // Failures are counted and passed on as exit status, since a failed expectation in the
            // child would not reach the parent's test result.
            std::atomic<int> bad{0};
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; t++)
                ts.emplace_back([&, t] {
                    for (int i = 0; i < each; i++) {
                        inbox_req &r = msgs[static_cast<size_t>(t * each + i)]->req;
                        inbox_append_shared(f, r);
                        if (r.result != INBOX_OK)
                            bad++;
                    }
                });
            for (auto &t : ts)
                t.join();
            // _exit skips the exit handlers and buffered output inherited from the parent, which
            // would otherwise run or be written twice.
            _exit(bad == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st;
        ASSERT_EQ(waitpid(k, &st, 0), k);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    const size_t total = static_cast<size_t>(procs * threads * each);
    auto r = records(f);
    ASSERT_EQ(r.size(), total + 1);
    EXPECT_EQ(r[0].uid, total + 1);
    for (size_t i = 1; i < r.size(); i++) {
        ASSERT_EQ(r[i].uid, i);
        // The requests lived in the children, so the parent cannot tell which message got which
        // uid; it checks that each file fits its record and begins like a test message.
        std::string text = get(f + "/#msg/" + std::to_string(i));
        EXPECT_EQ(r[i].size, text.size());
        EXPECT_EQ(text.compare(0, 7, "X-Tag: "), 0);
    }
    expect_rebuild_agrees(f);
}

} // namespace
