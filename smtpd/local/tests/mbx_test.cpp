/*
 * mbx_test.cpp - mailbox folders: the new folder, the append cycle, the
 * crash states of an update, the rebuild from #msg, the usage units, the
 * record of one message file, the forward file's locked open, and several
 * processes appending to one folder at once.
 */
#include "mbx.h"
#include "mbx_files.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <thread>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The tests drive the folder library through real folders below one temporary root and then read
// the raw files back to see what was committed. A folder is a #msg directory of files named by uid
// and a #mix of 16-byte records, whose first record is a header with the next uid. The usual path
// is open, read, change, write, close: the write fills #mix.new and the close puts it in place and
// gives up the lock. Damaged or half-updated folders are made by writing these files directly, and
// locking is tested with forked children that report through their exit status.
std::string g_root;

// Made at the first call and then shared by the tests of the process. Tests ask for their folder
// before they fork, so a child works below the same root.
const std::string &root()
{
    if (g_root.empty())
        g_root = testdir::make_root("mbx");
    return g_root;
}

// Makes just the parent directory and returns the path of an INBOX that does not exist yet, since
// mbx_create fails on a missing parent and has to make the folder itself.
std::string folder(const std::string &name)
{
    std::string f = root() + "/" + name;
    mkdir(f.c_str(), 0700);
    return f + "/INBOX";
}

// Writes the records as they are, with no lock and no check, which lets a test plant an index the
// library would refuse.
void put_index(const std::string &path, const std::vector<struct index> &r)
{
    put(path, std::string(reinterpret_cast<const char *>(r.data()), r.size() * 16));
}

/* One append the way every writer does it: the message file first, then
 * the record, committed under the lock. */
uint32_t append(const std::string &f, const std::string &msg)
{
    // The lock is held from here to the close, so the uid read below cannot be taken by another
    // appender. A return of 0 can mean failure because uids start at 1.
    folder_handle *h = mbx_openidx(f.c_str());
    if (h == nullptr)
        return 0;
    struct index *idx = mbx_readidx(h);
    if (idx == nullptr) {
        mbx_closeidx(h);
        return 0;
    }
    // In memory the header's hsize is the number of records with the header itself, so it is also
    // the slot of the new one. A new folder has 0 there on disk, yet its first message lands in
    // slot 1: mbx_readidx sets the count.
    uint32_t n = idx[0].hsize, uid = idx[0].uid++;
    std::string path = f + "/#msg/" + std::to_string(uid);
    put(path, msg);
    struct index rec;
    // The sizes come from the stored file and not from msg, so the record agrees with what is on
    // disk. The flags from mbx_mkidx are 0, which is why MBX_RECENT is set by hand.
    mbx_mkidx((f + "/#msg").c_str(), std::to_string(uid).c_str(), &rec);
    idx[n] = {uid, MBX_RECENT, rec.hsize, rec.size};
    idx[0].hsize = n + 1;
    int w = mbx_writeidx(h, idx);
    free(idx);
    if (w != 0 || mbx_closeidx(h) < 0)
        return 0;
    return uid;
}

TEST(MbxCreate, NewFolderHasHeaderOnlyIndexAndModes)
{
    mode_t old = umask(017);
    std::string f = folder("create");
    time_t before = time(nullptr);
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    umask(old);
    auto r = records(f);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].uid, 1u);
    // In the header record the flags word holds the time the index was made, so it must lie
    // between the two clock readings.
    EXPECT_GE(r[0].flags, static_cast<uint32_t>(before));
    EXPECT_LE(r[0].flags, static_cast<uint32_t>(time(nullptr)));
    EXPECT_EQ(r[0].hsize, 0u);
    EXPECT_EQ(r[0].size, 0u);
}

/* A folder's modes are the same whoever makes it: the daemons' umask 017
 * would take the group's search bit off, a user's 077 everything. */
