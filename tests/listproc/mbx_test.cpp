// The list archive and its mailbox store.  #mix is read back by Python's
// struct module ("=4I"), independently of the store's own reader.
#include "mlmbx.h"
#include "ml_test.h"

#include <sys/time.h>
#include <utime.h>
#include <vector>

namespace {

// Checks how the list archive numbers, stores, trims and repairs its messages. An archive is a
// folder with the index #mix, made of 16-byte records of four 32-bit numbers, and one file per
// message under #msg, named by its uid. Record 0 is a header with the next uid, a creation time
// and a record count. The tests write index bytes directly or post through mbxnewno and mlappend,
// and then compare what this script prints with the expected records. "=4I" reads the machine's
// own byte order, which is how the tests write their arrays, and bytes after the last whole record
// are not printed.
const char *const mix_reader = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
for i in range(len(data) // 16):
    print(*struct.unpack_from('=4I', data, i * 16))
)";

// The records of #mix as Python reads them, "uid flags hsize size" each.
std::vector<std::string> mix_records(const std::string &box)
{
    auto r = testdir::run({"/usr/bin/python3", "-c", mix_reader, box + "/#mix"});
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::stringstream s(r.out);
    for (std::string l; std::getline(s, l);)
        out.push_back(l);
    return out;
}

// Record 0 without its creation time: "next - count 0".
std::string head(const std::vector<std::string> &recs)
{
    // "6 1700000000 4 0" becomes "6 - 4 0", so the comparison does not depend on the clock. at()
    // throws if the index had no records.
    std::stringstream s(recs.at(0));
    std::string next, ctime, count, w4;
    s >> next >> ctime >> count >> w4;
    return next + " - " + count + " " + w4;
}

// Writes an index with nothing but its header; the count of 1 is the header itself. It can be
// called again on the same box to set the index back, but message files already there stay.
void make_archive(const std::string &box, uint32_t next = 1)
{
    testdir::run({"mkdir", "-p", box + "/#msg"});
    uint32_t rec[4] = {next, static_cast<uint32_t>(time(nullptr)), 1, 0};
    mlt::write_file(box + "/#mix", std::string(reinterpret_cast<char *>(rec), 16), 0660);
}

std::string journal_path(mlt::List &l)
{
    return l.path("jnl/j." + std::to_string(getpid()));
}

// Posts one message as the pipeline does: number, journal, archive.
int post(mlt::List &l, const std::string &text)
{
    // The number has to be drawn first: mbxnewno leaves it in newno, and mlappend then files the
    // journal text under it. Without an archive this ends here with -1, before a journal file is
    // written.
    if (mbxnewno(l.get()) != 0)
        return -1;
    mlt::write_file(journal_path(l), text);
    int rc = mlappend(l.get());
    // Removed whether or not the append worked, so the next post starts without it.
    unlink(journal_path(l).c_str());
    return rc;
}

TEST(MlArchive, TrimToTheJournalDepth)
{
    mlt::List l("arch");
    make_archive(l.box);
    l->loc_mlit.journal = 3;
    const std::string msg = "Subject: x\r\n\r\nbody\r\n";
    for (int i = 1; i <= 5; i++) {
        ASSERT_EQ(post(l, msg), 0) << i;
        EXPECT_EQ(l->newno, static_cast<uint32_t>(i));
    }
    auto recs = mix_records(l.box);
    ASSERT_EQ(recs.size(), 4u);
    // Five posts make the next uid 6, and the count of 4 is the header plus the messages 3, 4 and
    // 5.
    EXPECT_EQ(head(recs), "6 - 4 0");
    EXPECT_EQ(recs[1], "3 32 14 20");
    EXPECT_EQ(recs[2], "4 32 14 20");
    EXPECT_EQ(recs[3], "5 32 14 20");
    for (int i = 1; i <= 5; i++)
        EXPECT_EQ(mlt::exists(l.box + "/#msg/" + std::to_string(i)), i >= 3) << i;
    EXPECT_EQ(mlt::read_file(l.box + "/#msg/5"), msg);
    // The working copy and the backup of a commit must both be gone once it is through.
    for (const char *side : {"/#mix.new", "/#mix.old"})
        EXPECT_FALSE(mlt::exists(l.box + side));

    // journal 1 keeps only the newest; a message without an empty line
    // has hsize = size.
    l->loc_mlit.journal = 1;
    ASSERT_EQ(post(l, "no header end\r\n"), 0);
    recs = mix_records(l.box);
    ASSERT_EQ(recs.size(), 2u);
    // The text has 13 characters and a line end, so both sizes are 15.
    EXPECT_EQ(recs[1], "6 32 15 15");
}

TEST(MlArchive, JournalZeroKeepsNothingButNumbers)
{
    mlt::List l("arch0");
    make_archive(l.box);
    // Two messages are kept first, so that the change to depth 0 has something to remove.
    l->loc_mlit.journal = 2;
    ASSERT_EQ(post(l, "a\r\n\r\nb\r\n"), 0);
    ASSERT_EQ(post(l, "a\r\n\r\nb\r\n"), 0);
    l->loc_mlit.journal = 0;
    ASSERT_EQ(post(l, "a\r\n\r\nb\r\n"), 0);
    ASSERT_EQ(post(l, "a\r\n\r\nb\r\n"), 0);
    auto recs = mix_records(l.box);
    ASSERT_EQ(recs.size(), 1u);
    // Four numbers were handed out, so the next is 5, although the header is the only record left.
    EXPECT_EQ(head(recs), "5 - 1 0");
    EXPECT_FALSE(mlt::exists(l.box + "/#msg/1"));
    EXPECT_FALSE(mlt::exists(l.box + "/#msg/2"));
    EXPECT_FALSE(mlt::exists(l.box + "/#msg/3"));
}

TEST(MlArchive, NoArchiveDefers)
{
    mlt::List l("noarch");
    // The hook below is a lambda without captures, so it can reach a static variable but not an
    // automatic one. The reset after it matters when the test is repeated in one process.
    static int marked;
    marked = 0;
    auto saved = g_mlhooks.tempfail;
    g_mlhooks.tempfail = [] { marked++; };
    EXPECT_EQ(mbxnewno(l.get()), -1);
    // g_mlhooks is shared by the whole test program, so the saved hook goes back before the result
    // is looked at.
    g_mlhooks.tempfail = saved;
    EXPECT_EQ(marked, 1);
}

TEST(MlStore, InterruptedCommitAtOpen)
{
    mlt::List l("cycle");
    make_archive(l.box, 9);
    // The working copy carries 42 as its next uid and #mix carries 9, so the number read after the
    // open tells which of them was taken.
    uint32_t newer[4] = {42, 1, 1, 0};
    std::string newtext(reinterpret_cast<char *>(newer), 16);
    struct {
        const char *name;
        bool has_new, has_old;
        const char *next;
    } rows[] = {
        {"both: completed from the working copy", true, true, "42"},
        {"working copy only: discarded", true, false, "9"},
        {"backup only: discarded", false, true, "9"},
    };
    for (const auto &r : rows) {
        // The row before may have moved #mix on to 42, so it is set back to 9.
        make_archive(l.box, 9);
        if (r.has_new)
            mlt::write_file(l.box + "/#mix.new", newtext);
        // Seven bytes are less than one record, so a backup taken for the index would show at
        // once.
        if (r.has_old)
            mlt::write_file(l.box + "/#mix.old", "partial");
        folder *f = list_mbx_open(l.box.c_str(), MLMBX_RDONLY);
        ASSERT_NE(f, nullptr) << r.name;
        // Record 0 uses the fields of a message record for the header, and its uid field is the
        // next uid.
        EXPECT_EQ(std::to_string(f->idx[0].uid), r.next) << r.name;
        list_mbx_close(f);
        // The space is part of the comparison, so that "9" is not satisfied by a longer number
        // that starts with 9.
        EXPECT_EQ(mix_records(l.box).at(0).substr(0, strlen(r.next) + 1),
                  std::string(r.next) + " ")
            << r.name;
        EXPECT_FALSE(mlt::exists(l.box + "/#mix.new")) << r.name;
        EXPECT_FALSE(mlt::exists(l.box + "/#mix.old")) << r.name;
    }
}

TEST(MlStore, ReadOnlyOpenStillCommits)
{
    mlt::List l("rocommit");
    make_archive(l.box, 3);
    std::string ix = l.box + "/#mix";
    struct utimbuf old = {1000000000, 1000000000};
    // The index gets an old modification time. If that time has moved on after a read-only open
    // and close, #mix was written in between.
    utime(ix.c_str(), &old);
    folder *f = list_mbx_open(l.box.c_str(), MLMBX_RDONLY);
    ASSERT_NE(f, nullptr);
    list_mbx_close(f);
    EXPECT_GT(stat_mtime(ix.c_str()), 1000000000);
}

TEST(MlStore, RebuildFromMessageFiles)
{
    mlt::List l("rebuild");
    make_archive(l.box);
    // An index holding uid 0 cannot be opened: the store rebuilds it.
    uint32_t bad[8] = {5, 1, 2, 0, 0, 0, 10, 10};
    mlt::write_file(l.box + "/#mix", std::string(reinterpret_cast<char *>(bad), 32));
    mlt::write_file(l.box + "/#msg/1", "A: b\r\n\r\nbody\r\n");
    mlt::write_file(l.box + "/#msg/2", "no header end\r\n");
    // A bare line feed followed by an empty CRLF line ends the header as well: 5 bytes and 2 make
    // the header size of 7, which is also the full size.
    mlt::write_file(l.box + "/#msg/7", "H: v\n\r\n");
    mlt::write_file(l.box + "/#msg/12a", "skipped\r\n");
    mlt::write_file(l.box + "/#msg/0", "never a message\r\n");
    // The open that finds the damage rebuilds the index but still returns null; the caller has to
    // open again, as is done below.
    EXPECT_EQ(list_mbx_open(l.box.c_str(), MLMBX_RDONLY), nullptr);
    auto recs = mix_records(l.box);
    ASSERT_EQ(recs.size(), 4u);
    // The next uid is the highest file number plus one, 7 + 1. The names "12a" and "0" are passed
    // over, and a rebuilt header has a count of 0.
    EXPECT_EQ(head(recs), "8 - 0 0");
    EXPECT_EQ(recs[1], "1 0 8 14");
    // With no empty line the rebuild stores a header size of 0, while an append of the same text
    // stores the full size.
    EXPECT_EQ(recs[2], "2 0 0 15");
    EXPECT_EQ(recs[3], "7 0 7 7");
    folder *f = list_mbx_open(l.box.c_str(), MLMBX_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->idx[0].uid, 8u);
    list_mbx_close(f);

    // A trailing partial record goes at the next write; uids out of order
    // make the index be rebuilt.
    uint32_t disorder[12] = {5, 1, 3, 0, 4, 0, 1, 1, 2, 0, 1, 1};
    uint32_t two[8] = {5, 1, 2, 0, 3, 0x20, 1, 1};
    // 32 bytes of whole records and 3 stray ones. The open succeeds, and after the close the file
    // is back to 32 bytes.
    mlt::write_file(l.box + "/#mix", std::string(reinterpret_cast<char *>(two), 32) + "xyz");
    f = list_mbx_open(l.box.c_str(), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->idx[0].hsize, 2u);
    list_mbx_close(f);
    EXPECT_EQ(stat_size((l.box + "/#mix").c_str()), 32);
    mlt::write_file(l.box + "/#mix", std::string(reinterpret_cast<char *>(disorder), 48));
    EXPECT_EQ(list_mbx_open(l.box.c_str(), 0), nullptr);
    // The message files 1, 2 and 7 are still there, so this rebuild also arrives at 8.
    EXPECT_EQ(head(mix_records(l.box)), "8 - 0 0");
}

TEST(MlStore, OnlyADamagedIndexIsRebuilt)
{
    mlt::List l("damage");
    make_archive(l.box, 9);   // a list without archive depth: no message files
    // A cycle that cannot start (the working copy's name is taken by a
    // folder) fails the open but keeps the numbering.
    mkdir((l.box + "/#mix.new").c_str(), 0700);
    EXPECT_EQ(list_mbx_open(l.box.c_str(), MLMBX_RDONLY), nullptr);
    // No message files exist, so a rebuild could not have found the 9 again. That it is still
    // there shows that the failed open left the index alone.
    EXPECT_EQ(head(mix_records(l.box)), "9 - 1 0");
    rmdir((l.box + "/#mix.new").c_str());
    // A next uid that is not above the last uid is damage.
    uint32_t recs[8] = {3, 1, 2, 0, 3, 0x20, 1, 1};
    mlt::write_file(l.box + "/#mix", std::string(reinterpret_cast<char *>(recs), 32));
    mlt::write_file(l.box + "/#msg/3", "m\r\n");
    EXPECT_EQ(list_mbx_open(l.box.c_str(), MLMBX_RDONLY), nullptr);
    // Rebuilt from the file #msg/3, which gives 3 + 1.
    EXPECT_EQ(head(mix_records(l.box)), "4 - 0 0");
}

TEST(MlStore, CopyAcrossFileSystemsAndLeftOvers)
{
    mlt::List l("xdev");
    make_archive(l.box, 4);
    // /dev/shm is normally a file system of its own in memory, so the message cannot be linked or
    // renamed into the archive and has to be copied.
    std::string src = "/dev/shm/ml-xdev-" + std::to_string(getpid());
    mlt::write_file(src, "X: y\r\n\r\nz\r\n", 0644);
    // The next uid is 4, so the append meets this old file under the very name it needs and must
    // replace its content.
    mlt::write_file(l.box + "/#msg/4", "left over from a failed commit");
    folder_handle *h = list_mbx_append(l.box.c_str(), nullptr, src.c_str(), 0, 8, 11, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(list_mbx_append_end(h), 0);
    unlink(src.c_str());
    EXPECT_EQ(mlt::read_file(l.box + "/#msg/4"), "X: y\r\n\r\nz\r\n");
    struct stat st;
    stat((l.box + "/#msg/4").c_str(), &st);
    // The source was made with mode 0644, so the mode is not taken over from it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto recs = mix_records(l.box);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1], "4 32 8 11");
}

TEST(MlStore, UidLookups)
{
    mlt::List l("lookups");
    make_archive(l.box, 3);
    folder *f = list_mbx_open(l.box.c_str(), MLMBX_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(mbxuidsearch(f, 1, 1), 0);   // empty archive
    list_mbx_close(f);
    // A header with next uid 20 and four records, then the uids 3, 5 and 9 with sizes 30, 50 and
    // 90 at the positions 1, 2 and 3.
    uint32_t recs[16] = {20, 1, 4, 0, 3, 0x20, 1, 30, 5, 0x20, 1, 50, 9, 0x20, 1, 90};
    mlt::write_file(l.box + "/#mix", std::string(reinterpret_cast<char *>(recs), sizeof recs));
    f = list_mbx_open(l.box.c_str(), MLMBX_RDONLY);
    ASSERT_NE(f, nullptr);
    uint32_t pos;
    EXPECT_EQ(mbxuidcheck(f, 5, &pos), 50u);
    EXPECT_EQ(pos, 2u);
    // A uid that is not there gives the all-ones value, and pos becomes the number of records, 4,
    // one past the last position.
    EXPECT_EQ(mbxuidcheck(f, 4, &pos), 0xFFFFFFFFu);
    EXPECT_EQ(pos, 4u);
    struct {
        uint32_t n;
        int start;
        // With start 1 the answer is the position of the first uid not below n, with start 0 that
        // of the last uid not above n, and -1 if there is none. For 4 and start 1 it is position 2
        // (uid 5); for 8 and start 0 it is position 2 as well.
        long want;
    } rows[] = {{1, 1, 1},  {3, 1, 1},  {4, 1, 2},  {9, 1, 3}, {10, 1, -1},
                {2, 0, -1}, {3, 0, 1},  {8, 0, 2},  {99, 0, 3}};
    for (const auto &r : rows)
        EXPECT_EQ(mbxuidsearch(f, r.n, r.start), r.want) << r.n << " " << r.start;
    list_mbx_close(f);
}

} // namespace
