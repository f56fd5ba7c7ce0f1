/*
 * files_test.cpp - #forward and the vacation files as the settings pages
 * write them: in place under the lock, interrupted updates settled the way
 * the deliverer settles them, every outcome of a vacation save, a failure
 * at each step leaving the files as they were.
 */
#include "pwfiles.h"

#include "mbx.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Folder of the running test. SetUp points it at a new empty folder, and folder() and the tests
// build their paths from it, so a loop over cases gets a clean start by calling SetUp again.
std::string g_dir;

std::string slurp(const std::string &p)
{
    std::string s;
    return pw_read_plain(p, s, SIZE_MAX) > 0 ? s : std::string("<none>");
}

// Returns void because a fatal gtest ASSERT returns without a value. Such a failure leaves only
// put, and the calling test runs on.
void put(const std::string &p, const std::string &s)
{
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    close(fd);
}

// lstat does not follow a link, so a name that is a dangling link still counts as there.
bool there(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

/* The files of the user folder that exist, with their content. */
std::map<std::string, std::string> folder()
{
    std::map<std::string, std::string> m;
    // Only these names are looked up. A comparison with the map says nothing of a file with
    // another name, so a new work file has to be added here before the tests can notice it.
    for (const char *n : {"#forward", "#forward.old", "#forward.new", "#vacation", "#vacation.bak", "#vacation.old",
                          "#vacation.tmp", "#vacation.msg", "#vacation.msg.bak", "#vacation.msg.old",
                          "#vacation.msg.new"})
        if (there(g_dir + "/" + n))
            m[n] = slurp(g_dir + "/" + n);
    return m;
}

class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static, so the number goes on over the tests and over the extra SetUp calls inside one
        // test. Each call makes a folder name not used before in this process, and mkdir would
        // fail on one that exists.
        static int n;
        g_dir = testdir::make_root("pwfiles") + "/u" + std::to_string(n++);
        ASSERT_EQ(mkdir(g_dir.c_str(), 0700), 0);
        // The fault step is a global of the library. A test that stopped early with a step still
        // set would otherwise make the next test's writes fail.
        pw_fault_step = 0;
    }
};

TEST_F(Files, ForwardIsReplacedInPlaceAndReadBack)
{
    std::string f = g_dir + "/#forward";
    std::string out;
    // A missing file is no error: the result is 0, not -1.
    EXPECT_EQ(pw_read_locked(f, out), 0);
    ASSERT_EQ(pw_replace(f, "INBOX\nbob@example.test", false), 0);
    struct stat st1;
    ASSERT_EQ(stat(f.c_str(), &st1), 0);
    EXPECT_EQ(st1.st_mode & 0777, 0600u);
    ASSERT_EQ(pw_replace(f, "carol@example.test", false), 0);
    struct stat st2;
    ASSERT_EQ(stat(f.c_str(), &st2), 0);
    EXPECT_EQ(st1.st_ino, st2.st_ino) << "replaced in place, not renamed over";
    EXPECT_EQ(pw_read_locked(f, out), 1);
    EXPECT_EQ(out, "carol@example.test");
    // Only #forward itself is left; the two work files are gone after a finished update.
    EXPECT_EQ(folder().size(), 1u);
}

TEST_F(Files, InterruptedUpdatesAreSettledAtTheNextAccess)
{
    std::string f = g_dir + "/#forward";
    // old and nw tell which work files lie beside #forward, file is what #forward holds at that
    // moment, and expect is what the next access has to make of it.
    struct Case {
        bool old, nw;
        const char *file, *expect;
    } cases[] = {
        {true, true, "half-wri", "old content\n"},          // copy of .new cut short: back to .old
        {true, false, "old content\n", "old content\n"},    // .old made, nothing copied yet
        {false, true, "new content\n", "new content\n"},    // .old already gone: the update finished
    };
    for (const Case &c : cases) {
        put(f, c.file);
        if (c.old)
            put(f + ".old", "old content\n");
        if (c.nw)
            put(f + ".new", "new content\n");
        std::string out;
        // The read alone must settle the update: it returns the right content and also removes the
        // work files.
        EXPECT_EQ(pw_read_locked(f, out), 1);
        EXPECT_EQ(out, c.expect);
        EXPECT_FALSE(there(f + ".old"));
        EXPECT_FALSE(there(f + ".new"));
        // A save after an interrupted one starts from the settled content.
        if (c.old)
            put(f + ".old", "old content\n");
        if (c.nw)
            put(f + ".new", "new content\n");
        // The read above removed the work files, so they are laid out again and the save has to
        // settle them by itself. #forward is not rewritten in between; it already holds the
        // settled content.
        ASSERT_EQ(pw_replace(f, "x@example.test", false), 0);
        EXPECT_EQ(slurp(f), "x@example.test");
        EXPECT_FALSE(there(f + ".old") || there(f + ".new"));
    }
}