TEST(MbxCreate, ModesDoNotDependOnTheUmask)
{
    // Mask 0 takes no bits away and shows that the modes do not come out wider than wanted either.
    for (mode_t mask : {017, 022, 077, 0}) {
        SCOPED_TRACE(mask);
        std::string f = folder("modes" + std::to_string(mask));
        mode_t old = umask(mask);
        ASSERT_EQ(mbx_create(f.c_str()), 0);
        folder_handle *h = mbx_openidx(f.c_str());
        ASSERT_NE(h, nullptr);
        struct index *idx = mbx_readidx(h);
        ASSERT_NE(idx, nullptr);
        ASSERT_EQ(mbx_writeidx(h, idx), 0);
        free(idx);
        umask(old);
        // Between the write and the close the new index is still in #mix.new, the one moment to
        // check the mode of the working copy.
        struct stat wst;
        ASSERT_EQ(stat((f + "/#mix.new").c_str(), &wst), 0);
        EXPECT_EQ(wst.st_mode & 0777, 0660u);
        ASSERT_GT(mbx_closeidx(h), 0);
        for (auto [path, mode] : {std::pair<std::string, unsigned>{f, 0770}, {f + "/#msg", 0770}, {f + "/#mix", 0660}}) {
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, mode) << path;
        }
    }
}

TEST(MbxCreate, ExistingIndexFailsAndIsKept)
{
    std::string f = folder("exists");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    ASSERT_EQ(append(f, "A: b\r\n\r\nx\r\n"), 1u);
    std::string before = get(f + "/#mix");
    errno = 0;
    // The refused call must leave errno at EEXIST, because callers tell "somebody else made it"
    // from a real failure by it, as the racing creators below do.
    EXPECT_EQ(mbx_create(f.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(get(f + "/#mix"), before);
    EXPECT_TRUE(exists(f + "/#msg/1"));
}

/* A #msg left without its index (lost by hand or a crash): the new index
 * names its messages, so the next append does not take uid 1 again. */
TEST(MbxCreate, ExistingMessagesAreIndexed)
{
    std::string f = folder("orphans");
    ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((f + "/#msg").c_str(), 0700), 0);
    put(f + "/#msg/3", "A: b\r\n\r\nthree\r\n");
    put(f + "/#msg/1", "A: b\r\n\r\none\r\n");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    // The files were put down as 3, then 1, but the records must ascend. The next uid is the
    // highest plus one, 3 + 1 = 4, and the gap at 2 is not filled.
    auto r = records(f);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].uid, 4u);
    EXPECT_EQ(r[1].uid, 1u);
    EXPECT_EQ(r[2].uid, 3u);
    EXPECT_EQ(append(f, "A: b\r\n\r\nfour\r\n"), 4u);
    EXPECT_EQ(get(f + "/#msg/1"), "A: b\r\n\r\none\r\n");
}

/* A reader's handle: the index under the lock, no working copy made, and
 * a close that only unlocks; its first write makes the working copy. */
TEST(MbxLockidx, ReadsWithoutWorkingCopy)
{
    std::string f = folder("lockidx");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    ASSERT_EQ(append(f, "A: b\r\n\r\nx\r\n"), 1u);
    std::string before = get(f + "/#mix");
    folder_handle *h = mbx_lockidx(f.c_str());
    ASSERT_NE(h, nullptr);
    struct index *idx = mbx_readidx(h);
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx[0].hsize, 2u);
    EXPECT_FALSE(exists(f + "/#mix.new"));
    EXPECT_GT(mbx_closeidx(h), 0);
    EXPECT_EQ(get(f + "/#mix"), before);
    EXPECT_FALSE(exists(f + "/#mix.new") || exists(f + "/#mix.old"));
    // The array belongs to the caller and outlives the first handle, so it can be written back
    // through a second one. That holds here because nothing else changes the folder in between.
    h = mbx_lockidx(f.c_str());
    ASSERT_NE(h, nullptr);
    idx[1].flags = 0x1;
    ASSERT_EQ(mbx_writeidx(h, idx), 0);
    EXPECT_TRUE(exists(f + "/#mix.new"));
    ASSERT_GT(mbx_closeidx(h), 0);
    EXPECT_EQ(records(f)[1].flags, 0x1u);
    EXPECT_FALSE(exists(f + "/#mix.new") || exists(f + "/#mix.old"));
    free(idx);
}

/* Writers that create one new folder at the same time: one succeeds, the
 * others find it made, and none takes away what the winner needs. */
TEST(MbxCreate, RacingCreatorsLeaveAWholeFolder)
{
    for (int round = 0; round < 40; round++) {
        std::string f = folder("race" + std::to_string(round));
        // A starting gate: the children block in read until the parent closes its ends, and the
        // end of file then frees them all together.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> kids;
        for (int k = 0; k < 6; k++) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                char c;
                // A child that kept its own write end open would never see the end of file.
                close(go[1]);
                (void)!read(go[0], &c, 1);
                // Status 0 is the winner, 1 found the folder made, 2 is any other failure and
                // fails the test. _exit keeps the child from running the parent's test cleanup.
                _exit(mbx_create(f.c_str()) == 0 ? 0 : errno == EEXIST ? 1 : 2);
            }
            kids.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        int won = 0;
        for (pid_t k : kids) {
            int st;
            ASSERT_EQ(waitpid(k, &st, 0), k);
            ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 2);
            won += WEXITSTATUS(st) == 0;
        }
        // Two winners would mean that one index replaced the other; none would mean that the
        // creators got in each other's way.
        EXPECT_EQ(won, 1);
        ASSERT_TRUE(exists(f + "/#msg")) << round;
        ASSERT_EQ(records(f).size(), 1u);
    }
}

TEST(MbxCreate, FailureRemovesWhatItMade)
{
    std::string parent = root() + "/nofolder";
    // The folder's parent is missing: nothing is made, nothing is left.
    EXPECT_EQ(mbx_create((parent + "/INBOX").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(exists(parent));
}

TEST(MbxAppend, RecordGetsNextUidRecentAndSizes)
{
    std::string f = folder("append");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(append(f, "S: x\r\n\r\n" + std::string(i, 'b')), static_cast<uint32_t>(i + 1));
    const std::string msg = "Subject: hi\r\nFrom: a@x.test\r\n\r\nbody\r\n";
    ASSERT_EQ(append(f, msg), 4u);
    auto r = records(f);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].uid, 5u);
    EXPECT_EQ(r[0].hsize, 5u);
    EXPECT_EQ(r[4].uid, 4u);
    EXPECT_EQ(r[4].flags, static_cast<uint32_t>(MBX_RECENT));
    // The header size takes in the empty line: 13 for Subject, 16 for From and 2 for the bare CRLF
    // make 31.
    EXPECT_EQ(r[4].hsize, 31u);
    EXPECT_EQ(r[4].size, msg.size());
    EXPECT_FALSE(exists(f + "/#mix.new"));
    EXPECT_FALSE(exists(f + "/#mix.old"));
}

/* Whatever a crash left beside #mix is settled by the next open. */
TEST(MbxUpdate, CrashStatesAreSettledAtOpen)
{
    struct Case {
        const char *name;
        bool with_new, with_old;
        bool expect_new_installed;
    } cases[] = {
        {"both", true, true, true},
        {"only_new", true, false, false},
        {"only_old", false, true, false},
    };
    // #mix.old beside #mix.new marks an update that was being put in place, so the open finishes
    // it. #mix.new alone was never committed and is dropped, and #mix.old alone is removed with
    // #mix kept as it stands.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = folder(std::string("crash_") + c.name);
        ASSERT_EQ(mbx_create(f.c_str()), 0);
        ASSERT_EQ(append(f, "A: b\r\n\r\n"), 1u);
        auto committed = records(f);
        auto next = committed;
        // The update that was under way: message 2, whose 8 bytes are all header, with the next
        // uid and the count both raised from 2 to 3.
        next.push_back({2, MBX_RECENT, 8, 8});
        next[0].uid = 3;
        next[0].hsize = 3;
        put(f + "/#msg/2", "A: c\r\n\r\n");
        if (c.with_new)
            put_index(f + "/#mix.new", next);
        if (c.with_old)
            put_index(f + "/#mix.old", committed);
        // A half-copied #mix when both are present.
        if (c.with_new && c.with_old)
            put(f + "/#mix", get(f + "/#mix").substr(0, 20));
        folder_handle *h = mbx_openidx(f.c_str());
        ASSERT_NE(h, nullptr);
        // Just #mix.old is checked while the handle is open, since the handle may have a #mix.new
        // of its own by now. Both names are checked after the close.
        EXPECT_FALSE(exists(f + "/#mix.old"));
        struct index *idx = mbx_readidx(h);
        ASSERT_NE(idx, nullptr);
        EXPECT_EQ(idx[0].hsize, c.expect_new_installed ? 3u : 2u);
        EXPECT_EQ(idx[0].uid, c.expect_new_installed ? 3u : 2u);
        free(idx);
        ASSERT_GT(mbx_closeidx(h), 0);
        EXPECT_EQ(records(f).size(), c.expect_new_installed ? 3u : 2u);
        EXPECT_FALSE(exists(f + "/#mix.new"));
        EXPECT_FALSE(exists(f + "/#mix.old"));
    }
}