TEST_F(Files, AFailedStepLeavesTheOldContent)
{
    std::string f = g_dir + "/#forward";
    put(f, "INBOX\nold@example.test");
    // The file is written once, before the loop, so damage done by one failed step would also show
    // in the rounds after it.
    for (int step : {1, 2, 3}) {
        pw_fault_step = step;
        EXPECT_EQ(pw_replace(f, "new@example.test", false), -1) << step;
        pw_fault_step = 0;
        // Comparing the whole map checks two things at once: the old content is back, and no .old
        // or .new stays behind.
        EXPECT_EQ(folder(), (std::map<std::string, std::string>{{"#forward", "INBOX\nold@example.test"}})) << step;
    }
}

TEST_F(Files, TwoWritersAndAReaderSeeOnlyWholeFiles)
{
    std::string f = g_dir + "/#forward";
    // The contents differ in length and letter, so a half copied file, a missing cut or a mix of
    // both writers equals neither string.
    std::string a(3000, 'a'), b(5000, 'b');
    // The file exists before the writers start, so the reader never meets a missing file.
    put(f, a);
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        // The children leave by _exit, so they neither run the rest of the test program nor flush
        // output buffers copied from the parent. Status 1 reports a failed replace.
        kids[k] = fork();
        if (kids[k] == 0) {
            for (int i = 0; i < 200; i++)
                if (pw_replace(f, k ? b : a, false) != 0)
                    _exit(1);
            _exit(0);
        }
    }
    int bad = 0;
    for (int i = 0; i < 400; i++) {
        // The deliverer's way of reading it.
        folder_handle *h = mbx_openfor(f.c_str());
        ASSERT_NE(h, nullptr);
        // Larger than both contents (3000 and 5000), so a single pread takes the whole file and
        // extra bytes after the content would be seen too.
        std::string s(6000, '\0');
        // Read before mbx_closefor, while the handle is still held; h must not be used after that
        // call.
        ssize_t n = pread(h->fd, s.data(), s.size(), 0);
        mbx_closefor(h);
        // A failed or empty read becomes an empty string, which equals neither content and so
        // counts as bad.
        s.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (s != a && s != b)
            bad++;
    }
    for (pid_t k : kids) {
        int st;
        waitpid(k, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    EXPECT_EQ(bad, 0);
    // Checked only after both writers have ended, since work files may exist while a replace is
    // running.
    EXPECT_FALSE(there(f + ".old") || there(f + ".new"));
}

using Files_t = std::map<std::string, std::string>;

TEST_F(Files, EveryVacationOutcome)
{
    // T1 has bytes above 0x7F and must come back byte for byte.
    const std::string T1 = "\x95\x73\x8d\xdd\x82\xc5\x82\xb7", T2 = "text two";
    // before and after are whole folders as folder() reports them, so a leftover file fails a case
    // as well. A null text means that none was posted. Switching off moves the text in use to
    // #vacation.msg.bak, unless a posted text takes that place: with T2 stored and T1 posted, T1
    // ends up there. The last case succeeds yet changes nothing.
    struct Case {
        const char *name;
        Files_t before;
        bool on;
        const std::string *text;
        Files_t after;
    } cases[] = {
        {"on with text, was off", {}, true, &T1, {{"#vacation", ""}, {"#vacation.msg", T1}}},
        {"on with text, was on",
         {{"#vacation", "a@x\nb@x\n"}, {"#vacation.msg", T2}},
         true,
         &T1,
         {{"#vacation", ""}, {"#vacation.bak", "a@x\nb@x\n"}, {"#vacation.msg", T1}, {"#vacation.msg.bak", T2}}},
        {"off with text, was on",
         {{"#vacation", "a@x\n"}, {"#vacation.msg", T2}},
         false,
         &T1,
         {{"#vacation.bak", "a@x\n"}, {"#vacation.msg.bak", T1}}},
        {"off with text, was off", {}, false, &T1, {{"#vacation.msg.bak", T1}}},
        {"off without text, was on",
         {{"#vacation", "a@x\n"}, {"#vacation.msg", T2}},
         false,
         nullptr,
         {{"#vacation.bak", "a@x\n"}, {"#vacation.msg.bak", T2}}},
        {"on without text, was off",
         {{"#vacation.bak", "a@x\n"}, {"#vacation.msg.bak", T2}},
         true,
         nullptr,
         {{"#vacation.bak", "a@x\n"}, {"#vacation.msg.bak", T2}}},
    };
    for (const Case &c : cases) {
        // A new folder for each case, as files left by the case before would show up in the
        // comparison.
        SetUp();
        for (const auto &[n, v] : c.before)
            put(g_dir + "/" + n, v);
        EXPECT_EQ(pw_vacation_set(g_dir, c.on, c.text), 0) << c.name;
        EXPECT_EQ(folder(), c.after) << c.name;
    }
}

TEST_F(Files, AFailedVacationSaveKeepsTheSettingAsItWas)
{
    const std::string T = "new text";
    Files_t on = {{"#vacation", "a@x\n"}, {"#vacation.msg", "old text"}};
    // the log lines of the failed step, the stage and the roll-back
    struct Case {
        // lines holds the log numbers in the order they are expected. Step 4, for example, must
        // give 352, 305, 312 and 316, and the same numbers in another order would fail. Step 6
        // runs twice, without and with a saved text.
        Files_t before;
        bool turn_on;
        int step;
        std::vector<int> lines;
    } cases[] = {
        {on, true, 10, {304}}, {on, true, 1, {331, 304}}, {on, true, 2, {338, 304}}, {on, true, 3, {304}},
        {on, true, 4, {352, 305, 312, 316}}, {on, true, 5, {305, 312, 316}},
        {{}, true, 6, {308, 312, 316}}, {{{"#vacation.msg.bak", "kept"}}, true, 6, {308, 312, 316}},
        {on, false, 7, {309, 312, 316}}, {on, false, 8, {310, 312, 316}},
    };
    for (const Case &c : cases) {
        SetUp();
        for (const auto &[n, v] : c.before)
            put(g_dir + "/" + n, v);
        pw_fault_step = c.step;
        pw_log log;
        EXPECT_EQ(pw_vacation_set(g_dir, c.turn_on, &T, &log), -1) << c.step;
        // Cleared before the files are looked at, so the fault cannot touch later library calls.
        pw_fault_step = 0;
        std::vector<int> nums;
        for (const pw_logline &l : log)
            nums.push_back(l.num);
        EXPECT_EQ(nums, c.lines) << "step " << c.step;
        Files_t now = folder();
        // .bak copies may have been refreshed; what the deliverer reads is as before.
        for (const char *n : {"#vacation", "#vacation.msg"}) {
            auto b = c.before.find(n);
            auto a = now.find(n);
            // A file missing before must be missing afterwards, and one that existed must still
            // exist. Only when both iterators point at an entry may the contents be compared.
            EXPECT_EQ(b == c.before.end(), a == now.end()) << n << " step " << c.step;
            if (b != c.before.end() && a != now.end()) {
                EXPECT_EQ(a->second, b->second) << n << " step " << c.step;
            }
        }
        for (const char *n : {"#vacation.old", "#vacation.tmp", "#vacation.msg.old", "#vacation.msg.new",
                              "#vacation.msg.tmp"})
            EXPECT_FALSE(now.count(n)) << n << " step " << c.step;
    }
}

TEST_F(Files, TheVacationPageShowsTheSwitchTheListAndTheText)
{
    // Lies one level above the user's folder, so it is not one of the user's own files.
    std::string def = g_dir + "/../vacation.txt";
    put(def, "default text");
    pw_vacation v;
    pw_vacation_get(g_dir, def, v);
    EXPECT_FALSE(v.on);
    EXPECT_TRUE(v.has_text);
    EXPECT_EQ(v.text, "default text");
    // Off with a saved text: that text, unchecked.
    put(g_dir + "/#vacation.msg.bak", "saved");
    // The same v is filled again on each call, so values from the call before must not survive:
    // the text changes from the default to the saved one.
    pw_vacation_get(g_dir, def, v);
    EXPECT_EQ(v.text, "saved");
    EXPECT_FALSE(v.on);
    // On with a long list: the switch and the text stay, the list is cut at a line.
    std::string list;
    // Ends at the first size of 3000 or more, well over the 2048 limit. Each line carries its own
    // offset, so no two lines are alike and the prefix check below means something.
    while (list.size() < 3000)
        list += "sender" + std::to_string(list.size()) + "@example.test\n";
    put(g_dir + "/#vacation", list);
    put(g_dir + "/#vacation.msg", "on text");
    pw_vacation_get(g_dir, def, v);
    EXPECT_TRUE(v.on && v.list_ok && v.text_ok);
    EXPECT_EQ(v.text, "on text");
    EXPECT_LT(v.list.size(), 2048u);
    // Compares only the first v.list.size() bytes: the shown list must be an unchanged beginning
    // of the file.
    EXPECT_EQ(list.compare(0, v.list.size(), v.list), 0);
    EXPECT_EQ(v.list.back(), '\n');
    // A saved form after that keeps the text and the switch.
    std::string t = v.text;
    EXPECT_EQ(pw_vacation_set(g_dir, true, &t), 0);
    EXPECT_EQ(slurp(g_dir + "/#vacation.msg"), "on text");
    // The backup has the whole list of 3000 bytes or more, not the shortened one that the page was
    // given.
    EXPECT_EQ(slurp(g_dir + "/#vacation.bak"), list);
    // A text over 1000 bytes on disk is an error of the section only.
    put(g_dir + "/#vacation.msg", std::string(1001, 'x'));
    pw_vacation_get(g_dir, def, v);
    EXPECT_FALSE(v.text_ok);
    EXPECT_TRUE(v.on);
}

} // namespace