// The first two images are no whole number of records: 8 bytes is half a header and 40 is two and
// a half records. The others are whole but break a uid rule: 3 before 2, a next uid of 3 with
// message 3 present, and a message with uid 0.
TEST(MbxReadidx, RefusesIndexesThatCouldReuseAUid)
{
    struct Case {
        const char *name;
        std::string image;
    } cases[] = {
        {"short", std::string(8, '\0')},
        {"cut record", std::string(40, '\1')},
        {"uids not ascending", ""},
        {"next uid not above", ""},
        {"uid zero", ""},
    };
    std::vector<struct index> desc = {{5, 0, 3, 0}, {3, 0x20, 0, 1}, {2, 0x20, 0, 1}};
    std::vector<struct index> low = {{3, 0, 3, 0}, {2, 0x20, 0, 1}, {3, 0x20, 0, 1}};
    std::vector<struct index> zero = {{3, 0, 2, 0}, {0, 0x20, 0, 1}};
    // These three are filled by position, so they must stay in step with the names in cases.
    cases[2].image.assign(reinterpret_cast<const char *>(desc.data()), desc.size() * 16);
    cases[3].image.assign(reinterpret_cast<const char *>(low.data()), low.size() * 16);
    cases[4].image.assign(reinterpret_cast<const char *>(zero.data()), zero.size() * 16);
    std::string f = folder("invalid");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put(f + "/#mix", c.image);
        folder_handle *h = mbx_openidx(f.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(mbx_readidx(h), nullptr);
        // A refused read marks the handle through err, and its close then returns -1 and leaves
        // #mix byte for byte as it was, so the evidence a rebuild starts from is not overwritten.
        EXPECT_NE(h->err, -1);
        EXPECT_EQ(mbx_closeidx(h), -1);
        EXPECT_EQ(get(f + "/#mix"), c.image);
    }
}

TEST(MbxRebuild, RecordsFromMessageFilesThenAppendContinues)
{
    std::string f = folder("rebuild");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    put(f + "/#msg/7", "Subject: seven\r\n\r\nbody\r\n");
    put(f + "/#msg/2", "no header end\r\n");
    put(f + "/#msg/10", "A: b\r\n\r\n");
    // Not a uid, so the rebuild must pass over it.
    put(f + "/#msg/tmp", "A: b\r\n\r\n");
    put(f + "/#mix", get(f + "/#mix").substr(0, 10));
    // The cut index cannot be read; the deliverer then rebuilds it once.
    folder_handle *h = mbx_openidx(f.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mbx_readidx(h), nullptr);
    EXPECT_EQ(mbx_closeidx(h), -1);
    time_t before = time(nullptr);
    ASSERT_EQ(mbx_rebuild(f.c_str()), 0);
    auto r = records(f);
    ASSERT_EQ(r.size(), 4u);
    // One above the highest file name, 10. The names are ordered as numbers; as text, 10 would
    // come before 2.
    EXPECT_EQ(r[0].uid, 11u);
    EXPECT_GE(r[0].flags, static_cast<uint32_t>(before));
    EXPECT_EQ(r[0].hsize, 4u);
    EXPECT_EQ(r[0].size, 0u);
    // Message 2 has no empty line, so its header size is 0 with all 15 bytes counted. For message
    // 7 it is 16 + 2 = 18 of 24. Flags cannot be learned from the files and come back as 0,
    // without MBX_RECENT.
    const struct index want[] = {{2, 0, 0, 15}, {7, 0, 18, 24}, {10, 0, 8, 8}};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i + 1].uid, want[i].uid);
        EXPECT_EQ(r[i + 1].flags, 0u);
        EXPECT_EQ(r[i + 1].hsize, want[i].hsize);
        EXPECT_EQ(r[i + 1].size, want[i].size);
    }
    EXPECT_FALSE(exists(f + "/#mix.new"));
    ASSERT_EQ(append(f, "A: b\r\n\r\n"), 11u);
    r = records(f);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[4].flags, static_cast<uint32_t>(MBX_RECENT));
    EXPECT_EQ(r[0].uid, 12u);
}

/* A rebuild waits for an update that holds the lock, so the message that
 * update adds is read with its uid and never numbered again. */
TEST(MbxRebuild, WaitsForARunningAppend)
{
    std::string f = folder("rebuild_wait");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        folder_handle *h = mbx_openidx(f.c_str());
        struct index *idx = h ? mbx_readidx(h) : nullptr;
        if (idx == nullptr)
            _exit(1);
        (void)!write(ready[1], "x", 1);
        // Gives the parent time to enter mbx_rebuild while #msg is still empty. A rebuild that did
        // not wait would find no message and could set the next uid back to 1.
        usleep(300 * 1000);
        put(f + "/#msg/1", "A: b\r\n\r\nlate\r\n");
        idx[1] = {1, MBX_RECENT, 8, 14};
        idx[0].uid = 2;
        idx[0].hsize = 2;
        _exit(mbx_writeidx(h, idx) == 0 && mbx_closeidx(h) > 0 ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(mbx_rebuild(f.c_str()), 0);
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    auto r = records(f);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].uid, 2u);
    EXPECT_EQ(r[1].uid, 1u);
    EXPECT_EQ(r[1].size, 14u);
    close(ready[0]);
    close(ready[1]);
}

TEST(MbxRebuild, EmptyFolderAndMissingIndex)
{
    std::string f = folder("rebuild_empty");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    ASSERT_EQ(mbx_rebuild(f.c_str()), 0);
    auto r = records(f);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].uid, 1u);
    // A rebuilt header stores its count, 1 for the header alone, where a newly created one has 0.
    EXPECT_EQ(r[0].hsize, 1u);
    unlink((f + "/#mix").c_str());
    // Without a #mix the rebuild fails and does not make one, so making a new index stays with
    // mbx_create.
    EXPECT_EQ(mbx_rebuild(f.c_str()), -1);
    EXPECT_FALSE(exists(f + "/#mix"));
}

/* The list archive's callers take the core with their own modes, reading
 * and rebuild lines: what they pass is what the files and lines show. */
TEST(MbxCallers, ModesCutReadAndRebuildLines)
{
    std::string f = folder("callers");
    ASSERT_EQ(mbx_create_as(f.c_str(), 0700, 0600), 0);
    for (const std::string &p : {f, f + "/#msg", f + "/#mix"}) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << p;
    }
    // A part of a record at the end: damage to mbx_readidx, left off by
    // mbx_readidx_cut, dropped by the next write.
    std::vector<struct index> two = {{4, 1, 2, 0}, {3, MBX_RECENT, 1, 1}};
    put_index(f + "/#mix", two);
    put(f + "/#mix", get(f + "/#mix") + "xyz");
    folder_handle *h = mbx_lockidx(f.c_str());
    ASSERT_NE(h, nullptr);
    // 32 + 3 bytes is no whole number of records, so the strict read refuses the file.
    EXPECT_EQ(mbx_readidx(h), nullptr);
    // The refused read left its mark in err. It is cleared so that the same handle can read again,
    // write and close with success.
    h->err = -1;
    struct index *idx = mbx_readidx_cut(h);
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx[0].hsize, 2u);
    EXPECT_EQ(idx[1].uid, 3u);
    EXPECT_EQ(mbx_writeidx(h, idx), 0);
    free(idx);
    EXPECT_NE(mbx_closeidx(h), -1);
    // The two whole records, 2 * 16 bytes; the three odd bytes are gone.
    EXPECT_EQ(get(f + "/#mix").size(), 32u);

    static svclog_hdl_t log;
    svclog_init(5, &log, 0);
    svclog_set_loglevel(&log, 11);
    // The numbers reach the log as given: 636 announces the rebuild and 637 reports the index that
    // cannot be opened, as the lines below show.
    const struct mbx_rebuild_log engine = {&log, 11, 636, 637, 638, 640, 641, 642, 1, 1};
    put(f + "/#msg/7", "H: v\r\n\r\nb");
    put_index(f + "/#mix", {{5, 0, 2, 0}, {0, 0, 0, 0}});   // damaged: made from the files
    ASSERT_EQ(mbx_rebuild_as(f.c_str(), &engine), 0);
    auto r = records(f);
    ASSERT_EQ(r.size(), 2u);
    // The damaged header said 5, but message 7 is on disk, so the next uid is 8.
    EXPECT_EQ(r[0].uid, 8u);
    EXPECT_EQ(r[0].hsize, 0u);   // the count word left 0
    EXPECT_EQ(r[1].uid, 7u);
    EXPECT_EQ(r[1].hsize, 8u);
    std::string base = root() + "/callers_none";
    EXPECT_EQ(mbx_rebuild_as(base.c_str(), &engine), -1);
    for (const std::string &line :
         {"num=636 sys: mbx_rebuild: rebuild " + f + "\n",
          "num=637 sys: mbx_rebuild: rebuild " + base + "/#mix: No such file or directory"}) {
        EXPECT_NE(testdir::log_text().find(line), std::string::npos) << line << testdir::log_text();
    }
}

/* The failure lines reach the handle the program gave, with the texts of
 * the folder store, where each failure happens. */
TEST(MbxLog, FailuresAreLoggedThroughTheCallersHandle)
{
    std::string base = root() + "/logged";
    static svclog_hdl_t log;
    svclog_init(5, &log, 0);
    mbx_setlog(&log);
    mkdir(base.c_str(), 0700);
    // An empty plain file that the cases below use where a directory is needed, and as the target
    // of the copy.
    put(base + "/file", "");
    struct Case {
        const char *name;
        std::function<void()> fail;
        std::string line;
    } cases[] = {
        {"parent missing", [&] { mbx_create((base + "/none/INBOX").c_str()); },
         "num=605 sys: mbx_create: mkdir " + base + "/none/INBOX err(No such file or directory)"},
        {"parent a file", [&] { mbx_create((base + "/file/INBOX").c_str()); },
         "num=606 sys: mbx_create: mkdir " + base + "/file/INBOX err(Not a directory)"},
        {"folder a file", [&] { mbx_create((base + "/file").c_str()); },
         "num=607 sys: mbx_create: mkdir " + base + "/file/#msg err2(Not a directory)"},
        {"rebuild without index", [&] { mbx_rebuild(base.c_str()); },
         "num=611 sys: mbx_rebuild: rebuild " + base + "\n"},
        {"rebuild without index, its open", [&] { mbx_rebuild(base.c_str()); },
         "num=612 sys: mbx_rebuild: rebuild " + base + "/#idx err"},
        {"copy into a read-only file", [&] {
             int in = open((base + "/file").c_str(), O_RDONLY);
             put(base + "/src", "data");
             int src = open((base + "/src").c_str(), O_RDONLY);
             // The second descriptor is the target; it was opened for reading only, so the copy
             // fails when it sets the file's length.
             mbx_sendfile(src, in);
             close(src);
             close(in);
         },
         "num=602 sys: copybyfd: ftruncatec: Bad file descriptor"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.fail();
        EXPECT_NE(testdir::log_text().find(c.line), std::string::npos) << testdir::log_text();
    }
    // Takes the handle out of the library again, so that later tests do not write to this log.
    mbx_setlog(nullptr);
}

/* While the system is out of descriptors the open waits and says so (600),
 * then goes on. */
TEST(MbxLog, OpenWaitsOutADescriptorShortage)
{
    std::string f = folder("emfile");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    // The shortage is made in a child, so the test process keeps its own descriptors.
    pid_t kid = fork();
    if (kid == 0) {
        static svclog_hdl_t log;
        svclog_init(5, &log, 0);
        // The log has to be open before the descriptors run out, or the 600 line could not be
        // written.
        svclog_open(&log);
        mbx_setlog(&log);
        // Every descriptor taken; one is given back once the 600 line is
        // in the log, read through a descriptor opened before.
        int logfd = open((std::string(getenv("VALMORA_ROOT")) + "/opt/valmora/mail/log/svclog.log").c_str(),
                         O_RDONLY);
        std::vector<int> held;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            held.push_back(fd);
        int spare = held.back();
        // The helper has to be a second thread because mbx_lockidx blocks the first one. It reads
        // the log from offset 0 each round and frees the spare descriptor once the message is
        // there, which proves that the wait was reported before it ended.
        std::thread([logfd, spare] {
            for (;;) {
                char buf[65536];
                ssize_t n = pread(logfd, buf, sizeof buf, 0);
                if (n > 0 && std::string(buf, static_cast<size_t>(n)).find("num=600 sys: open: Too many") !=
                                 std::string::npos)
                    break;
                usleep(10000);
            }
            close(spare);
        }).detach();
        folder_handle *h = mbx_lockidx(f.c_str());
        _exit(h != nullptr && mbx_closeidx(h) > 0 ? 0 : 1);
    }
    int st;
    ASSERT_EQ(waitpid(kid, &st, 0), kid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_NE(testdir::log_text().find("num=600 sys: open: Too many open files"), std::string::npos);
}

// An empty line counts as the end when it is CRLF alone. In the bare LF case the scan goes on past
// "\n\n" to the CRLF line: 4 + 1 + 1 + 6 + 2 = 14. For "A: b\r\r\n" the extra CR belongs to the
// line, 7 bytes, and the empty line makes it 9.
TEST(MbxMkidx, HeaderSizeIsThroughTheFirstBareCrLfLine)
{
    std::string longline(5000, 'x');
    struct Case {
        const char *name;
        std::string data;
        uint32_t hsize;
    } cases[] = {
        {"plain", "A: b\r\nC: d\r\n\r\nbody\r\n\r\n", 14},
        {"no empty line", "A: b\r\nbody\r\n", 0},
        {"bare LF lines do not end it", "A: b\n\nbody\r\n\r\nx", 14},
        {"CR inside a line", "A: b\r\r\n\r\n", 9},
        {"long line first", "X: " + longline + "\r\n\r\nb", 3 + 5000 + 4},
        {"empty file", "", 0},
        {"starts with the empty line", "\r\nbody", 2},
    };
    std::string dir = root();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put(dir + "/42", c.data);
        struct index r;
        ASSERT_EQ(mbx_mkidx(dir.c_str(), "42", &r), 0);
        EXPECT_EQ(r.uid, 42u);
        EXPECT_EQ(r.flags, 0u);
        EXPECT_EQ(r.hsize, c.hsize);
        EXPECT_EQ(r.size, c.data.size());
    }
    struct index r;
    // A name must be a whole decimal number that can be a uid. 0 is no uid, and 4294967295 fills
    // 32 bits, so no next uid could stand above it. The files are written first so that a refusal
    // comes from the name and not from a missing file.
    for (const char *bad : {"4a", "", "0", "4294967295", "99999999999", "-1"}) {
        SCOPED_TRACE(bad);
        put(dir + "/" + bad, "x");
        EXPECT_EQ(mbx_mkidx(dir.c_str(), bad, &r), -1);
    }
    EXPECT_EQ(mbx_mkidx(dir.c_str(), "43", &r), -1);   // no such file
}

TEST(MbxSize, KilobyteUnits)
{
    struct {
        unsigned long bytes;
        // Bytes are rounded up to whole kilobytes with a minimum of one, so an empty message still
        // costs 1 and 2049 bytes cost 3.
        unsigned units;
    } rows[] = {{0, 1}, {1, 1}, {1024, 1}, {1025, 2}, {2048, 2}, {2049, 3}, {100 * 1024, 100}};
    for (const auto &r : rows)
        EXPECT_EQ(realsize2(r.bytes), r.units) << r.bytes;

    std::string f = folder("size");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    put_index(f + "/#mix", {{3, 0, 3, 0}, {1, 0x20, 0, 1024}, {2, 0x20, 0, 1025}});
    // 1 for the folder, 1 for 1024 bytes and 2 for 1025. An index that is too short or missing
    // counts as 0 and not as an error.
    EXPECT_EQ(mbx_calc_sz(mbx_idxname(f.c_str())), 4);
    put(f + "/#mix", "short");
    EXPECT_EQ(mbx_calc_sz(mbx_idxname(f.c_str())), 0);
    EXPECT_EQ(mbx_calc_sz((f + "/missing").c_str()), 0);
    EXPECT_EQ(std::string(mbx_idxname("/a/b")), "/a/b/#mix");
}

/* The forward file is rolled back the way its writer does it. */
TEST(MbxOpenfor, InterruptedReplacementRollsBack)
{
    struct Case {
        const char *name;
        bool with_new, with_old;
        std::string expect;
    } cases[] = {
        {"both", true, true, "old@x.test\n"},
        {"only_new", true, false, "half"},
        {"only_old", false, true, "half"},
        {"none", false, false, "half"},
    };
    std::string dir = root();
    std::string path = dir + "/#forward";
    // The opposite of #mix: with both files present the old text is put back and the new one
    // dropped. With one or none of them, the forward file stays as it is and the leftover is
    // removed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put(path, "half");
        if (c.with_new)
            put(path + ".new", "new@x.test\n");
        if (c.with_old)
            put(path + ".old", "old@x.test\n");
        folder_handle *h = mbx_openfor(path.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_FALSE(exists(path + ".new"));
        EXPECT_FALSE(exists(path + ".old"));
        EXPECT_EQ(mbx_closefor(h), 0);
        EXPECT_EQ(get(path), c.expect);
    }
    unlink(path.c_str());
    // Opening does not create a forward file; ENOENT tells the caller that the user has none.
    EXPECT_EQ(mbx_openfor(path.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

/* Several processes appending to one folder leave a valid index: ascending
 * uids, one file per record, sizes as on disk. */
TEST(MbxConcurrency, ParallelAppendersKeepTheIndexValid)
{
    std::string f = folder("parallel");
    ASSERT_EQ(mbx_create(f.c_str()), 0);
    const int procs = 4, each = 60;
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < each; i++) {
                // The lengths differ for every message, p * 100 + i with i below 60, so a record
                // paired with another writer's file shows up as a wrong size.
                std::string body(static_cast<size_t>(p * 100 + i), 'a' + p);
                if (append(f, "X-P: " + std::to_string(p) + "\r\n\r\n" + body) == 0)
                    _exit(1);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st;
        ASSERT_EQ(waitpid(k, &st, 0), k);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    auto r = records(f);
    // 4 * 60 messages and the header make 241 records, and the next uid is 241 too.
    ASSERT_EQ(r.size(), static_cast<size_t>(procs * each + 1));
    EXPECT_EQ(r[0].uid, static_cast<uint32_t>(procs * each + 1));
    for (size_t i = 1; i < r.size(); i++) {
        // Uids without gaps or repeats show that no append was lost and none reused a number read
        // before another's commit.
        EXPECT_EQ(r[i].uid, i);
        struct stat st;
        ASSERT_EQ(stat((f + "/#msg/" + std::to_string(r[i].uid)).c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint32_t>(st.st_size), r[i].size);
        // "X-P: 0" is 6 bytes, its CRLF and the empty line add 4; the writer's number has one
        // digit in each case.
        EXPECT_EQ(r[i].hsize, 10u);
    }
}

} // namespace
